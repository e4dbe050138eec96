"""Command line: the registered ops, and where client modules find korvadyne's header and
CMake package."""

import argparse
import json
import sys

from . import (
    PluginError,
    __version__,
    describe_ops,
    get_cmake_dir,
    get_include,
    load_plugins,
    op_origin,
)
from ._run_command import add_parser as add_run_parser


def list_ops_command(as_json: bool) -> int:
    """Loads the installed plugins, then lists every op; 1 if a plugin failed."""
    status = 0
    try:
        load_plugins()
    except PluginError as err:
        print(f"python -m korvadyne: {err.message}", file=sys.stderr)
        status = 1
    rows = [
        {"name": r["name"], "impl": r["impl"], "origin": op_origin(r)}
        for r in sorted(describe_ops(), key=lambda r: str(r["name"]))
    ]
    if as_json:
        print(json.dumps(rows, indent=2))
    else:
        width = max([len("op"), *(len(row["name"]) for row in rows)])
        print(f"{'op':<{width}}  {'impl':<6}  origin")
        for row in rows:
            print(f"{row['name']:<{width}}  {row['impl']:<6}  {row['origin']}")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m korvadyne")
    parser.add_argument("--version", action="version", version=__version__)
    parser.add_argument(
        "--includes", action="store_true", help="compiler flag for korvadyne's header"
    )
    parser.add_argument(
        "--cmakedir", action="store_true", help="directory for korvadyne_DIR in CMake"
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    ops = commands.add_parser("ops", help="load the installed plugins and list every registered op")
    ops.add_argument("--json", action="store_true", help="a JSON array of records")
    add_run_parser(commands)
    args = parser.parse_args()
    if args.command == "ops":
        return list_ops_command(args.json)
    if args.command == "run":
        return int(args.handler(args))
    if not (args.includes or args.cmakedir):
        parser.print_help()
    if args.includes:
        print(f"-I{get_include()}")
    if args.cmakedir:
        print(get_cmake_dir())
    return 0


if __name__ == "__main__":
    sys.exit(main())
