"""Benchmark of load_plugins against calling the plugins' register functions by hand.

    python benchmarks/bench_plugins.py [--quick]

Ten plugins, each registering one Python op, written as files with a
``*.dist-info`` on sys.path. For each size of the op table (filled first, in a
fresh interpreter, since the table never shrinks) it times one load_plugins()
that loads them, and the same ten imports and register() calls written by hand
for a second, identical set of plugins. What load_plugins adds is finding the
entry points and the listings that tell which ops each plugin left: one
list_ops() per plugin, which grows with the table.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

PLUGINS = 10
FULL = (0, 10_000, 100_000)
QUICK = (0, 10_000)

RUN = """
import importlib, json, sys, time, korvadyne
for i in range(int(sys.argv[1])):
    korvadyne.register_py_op(f"filler.{i}", len)
start = time.perf_counter()
korvadyne.load_plugins()
plugins = time.perf_counter() - start
start = time.perf_counter()
for i in range(int(sys.argv[2])):
    importlib.import_module(f"by_hand_{i}").register()
by_hand = time.perf_counter() - start
print(json.dumps([plugins, by_hand]))
"""


def write_plugins(root: Path) -> None:
    info = root / "kd_bench-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: kd-bench\nVersion: 1.0\n")
    points = "".join(f"p{i} = plugin_{i}:register\n" for i in range(PLUGINS))
    (info / "entry_points.txt").write_text(f"[korvadyne.ops]\n{points}")
    for kind in ("plugin", "by_hand"):
        for i in range(PLUGINS):
            (root / f"{kind}_{i}.py").write_text(
                textwrap.dedent(f"""
                import korvadyne
                def register():
                    korvadyne.register_py_op("bench.{kind}.{i}", len)
                """)
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small tables only")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        write_plugins(Path(folder))
        # The installed plugins (the example's) load too: each adds one listing.
        env = {**os.environ, "PYTHONPATH": folder, "PYTHONDONTWRITEBYTECODE": "1"}
        print(f"load_plugins() of {PLUGINS} plugins (+ those installed) against them by hand")
        for ops in QUICK if args.quick else FULL:
            result = subprocess.run(
                [sys.executable, "-c", RUN, str(ops), str(PLUGINS)],
                capture_output=True,
                text=True,
                check=True,
                timeout=300,
                env=env,
            )
            plugins, by_hand = json.loads(result.stdout)
            print(
                f"  table of {ops:>7,} ops: load_plugins {plugins * 1e3:7.1f} ms,"
                f" by hand {by_hand * 1e3:5.1f} ms"
            )


if __name__ == "__main__":
    main()
