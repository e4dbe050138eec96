"""The byte that a map stopped early sets for its pool's workers, which read it every
16 records as ``byte[0]``.

Where the system has ``memfd_create``, a page of memory mapped by the parent and by
each worker. Elsewhere multiprocessing's shared memory, whose modules (ctypes,
tempfile and its heap) were 12-15 ms of each worker's start."""

import mmap
import os
from typing import Any

from .pipes import ChildEnd


class StopByte:
    """The parent's byte, 0 until ``set()``. ``for_worker()`` is what a spawned
    worker is given: it arrives there as the byte."""

    def __init__(self, spawn: Any) -> None:
        self._fd: int | None = None  # the mapping's, while workers are started
        if hasattr(os, "memfd_create"):
            fd = os.memfd_create("korvadyne-stop", os.MFD_CLOEXEC)
            try:
                os.ftruncate(fd, 1)
                self.byte: Any = mmap.mmap(fd, 1)
            except BaseException:
                os.close(fd)
                raise
            self._fd = fd
        else:
            self.byte = spawn.RawArray("b", 1)

    def for_worker(self) -> Any:
        if isinstance(self.byte, mmap.mmap):
            if self._fd is None:
                raise ValueError("the workers are started: the byte's descriptor is closed")
            return _Mapped(self._fd)
        return self.byte

    def set(self) -> None:
        self.byte[0] = 1

    def started(self) -> None:
        """Every worker has its own descriptor now: the parent's is not needed."""
        if self._fd is not None:
            os.close(self._fd)  # the mapping stays
            self._fd = None


class _Mapped:
    __slots__ = ("fd",)

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def __reduce__(self) -> tuple[Any, tuple[Any]]:
        return _mapped, (ChildEnd(self.fd),)  # a descriptor of the worker's own there


def _mapped(fd: int) -> mmap.mmap:
    try:
        return mmap.mmap(fd, 1)
    finally:
        os.close(fd)
