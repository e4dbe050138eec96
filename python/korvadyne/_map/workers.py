"""What runs in a worker process of ``Pipeline.map``: its set-up, then batches of records."""

import contextlib
import functools
import pickle
from typing import Any

from .. import _backend, _steps
from .. import _messages as messages
from .._data import Data
from .._failures import describe
from .._plugins import Listed, PluginError, failed_plugins, load_listed, load_plugins
from .._step_names import Name
from .._transport import pickle_payloads, pickle_payloads_apart, share_strings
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
        payloads: list[dict[object, object] | None],  # None where the record failed
        failures: list[Failure],
        setup_failed: bool = False,
        plugin_failures: list[tuple[str, str]] | None = None,
    ) -> None:
        self.payloads, self.failures, self.setup_failed = payloads, failures, setup_failed
        self.calls: list[int] | None = None  # per step, when profiled
        self.nanoseconds: list[int] | None = None
        # Per payload (its index in the batch), the keys whose str or bytes the
        # run left as it came: they travel back as None, the parent has them.
        self.unchanged: dict[int, list[str]] = {}
        # The payloads as pickle data written natively (payloads is then empty).
        self.packed: bytes | None = None
        # The plugins that failed to load at this worker's set-up, as (plugin, line):
        # in the first result after it.
        self.plugin_failures = plugin_failures or []

    def all_payloads(self) -> list[dict[object, object] | None]:
        return self.payloads if self.packed is None else pickle.loads(self.packed)


@functools.lru_cache(maxsize=16)
def _pipeline(steps: tuple[Name, ...]) -> _backend.Pipeline:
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
    texts: list[memoryview] | None = None,
) -> bytes:
    """Runs the pipeline over each payload of the pickled ``batch``; a pickled BatchResult.

    ``texts`` are the buffers of the strs that travelled apart from the pickle
    data (Apart), as text_buffers gives them.
    With ``stop`` the batch ends at its first failing record. A failure's step
    is the one at which its run stopped.
    """
    if initializer in _setup_failures:
        error, text = _setup_failures[initializer]
        failure = Failure(0, None, None, portable(error), text)
        result = BatchResult(
            [], [failure], setup_failed=True, plugin_failures=take_plugin_failures()
        )
        return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)
    clock = StepClock(steps) if profiled else None
    pipeline = _pipeline(steps)
    run = _steps.run if clock is None else clock.run
    payloads: list[dict[object, object] | None] = []
    failures: list[Failure] = []
    stopped = _stop
    received = pickle.loads(batch, buffers=texts)
    # Before any record runs: a payload that two records share is theirs as it came.
    came = [_kept_values(payload) for payload in received]
    for index, payload in enumerate(received):
        # Every 16th record, so that reading the shared byte stays a small
        # part of even the smallest records' cost.
        if stopped is not None and not index & 15 and stopped[0]:
            raise Stopped
        data = Data(payload)
        stopped_at = run(pipeline, data)
        if stopped_at is not None:
            step, error = stopped_at
            failures.append(Failure(index, step, steps[step], portable(error), formatted(error)))
            payloads.append(None)
            if stop:
                break
            continue
        payloads.append(data.payload)
    result = BatchResult(payloads, failures, plugin_failures=take_plugin_failures())
    if clock is not None:
        result.calls, result.nanoseconds = clock.calls, clock.nanoseconds
    return _pickled(result, came)


# Values that stay equal to the parent's when they stay the same object here.
_KEPT = (str, bytes)


def _kept_values(payload: object) -> list[tuple[str, object]]:
    """The str and bytes of a plain dict, with their keys (str), as they came."""
    if type(payload) is not dict:  # a subclass goes back as it is, whole
        return []
    return [(k, v) for k, v in payload.items() if type(v) in _KEPT and type(k) is str]


class _LeftOut:
    """The values of ``came`` that the batch's payloads still hold, each left out
    of them (None in its place) while they are written natively, and put back
    after: no code of the payloads' own runs in between to see them so.

    The input's text mostly comes back untouched, and the parent, whose
    unpickling bounds a pool, need not decode it again (bench_transport.py,
    text.word_counts's results unpickled by the parent: 135 ms against 149 ms
    with the texts sent back over the corpus, 149 ms against 248 ms over dense
    non-ASCII text, and 18 MB of pickle data against 65 MB). Left out in the
    payload itself, not in a copy of it: whatever refers to the payload (the
    payload itself, another of its values) goes on referring to the one
    object, as in a pickle of it.
    """

    def __init__(
        self, payloads: list[dict[object, object] | None], came: list[list[tuple[str, object]]]
    ) -> None:
        self.keys: dict[int, list[str]] = {}  # per payload (its index), the keys left out
        self._held: list[tuple[dict[object, object], str, object]] = []
        for index, (payload, values) in enumerate(zip(payloads, came, strict=False)):
            if type(payload) is not dict:
                continue  # failed (None), or a subclass that goes back whole
            same = [(key, value) for key, value in values if payload.get(key) is value]
            if same:
                self.keys[index] = [key for key, _ in same]
                self._held.extend((payload, key, value) for key, value in same)

    def __enter__(self) -> None:
        for payload, key, _ in self._held:
            payload[key] = None

    def __exit__(self, *exc_info: object) -> None:
        for payload, key, value in self._held:
            payload[key] = value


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


def _pickled(result: BatchResult, came: list[list[tuple[str, object]]]) -> bytes:
    """The result pickled; a payload that does not pickle becomes its record's failure.

    Equal strs are one object in the pickle, written once, so that the parent,
    whose unpickling is a pool's bottleneck, makes each once (bench_transport.py:
    the parent loads a batch of text.word_counts's results in 10 ms so, 21 ms
    as the pickle module alone writes them). Payloads of built-in types are
    written natively, which finds equal strs as it goes, without the values of
    ``came`` that they still hold (the parent has them). The others have their
    strs made one object first, then go to the pickle module whole: their own
    code (a __reduce__) may read any of their values.
    """
    left_out = _LeftOut(result.payloads, came)
    with left_out:
        packed = packed_payloads(result.payloads)
    if packed is not None:
        result.payloads, result.packed, result.unchanged = [], packed, left_out.keys
        return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)
    with contextlib.suppress(MemoryError):  # sharing only makes the pickle smaller
        share_strings(result.payloads)
    try:
        return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)
    except Exception:
        pass
    for index, payload in enumerate(result.payloads):
        if payload is None:
            continue
        try:
            pickle.dumps(payload, pickle.HIGHEST_PROTOCOL)
        except Exception as exc:
            exc.add_note(messages.MAP_CANNOT_COME_BACK)
            result.payloads[index] = None
            result.failures.append(Failure(index, None, None, portable(exc), "", after_run=True))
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
