"""Output of ``python -m korvadyne run``: whole lines only, with Ctrl-C held back while
a write is under way."""

import contextlib
import os
import signal
from collections.abc import Iterator
from types import FrameType

# Lines from a file are written in chunks of about this size, one system call
# each; lines from a stream (a pipe, a terminal) each at once, so that a slow
# producer's records come out as they are done.
CHUNK_BYTES = 1 << 16


class CtrlC:
    """A SIGINT handler that raises KeyboardInterrupt, except inside ``held()``,
    where it waits until the block ends, so that no write stops halfway."""

    def __init__(self) -> None:
        self._holding = 0
        self._pending = False
        self._previous: object = None

    def install(self) -> None:
        # Only where Ctrl-C would raise anyway: a SIGINT that the shell made
        # ignored (a background job) stays ignored.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._previous = signal.signal(signal.SIGINT, self._handle)

    def uninstall(self) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)  # type: ignore[arg-type]
            self._previous = None

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self._holding:
            self._pending = True
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
            if not self._holding and self._pending:
                self._pending = False
                raise KeyboardInterrupt


class OutputError(OSError):
    """The output cannot take a write (a full disk, say), with the system's reason."""


class Lines:
    """Collects whole lines and writes them to a file descriptor, each chunk in full."""

    def __init__(self, fd: int, ctrl_c: CtrlC, chunk_bytes: int = CHUNK_BYTES) -> None:
        self._fd = fd
        self._chunk_bytes = chunk_bytes
        self._ctrl_c = ctrl_c
        self._pending: list[bytes] = []
        self._size = 0
        self.written = 0  # lines

    def add(self, line: bytes) -> None:
        self._pending.append(line)
        self._size += len(line)
        if self._size >= self._chunk_bytes:
            self.flush()

    def flush(self) -> None:
        if not self._pending:
            return
        with self._ctrl_c.held():
            view = memoryview(b"".join(self._pending))
            count = len(self._pending)
            self._pending.clear()
            self._size = 0
            try:
                while view:
                    view = view[os.write(self._fd, view) :]
            except BrokenPipeError:  # the reader went away: the caller ends quietly
                raise
            except OSError as exc:
                raise OutputError(exc.errno, exc.strerror) from exc
            self.written += count
