"""``Pipeline.map``: one pipeline over many records, in order, here or in worker processes."""

import pickle
from collections.abc import Callable, Iterable, Iterator, Sequence, Sized
from typing import TYPE_CHECKING, Any, Literal, Protocol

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
    records = iter(records)  # not iterable: refused here; a generator stays unread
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
    failed = _Failed(pipeline, report)
    if not profiles:
        # Natively: each record taken, made a Data if it is a dict, run and given,
        # with no Python frame between them (bench_map.py's in-process figures).
        return _steps.each(pipeline, iter(records), Data, failed, failed.other)
    return profiled_runs(pipeline, steps, records, failed, profiles)


class RunFailures(Protocol):
    """What profiled_runs tells of the records that do not come out (as _Failed is)."""

    def __call__(self, stopped: tuple[int, Exception], position: int, /) -> None: ...

    def other(self, record: object, position: int, run: Callable[[Any, Any], Any], /) -> Any: ...

    def refused(self, error: Exception, position: int, /) -> None: ...


class StepTimes(Protocol):
    """What takes a clock's counts (as a Profile does)."""

    def add(
        self, steps: Sequence[Any], calls: Sequence[int], nanoseconds: Sequence[int]
    ) -> None: ...


def profiled_runs(
    pipeline: _backend.Pipeline,
    steps: tuple[Any, ...],
    records: Iterable[Any],
    failed: RunFailures,
    profiles: Sequence[StepTimes],
) -> Iterator[Any]:
    """The records run one step at a time, each step timed: what _steps.each gives, a
    record that is no dict or Data given to ``failed.other``."""
    clock = StepClock(steps)
    try:
        for position, record in enumerate(records):
            data = record
            if type(record) is dict:
                data = Data(record)
            elif not isinstance(record, _backend.Data):
                data = failed.other(record, position, clock.run)
                if data is not None:
                    yield data
                continue
            try:
                stopped = clock.run(pipeline, data)
            except Exception as exc:  # a half-made Data, which run refuses
                failed.refused(exc, position)
                continue
            if stopped is None:
                yield data
            else:
                failed(stopped, position)
    finally:
        for profile in profiles:
            profile.add(steps, clock.calls, clock.nanoseconds)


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

    def other(
        self, record: object, position: int, run: Callable[[Any, Any], Any] = _steps.run
    ) -> Any:
        """Runs a record that is not a plain dict or a Data that runs; None if it failed."""
        try:
            data = _as_data(record, position)
            stopped = run(self.pipeline, data)
        except RecordTypeError as exc:
            self.refused(exc, position, NOT_A_RECORD)
            return None
        except Exception as exc:  # a half-made Data, which run refuses
            self.refused(exc, position)
            return None
        if stopped is not None:
            self(stopped, position)
            return None
        return data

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
