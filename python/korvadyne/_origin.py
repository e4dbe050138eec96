"""Where a registered op comes from: a Python op's code, a native op's shared object."""

import functools
import os
from collections.abc import Callable, Mapping
from typing import Any


def op_origin(record: Mapping[str, Any]) -> str:
    """Where the op of one ``describe_ops()`` record comes from.

    A Python op gives ``module:qualified.name`` of its callable; a native op
    gives the file of the shared object that holds its function.
    """
    if record["impl"] == "cpp":
        return _shared_object(record["cpp_fn_ptr"])
    return _python_origin(record["callable"])


def _python_origin(fn: object) -> str:
    qualname = getattr(fn, "__qualname__", None)
    if not isinstance(qualname, str):  # an instance, such as a functools.partial
        kind = type(fn)
        return f"{kind.__module__}:{kind.__qualname__} object"
    return f"{getattr(fn, '__module__', None)}:{qualname}"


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
