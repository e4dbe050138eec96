"""Plugins: installed distributions whose ``korvadyne.ops`` entry points register ops."""

import functools
import importlib
import os
import re
import threading
from typing import TYPE_CHECKING, Any

from . import _messages as messages
from . import _plugin_cache
from ._backend import describe_ops, list_ops
from ._origin import op_origin
from ._plugin_failures import Failure, add_note, as_exception, describe, line_of
from ._printable import printable

if TYPE_CHECKING:  # imported by load_plugins() only, so that importing korvadyne stays light
    from importlib.metadata import EntryPoint

GROUP = "korvadyne.ops"
_TAKEN = "Operation already registered: "


class PluginError(ExceptionGroup[Exception]):
    """Plugins that failed to load, raised once every plugin was tried.

    The message names each failed plugin with its cause; ``exceptions`` holds
    the causes in the same order, each with a note naming its plugin. A cause
    that is not an Exception (SystemExit, say) is held as the ``__cause__`` of a
    RuntimeError.
    """


# A plugin is known by its entry point's (name, value).
_Key = tuple[str, str]
# Plugins as one process lists them for another: (name, value, distribution).
Listed = list[tuple[str, str, str | None]]


class _Attempt:
    """A plugin that a thread is loading now."""

    __slots__ = ("plugin", "thread", "elders", "before")

    def __init__(self, plugin: str, thread: threading.Thread) -> None:
        self.plugin = plugin  # its entry point, printable
        self.thread = thread
        # Threads alive when it started: only these wait for it. A thread started
        # since may be one that its register() joins, which waiting would deadlock.
        self.elders = frozenset(threading.enumerate())
        self.before: frozenset[str] | None = None  # the listing before it ran, if one could be


# All state below is guarded by _state, held only for a few dict operations
# and the reading of the entry points (_entry_points): never while a plugin
# runs, lists or registers ops, so that fork and a plugin's own threads find it
# free.
_state = threading.Condition(threading.RLock())
_loaded: set[_Key] = set()
_loading: dict[_Key, _Attempt] = {}
# Plugins that failed after registering ops: not run again, since a second run
# would only fail on its own first op, and reported by every call instead.
_partial: dict[_Key, Failure] = {}
# Orphans of a fork: loading in another thread at the fork; the listing before.
_forked: dict[_Key, tuple[str, frozenset[str] | None]] = {}
_holders: dict[str, str] = {}  # op name -> the plugin that registered it in this process
# The plugins whose last attempt in this process failed, partly loaded ones included.
_failed: dict[_Key, Failure] = {}
_waiting: dict[threading.Thread, _Key] = {}  # thread -> the plugin it waits for
# The plugins tried by the outermost load_plugins() call of this thread: a
# plugin's register() may call load_plugins() itself, which then skips them.
_calls = threading.local()


def load_plugins() -> list[str]:
    """Loads every installed plugin that this process has not loaded yet.

    A plugin is an entry point ``NAME = "module:function"`` in the group
    ``korvadyne.ops``; loading it calls the function with no arguments. Returns
    the names loaded by this call. If any plugin fails, raises PluginError after
    trying all of them; those that loaded stay loaded, and a failed one is tried
    again by the next call, unless it had registered ops before it failed: such
    a partly loaded plugin is reported again, with its first cause, by every call.

    A plugin that another thread is loading is waited for, unless this thread
    was started while it loaded (its register() may be joining this thread).
    """
    return _load_plugins(None)


def failed_plugins() -> list[tuple[str, str]]:
    """The plugins whose last attempt to load in this process failed, oldest first: each
    as (its entry point, printable; its line in a PluginError's message)."""
    with _state:
        failures = list(_failed.values())
    return [(failure.plugin, line_of(failure)) for failure in failures]


def installed() -> Listed | None:
    """The installed plugins as (name, value, distribution), for a worker process
    to load with load_listed() without reading the metadata again: that import
    and reading are a third of a map worker's start. None if one of them is of a
    form that only importlib.metadata should load."""
    listed = [_as_listed(entry) for entry in _entry_points()]
    return None if None in listed else listed  # type: ignore[return-value]


def _as_listed(entry: "EntryPoint | _Listed") -> tuple[str, str, str | None] | None:
    """An entry point as (name, value, distribution), or None if only importlib.metadata
    should load it."""
    if entry.pattern.match(entry.value) is None:
        return None
    try:
        source = entry.dist.name if entry.dist is not None else None
    except Exception:  # metadata without a name: described without one
        source = None
    return (entry.name, entry.value, source if isinstance(source, str) else None)


def load_listed(listed: Listed) -> list[str]:
    """load_plugins(), over the plugins that installed() gave in another process."""
    return _load_plugins([_Listed(*entry) for entry in listed])


class _Dist:
    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name


class _Listed:
    """An entry point as installed() gave it, loaded as importlib.metadata loads one."""

    __slots__ = ("name", "value", "dist")
    # importlib.metadata.EntryPoint.pattern, which installed() checked the value against.
    pattern = re.compile(
        r"(?P<module>[\w.]+)\s*(:\s*(?P<attr>[\w.]+)\s*)?((?P<extras>\[.*\])\s*)?$"
    )

    def __init__(self, name: str, value: str, source: str | None) -> None:
        self.name, self.value = name, value
        self.dist = _Dist(source) if source is not None else None

    def load(self) -> Any:
        match = self.pattern.match(self.value)
        assert match is not None, "installed() gives only values of this form"
        module = importlib.import_module(match.group("module"))
        attrs = filter(None, (match.group("attr") or "").split("."))
        return functools.reduce(getattr, attrs, module)


def _load_plugins(entries: "list[_Listed] | None") -> list[str]:
    outermost = getattr(_calls, "tried", None) is None
    if outermost:
        _calls.tried = set()
    tried: set[_Key] = _calls.tried
    loaded: list[str] = []
    failures: list[Failure] = []
    # The table as the last plugin left it, the next one's "before": one listing
    # per plugin, which costs 9 ms at 100,000 ops. Taken when first needed.
    listing: frozenset[str] | None = None
    listed = False
    try:
        _settle_fork_orphans()
        for entry in _entry_points() if entries is None else entries:
            key = (entry.name, entry.value)
            if key in tried:
                continue
            tried.add(key)
            claim = _claim(key)
            if isinstance(claim, Failure):
                failures.append(claim)
                _note_outcome(key, claim)
            elif claim is not None:
                if not listed:
                    listing, listed = _listing(), True
                failure, listing = _load(entry, key, claim, listing)
                if failure is None:
                    loaded.append(entry.name)
                else:
                    failures.append(failure)
                _note_outcome(key, failure)
    finally:
        if outermost:
            _calls.tried = None
    if failures:
        raise PluginError(
            messages.PLUGINS_FAILED.format(count=len(failures))
            + "".join(f"\n  {line_of(failure)}" for failure in failures),
            [failure.cause for failure in failures],
        )
    return loaded


def _note_outcome(key: _Key, failure: Failure | None) -> None:
    with _state:
        if failure is None:
            _failed.pop(key, None)
        else:
            _failed[key] = failure


def _entry_points() -> "list[EntryPoint] | list[_Listed]":
    """The installed plugins' entry points, read with _state held: from the cache when it
    holds them for this very installation, else by importlib.metadata."""
    # importlib.metadata is imported here rather than at import, so that importing
    # korvadyne stays light. The first import of importlib.metadata, and the
    # modules that its first reading imports, hold import locks that a fork
    # would leave taken in the child by a thread it does not have: its own
    # load_plugins() would then hang. Under _state, which _before_fork takes, a
    # fork waits for them.
    with _state:
        made = _plugin_cache.key(GROUP)
        kept = None if made is None else _plugin_cache.load(made)
        if kept is not None:
            return [_Listed(*entry) for entry in kept]
        from importlib.metadata import entry_points

        found = list(entry_points(group=GROUP))
        listed = _as_kept(found)
        if made is not None and listed is not None:
            _plugin_cache.store(made, listed)
        return found


def _as_kept(entries: "list[EntryPoint]") -> _plugin_cache.Listed | None:
    """The entry points as the cache keeps them, or None if one would not load or be
    described from there as it is here: a value that only importlib.metadata loads,
    or a distribution without a plain str for a name."""
    kept = []
    for entry in entries:
        listed = _as_listed(entry)
        if listed is None or type(listed[2]) is not str:
            return None
        kept.append((listed[0], listed[1], listed[2]))
    return kept


def _claim(key: _Key) -> _Attempt | Failure | None:
    """The attempt this thread makes at `key`, its earlier partial failure, or None to skip it."""
    me = threading.current_thread()
    with _state:
        while True:
            if key in _loaded:
                return None
            if key in _partial:
                return _partial[key]
            other = _loading.get(key)
            if other is None:
                attempt = _Attempt(f"{printable(key[0])} = {printable(key[1])}", me)
                _loading[key] = attempt
                return attempt
            if other.thread is me or me not in other.elders or _waits_on(other.thread, me):
                return None
            _waiting[me] = key
            try:
                _state.wait()
            finally:
                del _waiting[me]


def _waits_on(thread: threading.Thread, target: threading.Thread) -> bool:
    """Whether `thread` waits, through the plugins each one loads, for `target`."""
    seen = set()
    while thread in _waiting and thread not in seen:
        seen.add(thread)
        attempt = _loading.get(_waiting[thread])
        if attempt is None:
            return False
        if attempt.thread is target:
            return True
        thread = attempt.thread
    return False


def _load(
    entry: "EntryPoint | _Listed", key: _Key, attempt: _Attempt, before: frozenset[str] | None
) -> tuple[Failure | None, frozenset[str] | None]:
    """Runs one plugin's function, given the listing before; its failure (None once it
    loaded), and the listing after."""
    failure = None
    after = None
    try:
        attempt.plugin = plugin = describe(entry)
        attempt.before = before
        try:
            entry.load()()
        except BaseException as exc:  # SystemExit too: one plugin does not end the others
            failure = Failure(plugin, exc, as_exception(exc))
        after = _listing()
        with _state:
            if before is not None and after is not None:
                # Ops that a nested load_plugins() registered belong to their own plugins.
                left = sorted(name for name in after - before if name not in _holders)
                for name in left:
                    _holders[name] = plugin
                if failure is not None:
                    failure.left = left
                    failure.partial = bool(left)
            if failure is None:
                _loaded.add(key)
            elif failure.partial:
                _partial[key] = failure
    finally:  # whatever happened, those waiting for this plugin go on
        with _state:
            del _loading[key]
            _state.notify_all()
    if failure is not None:
        failure.holder = _holder_of_taken_name(failure.raised, failure.left)
        add_note(failure.cause, messages.PLUGIN_WHILE_LOADING.format(plugin=plugin))
        if isinstance(failure.raised, KeyboardInterrupt):
            raise failure.raised
    return failure, after


def _listing() -> frozenset[str] | None:
    """Every registered name, or None when one of them is not UTF-8 and nothing can be listed."""
    try:
        return frozenset(list_ops())
    except UnicodeDecodeError:
        return None


def _holder_of_taken_name(raised: BaseException, left: list[str] | None) -> str:
    """Who holds the name that `raised` says is taken: a plugin, else the op's origin."""
    if type(raised) is not RuntimeError or not raised.args:
        return ""
    message = raised.args[0]
    if not isinstance(message, str) or not message.startswith(_TAKEN):
        return ""
    name = message.removeprefix(_TAKEN)
    if left is not None and name in left:
        return messages.PLUGIN_HELD_BY_ITSELF
    with _state:
        plugin = _holders.get(name)
    if plugin is not None:
        return messages.PLUGIN_HELD_BY_PLUGIN.format(plugin=plugin)
    try:
        (record,) = [r for r in describe_ops() if r["name"] == name]
        return messages.PLUGIN_HELD_BY_ORIGIN.format(origin=printable(op_origin(record)))
    except Exception:  # a name not UTF-8 hides every record; an origin that fails
        return ""


# fork(): the child keeps only the forking thread. Holding _state across the
# fork means the child finds the tables whole; a plugin that another thread was
# loading will never finish there, so it counts as partly loaded (never waited
# for, never run twice); the forking thread's own attempt, if any, goes on.


def _settle_fork_orphans() -> None:
    """Turns the plugins cut off by a fork into partial failures, with what they left."""
    with _state:
        if not _forked:
            return
        orphans = list(_forked.items())
        _forked.clear()
    after = _listing()
    for key, (plugin, before) in orphans:
        cut = RuntimeError(messages.PLUGIN_FORKED)
        left: list[str] | None = None
        if before is not None and after is not None:
            left = sorted(name for name in after - before if name not in _holders)
        add_note(cut, messages.PLUGIN_WHILE_LOADING.format(plugin=plugin))
        with _state:
            for name in left or ():
                _holders.setdefault(name, plugin)
            _partial[key] = failure = Failure(plugin, cut, cut)
            failure.left, failure.partial = left, True


def _before_fork() -> None:
    _state.acquire()


def _after_fork_in_parent() -> None:
    _state.release()


def _after_fork_in_child() -> None:
    me = threading.current_thread()
    for key, attempt in list(_loading.items()):
        if attempt.thread is not me:
            del _loading[key]
            _forked[key] = (attempt.plugin, attempt.before)
    for thread in [t for t in _waiting if t is not me]:
        del _waiting[thread]
    _state.release()  # taken by this thread before the fork, in _before_fork


os.register_at_fork(
    before=_before_fork,
    after_in_parent=_after_fork_in_parent,
    after_in_child=_after_fork_in_child,
)
