"""The width of the command line's help and usage text, found as argparse finds it, but
without importing shutil."""

import argparse
import os
import sys
from collections.abc import Callable


def help_width() -> int:
    """shutil.get_terminal_size().columns less 2, as argparse's formatters take it: the
    COLUMNS variable if positive, else standard output's terminal, else 80. argparse
    imports shutil (and with it bz2 and lzma) for this alone at every parser's first
    argument: 2 ms of a command's start (bench_run.py: the command over one line)."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
        except (AttributeError, ValueError, OSError):
            columns = 0
    return (columns or 80) - 2


def sized(formatter: type[argparse.HelpFormatter]) -> Callable[..., argparse.HelpFormatter]:
    """A formatter_class for argparse: ``formatter``, as wide as help_width()."""

    def make(prog: str) -> argparse.HelpFormatter:
        return formatter(prog, width=help_width())

    return make
