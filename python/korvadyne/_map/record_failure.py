"""``RecordFailure``, in a module of its own: the dataclasses module it is made with
is half of korvadyne's import (about 15 to 27 ms), which a map's worker
processes, and the package's import, do without."""

from dataclasses import dataclass

from .. import _messages as messages
from .._failures import describe
from .._step_names import Name


@dataclass(frozen=True)
class RecordFailure:
    """One record that failed in ``Pipeline.map``.

    ``position`` counts the input's records from 0; ``step`` is the index of the
    failing step in the pipeline and ``step_name`` its name, both None when no
    step failed; ``error`` is the exception itself; ``stage`` says what failed
    when it was not a step.
    """

    position: int
    step: int | None
    step_name: Name | None
    error: BaseException
    stage: str | None = None

    def where(self) -> str:
        """The failing step as a phrase: ``step 1 ('text.count')``, or what else failed."""
        if self.stage is not None:
            return self.stage
        if self.step is None:
            return messages.MAP_NOT_AT_A_STEP
        return messages.MAP_STEP.format(step=self.step, name=self.step_name)

    def __str__(self) -> str:
        return messages.MAP_FAILURE.format(
            position=self.position, where=self.where(), error=describe(self.error)
        )
