"""Time spent in each step of a pipeline's runs: the clock, the rows and their table."""

import threading
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .. import _backend, _steps
from .._printable import printable
from .._step_names import Name

if TYPE_CHECKING:
    from .step_time import StepTime


class StepClock:
    """Runs a record one step at a time, adding up each step's calls and nanoseconds.

    Each step runs as a pipeline of its own, so the time of a step includes its
    own lookup and call, as in a whole run. ``run`` tells where it stopped as
    ``_steps.run`` does: None, or (index of the failing step, its exception).
    """

    def __init__(self, steps: Sequence[Name]) -> None:
        self.steps = tuple(steps)
        self.calls = [0] * len(self.steps)
        self.nanoseconds = [0] * len(self.steps)
        self._singles = []
        for name in self.steps:
            single = _backend.Pipeline()
            single.add_step(name)
            self._singles.append(single)

    def run(self, pipeline: object, data: _backend.Data) -> tuple[int, Exception] | None:
        """Runs ``data`` through the steps the clock was made with (``pipeline``'s)."""
        clock = time.perf_counter_ns
        calls, nanoseconds = self.calls, self.nanoseconds
        for index, single in enumerate(self._singles):
            calls[index] += 1
            start = clock()
            try:
                stopped = _steps.run(single, data)
            finally:
                nanoseconds[index] += clock() - start
            if stopped is not None:
                return index, stopped[1]
        return None


class Profile:
    """The time each step of a pipeline takes in the maps made while it is active.

    ``with pipeline.profile() as profile:`` makes every ``pipeline.map`` inside
    the block run its records one step at a time and time each step, in worker
    processes too; ``profile.rows`` then holds one StepTime per step and
    ``str(profile)`` the table that ``python -m korvadyne run --profile`` prints.
    """

    def __init__(self, pipeline: _backend.Pipeline) -> None:
        self.pipeline = pipeline
        self._names: dict[int, Name] = {}
        self._calls: dict[int, int] = {}
        self._nanoseconds: dict[int, int] = {}

    def __enter__(self) -> "Profile":
        with _lock:
            _active.setdefault(id(self.pipeline), []).append(self)
        return self

    def __exit__(self, *exc_info: object) -> None:
        with _lock:
            stack = _active[id(self.pipeline)]
            stack.remove(self)
            if not stack:
                del _active[id(self.pipeline)]

    def add(self, steps: Sequence[Name], calls: Sequence[int], nanoseconds: Sequence[int]) -> None:
        """Adds the counts of one clock (or of one worker's batch) to the rows."""
        for index, name in enumerate(steps):
            self._names[index] = name
            self._calls[index] = self._calls.get(index, 0) + calls[index]
            self._nanoseconds[index] = self._nanoseconds.get(index, 0) + nanoseconds[index]

    @property
    def rows(self) -> list["StepTime"]:
        from .step_time import StepTime

        total = sum(self._nanoseconds.values())
        return [
            StepTime(
                index,
                self._names[index],
                self._calls[index],
                self._nanoseconds[index] / 1e9,
                self._nanoseconds[index] / total if total else 0.0,
            )
            for index in sorted(self._names)
        ]

    @property
    def seconds(self) -> float:
        """The time spent in all steps."""
        return sum(self._nanoseconds.values()) / 1e9

    def table(self, extra: Sequence[tuple[str, float]] = ()) -> str:
        """The rows as a table; ``extra`` adds (label, seconds) lines after the total."""
        rows = self.rows
        names = [_text(row.name) for row in rows]
        width = max([len("name"), *(len(name) for name in names)])
        lines = [f"{'step':>4}  {'name':<{width}}  {'calls':>10}  {'total s':>10}  {'share':>6}"]
        for row, name in zip(rows, names, strict=True):
            lines.append(
                f"{row.index:>4}  {name:<{width}}  {row.calls:>10,}  {row.seconds:>10.4f}  "
                f"{row.share:>6.1%}"
            )
        lines.append(f"{'':>4}  {'all steps':<{width}}  {'':>10}  {self.seconds:>10.4f}  100.0%")
        for label, seconds in extra:
            lines.append(f"{'':>4}  {label:<{width}}  {'':>10}  {seconds:>10.4f}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()


def _text(name: Name) -> str:
    return printable(name if isinstance(name, str) else name.decode("utf-8", "surrogateescape"))


# The profiles active for each pipeline (by id: the pipeline is held by its Profile).
_active: dict[int, list[Profile]] = {}
_lock = threading.Lock()


def active_profiles(pipeline: Any) -> list[Profile]:
    """The profiles that a map of ``pipeline`` starting now adds its times to."""
    with _lock:
        return list(_active.get(id(pipeline), ()))
