"""What a map does with a record that failed: raise its exception with a note, or hand it on."""

from collections.abc import Callable
from typing import TYPE_CHECKING

from .. import _messages as messages

if TYPE_CHECKING:
    from .record_failure import RecordFailure

# What a map does with a failing record: None raises it, a callable is given it.
Report = Callable[["RecordFailure"], object] | None


def note_for(failure: "RecordFailure") -> str:
    """The note that ``on_error="raise"`` adds to the failing record's exception."""
    return messages.MAP_FAILED_AT.format(position=failure.position, where=failure.where())


def fail(failure: "RecordFailure", report: Report) -> None:
    """Raises the failure's own exception with its note, or hands the failure on."""
    if report is not None:
        report(failure)
        return
    failure.error.add_note(note_for(failure))
    raise failure.error
