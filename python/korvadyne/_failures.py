"""What failed, when a record failed other than at one of its steps, and how errors are told."""

# What failed, when it was no step.
NOT_A_RECORD = "not run: neither a Data nor a dict"
DOES_NOT_PICKLE = "not run: its payload does not pickle"
DOES_NOT_COME_BACK = "after its steps: its payload does not pickle to come back"

NOT_RUN = "not run: Pipeline.run refused the record"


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
