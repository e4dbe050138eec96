"""``Pipeline.map``: one pipeline over many records, in order, here or in worker processes."""

import itertools
import operator
import pickle
from collections.abc import Callable, Iterable, Iterator, Sized
from typing import TYPE_CHECKING, Any, Literal

from .. import _backend
from .. import _messages as messages
from .._data import Data
from .._failures import (
    NOT_A_RECORD,
    RecordTypeError,
    describe,
    failing_step,
)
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
    pristine: Callable[[int], "_backend.Data | None"] | None = None,
    total: int | None = None,
) -> Iterator[Data]:
    """The body of ``Pipeline.map`` (see its docstring); the arguments are checked here,
    at the call. ``pristine(position)``, where the caller keeps one, gives an
    unchanged copy of that record, to find a failing native step by re-running it;
    ``total`` is the progress bar's, for an input without a length."""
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
    steps = tuple(pipeline.steps)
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
            return _in_process(pipeline, steps, records, report, pristine, profiles)
        holder: list[Any] = []  # the bar, once the first record is asked for
        if report is not None:
            report = _ticking(report, holder)
        return _counted(
            _in_process(pipeline, steps, records, report, pristine, profiles), total, holder
        )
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


def _as_data(record: object, position: int, data_type: type) -> "_backend.Data":
    if isinstance(record, _backend.Data):
        return record
    if isinstance(record, dict):
        data: _backend.Data = data_type(record)
        return data
    raise RecordTypeError(
        messages.MAP_NOT_DATA_OR_DICT.format(position=position, type=type(record).__name__)
    )


def _in_process(
    pipeline: _backend.Pipeline,
    steps: tuple[Any, ...],
    records: Iterable[Any],
    report: Report,
    pristine: Callable[[int], "_backend.Data | None"] | None,
    profiles: list[Profile],
) -> Iterator[Any]:
    clock = StepClock(steps) if profiles else None
    # The bound method, looked up once: it is most of the per-record cost below.
    run = clock.run if clock is not None else pipeline.run
    failed = _Failed(steps, report, pristine, clock)
    own = type(records) in (list, tuple)
    iterator = iter(records)
    first = next(iterator, _END)
    if first is _END:
        return
    source: Iterator[Any] = itertools.chain((first,), iterator)
    try:
        if isinstance(first, _backend.Data):
            # Data in: run refuses anything else with a TypeError, so a record
            # that is not one costs nothing until it comes. The loop counts
            # nothing: the iterator knows the position when a record fails.
            # The per-record cost is the call and the generator's step
            # (bench_map.py's in-process figure: 1.05 of the plain loop;
            # counting with enumerate made it 1.11, an isinstance check per
            # record 1.17).
            if not own:
                iterator = enumerate(source)
                source = map(_second, iterator)
            for record in source:
                try:
                    run(record)
                except Exception as exc:
                    position = _next_index(iterator) - 1
                    if isinstance(record, _backend.Data):
                        failed(exc, position)
                        continue
                    data = _convert_and_run(run, record, position, failed)
                    if data is not None:
                        yield data
                    continue
                yield record
        else:
            for position, record in enumerate(source):
                data = _convert_and_run(run, record, position, failed)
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
    run: Callable[[Any], None], record: object, position: int, failed: "_Failed"
) -> Any:
    """Runs a record that came as a dict (or as anything else); None if it failed."""
    try:
        data = Data(record) if type(record) is dict else _as_data(record, position, Data)
        run(data)
    except Exception as exc:
        failed(exc, position)
        return None
    return data


class _Failed:
    """What to do with a record whose run raised: name its step, then raise or report."""

    def __init__(
        self,
        steps: tuple[Any, ...],
        report: Report,
        pristine: Callable[[int], "_backend.Data | None"] | None,
        clock: StepClock | None,
    ) -> None:
        self.steps = steps
        self.report = report
        self.pristine = pristine
        self.clock = clock

    def __call__(self, error: Exception, position: int) -> None:
        from .record_failure import RecordFailure

        step: int | None
        if isinstance(error, RecordTypeError):
            failure = RecordFailure(position, None, None, error, NOT_A_RECORD)
            fail(failure, self.report)
            return
        if self.clock is not None:
            step = self.clock.failed_step
        else:
            pristine = self.pristine
            again = None if pristine is None else (lambda: pristine(position))
            step, _ = failing_step(self.steps, error, again)
        fail(RecordFailure(position, step, _name(self.steps, step), error), self.report)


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


def _name(steps: tuple[Any, ...], step: int | None) -> Any:
    return None if step is None else steps[step]


def _pickled_initializer(initializer: Callable[[], object] | None) -> bytes | None:
    if initializer is None:
        return None
    try:
        return pickle.dumps(initializer, pickle.HIGHEST_PROTOCOL)
    except Exception as exc:
        raise TypeError(messages.MAP_INITIALIZER_NOT_PICKLING.format(error=describe(exc))) from exc
