"""Data, the record a pipeline runs over, with its constructor, repr and pickling."""

import copyreg
import reprlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, SupportsIndex

from . import _backend, _records
from ._signature import CallSignature

# cls.__new__(cls), which pickle writes as its NEWOBJ instruction.
_newobj: Callable[..., Any] = vars(copyreg)["__newobj__"]


class Data(_backend.Data):
    """The record a pipeline runs over; ``payload`` is the dict given, not a copy."""

    __slots__ = ()
    __signature__ = CallSignature(payload=None)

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
    cls = type(data)
    if cls.__setstate__ is not _set_data_state:
        # A subclass's own __setstate__ is given what its __getstate__ gave.
        return _data_with_payload, (cls, data.payload), extra
    state = data.payload if extra is None else (data.payload, extra)
    return _newobj, (cls,), state


def _data_with_payload(cls: type[Data], payload: dict[Any, Any]) -> Data:
    """A ``cls`` holding ``payload``, made as unpickling makes any object: without cls.__init__."""
    data = cls.__new__(cls)
    _set_data_state(data, payload)
    return data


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
_set_data_state = Data.__setstate__
