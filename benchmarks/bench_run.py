"""Benchmark of `python -m korvadyne run` as a whole command against what users write instead.

    python benchmarks/bench_run.py [--quick]

Both figures time whole processes, the two commands of a figure alternated and
each pair's ratio taken, so that the machine's drift hits both sides; the
median ratio is judged.

- over many small JSON lines (``{"id": i, "name": "user<i>", "score": i % 97}``)
  with three Python ops that each read and write a key or two, given with
  ``--import``: `run` against a six-line script that reads each line with
  orjson.loads, calls the same three ops and writes it with orjson.dumps;
- `run --processes 4` over the same lines against `run` in process, its output
  the same bytes (judged on 4 cores or more; with fewer, shown), beside this
  machine's bound: no pool of 4 beats the command's start with 4 workers (the
  time of `run --processes 4` over one line) plus a quarter of the time that
  `run` in process spends past its own start;
- `run` of the same ops over a one-line input against ``python -c "import json"``:
  what starting the command costs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FULL = {"lines": 200_000, "pairs": 7, "start pairs": 21}
QUICK = {"lines": 5_000, "pairs": 1, "start pairs": 3}
AGAINST_SCRIPT = 1.0  # run / the orjson script, over the small lines
AGAINST_PYTHON = 2.5  # run over one line / python -c "import json"
AGAINST_IN_PROCESS = 0.5  # run --processes 4 / run in process, on at least 4 cores
PROCESSES = 4

# The user's ops, plain functions of a record with a payload: the script calls them
# as they are, and `run` gets them as ops from the module below.
USER_OPS = """
def double(data):
    data.payload["double"] = data.payload["score"] * 2


def tag(data):
    payload = data.payload
    payload["tag"] = payload["name"].upper()


def high(data):
    payload = data.payload
    payload["high"] = payload["double"] > 100
"""
KORVADYNE_OPS = """
from korvadyne import op
from user_ops import double, high, tag

op("bench_run.double")(double)
op("bench_run.tag")(tag)
op("bench_run.high")(high)
"""
STEPS = ("bench_run.double", "bench_run.tag", "bench_run.high")
# What a user writes instead of `run`, in six lines.
SCRIPT = """
import sys, orjson
from user_ops import double, tag, high
class Record: __slots__ = ("payload",)
record, out = Record(), sys.stdout.buffer
for line in sys.stdin.buffer:
    record.payload = orjson.loads(line); double(record); tag(record); high(record); out.write(orjson.dumps(record.payload) + b"\\n")
"""  # noqa: E501 (the script as a user writes it)


def timed(command: list[str], stdin_path: Path | None, stdout_path: str) -> float:
    """Wall seconds of one whole process, from its start to its exit."""
    with (
        open(stdin_path or "/dev/null", "rb") as stdin,
        open(stdout_path, "wb") as stdout,
    ):
        start = time.perf_counter()
        done = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
    assert done.returncode == 0 and not done.stderr, (command, done.stderr)
    return seconds


def side_by_side(pairs: int, ours: tuple, theirs: tuple) -> tuple[float, float, float]:
    """Medians of our time, theirs, and of the ratio of each pair, alternated."""
    timed(*ours), timed(*theirs)  # warm-up: files in the page cache, imports compiled
    our_times, their_times, ratios = [], [], []
    for _ in range(pairs):
        our_times.append(timed(*ours))
        their_times.append(timed(*theirs))
        ratios.append(our_times[-1] / their_times[-1])
    return statistics.median(our_times), statistics.median(their_times), statistics.median(ratios)


def judge(figure: str, ratio: float, target: float, judged: bool) -> None:
    """Prints the figure, and under it whether its ratio meets the target."""
    print(figure)
    if not judged:
        print(f"  (target <= {target})")
    else:
        print(f"  target <= {target} {'ok' if ratio <= target else 'MISSED'}")


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--quick", action="store_true", help="small sizes, judges nothing")
    quick = options.parse_args().quick
    sizes = QUICK if quick else FULL
    print(
        f"korvadyne run benchmark, Python {sys.version.split()[0]}"
        f"{' (quick: figures shown, not judged)' if quick else ''}"
    )
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        (work / "user_ops.py").write_text(USER_OPS)
        (work / "korvadyne_ops.py").write_text(KORVADYNE_OPS)
        (work / "script.py").write_text(SCRIPT)
        lines = work / "small.jsonl"
        with open(lines, "w") as file:
            for i in range(sizes["lines"]):
                file.write(f'{{"id": {i}, "name": "user{i}", "score": {i % 97}}}\n')
        one_line = work / "one.jsonl"
        one_line.write_text('{"id": 0, "name": "user0", "score": 0}\n')
        run = [sys.executable, "-m", "korvadyne", "run", *STEPS]
        run += ["--import", str(work / "korvadyne_ops.py"), "-i"]
        script = [sys.executable, str(work / "script.py")]

        # The same bytes out of both, as the data is ASCII and of plain types.
        timed([*run, str(lines), "-o", str(work / "ours.jsonl")], None, "/dev/null")
        timed(script, lines, str(work / "theirs.jsonl"))
        assert (work / "ours.jsonl").read_bytes() == (work / "theirs.jsonl").read_bytes()

        ours, theirs, ratio = side_by_side(
            sizes["pairs"], ([*run, str(lines)], None, "/dev/null"), (script, lines, "/dev/null")
        )
        figure = (
            f"run over {sizes['lines']:,} small lines, 3 Python ops: {ours:.3f} s, "
            f"the orjson script {theirs:.3f} s: {ratio:.2f} of the script"
        )
        judge(figure, ratio, AGAINST_SCRIPT, not quick)

        cores = len(os.sched_getaffinity(0))
        pooled = [*run[:-1], "--processes", str(PROCESSES), "-i"]
        timed([*pooled, str(lines), "-o", str(work / "pooled.jsonl")], None, "/dev/null")
        assert (work / "pooled.jsonl").read_bytes() == (work / "ours.jsonl").read_bytes()
        pooled_s, alone_s, ratio = side_by_side(
            sizes["pairs"],
            ([*pooled, str(lines)], None, "/dev/null"),
            ([*run, str(lines)], None, "/dev/null"),
        )
        started = [
            statistics.median(timed([*command, str(one_line)], None, "/dev/null") for _ in range(5))
            for command in (pooled, run)
        ]
        bound = started[0] + (alone_s - started[1]) / PROCESSES
        figure = (
            f"run --processes {PROCESSES} over the same lines: {pooled_s:.3f} s, in process "
            f"{alone_s:.3f} s: {ratio:.2f} of it ({cores} cores)\n"
            f"  this machine's bound: the command starts with {PROCESSES} workers in "
            f"{started[0]:.3f} s (in process {started[1]:.3f} s), and a quarter of the rest "
            f"takes {(alone_s - started[1]) / PROCESSES:.3f} s: no --processes {PROCESSES} "
            f"beats {bound:.3f} s, {bound / alone_s:.2f} of the time in process"
        )
        judge(figure, ratio, AGAINST_IN_PROCESS, not quick and cores >= PROCESSES)

        ours, theirs, ratio = side_by_side(
            sizes["start pairs"],
            ([*run, str(one_line)], None, "/dev/null"),
            ([sys.executable, "-c", "import json"], None, "/dev/null"),
        )
        figure = (
            f"run over one line: {ours * 1e3:.1f} ms, python -c 'import json' "
            f"{theirs * 1e3:.1f} ms: {ratio:.2f} of it"
        )
        judge(figure, ratio, AGAINST_PYTHON, not quick)


if __name__ == "__main__":
    main()
