"""The command line's standard output: kept from what plugins print, quiet if its reader goes."""

import contextlib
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
    """
    if sys.stdout is not None:
        sys.stdout.flush()
    try:
        saved: int | None = os.dup(1)
    except OSError:  # standard output closed: the results go nowhere, as print()'s do
        saved = None
    try:
        os.dup2(2, 1)
    except OSError:  # stderr closed: what plugins print goes nowhere
        devnull = os.open(os.devnull, os.O_WRONLY)
        if devnull != 1:  # else it took the free fd 1 itself
            os.dup2(devnull, 1)
            os.close(devnull)
    if saved is None:  # opened only now, or it would take the free fd 1
        saved = os.open(os.devnull, os.O_WRONLY)
    encoding = sys.stdout.encoding if sys.stdout is not None else "utf-8"
    stream = open(  # noqa: SIM115 (open until the process ends)
        saved, "w", encoding=encoding, errors="backslashreplace", closefd=True
    )
    _results.append(stream)
    return stream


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
