"""Benchmark of Pipeline.map and `python -m korvadyne run` against what users write instead.

    python benchmarks/bench_map.py [--quick]

- in process: map over Data records against the loop `for d in records: pipeline.run(d)`,
  and over dicts against `for d in dicts: pipeline.run(Data(d))`,
  three Python ops that touch the payload, the same list on both sides;
- processes=4 (the median of 3 runs, alternated with 3 in process) and a dask
  LocalCluster of 4 workers against map in process, over
  8 copies of the example corpus (bench_text.py's), with the fused op
  text.word_counts (judged) and the example's three steps (every token comes
  back: shown), each beside the most any pool can reach: the in-process time
  over the parent's own pickling of the input and unpickling of the results;
  and beside the most 4 spawned workers can reach: their start, then the
  in-process time shared out evenly; and beside both: their start, then the
  longer of the parent's unpickling and a worker's even share; and beside this
  machine's own bound: 4 interpreters running a quarter of the records each in
  process, at once, against one alone (no pool, no start, no transport), and
  the start followed by a quarter at the speed of 4 at once;
- the peak memory that map over a generator of small records adds;
- `korvadyne run` over the corpus as JSON Lines: the time its steps take against
  the time spent reading and writing JSON.
"""

import argparse
import json
import os
import pickle
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_text import corpus

from korvadyne import Data, Pipeline, list_ops, load_plugins, op
from korvadyne._map import workers as _workers
from korvadyne._map.entry import DEFAULT_BATCH_SIZE
from korvadyne._map.process_pool import TEXTS_APART
from korvadyne._map.workers import LEFT_OUT_SMALLEST
from korvadyne._transport import sent_texts

FULL = {
    "records": 100_000,
    "copies": 8,
    "generated": 1_000_000,
    "repeats": 11,
    "scale repeats": 3,
    "bytes": None,
}
QUICK = {
    "records": 5_000,
    "copies": 1,
    "generated": 20_000,
    "repeats": 1,
    "scale repeats": 1,
    "bytes": 300_000,
}
MACHINERY = 1.1  # in-process map / the plain loop
PROCESSES = 4
SPEED_UP = 2.5  # processes=4 / in process, on at least 4 cores
MEMORY_MB = 100  # peak growth of map over the generator
TEXT_STEPS = ("text.tokenize", "text.lowercase", "text.count")
FUSED = "text.word_counts"  # the three in one op: only the counts come back


def length(data: Data) -> None:
    data.payload["length"] = len(data.payload["text"])


def even(data: Data) -> None:
    data.payload["even"] = data.payload["length"] % 2 == 0


def label(data: Data) -> None:
    payload = data.payload
    payload["label"] = "even" if payload["even"] else "odd"


PYTHON_OPS = {"bench_map.length": length, "bench_map.even": even, "bench_map.label": label}


def python_ops() -> Pipeline:
    """Three Python ops that each read and write the payload, as a user's would;
    registered at the first call."""
    if "bench_map.length" not in list_ops():
        for name, function in PYTHON_OPS.items():
            op(name)(function)
    return Pipeline(list(PYTHON_OPS))


def seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def in_process_machinery(sizes: dict, given: str) -> float:
    """map in process against the plain loop a user would write, over Data records
    (``for data in records: run(data)``) or over dicts, which map makes Data of
    (``for d in dicts: run(Data(d))``)."""
    pipeline = python_ops()
    texts = ["x" * (i % 50) for i in range(sizes["records"])]
    run = pipeline.run
    if given == "Data":
        records: list = [Data({"text": text}) for text in texts]

        def loop() -> None:
            for data in records:
                run(data)

    else:
        records = [{"id": i, "name": f"user{i}", "text": text} for i, text in enumerate(texts)]

        def loop() -> None:
            for payload in records:
                run(Data(payload))

    def mapped() -> None:
        for _ in pipeline.map(records):
            pass

    loops, maps = [], []
    for _ in range(sizes["repeats"]):  # interleaved, so that drift hits both sides
        loops.append(seconds(loop))
        maps.append(seconds(mapped))
    loop_s, map_s = statistics.median(loops), statistics.median(maps)
    ratio = map_s / loop_s
    per_record = (map_s - loop_s) / len(records) * 1e9
    print(
        f"in process, {len(records):,} {given}, 3 Python ops: map {map_s * 1e3:.1f} ms, "
        f"loop {loop_s * 1e3:.1f} ms: {ratio:.3f} of the loop ({per_record:+.0f} ns a record)"
    )
    return ratio


def text_records(sizes: dict) -> list[dict]:
    texts, _ = corpus(sizes["bytes"])
    return [{"text": text} for text in texts * sizes["copies"]]


def parent_floor(steps: tuple[str, ...], records: list[dict]) -> tuple[float, float]:
    """Seconds the parent of a pool cannot avoid, whatever the pool: pickling the
    input's batches as the pool does, and unpickling the results as the workers
    send them back."""
    size = DEFAULT_BATCH_SIZE
    start = time.perf_counter()
    batches = [
        (
            _workers.packed_apart(records[i : i + size], TEXTS_APART),
            sent_texts(records[i : i + size], LEFT_OUT_SMALLEST),
        )
        for i in range(0, len(records), size)
    ]
    sending = time.perf_counter() - start
    results = []
    for batch, _ in batches:
        assert batch is not None, "the corpus's records are of built-in types"
        sent = b"".join(bytes(memoryview(part)) for part in batch.parts)
        texts = _workers.text_buffers(batch.table, sent)
        results.append(
            _workers.run_batch(steps, batch.data, True, False, None, LEFT_OUT_SMALLEST, texts)
        )
    receiving = seconds(
        lambda: [
            pickle.loads(result).all_payloads(kept)
            for result, (_, kept) in zip(results, batches, strict=True)
        ]
    )
    return sending, receiving


def scale_out(steps: tuple[str, ...], records: list[dict], sizes: dict) -> dict[str, float]:
    """Speed-ups against in process of 4 spawned processes and of dask, and the
    most that the parent's own pickling leaves to any pool ("at most")."""
    pipeline = Pipeline(steps)
    expected = [d.payload for d in pipeline.map([dict(r) for r in records])]
    times = {}
    got: list = []
    pooled = f"processes={PROCESSES}"
    alone, pool = [], []
    for _ in range(sizes["scale repeats"]):  # alternated: this machine's speed drifts
        alone.append(seconds(lambda: list(pipeline.map([dict(r) for r in records]))))
        got.clear()
        pool.append(
            seconds(
                lambda: got.extend(d.payload for d in pipeline.map(records, processes=PROCESSES))
            )
        )
        assert got == expected, "processes gave other payloads"
    times["in process"], times[pooled] = statistics.median(alone), statistics.median(pool)
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("dask: not installed (the dask extra), not measured")
    else:
        with (
            LocalCluster(
                n_workers=PROCESSES, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            got.clear()
            times[f"dask, {PROCESSES} workers"] = seconds(
                lambda: got.extend(d.payload for d in pipeline.map(records, client=client))
            )
        assert got == expected, "dask gave other payloads"
    base = times["in process"]
    print(f"  {' '.join(steps)}:")
    for name, value in times.items():
        print(f"    {name:<20}{value:>8.2f} s   {base / value:>5.2f}x the in-process speed")
    sending, receiving = parent_floor(steps, records)
    speeds = {name: base / value for name, value in times.items()}
    speeds["at most"] = base / (sending + receiving)
    print(
        f"    the parent alone pickling the input {sending:.2f} s and unpickling the results "
        f"{receiving:.2f} s: no pool beats {speeds['at most']:.2f}x"
    )
    # A record each: the time to start the workers, which the run cannot share out.
    start = seconds(
        lambda: list(pipeline.map(records[:PROCESSES], processes=PROCESSES, batch_size=1))
    )
    speeds["started"] = base / (start + base / PROCESSES)
    print(
        f"    starting {PROCESSES} workers and a record each {start:.2f} s: with the rest shared "
        f"out evenly, {speeds['started']:.2f}x"
    )
    alone, together = concurrent_quarters(steps, sizes)
    slower = together / alone
    speeds["machine"] = PROCESSES / slower
    print(
        f"    {PROCESSES} interpreters at once, each a quarter in process: {together:.2f} s each "
        f"against {alone:.2f} s for one alone, {slower:.2f}x as slow: on this machine no pool of "
        f"{PROCESSES} beats {speeds['machine']:.2f}x"
    )
    # A fast phase of one busy core that 4 busy ones do not share: the start, then
    # the in-process time shared out at the speed of 4 at once.
    speeds["slowed"] = base / (start + base / PROCESSES * slower)
    print(
        f"    the start, then a quarter at the speed of {PROCESSES} at once: no pool of "
        f"{PROCESSES} spawned workers here beats {speeds['slowed']:.2f}x"
    )
    # The parent unpickles results only once the workers have started.
    speeds["both"] = base / (start + max(receiving, base / PROCESSES))
    print(
        f"    the start, then the longer of the two: no pool of {PROCESSES} spawned workers "
        f"beats {speeds['both']:.2f}x"
    )
    return speeds


# The end of each child that longest_at_once starts: its `records` mapped by its
# `pipeline` in process, timed once every child is ready.
MAP_AT_ONCE = """
print("ready", flush=True)
sys.stdin.readline()  # every one starts at once
start = time.perf_counter()
for _ in pipeline.map(records):
    pass
print(time.perf_counter() - start)
"""
QUARTER_CHILD = (
    """
import sys, time
from bench_text import corpus
from korvadyne import Pipeline, load_plugins
load_plugins()
texts, _ = corpus({limit!r})
records = [{{"text": t}} for t in (texts * {copies})[{part}::{processes}]]
pipeline = Pipeline({steps!r})
"""
    + MAP_AT_ONCE
)


def quarters_at_once(steps: tuple[str, ...], sizes: dict, count: int) -> float:
    """The longest time of ``count`` interpreters, started together, each running
    its quarter of the scale-out records in process."""
    scripts = [
        QUARTER_CHILD.format(
            limit=sizes["bytes"],
            copies=sizes["copies"],
            part=part,
            processes=PROCESSES,
            steps=list(steps),
        )
        for part in range(count)
    ]
    return longest_at_once(scripts)


def longest_at_once(scripts: list[str]) -> float:
    """The longest of the times that ``scripts``, each run by an interpreter of its
    own in this folder, print once told to go, all at once, after each has said
    "ready"."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", script],
            cwd=Path(__file__).parent,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for script in scripts
    ]
    try:
        for child in children:
            assert child.stdout is not None and child.stdout.readline() == "ready\n"
        for child in children:
            assert child.stdin is not None
            child.stdin.write("go\n")
            child.stdin.flush()
        return max(float(child.communicate(timeout=600)[0]) for child in children)
    finally:
        for child in children:
            child.kill()
            child.wait()


def concurrent_quarters(steps: tuple[str, ...], sizes: dict) -> tuple[float, float]:
    """Seconds for a quarter of the work in one interpreter alone, and in each of
    PROCESSES interpreters at once: what this machine's cores, not the pool, take
    from a speed-up (medians, alternated)."""
    alone, together = [], []
    for _ in range(sizes["scale repeats"]):
        alone.append(quarters_at_once(steps, sizes, 1))
        together.append(quarters_at_once(steps, sizes, PROCESSES))
    return statistics.median(alone), statistics.median(together)


MEMORY_CHILD = """
import resource, sys
from korvadyne import Pipeline, op
op("bench_map.mark")(lambda data: data.payload.__setitem__("seen", True))
pipeline = Pipeline(["bench_map.mark"])
count = int(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
done = sum(1 for _ in pipeline.map({"n": i, "text": "a few words"} for i in range(count)))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert done == count
print((after - before) / 1024)
"""


def memory_growth(sizes: dict) -> float:
    """Peak RSS growth (MB) of map over a generator, in a fresh interpreter."""
    count = sizes["generated"]
    child = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, str(count)],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    grown = float(child.stdout)
    print(f"map over a generator of {count:,} records: peak memory grew {grown:.1f} MB")
    return grown


def run_command_split(sizes: dict, steps: tuple[str, ...]) -> float:
    """JSON time / step time of `korvadyne run` over the corpus, from its --profile."""
    texts, _ = corpus(sizes["bytes"])
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder, "corpus.jsonl")
        source.write_text("".join(json.dumps({"text": text}) + "\n" for text in texts))
        command = [sys.executable, "-m", "korvadyne", "run", *steps, "-i", str(source)]
        start = time.perf_counter()
        plain = subprocess.run(
            [*command, "-o", os.devnull], capture_output=True, check=True, timeout=600
        )
        wall = time.perf_counter() - start
        profiled = subprocess.run(
            [*command, "-o", os.devnull, "--profile"],
            capture_output=True,
            text=True,
            check=True,
            timeout=600,
        )
    assert not plain.stderr, plain.stderr
    rows = {}
    for line in profiled.stderr.splitlines()[1:]:  # the profile's table, after its header
        fields = re.split(r"\s{2,}", line.strip())
        named = 1 if fields[0].isdigit() else 0  # a step's row starts with its index
        rows[fields[named]] = float(fields[named + 2] if named else fields[1])
    steps_s = rows["all steps"]
    json_s = rows["reading JSON"] + rows["writing JSON"]
    print(
        f"korvadyne run {' '.join(steps)} over {len(texts)} texts as JSON Lines: "
        f"{wall:.2f} s in all; steps {steps_s:.3f} s, JSON {json_s:.3f} s "
        f"(reading {rows['reading JSON']:.3f}, writing {rows['writing JSON']:.3f}): "
        f"JSON {json_s / steps_s:.2f} of the steps"
    )
    return json_s / steps_s


def verdict(judged: bool, ok: bool, target: str) -> str:
    return f"target {target} {'ok' if ok else 'MISSED'}" if judged else f"(target {target})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, judges nothing")
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    judged = not args.quick
    cores = len(os.sched_getaffinity(0))
    load_plugins()
    print(
        f"korvadyne map benchmark, Python {sys.version.split()[0]}, {cores} cores"
        f"{' (quick: figures shown, not judged)' if args.quick else ''}"
    )
    for given in ("Data", "dicts"):
        ratio = in_process_machinery(sizes, given)
        print(f"  {verdict(judged, ratio <= MACHINERY, f'<= {MACHINERY}')}")
    records = text_records(sizes)
    megabytes = sum(len(r["text"].encode()) for r in records) / 1e6
    print(f"scale-out corpus: {len(records):,} texts, {megabytes:.1f} MB")
    enough = cores >= PROCESSES
    if not enough:
        print(f"  only {cores} cores: the speed-up is shown, not judged")
    if FUSED in list_ops():  # small results: the speed-up is judged here
        speed = scale_out((FUSED,), records, sizes)[f"processes={PROCESSES}"]
        print(f"    {verdict(judged and enough, speed >= SPEED_UP, f'>= {SPEED_UP}x')}")
    # Every token comes back as a str: the parent's unpickling bounds the speed-up.
    scale_out(TEXT_STEPS, records, sizes)
    print(f"    (target {SPEED_UP}x: informative, its results bound it)")
    grown = memory_growth(sizes)
    print(f"  {verdict(judged, grown <= MEMORY_MB, f'<= {MEMORY_MB} MB')}")
    split = run_command_split(sizes, TEXT_STEPS)
    print(f"  {verdict(judged, split <= 1.0, 'JSON <= 1.0 of the steps')}")
    if FUSED in list_ops():
        run_command_split(sizes, (FUSED,))


if __name__ == "__main__":
    main()
