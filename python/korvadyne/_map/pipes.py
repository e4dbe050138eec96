"""Messages over a pipe, each its length then its bytes: sent and received whole by a
worker, and piece by piece by the parent, which serves all its workers from one
thread without ever blocking on one of them."""

import itertools
import os
from collections import deque
from struct import Struct
from typing import Any

_LENGTH = Struct("!Q")
_WRITTEN_AT_ONCE = 64  # parts per writev, of the system's 1024 at least


def send(fd: int, message: bytes) -> None:
    """Writes a whole message, waiting for the pipe to take it."""
    parts = [memoryview(_LENGTH.pack(len(message))), memoryview(message)]
    while parts:
        written = os.writev(fd, parts)
        while parts and written >= len(parts[0]):
            written -= len(parts.pop(0))
        if parts:
            parts[0] = parts[0][written:]


def receive(fd: int, buffer: bytearray) -> tuple[memoryview | None, bytearray]:
    """The next message (None at the end of the pipe), read into ``buffer`` or, when
    it is too small, into a larger one; with the buffer to reuse for the next."""
    length = _read_exactly(fd, memoryview(bytearray(_LENGTH.size)))
    if length is None:
        return None, buffer
    (size,) = _LENGTH.unpack(length)
    if len(buffer) < size:
        buffer = bytearray(size)
    message = memoryview(buffer)[:size]
    if _read_exactly(fd, message) is None:
        raise EOFError("the pipe ended inside a message")
    return message, buffer


def _read_exactly(fd: int, into: memoryview) -> memoryview | None:
    got = 0
    while got < len(into):
        count = os.readv(fd, [into[got:]])
        if not count:
            if got:
                raise EOFError("the pipe ended inside a message")
            return None
        got += count
    return into


class Outgoing:
    """Messages for one pipe, opened non-blocking, written as far as it takes them."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._parts: deque[memoryview] = deque()

    def put(self, message: bytes) -> None:
        self._parts.append(memoryview(_LENGTH.pack(len(message))))
        self._parts.append(memoryview(message))

    def put_parts(self, parts: list[memoryview], size: int) -> None:
        """One message made of the views ``parts``, one after another, ``size``
        bytes in all."""
        self._parts.append(memoryview(_LENGTH.pack(size)))
        self._parts.extend(parts)

    def pending(self) -> bool:
        return bool(self._parts)

    def clear(self) -> None:
        self._parts.clear()

    def flush(self) -> None:
        """Writes until the pipe is full or nothing is left; BrokenPipeError once the
        reader has gone."""
        parts = self._parts
        while parts:
            try:
                # Many at once: a batch's long strs are a part each.
                written = os.writev(self.fd, list(itertools.islice(parts, _WRITTEN_AT_ONCE)))
            except BlockingIOError:
                return
            while parts and written >= parts[0].nbytes:
                written -= parts.popleft().nbytes
            if written:
                parts[0] = parts[0][written:]
                return


class Incoming:
    """Messages from one pipe, opened non-blocking, read as far as they have come."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.done: deque[bytearray] = deque()  # whole messages, oldest first
        self._length = bytearray()
        self._message: bytearray | None = None
        self._got = 0

    def read(self) -> bool:
        """Reads what the pipe holds; False once it has ended."""
        while True:
            try:
                if self._message is None:
                    chunk = os.read(self.fd, _LENGTH.size - len(self._length))
                    if not chunk:
                        return False
                    self._length += chunk
                    if len(self._length) == _LENGTH.size:
                        (size,) = _LENGTH.unpack(self._length)
                        self._length.clear()
                        self._message, self._got = bytearray(size), 0
                        self._finish()
                    continue
                count = os.readv(self.fd, [memoryview(self._message)[self._got :]])
            except BlockingIOError:
                return True
            if not count:
                return False
            self._got += count
            self._finish()

    def _finish(self) -> None:
        if self._message is not None and self._got == len(self._message):
            self.done.append(self._message)
            self._message = None


class ChildEnd:
    """A pipe's end that a spawned worker is given: pickled by multiprocessing's
    own DupFd, it arrives as the worker's descriptor, a number. Plain pipes, not
    multiprocessing's Connection, whose module was 8-13 ms of a worker's start."""

    __slots__ = ("fd",)

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def __reduce__(self) -> tuple[Any, tuple[Any]]:
        from multiprocessing import reduction

        return _descriptor, (reduction.DupFd(self.fd),)


def _descriptor(duplicate: Any) -> int:
    return int(duplicate.detach())
