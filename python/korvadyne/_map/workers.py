"""What runs in a worker process of ``Pipeline.map``: its set-up, then batches of records."""

import contextlib
import functools
import itertools
import operator
import pickle
from collections.abc import Iterator
from typing import Any

from .. import _backend, _steps
from .. import _messages as messages
from .._data import Data
from .._failures import describe
from .._plugins import Listed, PluginError, failed_plugins, load_listed, load_plugins
from .._step_names import Name
from .._transport import (
    pickle_payloads,
    pickle_payloads_apart,
    pickle_results,
    put_back,
    sent_texts,
    share_strings,
)
from .profile import StepClock

# Why this process cannot run the records of a map: its set-up for that map's
# initializer failed (the error, with its traceback as text).
_setup_failures: dict[bytes | None, tuple[BaseException, str]] = {}
# The pickled initializers already called in this process: on dask, every map
# registers its set-up again, and a worker may run many maps.
_initialized: set[bytes] = set()
# The plugins that failed to load at the last set-up, as (plugin, line): sent back
# with the next batch's result, once, for the parent to report each once per map.
_plugin_failures: list[tuple[str, str]] = []


# Set by the parent when the map stops early (a shared byte), in a pool's worker.
_stop: Any = None


def start_pool_process(initializer: bytes | None, stop: Any, plugins: Listed | None) -> None:
    """A pool worker's set-up; ``plugins`` are the installed ones as the parent
    listed them, if it could."""
    global _stop
    _stop = stop
    set_up(initializer, plugins)


def stopped() -> bool:
    """Whether the parent has stopped the map that this pool's worker runs."""
    return _stop is not None and bool(_stop[0])


def formatted(error: BaseException) -> str:
    """The exception with its traceback, as text."""
    import traceback  # not at the top: 8 ms of a worker's start

    return "".join(traceback.format_exception(error))


class Stopped(Exception):
    """The parent stopped the map: the rest of the batch is not wanted."""


def set_up(initializer: bytes | None, plugins: Listed | None = None) -> None:
    """Loads the installed plugins (``plugins``, if listed), then calls the pickled
    initializer, once each. A plugin that fails stops nothing: the records run
    without its ops, and the parent is told with the next batch's result."""
    global _plugin_failures
    try:
        try:
            if plugins is None:
                load_plugins()
            else:
                load_listed(plugins)
        except PluginError:
            _plugin_failures = failed_plugins()
        if initializer is not None and initializer not in _initialized:
            pickle.loads(initializer)()
            _initialized.add(initializer)
    except BaseException as exc:
        _setup_failures[initializer] = (exc, formatted(exc))


class Failure:
    """A record that failed in a worker, as it travels back to the parent."""

    def __init__(
        self,
        index: int,  # in its batch
        step: int | None,
        step_name: Name | None,
        error: BaseException,
        traceback: str,
        after_run: bool = False,  # its steps ran, but its payload does not pickle
    ) -> None:
        self.index, self.step, self.step_name = index, step, step_name
        self.error, self.traceback, self.after_run = error, traceback, after_run


def take_plugin_failures() -> list[tuple[str, str]]:
    """The plugin failures of the last set-up not sent yet; sent once."""
    global _plugin_failures
    taken, _plugin_failures = _plugin_failures, []
    return taken


class BatchResult:
    """A batch's outcome, as it travels back to the parent. Plain classes, not
    dataclasses: that module was 15 ms of a worker's start."""

    def __init__(
        self,
        payloads: list[dict[object, object]],  # of the records that ran, in order
        failures: list[Failure],
        setup_failed: bool = False,
        plugin_failures: list[tuple[str, str]] | None = None,
    ) -> None:
        self.payloads, self.failures, self.setup_failed = payloads, failures, setup_failed
        self.calls: list[int] | None = None  # per step, when profiled
        self.nanoseconds: list[int] | None = None
        # The payloads as pickle data written natively (payloads is then empty),
        # and where it left out the texts that the parent sent (pickle_results).
        self.packed: bytes | None = None
        self.left_out = b""
        # The plugins that failed to load at this worker's set-up, as (plugin, line):
        # in the first result after it.
        self.plugin_failures = plugin_failures or []

    def all_payloads(self, sent: list[Any] | None) -> list[dict[object, object]]:
        """The payloads, with the texts left out put back from ``sent``, the
        batch's sent_texts."""
        if self.packed is None:
            return self.payloads
        payloads: list[dict[object, object]] = pickle.loads(self.packed)
        if self.left_out:
            if sent is None:
                raise ValueError("a result with texts left out, of a batch that kept none")
            put_back(payloads, sent, self.left_out)
        return payloads


def set_up_failure(initializer: bytes | None) -> bytes | None:
    """The pickled BatchResult of every batch here when the set-up for ``initializer``
    failed, else None."""
    if initializer not in _setup_failures:
        return None
    error, text = _setup_failures[initializer]
    failure = Failure(0, None, None, portable(error), text)
    result = BatchResult([], [failure], setup_failed=True, plugin_failures=take_plugin_failures())
    return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)


@functools.lru_cache(maxsize=16)
def pipeline_of(steps: tuple[Name, ...]) -> _backend.Pipeline:
    pipeline = _backend.Pipeline()
    for name in steps:
        pipeline.add_step(name)
    return pipeline


def run_batch(
    steps: tuple[Name, ...],
    batch: bytes | memoryview,
    stop: bool,
    profiled: bool,
    initializer: bytes | None,
    leave_out: int | None,
    buffers: list[memoryview] | None = None,
) -> bytes:
    """Runs the pipeline over each payload of the pickled ``batch``; a pickled BatchResult.

    ``buffers`` are those of the strs that travelled apart from the pickle
    data (Apart), as text_buffers gives them.
    With ``stop`` the batch ends at its first failing record. A failure's step
    is the one at which its run stopped. With ``leave_out`` (the parent wrote
    the batch natively, and holds its sent_texts of that smallest length) the
    results leave out those that the run left as they came.
    """
    failed_set_up = set_up_failure(initializer)
    if failed_set_up is not None:
        return failed_set_up
    pipeline = pipeline_of(steps)
    received = pickle.loads(batch, buffers=buffers)
    # Before any record runs: a payload that two records share is theirs as it came.
    sent = [] if leave_out is None else sent_texts(received, leave_out)
    if profiled:
        clock = StepClock(steps)
        payloads, failures = _run_timed(pipeline, steps, received, stop, clock)
    else:
        payloads, failures = _run(pipeline, steps, received, stop)
    result = BatchResult(payloads, failures, plugin_failures=take_plugin_failures())
    if profiled:
        result.calls, result.nanoseconds = clock.calls, clock.nanoseconds
    return _pickled(result, sent, len(received))


def run_pool_batch(
    batch: memoryview,
    buffers: list[memoryview] | None,
    steps: tuple[Name, ...],
    stop: bool,
    profiled: bool,
    initializer: bytes | None,
    leave_out: int | None,
) -> bytes:
    """run_batch, as a pool's worker calls it (ProcessPool.call)."""
    return run_batch(steps, batch, stop, profiled, initializer, leave_out, buffers)


# The shortest str or bytes that a worker leaves out of its results where the run
# left it as it came: a shorter one is read again faster than it is put back
# (a payload of an int and a str, the parent's unpacking and Data per 200,000:
# at 256 characters, 75 ms left out against 73 ms sent back; at 512, 78 against
# 82). bench_small_records.py, map's parent alone over 1,000,000 small dicts:
# 0.64 s so, 0.68 to 0.76 s with every text left out.
LEFT_OUT_SMALLEST = 256

# What each run gives: the payload it left, which an op may have replaced.
_payload_of = operator.attrgetter("payload")


def _run(
    pipeline: _backend.Pipeline, steps: tuple[Name, ...], received: list[Any], stop: bool
) -> tuple[list[dict[object, object]], list[Failure]]:
    """The payloads of the records that ran, in order, and the failures: run
    natively, with no Python frame between two records (bench_map.py's small
    records, a worker's share)."""
    failures: list[Failure] = []

    def failed(stopped: tuple[int, BaseException], index: int) -> None:
        step, error = stopped
        failures.append(Failure(index, step, steps[step], portable(error), formatted(error)))
        if stop:
            runs.close()  # type: ignore[attr-defined]  # the records after it are not run

    def other(payload: Any, index: int) -> Any:  # a dict subclass, as pickle gives it
        data = Data(payload)
        stopped = _steps.run(pipeline, data)
        if stopped is None:
            return data
        failed(stopped, index)
        return None

    runs = _steps.each(pipeline, _stoppable(received), Data, failed, other)
    return list(map(_payload_of, runs)), failures


def _stoppable(received: list[Any]) -> Iterator[Any]:
    """The records, the shared byte read before every 16th of them: Stopped once set."""
    stopped = _stop
    if stopped is None:
        return iter(received)

    def sixteens() -> Iterator[list[Any]]:
        # Every 16th record, so that reading the shared byte stays a small
        # part of even the smallest records' cost.
        for start in range(0, len(received), 16):
            if stopped[0]:
                raise Stopped
            yield received[start : start + 16]

    return itertools.chain.from_iterable(sixteens())


def _run_timed(
    pipeline: _backend.Pipeline,
    steps: tuple[Name, ...],
    received: list[Any],
    stop: bool,
    clock: StepClock,
) -> tuple[list[dict[object, object]], list[Failure]]:
    """As _run, each step timed."""
    payloads: list[dict[object, object]] = []
    failures: list[Failure] = []
    for index, payload in enumerate(_stoppable(received)):
        data = Data(payload)
        stopped_at = clock.run(pipeline, data)
        if stopped_at is None:
            payloads.append(data.payload)
            continue
        step, error = stopped_at
        failures.append(Failure(index, step, steps[step], portable(error), formatted(error)))
        if stop:
            break
    return payloads, failures


def packed_payloads(payloads: list[Any]) -> bytes | None:
    """The payloads as pickle data written natively, or None for the pickle module
    to write: of built-in types only, and memory to spare."""
    try:
        return pickle_payloads(payloads)
    except MemoryError:
        return None


class Apart:
    """A batch's pickle data, and its long strs beside it (pickle_payloads_apart):
    ``parts`` are views of their bytes, in the order of ``table``, which add up
    to ``parts_size``."""

    __slots__ = ("data", "table", "parts", "parts_size", "size")

    def __init__(self, data: bytes, table: bytes, parts: list[Any]) -> None:
        self.data, self.table = data, table
        self.parts = [memoryview(part) for part in parts]
        self.parts_size = sum(view.nbytes for view in self.parts)
        self.size = len(data) + self.parts_size

    def __len__(self) -> int:
        return self.size


def packed_apart(payloads: list[Any], smallest: int) -> Apart | None:
    """As packed_payloads, each str of at least ``smallest`` characters apart."""
    try:
        packed = pickle_payloads_apart(payloads, smallest)
    except MemoryError:
        return None
    return None if packed is None else Apart(*packed)


def text_buffers(table: bytes | memoryview, parts: bytes | memoryview) -> list[memoryview]:
    """The out-of-band buffers of an Apart's pickle data, for pickle.loads: a view of
    each str's bytes in ``parts``, which holds them one after another, its size
    in ``table``."""
    parts = memoryview(parts)
    if len(table) % 8:
        raise ValueError(f"a table of text parts holds 8 bytes for each, not {len(table)}")
    views, at = [], 0
    for size in memoryview(table).cast("Q"):
        views.append(parts[at : at + size])
        at += size
    if at != parts.nbytes:
        raise ValueError(f"text parts of {at} bytes in their table, {parts.nbytes} sent")
    return views


def _pickled(result: BatchResult, sent: list[Any], count: int) -> bytes:
    """The result pickled; a payload that does not pickle becomes its record's failure.
    ``count`` is the batch's, of which the failures and ``result.payloads`` tell.

    Equal strs are one object in the pickle, written once, so that the parent,
    whose unpickling is a pool's bottleneck, makes each once (bench_transport.py:
    the parent loads a batch of text.word_counts's results in 10 ms so, 21 ms
    as the pickle module alone writes them). Payloads of built-in types are
    written natively, which finds equal strs as it goes, without the texts of
    ``sent`` that they still hold (the parent has them). The others have their
    strs made one object first, then go to the pickle module whole: their own
    code (a __reduce__) may read any of their values.
    """
    try:
        packed = pickle_results(result.payloads, sent)
    except MemoryError:
        packed = None
    if packed is not None:
        result.payloads = []
        result.packed, result.left_out = packed
        return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)
    with contextlib.suppress(MemoryError):  # sharing only makes the pickle smaller
        share_strings(result.payloads)
    try:
        return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)
    except Exception:
        pass
    failed = {failure.index for failure in result.failures}
    ran = [index for index in range(count) if index not in failed]  # in order
    kept = []
    for index, payload in zip(ran, result.payloads, strict=False):
        try:
            pickle.dumps(payload, pickle.HIGHEST_PROTOCOL)
        except Exception as exc:
            exc.add_note(messages.MAP_CANNOT_COME_BACK)
            result.failures.append(Failure(index, None, None, portable(exc), "", after_run=True))
        else:
            kept.append(payload)
    result.payloads = kept
    result.failures.sort(key=lambda failure: failure.index)
    return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)


def portable(error: BaseException) -> BaseException:
    """The exception itself if it survives pickling, else a RuntimeError saying what it was."""
    try:
        pickle.loads(pickle.dumps(error, pickle.HIGHEST_PROTOCOL))
        return error
    except Exception:
        stand_in = RuntimeError(describe(error))
        for note in getattr(error, "__notes__", ()):
            if isinstance(note, str):
                stand_in.add_note(note)
        return stand_in
