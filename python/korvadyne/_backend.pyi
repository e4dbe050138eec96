"""Types of the native module korvadyne._backend."""

from collections.abc import Callable
from typing import Any, NoReturn, type_check_only

from typing_extensions import CapsuleType

# The metaclass pybind11 gives its classes; it has no importable home.
@type_check_only
class _pybind11_type(type): ...

class Data(metaclass=_pybind11_type):
    """The native record; korvadyne.Data adds the constructor, repr and pickling."""

    def __init__(self) -> None: ...
    @property
    def payload(self) -> dict[Any, Any]:
        """Generic payload dict shared across ops"""
    @payload.setter
    def payload(self, arg0: dict[Any, Any], /) -> None: ...

class Pipeline(metaclass=_pybind11_type):
    """The native pipeline; korvadyne.Pipeline adds steps from a list and reads them back."""

    def __init__(self) -> None: ...
    def add_step(self, name: str | bytes | bytearray) -> None:
        """Appends the op name; it is resolved when the pipeline runs, not now."""
    def run(self, data: Data) -> None:
        """Runs every step in order over ``data``; the first failing step ends the run."""

# No Python value converts to a native op: every call raises TypeError.
def register_cpp_op(name: str | bytes | bytearray, fn: Callable[[Data], None]) -> NoReturn:
    """The native registration, which Python cannot use: C++ modules take the capsule."""

def register_py_op(name: str | bytes | bytearray, fn: Callable[[Data], object]) -> None:
    """Registers ``fn`` as the op ``name``; RuntimeError if the name is already taken."""

def list_ops() -> list[str]:
    """Every registered op name, unsorted."""

def describe_ops() -> list[dict[str, Any]]:
    """One dict per op: name, impl ("cpp" or "python"), cpp_fn_ptr or callable."""

# Named "korvadyne.register_op_v1"; native clients take it with
# pipeline::import_register_op.
_register_op_capsule: CapsuleType
