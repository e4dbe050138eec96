"""`python -m korvadyne ops`: loads the installed plugins and lists every registered op."""

import argparse
import sys
from collections.abc import Mapping
from typing import Any

from .. import _messages as messages
from .._backend import describe_ops
from .._origin import op_origin
from .._plugins import PluginError, load_plugins
from .._printable import printable
from .output import cannot_write, results_stream

PROG = "python -m korvadyne ops"
# The name column grows up to this width; a longer name prints whole and pushes
# only its own row's other columns.
NAME_WIDTH_CAP = 40
UNKNOWN_ORIGIN = messages.OPS_UNKNOWN_ORIGIN


def add_parser(commands: "argparse._SubParsersAction[Any]") -> None:
    parser = commands.add_parser(
        "ops",
        help="load the installed plugins and list every registered op",
        description="Loads the installed plugins, then lists every registered op with its kind "
        "and where it comes from. Exits with 1 if a plugin failed to load.",
    )
    parser.add_argument("--json", action="store_true", help="a JSON array of records")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Loads the plugins, then lists every op; 1 if a plugin failed or nothing can be listed."""
    try:
        out = results_stream()  # plugins print from here on: to stderr
    except OSError as exc:  # closed (>&-): the listing could go nowhere
        return cannot_write(PROG, exc)
    errors = sys.stderr  # the stream itself: a plugin may rebind sys.stderr
    status = 0
    try:
        load_plugins()
    except PluginError as err:
        print(f"{PROG}: {err.message}", file=errors)
        status = 1
    try:
        records = describe_ops()
    except UnicodeDecodeError as err:  # one such name hides every record, for good
        print(f"{PROG}: {_undecodable(err)}", file=errors)
        return 1
    rows = [
        {"name": r["name"], "impl": r["impl"], "origin": _origin(r)}
        for r in sorted(records, key=lambda r: str(r["name"]))
    ]
    try:
        out.write(_as_json(rows) if args.json else _as_table(rows))
        out.flush()
    except BrokenPipeError:  # the reader went away: ended quietly by the caller
        raise
    except OSError as exc:
        return cannot_write(PROG, exc)
    return status


def _origin(record: Mapping[str, Any]) -> str | None:
    try:
        return op_origin(record)
    except Exception:  # a callable whose attribute lookup raises: unknown for this op alone
        return None


def _undecodable(err: UnicodeDecodeError) -> str:
    if isinstance(err.object, bytes):
        name = printable(err.object.decode("utf-8", "surrogateescape"))
        return messages.OPS_NAME_NOT_UTF8.format(name=name)
    return messages.OPS_A_NAME_NOT_UTF8


def _as_json(rows: list[dict[str, Any]]) -> str:
    # ensure_ascii (the default) escapes every control character and lone surrogate.
    import json  # here: run, whose parser comes with this one's, has no need of it

    return json.dumps(rows, indent=2) + "\n"


def _as_table(rows: list[dict[str, Any]]) -> str:
    if not rows:
        return messages.OPS_NONE + "\n"
    cells = [
        (printable(row["name"]), row["impl"], printable(row["origin"] or UNKNOWN_ORIGIN))
        for row in rows
    ]
    width = min(max(len("op"), *(len(name) for name, _, _ in cells)), NAME_WIDTH_CAP)
    lines = [f"{'op':<{width}}  {'impl':<6}  origin"]
    lines += [f"{name:<{width}}  {impl:<6}  {origin}" for name, impl, origin in cells]
    return "\n".join(lines) + "\n"
