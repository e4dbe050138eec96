"""``StepTime``, a profile's row, in a module of its own: the dataclasses module it
is made with is half of korvadyne's import, which a map's worker processes, and
the package's import, do without."""

from dataclasses import dataclass

from .._step_names import Name


@dataclass(frozen=True)
class StepTime:
    """One row of a profile: a step, how often it ran, for how long, and its share."""

    index: int
    name: Name
    calls: int
    seconds: float
    share: float  # of the time spent in all steps, from 0 to 1
