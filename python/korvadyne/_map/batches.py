"""The batches of ``Pipeline.map`` in workers, seen from this process: read, sent,
and given back in input order, a window of them at a time."""

import itertools
import pickle
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

from .. import _backend
from .. import _messages as messages
from .._data import Data
from .._failures import (
    DOES_NOT_COME_BACK,
    DOES_NOT_PICKLE,
    NOT_A_RECORD,
    PAYLOAD_UNREADABLE,
    RecordTypeError,
    RemoteTraceback,
)
from .._transport import sent_texts
from .on_error import Report, fail
from .plugin_report import WorkerPlugins
from .process_pool import worker_ended
from .profile import Profile
from .workers import LEFT_OUT_SMALLEST, BatchResult, packed_apart, packed_payloads

if TYPE_CHECKING:
    from .executors import Executor
    from .record_failure import RecordFailure

# Without a batch_size, batches start with a few records, so that every worker
# starts soon and the first results come back early, and grow to about
# BATCH_BYTES of pickled records, at most MAX_RECORDS. Half a pool's pipe: the
# two batches queued behind a worker's running one wait in its pipe whole, and
# none waits for the parent to write its end (bench_map.py, processes=4, fused
# op, 7 runs alternated: medians 1.44 s against 1.53 s with batches of a
# megabyte, one of them queued).
FIRST_RECORDS = 8
GROWTH = 4
BATCH_BYTES = 1 << 19
MAX_RECORDS = 500
# A batch that comes out larger than this, where its records run large, is
# halved until it does not, or holds one record: a batch sized by the records
# before it held up the window behind it (bench_map.py's corpus: 4 texts of 2 MB
# side by side in a batch of 43).
SPLIT_BYTES = 2 * BATCH_BYTES
# Batches in flight per worker, which bound the memory used: of those sizes,
# enough that no worker idles while the parent, which takes the results in
# input order, waits for a slower one; of a batch_size, whose batches may be of
# any size, one running and one waiting. bench_map.py's processes=4: 8 batches
# of a megabyte, 1.68x the in-process speed; 2 of them, 1.44x (both before
# the texts went apart).
BATCHES_PER_WORKER = 8
GIVEN_BATCHES_PER_WORKER = 2


class _Sizes:
    """How many records the next batch takes: ``fixed``, else learnt from the last."""

    def __init__(self, fixed: int | None) -> None:
        self.fixed = fixed
        self.count = fixed or FIRST_RECORDS

    def largest(self) -> int | None:
        """Bytes past which a batch is split, or None: a batch_size is kept."""
        return SPLIT_BYTES if self.fixed is None else None

    def window(self, workers: int) -> int:
        return workers * (BATCHES_PER_WORKER if self.fixed is None else GIVEN_BATCHES_PER_WORKER)

    def sent(self, records: int, size: int) -> None:
        if self.fixed is None and records:
            fit = int(BATCH_BYTES * records / max(size, 1))
            self.count = max(1, min(MAX_RECORDS, self.count * GROWTH, fit))


class _Batch:
    """A batch in flight: where it starts, its records' fates known before it ran
    (not a record, does not pickle), and the worker's future."""

    def __init__(self, start: int, count: int) -> None:
        self.start = start
        self.count = count
        self.early: dict[int, RecordFailure] = {}
        self.sent: Sequence[int] = range(count)  # indexes in the batch of the records sent
        # The texts of its payloads as sent (sent_texts), where it was written
        # natively: the values the run left as they came come back from here.
        self.texts: list[Any] | None = None
        self.future: Any = None
        self.size = 0  # bytes of its pickled records
        self.read_error: BaseException | None = None  # raised by the input after this batch


def in_workers(
    make_executor: Callable[[], "Executor"],
    steps: tuple[Any, ...],
    records: Iterable[Any],
    size: int | None,
    report: Report,
    profiles: list[Profile],
    make_bar: Callable[[], Any] | None,
    initializer: bytes | None,
) -> Iterator[Any]:
    executor = make_executor()
    plugins = WorkerPlugins()
    bar = make_bar() if make_bar is not None else None
    # Every batch's: stop at the first failure, profiled, the initializer.
    flags = (report is None, bool(profiles), initializer)
    window: deque[_Batch] = deque()
    # A dask task costs the scheduler milliseconds: there batches keep the most
    # records (bench_map.py, dask over the example corpus: 1.4x the in-process
    # speed so, 0.9x in the pool's growing batches).
    sizes = _Sizes(size or (None if executor.grows_batches else MAX_RECORDS))
    chunks = _chunks(records, sizes)
    finished = False
    try:
        for start, chunk, read_error in chunks:
            sent = _send(executor, steps, start, chunk, read_error, sizes.largest(), flags)
            window.extend(sent)
            sizes.sent(sent[-1].count, sent[-1].size)
            while len(window) >= sizes.window(executor.workers):
                batch = window.popleft()
                yield from _receive(executor, batch, steps, report, profiles, bar, Data, plugins)
        while window:
            batch = window.popleft()
            yield from _receive(executor, batch, steps, report, profiles, bar, Data, plugins)
        finished = True
    finally:
        executor.close(finished)
        if bar is not None:
            bar.close()


def _chunks(
    records: Iterable[Any], sizes: _Sizes
) -> Iterator[tuple[int, list[Any], BaseException | None]]:
    """The records in lists of ``sizes.count``, each with its first position; an
    error of the input comes with the records read before it, to be raised after them."""
    iterator = iter(records)
    start = 0
    while True:
        chunk: list[Any] = []
        try:
            # Read as each batch starts: the last one sent sets it. list.extend
            # keeps what it took before an error, as a loop of appends would.
            chunk.extend(itertools.islice(iterator, sizes.count))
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
    largest: int | None,
    flags: tuple[bool, bool, bytes | None],
) -> list[_Batch]:
    """The chunk sent as a batch, or as several where it is larger than ``largest``."""
    batch = _Batch(start, len(chunk))
    batch.read_error = read_error
    # A chunk of plain dicts, as most are, is sent as it is, with no step per record.
    payloads = chunk if set(map(type, chunk)) == _DICTS else _payloads(batch, chunk)
    # Written natively where it can be: the parent's pickling of bench_map.py's
    # corpus, 0.20 s with pickle.dumps, takes 0.13 s so, and 0.01 s with the
    # texts beside the pickle data, as the pool sends them.
    blob: Any
    if executor.texts_apart is not None:
        blob = packed_apart(payloads, executor.texts_apart)
    else:
        blob = packed_payloads(payloads)
    if blob is not None:
        # Written natively, so no code of the payloads ran: the worker receives
        # them as they are now, and lists the same texts.
        batch.texts = sent_texts(payloads, LEFT_OUT_SMALLEST)
    else:
        try:
            blob = pickle.dumps(payloads, pickle.HIGHEST_PROTOCOL)
        except Exception:
            blob, payloads = _pickle_apart(batch, payloads)
    if largest is not None and len(chunk) > 1 and len(blob) > largest:
        half = len(chunk) // 2
        first = _send(executor, steps, start, chunk[:half], None, largest, flags)
        return first + _send(
            executor, steps, start + half, chunk[half:], read_error, largest, flags
        )
    batch.size = len(blob)
    if batch.sent:
        left_out = None if batch.texts is None else LEFT_OUT_SMALLEST
        batch.future = executor.submit(steps, blob, *flags, left_out)
    return [batch]


_DICTS = {dict}


def _payloads(batch: _Batch, chunk: list[Any]) -> list[Any]:
    """The payloads of the chunk's records that are a dict or a Data whose payload
    can be read, each other record a failure before it runs."""
    start = batch.start
    batch.sent = []
    payloads = []
    for index, record in enumerate(chunk):
        try:
            payload = record.payload if isinstance(record, _backend.Data) else record
        except Exception as exc:  # made by __new__ alone, or a subclass's own payload raised
            batch.early[index] = _record_failure(start + index, None, None, exc, PAYLOAD_UNREADABLE)
            continue
        if not isinstance(payload, dict):
            error = RecordTypeError(
                messages.MAP_NOT_DATA_OR_DICT.format(
                    position=start + index, type=type(record).__name__
                )
            )
            batch.early[index] = _record_failure(start + index, None, None, error, NOT_A_RECORD)
            continue
        batch.sent.append(index)
        payloads.append(payload)
    return payloads


def _pickle_apart(batch: _Batch, payloads: list[Any]) -> tuple[bytes, list[Any]]:
    """Pickles the payloads that pickle, and gives them; the others fail before they run."""
    kept_indexes, kept = [], []
    for index, payload in zip(batch.sent, payloads, strict=True):
        try:
            pickle.dumps(payload, pickle.HIGHEST_PROTOCOL)
        except Exception as exc:
            exc.add_note(messages.MAP_MUST_PICKLE)
            batch.early[index] = _record_failure(
                batch.start + index, None, None, exc, DOES_NOT_PICKLE
            )
        else:
            kept_indexes.append(index)
            kept.append(payload)
    batch.sent = kept_indexes
    return pickle.dumps(kept, pickle.HIGHEST_PROTOCOL), kept


def _receive(
    executor: "Executor",
    batch: _Batch,
    steps: tuple[Any, ...],
    report: Report,
    profiles: list[Profile],
    bar: Any,
    data_type: type,
    plugins: WorkerPlugins,
) -> Iterator[Any]:
    """The batch's records, each a Data made as it is asked for, its failures told
    in their place."""
    result = BatchResult([], [])
    if batch.future is not None:
        try:
            blob = executor.result(batch.future)
        except Exception as exc:
            if worker_ended(exc):
                exc.add_note(
                    messages.MAP_WORKER_ENDED.format(
                        first=batch.start, last=batch.start + batch.count - 1
                    )
                )
            raise
        result = pickle.loads(blob)
    take_report(result, steps, plugins, profiles)
    payloads = result.all_payloads(batch.texts)
    if len(payloads) == batch.count and bar is None and batch.read_error is None:
        # Every record ran: no step per record here (bench_map.py, processes=4
        # over small dicts).
        return map(data_type, payloads)
    return _given(batch, result, payloads, report, bar, data_type, plugins)


def take_report(
    result: Any, steps: tuple[Any, ...], plugins: WorkerPlugins, profiles: list[Profile]
) -> None:
    """Takes what a worker's result tells beside its records: the plugins that failed
    to load there (reported), a failed set-up (raised), its steps' times (added to the
    profiles)."""
    plugins.take(result.plugin_failures)
    if result.setup_failed:
        (setup,) = result.failures
        setup.error.add_note(messages.MAP_SETTING_UP)
        if setup.traceback:
            setup.error.__cause__ = RemoteTraceback(setup.traceback)
        raise setup.error
    if result.calls is not None and result.nanoseconds is not None:
        for profile in profiles:
            profile.add(steps, result.calls, result.nanoseconds)


def _given(
    batch: _Batch,
    result: BatchResult,
    payloads: list[Any],
    report: Report,
    bar: Any,
    data_type: type,
    plugins: WorkerPlugins,
) -> Iterator[Any]:
    """The batch's records and failures one by one, in input order."""
    failed = {batch.sent[f.index]: f for f in result.failures}
    ran = iter(payloads)  # the payloads of the records sent that did not fail, in order
    for index in range(batch.count):
        position = batch.start + index
        if index in batch.early:
            fail(batch.early[index], report)
        elif index in failed:
            remote = failed[index]
            if remote.traceback:
                remote.error.__cause__ = RemoteTraceback(remote.traceback)
            explain_unknown(remote.error, plugins)
            stage = DOES_NOT_COME_BACK if remote.after_run else None
            failure = _record_failure(position, remote.step, remote.step_name, remote.error, stage)
            fail(failure, report)
        else:
            payload = next(ran, None)
            if payload is None:  # the worker stopped at an earlier failure, raised above
                raise AssertionError(f"record {position} came back without a result")
            yield data_type(payload)
        if bar is not None:
            bar.update()
    if batch.read_error is not None:
        raise batch.read_error


def explain_unknown(error: BaseException, plugins: WorkerPlugins) -> None:
    """Notes for a worker's "Unknown operation": that this process has the op, and the
    plugins that failed to load in the workers."""
    message = error.args[0] if type(error) is RuntimeError and error.args else None
    prefix = "Unknown operation: "
    if not (isinstance(message, str) and message.startswith(prefix)):
        return
    plugins.explain_unknown(error)
    try:
        here = message[len(prefix) :] in _backend.list_ops()
    except Exception:  # a name that is not UTF-8 makes the listing raise, for good
        return
    if here:
        error.add_note(messages.MAP_WORKER_LACKS_OP)


def _record_failure(*fields: Any) -> "RecordFailure":
    """A RecordFailure, its module imported at the first: dataclasses, which makes it,
    was 4 ms of a pool's start in this process."""
    from .record_failure import RecordFailure

    return RecordFailure(*fields)
