"""The arguments of ``python -m korvadyne run``: its parser, and the hints of its usage errors."""

import argparse
import os
from typing import Any, TextIO, cast

from .. import _messages as messages
from .._printable import printable

DESCRIPTION = """\
Runs the steps over each record and writes each payload after the run, in input
order, as one line of JSON. A record is a line of JSON Lines input, a JSON
object (the payload), or with --text a text file, {"path": ..., "text": ...}.
Blank lines are skipped; lines are counted from 1, blank ones too. The
installed plugins are loaded first, then the modules of --import, so that
their ops are steps by name; the steps come first, before the options.
Exit status: 0 when every record ran, 1 when any failed or was bad input (its
line named on stderr), 2 for a usage error, 130 after Ctrl-C; every line
written is whole."""


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds the ``run`` command to the subparsers of ``python -m korvadyne``."""
    parser = subparsers.add_parser(
        "run",
        help="run a pipeline over JSON Lines or text files",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.hint = _hint
    parser.add_argument("steps", nargs="+", metavar="STEP", help="an op name, in order")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("-i", "--input", metavar="PATH", help="JSON Lines (default: stdin)")
    source.add_argument(
        "--text", nargs="+", metavar="FILE", help="text files, one record each (after the steps)"
    )
    parser.add_argument("-o", "--output", metavar="PATH", help="JSON Lines (default: stdout)")
    parser.add_argument(
        "--import",
        dest="imports",
        action="append",
        default=[],
        metavar="MODULE",
        help="a module of your ops, by name (found as python -m finds one) or as a .py "
        "file, imported here and in every worker (repeatable)",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--processes", type=_positive, metavar="N", help="in N worker processes")
    where.add_argument("--dask", metavar="ADDRESS", help="on the dask scheduler at ADDRESS")
    parser.add_argument(
        "--on-error",
        choices=("stop", "skip"),
        default="stop",
        help="at a failing record: stop there (default), or skip it and go on",
    )
    parser.add_argument(
        "--traceback", action="store_true", help="print a failing op's traceback on stderr"
    )
    parser.add_argument(
        "--profile", action="store_true", help="print each step's calls and time on stderr"
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="a progress bar on stderr (default: when stderr is a terminal)",
    )
    parser.set_defaults(parser=parser)
    return cast(argparse.ArgumentParser, parser)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(messages.RUN_NOT_POSITIVE.format(text=text))
    return value


def _hint(message: str) -> str | None:
    """What mends a usage error: with no step left before --text, that steps come first
    (argparse took them for files)."""
    if message.startswith("the following arguments are required:") and "STEP" in message:
        return messages.RUN_STEPS_FIRST
    return None


USAGE_ERROR = 2  # argparse's status for a usage error


def usage_error(args: argparse.Namespace, message: str, stream: TextIO) -> int:
    """Prints the usage and ``message`` to ``stream`` as argparse prints its own errors
    (to a sys.stderr that a plugin may have rebound); the status of a usage error."""
    parser: argparse.ArgumentParser = args.parser
    parser.print_usage(stream)
    print(f"{parser.prog}: error: {printable(message)}", file=stream)
    return USAGE_ERROR


def steps_given_as_files(files: list[str] | None, known: set[str]) -> str | None:
    """The usage error for a file of --text that does not exist but names an op: a step
    given after --text, which argparse took for a file."""
    for file in files or ():
        if file in known and not os.path.lexists(file):
            return messages.RUN_STEP_AFTER_TEXT.format(file=file)
    return None


def unknown_steps(
    steps: list[str], known: set[str], failed_plugins: list[tuple[str, str]]
) -> str | None:
    """The message naming every step that no op has, and the plugins that failed to load
    (as (plugin, line)), which may provide them; or None."""
    unknown = list(dict.fromkeys(step for step in steps if step not in known))
    if not unknown:
        return None
    if len(unknown) == 1:
        said = messages.RUN_UNKNOWN_STEP.format(step=repr(unknown[0]))
    else:
        said = messages.RUN_UNKNOWN_STEPS.format(steps=", ".join(map(repr, unknown)))
    if failed_plugins:
        plugins = ", ".join(plugin for plugin, _ in failed_plugins)
        said += "; " + messages.PLUGIN_MAY_PROVIDE.format(plugins=plugins)
    return said
