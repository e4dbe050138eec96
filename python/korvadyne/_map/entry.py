"""``Pipeline.map``: one pipeline over many records, in order, here or in worker processes."""

import itertools
import operator
import pickle
from collections.abc import Callable, Iterable, Iterator, Sized
from typing import TYPE_CHECKING, Any, Literal

from .. import _backend, _steps
from .. import _messages as messages
from .._data import Data
from .._failures import NOT_A_RECORD, NOT_RUN, RecordTypeError, describe
from .._printable import printable
from .on_error import Report, fail
from .profile import Profile, StepClock, active_profiles
from .progress import print_line
from .progress import progress_bar as _progress_bar

if TYPE_CHECKING:
    from .executors import Executor
    from .record_failure import RecordFailure

OnError = Literal["raise", "skip"] | Callable[["RecordFailure"], object]

# Records per batch sent to a worker: one pickling and one round trip each. From
# benchmarks/bench_map.py: 100 records a batch already reach the pool's speed
# on the example corpus; 500 keeps the round trips rare for small records too.
DEFAULT_BATCH_SIZE = 500


def map_records(
    pipeline: Any,  # a korvadyne.Pipeline
    records: Iterable[Any],
    *,
    processes: int | None = None,
    client: Any = None,
    initializer: Callable[[], object] | None = None,
    batch_size: int | None = None,
    on_error: OnError = "raise",
    progress: bool = False,
    total: int | None = None,
) -> Iterator[Data]:
    """The body of ``Pipeline.map`` (see its docstring); the arguments are checked here,
    at the call. ``total`` is the progress bar's, for an input without a length."""
    if processes is not None and (
        isinstance(processes, bool) or not isinstance(processes, int) or processes < 1
    ):
        raise ValueError(messages.MAP_PROCESSES.format(value=processes))
    if processes is not None and client is not None:
        raise ValueError(messages.MAP_PROCESSES_AND_CLIENT)
    if batch_size is not None and (
        isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1
    ):
        raise ValueError(messages.MAP_BATCH_SIZE.format(value=batch_size))
    if not (on_error in ("raise", "skip") or callable(on_error)):
        raise ValueError(messages.MAP_ON_ERROR.format(value=on_error))
    if initializer is not None and not callable(initializer):
        raise TypeError(
            messages.MAP_INITIALIZER_NOT_CALLABLE.format(type=type(initializer).__name__)
        )
    steps = _steps.steps(pipeline)
    report = _reporter(on_error)
    profiles = active_profiles(pipeline)
    if progress and total is None and isinstance(records, Sized):
        total = len(records)
    iterator = iter(records)  # not iterable: refused here; a generator stays unread
    # A list or a tuple goes on as it is: map's own iterator over it, which
    # nothing else can advance, tells a failing record's position.
    records = records if type(records) in (list, tuple) else iterator
    if processes is None and client is None:
        if not progress:
            return _in_process(pipeline, steps, records, report, profiles)
        holder: list[Any] = []  # the bar, once the first record is asked for
        if report is not None:
            report = _ticking(report, holder)
        return _counted(_in_process(pipeline, steps, records, report, profiles), total, holder)
    blob = _pickled_initializer(initializer)

    def executor() -> "Executor":  # made at the first record asked for, as the bar is
        if processes is not None:
            from .process_pool import ProcessPool

            return ProcessPool(processes, blob)
        from .executors import DaskCluster

        return DaskCluster(client, blob)

    from .batches import in_workers  # with concurrent.futures: not for every import

    make_bar = (lambda: _progress_bar(total)) if progress else None
    return in_workers(executor, steps, records, batch_size, report, profiles, make_bar, blob)


def _reporter(on_error: OnError) -> Report:
    if on_error == "raise":
        return None
    if on_error == "skip":
        return _print_failure
    assert callable(on_error)
    return on_error


def _print_failure(failure: "RecordFailure") -> None:
    print_line(messages.MAP_SKIPPED.format(failure=printable(str(failure))))


def _as_data(record: object, position: int) -> "_backend.Data":
    if isinstance(record, _backend.Data):
        return record
    if isinstance(record, dict):
        return Data(record)
    raise RecordTypeError(
        messages.MAP_NOT_DATA_OR_DICT.format(position=position, type=type(record).__name__)
    )


def _in_process(
    pipeline: _backend.Pipeline,
    steps: tuple[Any, ...],
    records: Iterable[Any],
    report: Report,
    profiles: list[Profile],
) -> Iterator[Any]:
    clock = StepClock(steps) if profiles else None
    # Each run tells where it stopped: None, or (index of the failing step, its
    # exception). The function, looked up once, is most of the per-record cost.
    run: Callable[[Any, Any], Any] = _steps.run if clock is None else clock.run
    failed = _Failed(pipeline, report)
    own = type(records) in (list, tuple)
    iterator = iter(records)
    first = next(iterator, _END)
    if first is _END:
        return
    source: Iterator[Any] = itertools.chain((first,), iterator)
    # The loops count nothing: the iterator knows the position when a record
    # fails (bench_map.py's in-process figures; counting with enumerate made
    # the Data loop 1.11 of the plain one, against 1.05).
    if not own:
        iterator = enumerate(source)
        source = map(_second, iterator)
    try:
        if isinstance(first, _backend.Data):
            # Data in: run refuses anything else with a TypeError, so a record
            # that is not one costs nothing until it comes.
            for record in source:
                try:
                    stopped = run(pipeline, record)
                except Exception as exc:
                    position = _next_index(iterator) - 1
                    if isinstance(record, _backend.Data):  # half made: run refused it
                        failed.refused(exc, position)
                        continue
                    data = _convert_and_run(run, pipeline, record, position, failed)
                    if data is not None:
                        yield data
                    continue
                if stopped is None:
                    yield record
                else:
                    failed(stopped, _next_index(iterator) - 1)
        else:
            for record in source:
                if type(record) is dict:
                    data = Data(record)
                    stopped = run(pipeline, data)
                    if stopped is None:
                        yield data
                    else:
                        failed(stopped, _next_index(iterator) - 1)
                    continue
                data = _convert_and_run(run, pipeline, record, _next_index(iterator) - 1, failed)
                if data is not None:
                    yield data
    finally:
        if clock is not None:
            for profile in profiles:
                profile.add(steps, clock.calls, clock.nanoseconds)


_END = object()
# Iterators whose __reduce__ tells how far they have gone: a list's or a
# tuple's (iter, (sequence,), next index), enumerate's (enumerate, (source, next)).
_INDEXED: tuple[type, ...] = (type(iter([])), type(iter(())))
_second = operator.itemgetter(1)


def _next_index(iterator: Any) -> int:
    """How many items ``iterator`` has given so far."""
    reduced = iterator.__reduce__()
    given: int = reduced[2] if type(iterator) in _INDEXED else reduced[1][1]
    return given


def _convert_and_run(
    run: Callable[[Any, Any], Any],
    pipeline: _backend.Pipeline,
    record: object,
    position: int,
    failed: "_Failed",
) -> Any:
    """Runs a record that came as something else than the loop expects; None if it failed."""
    try:
        data = _as_data(record, position)
        stopped = run(pipeline, data)
    except RecordTypeError as exc:
        failed.refused(exc, position, NOT_A_RECORD)
        return None
    except Exception as exc:  # a half-made Data, which run refuses
        failed.refused(exc, position)
        return None
    if stopped is not None:
        failed(stopped, position)
        return None
    return data


class _Failed:
    """What to do with a record whose run raised: name its step, then raise or report."""

    def __init__(self, pipeline: _backend.Pipeline, report: Report) -> None:
        self.pipeline = pipeline
        self.report = report

    def __call__(self, stopped: tuple[int, Exception], position: int) -> None:
        step, error = stopped
        # The run's own step list: steps only grow, so the index names the
        # same step in the list as it is now.
        name = _steps.steps(self.pipeline)[step]
        from .record_failure import RecordFailure  # with dataclasses: only when one fails

        fail(RecordFailure(position, step, name, error), self.report)

    def refused(self, error: Exception, position: int, stage: str = NOT_RUN) -> None:
        """A record that did not run: of another type, or a half-made Data."""
        from .record_failure import RecordFailure

        fail(RecordFailure(position, None, None, error, stage), self.report)


def _ticking(report: Callable[["RecordFailure"], object], bar: list[Any]) -> Report:
    """``report``, and a skipped record counted on the bar as done."""

    def report_and_tick(failure: "RecordFailure") -> None:
        report(failure)
        if bar:
            bar[0].update()

    return report_and_tick


def _counted(records: Iterator[Any], total: int | None, holder: list[Any]) -> Iterator[Any]:
    """The records, each counted on a progress bar as it is given out."""
    bar = _progress_bar(total)
    holder.append(bar)
    update = bar.update
    try:
        for record in records:
            update()
            yield record
    finally:
        records.close()  # type: ignore[attr-defined]
        bar.close()


def _pickled_initializer(initializer: Callable[[], object] | None) -> bytes | None:
    if initializer is None:
        return None
    try:
        return pickle.dumps(initializer, pickle.HIGHEST_PROTOCOL)
    except Exception as exc:
        raise TypeError(messages.MAP_INITIALIZER_NOT_PICKLING.format(error=describe(exc))) from exc
