"""Which record and which step of a pipeline failed, told after the failure only, and
what a map does with a failing record."""

import functools
import types
from collections.abc import Callable, Sequence

from . import _backend
from ._step_names import Name

# What failed, when it was no step.
NOT_A_RECORD = "not run: neither a Data nor a dict"
PAYLOAD_UNREADABLE = "not run: its payload cannot be read"
DOES_NOT_PICKLE = "not run: its payload does not pickle"
DOES_NOT_COME_BACK = "after its steps: its payload does not pickle to come back"

# Said when neither the traceback nor a re-run from a pristine copy names the step.
UNKNOWN_STEP = (
    "step unknown (no Python frame of a step in the traceback, and no pristine copy of "
    "the record to re-run step by step)"
)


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


def failing_step(
    steps: Sequence[Name],
    error: BaseException,
    pristine: Callable[[], "_backend.Data | None"] | None = None,
) -> tuple[int | None, Name | None]:
    """The index and name of the step that raised ``error``, or (None, None).

    First from the traceback: the frame just below the caller's ``run`` is the
    op's own when the op is Python code. Else by running a pristine copy of the
    record again, one step at a time, when ``pristine`` gives one.
    """
    candidates = _steps_in_traceback(steps, error)
    if len(candidates) == 1:
        return candidates[0], steps[candidates[0]]
    record = pristine() if pristine is not None else None
    if record is not None:
        index = _rerun_step_by_step(steps, record)
        if index is not None:
            return index, steps[index]
    return None, None


def _rerun_step_by_step(steps: Sequence[Name], record: "_backend.Data") -> int | None:
    for index, name in enumerate(steps):
        single = _backend.Pipeline()
        single.add_step(name)
        try:
            single.run(record)
        except Exception:
            return index
    return None  # it did not fail again: the failure depends on more than the record


def _steps_in_traceback(steps: Sequence[Name], error: BaseException) -> list[int]:
    """Indexes of the steps that may have raised ``error``: those whose op the
    frame right after the caller's runs, or those that run's message names."""
    tb = error.__traceback__
    if tb is None:
        return []
    if tb.tb_next is None:  # raised by run itself or by a native op
        return _named_in_message(steps, error)
    frame = tb.tb_next.tb_frame
    try:
        described = _backend.describe_ops()
    except Exception:  # a name that is not UTF-8 makes the listing raise, for good
        return []
    callables = {_key(r["name"]): r["callable"] for r in described if r["impl"] == "python"}
    return [
        index
        for index, name in enumerate(steps)
        if _key(name) in callables and _runs(frame, callables[_key(name)])
    ]


def _named_in_message(steps: Sequence[Name], error: BaseException) -> list[int]:
    """Steps named by run's own failures, such as "Unknown operation: NAME"."""
    if type(error) is not RuntimeError or not error.args or not isinstance(error.args[0], str):
        return []
    message = error.args[0]
    for prefix in _RUN_FAILURES:
        if message.startswith(prefix):
            named = message[len(prefix) :]
            return [i for i, name in enumerate(steps) if _shown(name) == named]
    return []


# The messages of Pipeline.run's own failures, each followed by the step's name.
_RUN_FAILURES = ("Unknown operation: ", "Null cpp function pointer for op: ")


def _shown(name: Name) -> str:
    """A name as run's messages show it: bytes that are not UTF-8 as \\x escapes."""
    raw = _key(name)
    return raw.decode("utf-8", "backslashreplace")


def _key(name: Name) -> bytes:
    return name.encode("utf-8", "surrogatepass") if isinstance(name, str) else bytes(name)


def _runs(frame: types.FrameType, fn: object) -> bool:
    """Whether ``frame`` is a call of ``fn``: the same code, closure and bound object."""
    bound: object = None
    given: dict[str, object] = {}
    if isinstance(fn, functools.partial):
        given, fn = _partial_arguments(fn), fn.func
    if isinstance(fn, types.MethodType):
        bound, fn = fn.__self__, fn.__func__
    elif not isinstance(fn, types.FunctionType):
        # An object with __call__: the frame runs that function with the object as self.
        bound, fn = fn, type(fn).__dict__.get("__call__")
    code = getattr(fn, "__code__", None)
    if code is None or code is not frame.f_code:
        return False
    local = frame.f_locals
    missing = object()
    if (
        bound is not None
        and code.co_argcount
        and local.get(code.co_varnames[0], missing) is not bound
    ):
        return False
    if any(local.get(name, missing) is not value for name, value in given.items()):
        return False
    closure = getattr(fn, "__closure__", None) or ()
    return all(
        local.get(name, missing) is _contents(cell)
        for name, cell in zip(code.co_freevars, closure, strict=False)
    )


def _partial_arguments(partial: functools.partial[object]) -> dict[str, object]:
    """The parameters that a partial fixes, by name, where its function has a code."""
    code = getattr(partial.func, "__code__", None)
    if code is None:
        return {}
    return {**dict(zip(code.co_varnames, partial.args, strict=False)), **partial.keywords}


def _contents(cell: types.CellType) -> object:
    try:
        return cell.cell_contents
    except ValueError:  # an empty cell
        return None
