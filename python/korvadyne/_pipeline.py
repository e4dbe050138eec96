"""Data and Pipeline with constructors, reprs and pickling; the ``op`` decorator."""

import copyreg
import reprlib
import threading
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Never, SupportsIndex, TypeVar, cast

from . import _backend, _records

Name = str | bytes | bytearray

# Any callable of one positional argument: every parameter type accepts Never.
_Op = TypeVar("_Op", bound=Callable[[Never], object])


def op(name: Name) -> Callable[[_Op], _Op]:
    """Registers the decorated callable as the op ``name`` and returns it unchanged."""
    if not isinstance(name, (str, bytes, bytearray)):  # such as a bare @op
        raise TypeError(f"op name must be str, bytes or bytearray, not {type(name).__name__}")

    def register(fn: _Op) -> _Op:
        if not callable(fn):
            raise TypeError(f"op {name!r}: {type(fn).__name__} object is not callable")
        # Called with whichever Data its pipeline runs over, the caller's own.
        _backend.register_py_op(name, cast(Callable[[_backend.Data], object], fn))
        return fn

    return register


# cls.__new__(cls), which pickle writes as its NEWOBJ instruction.
_newobj: Callable[..., Any] = vars(copyreg)["__newobj__"]


class Data(_backend.Data):
    """The record a pipeline runs over; ``payload`` is the dict given, not a copy."""

    __slots__ = ()

    if TYPE_CHECKING:  # both native, from _records (below)

        def __init__(self, payload: dict[Any, Any] | None = None) -> None: ...

        def __setstate__(self, state: dict[Any, Any] | tuple[dict[Any, Any], Any]) -> None: ...

    @reprlib.recursive_repr()
    def __repr__(self) -> str:
        return f"{type(self).__name__}(payload={self.payload!r})"

    # Made again by __new__ alone, as pickle makes any Python object, then
    # given its payload and the state a subclass keeps (its __slots__ values
    # and __dict__, or what its own __getstate__ returns), if any: a payload
    # that holds this very Data pickles too, since the new object exists
    # before its payload is read back. copy.copy and copy.deepcopy go the same
    # way. The state is the payload alone when there is nothing else (a dict,
    # never a tuple): one tuple less to write and read per record.
    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return _reduce_data(self)


def _reduce_data(data: Data) -> tuple[Any, ...]:
    extra = data.__getstate__()
    state = data.payload if extra is None else (data.payload, extra)
    return _newobj, (type(data),), state


# pickle and copy look a class up in copyreg's table before they look for
# __reduce_ex__, and call what they find without making a bound method.
# Subclasses, which the table does not match, use __reduce_ex__. The table's
# entry for the exact class is native (below).


def _set_object_state(obj: object, state: Any) -> None:
    """What unpickling does with the state of an object that has no __setstate__."""
    slots = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slots = state
    if state:
        obj.__dict__.update(state)
    if slots:
        for name, value in slots.items():
            setattr(obj, name, value)


# Data(payload) and unpickling: the native part made around the payload in one
# call; a subclass's own state then goes through _set_object_state. The figure
# "pickle round trip, 1,000 Data / their dicts" of `make bench` went from 3.8 to
# 3.4 with the payload alone as state, to 3.1 with copyreg's table, and to
# 2.6 with these native methods and reducer.
copyreg.pickle(Data, _records.install(Data, _set_object_state, _newobj))


# Keeps each pipeline's record of its steps in the native order when threads
# append to one pipeline at once. The native add_step runs no Python code.
_steps_lock = threading.Lock()


class Pipeline(_backend.Pipeline):
    """Op names run in order; ``steps`` reads them back as given.

    The native pipeline cannot list its steps, so this class records each name
    that goes through its ``add_step``, also one added by an op during a run.
    A bytearray is recorded as bytes: the name as it was when added.
    """

    __slots__ = ("_steps",)

    def __init__(self, steps: Iterable[Name] = ()) -> None:
        super().__init__()
        self._steps: list[str | bytes] = []
        if isinstance(steps, (str, bytes, bytearray)):
            raise TypeError(f"steps must be an iterable of names, not one name: {steps!r}")
        for name in steps:
            self.add_step(name)

    def add_step(self, name: Name) -> None:
        with _steps_lock:
            super().add_step(name)
            self._steps.append(bytes(name) if isinstance(name, bytearray) else name)

    @property
    def steps(self) -> tuple[str | bytes, ...]:
        """The step names in the order they were added."""
        return tuple(self._steps)

    def __len__(self) -> int:
        return len(self._steps)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._steps!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.steps,)
