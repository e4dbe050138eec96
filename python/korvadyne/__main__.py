"""Command line: where client modules find korvadyne's header and CMake package."""

import argparse

from . import __version__, get_cmake_dir, get_include


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m korvadyne")
    parser.add_argument("--version", action="version", version=__version__)
    parser.add_argument(
        "--includes", action="store_true", help="compiler flag for korvadyne's header"
    )
    parser.add_argument(
        "--cmakedir", action="store_true", help="directory for korvadyne_DIR in CMake"
    )
    args = parser.parse_args()
    if not (args.includes or args.cmakedir):
        parser.print_help()
    if args.includes:
        print(f"-I{get_include()}")
    if args.cmakedir:
        print(get_cmake_dir())


if __name__ == "__main__":
    main()
