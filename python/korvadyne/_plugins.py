"""Plugins: installed distributions whose ``korvadyne.ops`` entry points register ops."""

import threading
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # imported by load_plugins() only, so that importing korvadyne stays light
    from importlib.metadata import EntryPoint

GROUP = "korvadyne.ops"


class PluginError(ExceptionGroup[Exception]):
    """Plugins that failed to load, raised once every plugin was tried.

    The message names each failed plugin with its cause; ``exceptions`` holds
    the causes in the same order, each with a note naming its plugin.
    """


# Entry points (name, target) whose function ran without error in this process.
_loaded: set[tuple[str, str]] = set()
# Reentrant: a plugin's register() may itself call load_plugins().
_lock = threading.RLock()


def load_plugins() -> list[str]:
    """Loads every installed plugin that this process has not loaded yet.

    A plugin is an entry point ``NAME = "module:function"`` in the group
    ``korvadyne.ops``; loading it calls the function with no arguments. Returns
    the names loaded by this call. If any plugin fails, raises PluginError after
    trying all of them; those that loaded stay loaded, and a failed one is tried
    again by the next call.
    """
    from importlib.metadata import entry_points

    loaded: list[str] = []
    failures: list[tuple[EntryPoint, Exception]] = []
    with _lock:
        for entry in entry_points(group=GROUP):
            key = (entry.name, entry.value)
            if key in _loaded:
                continue
            # Marked before the call, so that a nested load_plugins() skips it.
            _loaded.add(key)
            try:
                entry.load()()
            except Exception as exc:
                _loaded.discard(key)
                exc.add_note(f"while loading korvadyne plugin {_describe(entry)}")
                failures.append((entry, exc))
            else:
                loaded.append(entry.name)
    if failures:
        lines = [f"{_describe(e)}: {type(x).__name__}: {x}" for e, x in failures]
        raise PluginError(
            f"{len(failures)} korvadyne plugin(s) failed to load:\n  " + "\n  ".join(lines),
            [exc for _, exc in failures],
        )
    return loaded


def _describe(entry: "EntryPoint") -> str:
    source = f" from {entry.dist.name}" if entry.dist is not None else ""
    return f"{entry.name} = {entry.value}{source}"

