"""Output of ``python -m korvadyne run``: whole lines only, with the signals that stop
the command held back while a write is under way, and a failed write cut back to its
last whole line."""

import contextlib
import os
import signal
import stat
import time
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any, Protocol

# Lines from a file are written in chunks of about this size, one system call
# each; lines from a stream (a pipe, a terminal) each at once, so that a slow
# producer's records come out as they are done.
CHUNK_BYTES = 1 << 16


# ASCII out (\u escapes): 0.28 s against 0.34 for the corpus of bench_map.py, and
# lone surrogates, which UTF-8 cannot hold, come out as escapes. No spaces after
# separators: writing JSON 0.29 to 0.26 s there. json_line writes the same bytes for
# trees of plain JSON types into one buffer, where the stdlib's encoder makes a str
# per token and joins them: writing JSON 1.09 to 0.25 s there (the three steps).
# Made at the first payload json_line leaves to it, rather than for every run.
_encoders: list[Callable[[Any], str]] = []


def stdlib_encoder() -> Callable[[Any], str]:
    """The stdlib's encoder of the payloads that json_line leaves to it, whose bytes it
    writes for the others."""
    if not _encoders:
        import json

        _encoders.append(json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode)
    return _encoders[0]


class Timed(Protocol):
    write_ns: int  # the time spent writing JSON, for the profile


def stdlib_line(payload: Any, owner: Timed) -> bytes:
    """The line of a payload that json_line leaves to the stdlib's encoder, newline
    included, its time added to the owner's: TypeError, ValueError or RecursionError
    for a payload that is not JSON."""
    start = time.perf_counter_ns()
    try:
        return stdlib_encoder()(payload).encode("utf-8") + b"\n"
    finally:
        owner.write_ns += time.perf_counter_ns() - start


def timed(encode: Callable[[Any], bytes | None], owner: Timed) -> Callable[[Any], bytes | None]:
    """``encode``, its time added to the owner's: for a profiled run alone, as reading
    the clock for each record costs a run of small records 4 % (bench_run.py)."""
    clock = time.perf_counter_ns

    def timed_encode(payload: Any) -> bytes | None:
        start = clock()
        try:
            return encode(payload)
        finally:
            owner.write_ns += clock() - start

    return timed_encode


class Interrupted(KeyboardInterrupt):
    """A signal that stops the command (SIGINT, SIGTERM, SIGHUP) came in: handled as
    Ctrl-C is, by whatever handles KeyboardInterrupt on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def interrupted_status(interrupt: KeyboardInterrupt) -> int:
    """The exit status of a command that the signal stopped, as a shell reports one
    that it killed: 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP."""
    return 128 + getattr(interrupt, "signum", signal.SIGINT)


class StopSignals:
    """Handlers for SIGINT, SIGTERM and SIGHUP that raise Interrupted, except inside
    ``held()``, where the first to come waits until the block ends, so that no write
    stops halfway."""

    # Each signal, and the disposition that would end the command: only those are
    # replaced. One that the shell made ignored (a background job's SIGINT, nohup's
    # SIGHUP) stays ignored, and a handler that the caller set stays.
    SIGNALS = {
        signal.SIGINT: signal.default_int_handler,
        signal.SIGTERM: signal.SIG_DFL,
        signal.SIGHUP: signal.SIG_DFL,
    }

    def __init__(self) -> None:
        self._holding = 0
        self._pending: int | None = None
        self._previous: dict[int, object] = {}

    def install(self) -> None:
        for signum, ending in self.SIGNALS.items():
            if signal.getsignal(signum) is ending:
                self._previous[signum] = signal.signal(signum, self._handle)

    def uninstall(self) -> None:
        while self._previous:
            signum, previous = self._previous.popitem()
            signal.signal(signum, previous)  # type: ignore[arg-type]

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if not self._holding:
            raise Interrupted(signum)
        if self._pending is None:
            self._pending = signum

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
            if not self._holding and self._pending is not None:
                signum, self._pending = self._pending, None
                raise Interrupted(signum)


class OutputError(OSError):
    """The output cannot take a write (a full disk, say), with the system's reason."""


class Lines:
    """Collects whole lines and writes them to a file descriptor, each chunk in full.

    The writer appends each line to ``pending`` itself and calls flush() once the
    lines since the last one reach ``chunk_bytes``: a method call a line took 3 % of
    a run over small records (bench_run.py). flush() writes all that is pending,
    as the signals that stop the command do on the way out."""

    def __init__(self, fd: int, signals: StopSignals, chunk_bytes: int = CHUNK_BYTES) -> None:
        self._fd = fd
        self.chunk_bytes = chunk_bytes
        self._signals = signals
        self.pending: list[bytes] = []
        self.written = 0  # lines

    def flush(self) -> None:
        if not self.pending:
            return
        with self._signals.held():
            chunk = b"".join(self.pending)
            count = len(self.pending)
            self.pending.clear()
            view = memoryview(chunk)
            written = 0
            try:
                while written < len(chunk):
                    written += os.write(self._fd, view[written:])
            except BrokenPipeError:  # the reader went away: the caller ends quietly
                raise
            except OSError as exc:  # a full disk, a file size limit: some may have fit
                _cut_torn_line(self._fd, chunk, written)
                raise OutputError(exc.errno, exc.strerror) from exc
            self.written += count


def _cut_torn_line(fd: int, chunk: bytes, written: int) -> None:
    """After the first ``written`` bytes of ``chunk`` went out and the rest failed: a
    regular file is cut back to the end of its last whole line (a pipe's reader has
    what it has read)."""
    torn = written - (chunk.rfind(b"\n", 0, written) + 1)
    if not torn:
        return
    with contextlib.suppress(OSError):  # the torn line stays: the error says enough
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        end = os.lseek(fd, 0, os.SEEK_CUR) - torn
        os.ftruncate(fd, end)
        # Back to the cut, for whoever writes there next (stderr, with 2>&1): past
        # it, a write would leave a hole of zeros.
        os.lseek(fd, end, os.SEEK_SET)
