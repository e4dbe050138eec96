"""The plugins that failed to load in a map's worker processes: each reported once, not once
per worker or per map, and named where a worker lacks an op."""

from .. import _messages as messages
from .._plugins import failed_plugins
from .progress import print_line

# The plugins whose failure in workers this process has reported: each map starts
# workers of its own, which fail again in the same way.
_reported: set[str] = set()


class WorkerPlugins:
    """What the workers of one map said of their plugins."""

    def __init__(self) -> None:
        # Those that failed in this process too: its own load_plugins() raised them to
        # its caller (python -m korvadyne run has printed them), so they go unsaid here.
        self.failed_here = {plugin for plugin, _ in failed_plugins()}
        self.failed: dict[str, str] = {}  # plugin -> its line, as the first worker said it

    def take(self, failures: list[tuple[str, str]]) -> None:
        """A worker's failures, (plugin, line) each: the new ones printed on stderr."""
        new = [(plugin, line) for plugin, line in failures if plugin not in self.failed]
        self.failed.update(new)
        shown = [line for plugin, line in new if plugin not in self.failed_here | _reported]
        _reported.update(plugin for plugin, _ in new)
        if shown:
            heading = messages.MAP_WORKER_PLUGINS_FAILED.format(count=len(shown))
            print_line(heading + "".join(f"\n  {line}" for line in shown))

    def explain_unknown(self, error: BaseException) -> None:
        """A note for a worker's "Unknown operation": the plugins that may have had it."""
        if self.failed:
            plugins = ", ".join(self.failed)
            error.add_note(messages.MAP_WORKER_PLUGIN_MAY_PROVIDE.format(plugins=plugins))
