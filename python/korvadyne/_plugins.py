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
# Entry points tried by the call in progress: a plugin's register() may itself
# call load_plugins(), which then skips them, failed ones included.
_tried: set[tuple[str, str]] = set()
_depth = 0
_lock = threading.RLock()


def load_plugins() -> list[str]:
    """Loads every installed plugin that this process has not loaded yet.

    A plugin is an entry point ``NAME = "module:function"`` in the group
    ``korvadyne.ops``; loading it calls the function with no arguments. Returns
    the names loaded by this call. If any plugin fails, raises PluginError after
    trying all of them; those that loaded stay loaded, and a failed one is tried
    again by the next call.
    """
    global _depth
    # Here rather than at import, so that importing korvadyne stays light.
    from importlib.metadata import entry_points

    loaded: list[str] = []
    failures: list[tuple[EntryPoint, Exception]] = []
    with _lock:
        _depth += 1
        try:
            for entry in entry_points(group=GROUP):
                key = (entry.name, entry.value)
                if key in _loaded or key in _tried:
                    continue
                _tried.add(key)
                try:
                    entry.load()()
                except Exception as exc:
                    exc.add_note(f"while loading korvadyne plugin {_describe(entry)}")
                    failures.append((entry, exc))
                else:
                    _loaded.add(key)
                    loaded.append(entry.name)
        finally:
            _depth -= 1
            if _depth == 0:
                _tried.clear()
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
