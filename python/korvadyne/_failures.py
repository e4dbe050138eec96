"""What failed, when a record failed other than at one of its steps, and how errors are told."""

from . import _messages as messages

# What failed, when it was no step.
NOT_A_RECORD = messages.MAP_NOT_A_RECORD
DOES_NOT_PICKLE = messages.MAP_DOES_NOT_PICKLE
DOES_NOT_COME_BACK = messages.MAP_DOES_NOT_COME_BACK
PAYLOAD_UNREADABLE = messages.MAP_PAYLOAD_UNREADABLE

NOT_RUN = messages.MAP_NOT_RUN


def describe(error: BaseException) -> str:
    """``Type: message`` on one line."""
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


class RemoteTraceback(Exception):
    """The traceback of an exception raised in a worker process, as text."""

    def __str__(self) -> str:
        return f"\n{self.args[0]}" if self.args else ""


class RecordTypeError(TypeError):
    """A record of the input that is neither a Data nor a dict."""
