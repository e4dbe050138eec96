"""The command line's standard output: kept from what plugins print, quiet if its reader goes."""

import contextlib
import errno
import os
import signal
import sys
from typing import TextIO

# What a shell reports for a command ended by SIGPIPE, as `yes | head` does.
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE

_results: list[TextIO] = []


def results_stream() -> TextIO:
    """A stream to standard output as it is now; from here on fd 1 goes to stderr.

    Plugins run in this process afterwards, and whatever they print, through
    sys.stdout, fd 1 or a C library's stdio (flushed at exit, long after our
    output), lands on stderr, so that standard output holds our results alone.
    Raises OSError (EBADF) when standard output is closed (``>&-``): the results
    could go nowhere, and a command that writes nothing must not report success.
    """
    if sys.stdout is None:  # fd 1 was closed as Python started: another file may hold it now
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    sys.stdout.flush()
    saved = os.dup(1)  # OSError if closed since
    try:
        os.dup2(2, 1)
    except OSError:  # stderr closed: what plugins print goes nowhere
        devnull = os.open(os.devnull, os.O_WRONLY)
        if devnull != 1:  # else it took the free fd 1 itself
            os.dup2(devnull, 1)
            os.close(devnull)
    encoding = sys.stdout.encoding
    stream = open(  # noqa: SIM115 (open until the process ends)
        saved, "w", encoding=encoding, errors="backslashreplace", closefd=True
    )
    _results.append(stream)
    return stream


def hold_closed_standard_fds() -> None:
    """Opens devnull on fd 1 and fd 2 where they are closed (``>&-``), so that no file
    opened afterwards takes one of them: an output file that did would also get what
    ops print there, through a C library's stdio or the fd itself."""
    for fd in (1, 2):
        try:
            os.fstat(fd)
        except OSError:
            devnull = os.open(os.devnull, os.O_WRONLY)
            if devnull != fd:  # a lower one was free too
                os.dup2(devnull, fd)
                os.close(devnull)


def _to_devnull(*streams: TextIO | None) -> None:
    """Points the streams' files at devnull, so that what they still hold, flushed
    when the interpreter ends, goes nowhere instead of failing again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in streams:
        with contextlib.suppress(OSError, ValueError, AttributeError):  # closed, or None
            os.dup2(devnull, stream.fileno())  # type: ignore[union-attr]
    os.close(devnull)


def quiet_exit() -> int:
    """After a BrokenPipeError: the streams' last flushes go to devnull (Python's recipe in
    the signal module's docs), and the exit status of a command ended by SIGPIPE."""
    _to_devnull(*_results, sys.stdout, sys.stderr)
    return EXIT_BROKEN_PIPE


def cannot_write(prog: str, error: OSError) -> int:
    """After a write to standard output failed otherwise (a full disk): says so on
    stderr, and the exit status 1. The results still buffered go to devnull."""
    with contextlib.suppress(OSError, ValueError, AttributeError):  # stderr gone too
        print(f"{prog}: standard output: cannot write: {error.strerror or error}", file=sys.stderr)
    _to_devnull(*_results, sys.stdout)
    return 1
