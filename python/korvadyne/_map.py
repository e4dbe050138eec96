"""``Pipeline.map``: one pipeline over many records, in order, here or in worker processes."""

import itertools
import pickle
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sized
from concurrent.futures.process import BrokenProcessPool
from typing import TYPE_CHECKING, Any, Literal

from . import _backend
from ._failures import (
    DOES_NOT_COME_BACK,
    DOES_NOT_PICKLE,
    NOT_A_RECORD,
    RecordFailure,
    RemoteTraceback,
    describe,
    failing_step,
)
from ._printable import printable
from ._profile import Profile, StepClock, active_profiles
from ._workers import BatchResult

if TYPE_CHECKING:
    from ._executors import Executor
    from ._pipeline import Data, Pipeline

OnError = Literal["raise", "skip"] | Callable[[RecordFailure], object]

# Records per batch sent to a worker: one pickling and one round trip each. From
# benchmarks/bench_map.py: 100 records a batch already reach the pool's speed
# on the example corpus; 500 keeps the round trips rare for small records too.
DEFAULT_BATCH_SIZE = 500
# Batches in flight per worker: one running, one waiting, so that no worker
# idles while its next batch travels. The window bounds the memory used.
BATCHES_PER_WORKER = 2


class RecordTypeError(TypeError):
    """A record of the input that is neither a Data nor a dict."""


def map_records(
    pipeline: "Pipeline",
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
) -> Iterator["Data"]:
    """The body of ``Pipeline.map`` (see its docstring); the arguments are checked here,
    at the call. ``pristine(position)``, where the caller keeps one, gives an
    unchanged copy of that record, to find a failing native step by re-running it;
    ``total`` is the progress bar's, for an input without a length."""
    if processes is not None and (
        isinstance(processes, bool) or not isinstance(processes, int) or processes < 1
    ):
        raise ValueError(f"processes must be a positive int or None, not {processes!r}")
    if processes is not None and client is not None:
        raise ValueError("give processes or client, not both")
    if batch_size is not None and (
        isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1
    ):
        raise ValueError(f"batch_size must be a positive int or None, not {batch_size!r}")
    if not (on_error in ("raise", "skip") or callable(on_error)):
        raise ValueError(f'on_error must be "raise", "skip" or a callable, not {on_error!r}')
    if initializer is not None and not callable(initializer):
        raise TypeError(f"initializer must be callable, not {type(initializer).__name__}")
    steps = tuple(pipeline.steps)
    report = _reporter(on_error)
    profiles = active_profiles(pipeline)
    if progress and total is None and isinstance(records, Sized):
        total = len(records)
    records = iter(records)  # not iterable: refused here; a generator stays unread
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
        from ._executors import DaskCluster, ProcessPool

        if processes is not None:
            return ProcessPool(processes, blob)
        return DaskCluster(client, blob)

    size = batch_size or DEFAULT_BATCH_SIZE
    make_bar = (lambda: _progress_bar(total)) if progress else None
    return _in_workers(executor, steps, records, size, report, profiles, make_bar, blob)


Report = Callable[[RecordFailure], object] | None


def _reporter(on_error: OnError) -> Report:
    if on_error == "raise":
        return None
    if on_error == "skip":
        return _print_failure
    assert callable(on_error)
    return on_error


def _print_failure(failure: RecordFailure) -> None:
    print(f"korvadyne map: skipped {printable(str(failure))}", file=sys.stderr)


def note_for(failure: RecordFailure) -> str:
    """The note that ``on_error="raise"`` adds to the failing record's exception."""
    return f"in Pipeline.map: record {failure.position} of the input, {failure.where()}"


def _fail(failure: RecordFailure, report: Report) -> None:
    """Raises the failure's own exception with its note, or hands the failure on."""
    if report is not None:
        report(failure)
        return
    failure.error.add_note(note_for(failure))
    raise failure.error


def _as_data(record: object, position: int, data_type: type) -> "_backend.Data":
    if isinstance(record, _backend.Data):
        return record
    if isinstance(record, dict):
        data: _backend.Data = data_type(record)
        return data
    raise RecordTypeError(
        f"record {position} of the input is {type(record).__name__}, not a Data or a dict"
    )


def _in_process(
    pipeline: "Pipeline",
    steps: tuple[Any, ...],
    records: Iterable[Any],
    report: Report,
    pristine: Callable[[int], "_backend.Data | None"] | None,
    profiles: list[Profile],
) -> Iterator[Any]:
    clock = StepClock(steps) if profiles else None
    # The bound method, looked up once: the per-record cost of the loops below
    # is this call, enumerate and the generator's own step (bench_map.py's
    # in-process figure: 1.03 of the plain loop; an isinstance check per
    # record made it 1.17).
    run = clock.run if clock is not None else pipeline.run
    failed = _Failed(steps, report, pristine, clock)
    iterator = iter(records)
    first = next(iterator, _END)
    if first is _END:
        return
    source = itertools.chain((first,), iterator)
    try:
        if isinstance(first, _backend.Data):
            # Data in: run refuses anything else with a TypeError, so a record
            # that is not one costs nothing until it comes.
            for position, record in enumerate(source):
                try:
                    run(record)
                except Exception as exc:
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


def _convert_and_run(
    run: Callable[[Any], None], record: object, position: int, failed: "_Failed"
) -> Any:
    """Runs a record that came as a dict (or as anything else); None if it failed."""
    from ._pipeline import Data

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
        step: int | None
        if isinstance(error, RecordTypeError):
            failure = RecordFailure(position, None, None, error, NOT_A_RECORD)
            _fail(failure, self.report)
            return
        if self.clock is not None:
            step = self.clock.failed_step
        else:
            pristine = self.pristine
            again = None if pristine is None else (lambda: pristine(position))
            step, _ = failing_step(self.steps, error, again)
        _fail(RecordFailure(position, step, _name(self.steps, step), error), self.report)


def _ticking(report: Callable[[RecordFailure], object], bar: list[Any]) -> Report:
    """``report``, and a skipped record counted on the bar as done."""

    def report_and_tick(failure: RecordFailure) -> None:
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


class _Batch:
    """A batch in flight: where it starts, its records' fates known before it ran
    (not a record, does not pickle), and the worker's future."""

    def __init__(self, start: int, count: int) -> None:
        self.start = start
        self.count = count
        self.early: dict[int, RecordFailure] = {}
        self.sent: list[int] = []  # indexes in the batch of the records sent
        self.future: Any = None
        self.read_error: BaseException | None = None  # raised by the input after this batch


def _in_workers(
    make_executor: Callable[[], "Executor"],
    steps: tuple[Any, ...],
    records: Iterable[Any],
    size: int,
    report: Report,
    profiles: list[Profile],
    make_bar: Callable[[], Any] | None,
    initializer: bytes | None,
) -> Iterator[Any]:
    from ._pipeline import Data

    executor = make_executor()
    bar = make_bar() if make_bar is not None else None
    stop, profiled = report is None, bool(profiles)
    window: deque[_Batch] = deque()
    chunks = _chunks(records, size)
    finished = False
    try:
        for start, chunk, read_error in chunks:
            window.append(
                _send(executor, steps, start, chunk, read_error, stop, profiled, initializer)
            )
            if len(window) < executor.workers * BATCHES_PER_WORKER:
                continue
            yield from _receive(executor, window.popleft(), steps, report, profiles, bar, Data)
        while window:
            yield from _receive(executor, window.popleft(), steps, report, profiles, bar, Data)
        finished = True
    finally:
        executor.close(finished)
        if bar is not None:
            bar.close()


def _chunks(
    records: Iterable[Any], size: int
) -> Iterator[tuple[int, list[Any], BaseException | None]]:
    """The records in lists of ``size``, each with its first position; an error of
    the input comes with the records read before it, to be raised after them."""
    iterator = iter(records)
    start = 0
    while True:
        chunk: list[Any] = []
        try:
            for record in iterator:
                chunk.append(record)
                if len(chunk) == size:
                    break
        except Exception as exc:
            yield start, chunk, exc
            return
        if not chunk:
            return
        yield start, chunk, None
        start += len(chunk)


def _send(
    executor: "Executor",
    steps: tuple[Any, ...],
    start: int,
    chunk: list[Any],
    read_error: BaseException | None,
    stop: bool,
    profiled: bool,
    initializer: bytes | None,
) -> _Batch:
    batch = _Batch(start, len(chunk))
    batch.read_error = read_error
    payloads = []
    for index, record in enumerate(chunk):
        payload = record.payload if isinstance(record, _backend.Data) else record
        if not isinstance(payload, dict):
            error = RecordTypeError(
                f"record {start + index} of the input is {type(record).__name__}, "
                "not a Data or a dict"
            )
            batch.early[index] = RecordFailure(start + index, None, None, error, NOT_A_RECORD)
            continue
        batch.sent.append(index)
        payloads.append(payload)
    try:
        blob = pickle.dumps(payloads, pickle.HIGHEST_PROTOCOL)
    except Exception:
        blob = _pickle_apart(batch, payloads)
    if batch.sent:
        batch.future = executor.submit(steps, blob, stop, profiled, initializer)
    return batch


def _pickle_apart(batch: _Batch, payloads: list[Any]) -> bytes:
    """Pickles the payloads that pickle; the others fail before they run."""
    kept_indexes, kept = [], []
    for index, payload in zip(batch.sent, payloads, strict=True):
        try:
            pickle.dumps(payload, pickle.HIGHEST_PROTOCOL)
        except Exception as exc:
            exc.add_note("a payload must pickle to travel to a worker process")
            batch.early[index] = RecordFailure(
                batch.start + index, None, None, exc, DOES_NOT_PICKLE
            )
        else:
            kept_indexes.append(index)
            kept.append(payload)
    batch.sent = kept_indexes
    return pickle.dumps(kept, pickle.HIGHEST_PROTOCOL)


def _receive(
    executor: "Executor",
    batch: _Batch,
    steps: tuple[Any, ...],
    report: Report,
    profiles: list[Profile],
    bar: Any,
    data_type: type,
) -> Iterator[Any]:
    result = BatchResult([], [])
    if batch.future is not None:
        try:
            blob = executor.result(batch.future)
        except BrokenProcessPool as exc:  # a worker died: a crash, a kill, os._exit
            exc.add_note(
                f"in Pipeline.map: a worker process ended while running records "
                f"{batch.start} to {batch.start + batch.count - 1} of the input"
            )
            raise
        result = pickle.loads(blob)
    if result.setup_failed:
        (setup,) = result.failures
        setup.error.add_note(
            "in Pipeline.map: while setting up a worker process "
            "(loading the installed plugins, then calling the initializer)"
        )
        if setup.traceback:
            setup.error.__cause__ = RemoteTraceback(setup.traceback)
        raise setup.error
    if result.calls is not None and result.nanoseconds is not None:
        for profile in profiles:
            profile.add(steps, result.calls, result.nanoseconds)
    failed = {batch.sent[f.index]: f for f in result.failures}
    outcome = dict(zip(batch.sent, result.payloads, strict=False))
    for index in range(batch.count):
        position = batch.start + index
        if index in batch.early:
            _fail(batch.early[index], report)
        elif index in failed:
            remote = failed[index]
            if remote.traceback:
                remote.error.__cause__ = RemoteTraceback(remote.traceback)
            _explain_unknown(remote.error)
            stage = DOES_NOT_COME_BACK if remote.after_run else None
            failure = RecordFailure(position, remote.step, remote.step_name, remote.error, stage)
            _fail(failure, report)
        else:
            payload = outcome.get(index)
            if payload is None:  # the worker stopped at an earlier failure, raised above
                raise AssertionError(f"record {position} came back without a result")
            yield data_type(payload)
        if bar is not None:
            bar.update()
    if batch.read_error is not None:
        raise batch.read_error


def _explain_unknown(error: BaseException) -> None:
    """A note for a worker's "Unknown operation" of an op that this process has."""
    message = error.args[0] if type(error) is RuntimeError and error.args else None
    prefix = "Unknown operation: "
    if not (isinstance(message, str) and message.startswith(prefix)):
        return
    try:
        here = message[len(prefix) :] in _backend.list_ops()
    except Exception:  # a name that is not UTF-8 makes the listing raise, for good
        return
    if here:
        error.add_note(
            "this process has that op, but a worker process does not: register it "
            "there with a plugin or the initializer"
        )


def _pickled_initializer(initializer: Callable[[], object] | None) -> bytes | None:
    if initializer is None:
        return None
    try:
        return pickle.dumps(initializer, pickle.HIGHEST_PROTOCOL)
    except Exception as exc:
        raise TypeError(
            f"initializer must pickle to reach worker processes: {describe(exc)}"
        ) from exc


def _progress_bar(total: int | None) -> Any:
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]  # no stubs

    return tqdm(total=total, file=sys.stderr, unit=" records", dynamic_ncols=True)
