"""Command line: the registered ops, and where client modules find korvadyne's header and
CMake package."""

import argparse
import errno
import importlib
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from .. import __version__, get_cmake_dir, get_include
from .. import _messages as messages
from .help_width import sized
from .output import cannot_write, quiet_exit

PROG = "python -m korvadyne"
# The commands, a module each, whose add_parser(commands) adds the command's
# parser and sets `run` on it: a new command is one more line here.
COMMANDS = [
    "korvadyne._cli.ops_command",
    "korvadyne._cli.run_command",
]


DESCRIPTION = """\
Runs pipelines of korvadyne ops over JSON Lines or text files (run), lists the
registered ops and where each comes from (ops), and tells the build of a native
op module where korvadyne's header and CMake package are (--includes,
--cmakedir). The installed plugins' ops are there by name."""
EPILOG = "python -m korvadyne COMMAND --help describes a command."


class CommandParser(argparse.ArgumentParser):
    """A command's parser, which reports the arguments it does not know itself, with its
    own usage: argparse would leave them to the top-level parser and its usage.
    ``hint(message)``, when a command sets it, adds what may mend a usage error."""

    hint: Callable[[str], str | None] | None = None

    def __init__(
        self,
        *,
        formatter_class: type[argparse.HelpFormatter] = argparse.HelpFormatter,
        **kwargs: Any,
    ) -> None:  # argparse makes a command's parser with keywords alone
        super().__init__(formatter_class=sized(formatter_class), **kwargs)

    def error(self, message: str) -> NoReturn:
        hint = self.hint(message) if self.hint is not None else None
        super().error(f"{message} ({hint})" if hint else message)

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        parsed, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed, []


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=sized(argparse.RawDescriptionHelpFormatter),
    )
    parser.add_argument("--version", action="version", version=__version__)
    parser.add_argument(
        "--includes", action="store_true", help="compiler flag for korvadyne's header"
    )
    parser.add_argument(
        "--cmakedir", action="store_true", help="directory for korvadyne_DIR in CMake"
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=CommandParser)
    for command in COMMANDS:
        importlib.import_module(command).add_parser(commands)
    return parser


def run(argv: Sequence[str] | None) -> int:
    parser = make_parser()
    args: Any = parser.parse_args(argv)
    flags = [flag for flag in ("--includes", "--cmakedir") if getattr(args, flag[2:])]
    if args.command is not None:
        if flags:
            parser.error(messages.CLI_CANNOT_COMBINE.format(flags=" and ".join(flags)))
        status: int = args.run(args)
        return status
    if not flags:
        parser.error(messages.CLI_COMMAND_REQUIRED)
    try:
        if sys.stdout is None:  # closed (>&-): print() would drop the answer unseen
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        if args.includes:
            print(f"-I{get_include()}")
        if args.cmakedir:
            print(get_cmake_dir())
    except BrokenPipeError:
        raise
    except OSError as exc:  # a full disk, say
        raise _Unwritable(exc) from exc
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line on `argv` (sys.argv[1:] by default); its exit status."""
    stdout = sys.stdout  # the stream itself: a plugin may rebind sys.stdout
    try:
        try:
            return run(argv)
        finally:  # here, so that a reader that went away shows as BrokenPipeError
            _flush(stdout)
    except BrokenPipeError:
        return quiet_exit()
    except _Unwritable as exc:
        return cannot_write(PROG, exc.error)


class _Unwritable(Exception):
    """Standard output refused the last flush otherwise than by a closed pipe."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error)
        self.error = error


def _flush(stdout: Any) -> None:
    if stdout is None:
        return
    try:
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:  # a full disk, say
        raise _Unwritable(exc) from exc


if __name__ == "__main__":
    sys.exit(main())
