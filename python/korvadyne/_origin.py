"""Where a registered op comes from: a Python op's code, a native op's shared object."""

import functools
import os
from collections.abc import Callable, Mapping
from typing import Any


def op_origin(record: Mapping[str, Any]) -> str:
    """Where the op of one ``describe_ops()`` record comes from.

    A Python op gives ``module:qualified.name`` of its callable; a native op
    gives the file of the shared object that holds its function (a file name
    that is not UTF-8 keeps its bytes as ``os.fsdecode`` does). A callable's
    attribute lookup that raises propagates.
    """
    if record["impl"] == "cpp":
        return _shared_object(record["cpp_fn_ptr"])
    return _python_origin(record["callable"])


def _python_origin(fn: object) -> str:
    qualname = _text_attribute(fn, "__qualname__")
    if qualname is None:  # an instance, such as a functools.partial
        kind = type(fn)
        module, name = _text_attribute(kind, "__module__"), _text_attribute(kind, "__qualname__")
        return f"{module}:{name} object"
    return f"{_text_attribute(fn, '__module__')}:{qualname}"


def _text_attribute(obj: object, name: str) -> str | None:
    """The attribute when it is text, else None; a str subclass gives its plain text, so
    that its own __str__ or __format__ never runs. Raises what the lookup raises."""
    value = getattr(obj, name, None)
    return str.__str__(value) if isinstance(value, str) else None


def _shared_object(address: int) -> str:
    if address == 0:
        return "null function pointer"
    fname = _dladdr()(address)
    return os.fsdecode(fname) if fname else f"no shared object holds {address:#x}"


@functools.cache
def _dladdr() -> Callable[[int], bytes | None]:
    """dladdr(3) through ctypes, imported on first use: the file name for an address."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    try:
        dladdr = ctypes.CDLL(None).dladdr
    except AttributeError:  # glibc before 2.34 keeps it in libdl
        dladdr = ctypes.CDLL("libdl.so.2").dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    dladdr.restype = ctypes.c_int

    def file_of(address: int) -> bytes | None:
        info = DlInfo()
        if dladdr(address, ctypes.byref(info)) == 0:
            return None
        fname: bytes | None = info.dli_fname
        return fname

    return file_of
