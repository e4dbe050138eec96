"""Benchmark of korvadyne over many small records against the stdlib's pool.

    python benchmarks/bench_small_records.py [--quick]

Records like {"id": i, "name": "user<i>", "score": i % 97}, and three Python ops
that each read and write a key or two (benchmarks/small_ops.py), as most users'
are:

- `map(processes=4)` over 1,000,000 such dicts against
  `multiprocessing.Pool(4).imap` running the same ops, at its best chunksize of
  several, both spawned and started inside the time (medians of alternated
  runs); beside this machine's own bound: 4 interpreters at once, each mapping a
  quarter of the records in process, with nothing to carry, after the time 4
  workers take to start.

`python -m korvadyne run --processes 4` is timed in bench_run.py.
"""

import argparse
import multiprocessing
import os
import pickle
import statistics
import sys
import time
from collections import deque

import small_ops
from bench_map import MAP_AT_ONCE, longest_at_once, seconds, verdict

from korvadyne import Data, Pipeline
from korvadyne._map import workers as _workers
from korvadyne._map.entry import DEFAULT_BATCH_SIZE
from korvadyne._map.process_pool import TEXTS_APART
from korvadyne._map.workers import LEFT_OUT_SMALLEST
from korvadyne._transport import sent_texts

FULL = {"records": 1_000_000, "lines": 200_000, "repeats": 5}
QUICK = {"records": 20_000, "lines": 5_000, "repeats": 1}
PROCESSES = 4
CHUNKSIZES = (500, 1_000, 2_000, 5_000, 10_000)
AGAINST_POOL = 0.9  # map(processes=4) / the pool at its best chunksize


def records(count: int) -> list[dict]:
    return [small_ops.small_record(i) for i in range(count)]


def mapped(count: int, take) -> float:
    """Seconds for map(processes=4) over fresh records, its workers' start included,
    each payload given to ``take`` as it comes."""
    given = records(count)
    pipeline = Pipeline(small_ops.STEPS)

    def run() -> None:
        for data in pipeline.map(given, processes=PROCESSES, initializer=small_ops.register):
            take(data.payload)

    return seconds(run)


def pooled(count: int, chunksize: int, take) -> float:
    """Seconds for a spawned multiprocessing.Pool(4), started and stopped inside the time,
    running the same ops over fresh records with imap, each payload given to ``take``."""
    given = records(count)
    spawn = multiprocessing.get_context("spawn")

    def run() -> None:
        with spawn.Pool(PROCESSES) as pool:
            for payload in pool.imap(small_ops.by_hand, given, chunksize=chunksize):
                take(payload)

    return seconds(run)


QUARTER_CHILD = (
    """
import sys, time
import small_ops
from korvadyne import Pipeline
records = [small_ops.small_record(i) for i in range({part}, {count}, {processes})]
pipeline = Pipeline(small_ops.STEPS)
"""
    + MAP_AT_ONCE
)


def quarters_at_once(count: int) -> float:
    """The longest time of 4 interpreters, started together, each mapping its quarter
    of the records in process: no pool, no start, no transport."""
    return longest_at_once(
        [
            QUARTER_CHILD.format(part=part, count=count, processes=PROCESSES)
            for part in range(PROCESSES)
        ]
    )


def started() -> float:
    """Seconds for map(processes=4) over a record each: the workers' start."""
    pipeline = Pipeline(small_ops.STEPS)
    given = records(PROCESSES)
    return seconds(
        lambda: list(
            pipeline.map(given, processes=PROCESSES, batch_size=1, initializer=small_ops.register)
        )
    )


def machine_bound(count: int, sizes: dict) -> float:
    """The least time any pool of 4 spawned workers can take here: their start, then
    a quarter of the records at the speed of 4 interpreters at once (medians)."""
    starts, quarters = [], []
    for _ in range(sizes["repeats"]):
        starts.append(started())
        quarters.append(quarters_at_once(count))
    start, quarter = statistics.median(starts), statistics.median(quarters)
    print(
        f"  this machine's bound: {PROCESSES} workers start in {start:.2f} s, and "
        f"{PROCESSES} interpreters at once map a quarter each in process in {quarter:.2f} s: "
        f"no pool of {PROCESSES} takes less than {start + quarter:.2f} s"
    )
    return start + quarter


def parent_floor(count: int) -> float:
    """Seconds of the work that map's parent cannot hand to its workers, done here
    alone over the records in batches of 500: packing each batch, unpacking its
    results (run here beforehand) and making each record's Data."""
    given = records(count)
    size = DEFAULT_BATCH_SIZE
    chunks = [given[i : i + size] for i in range(0, count, size)]
    start = time.perf_counter()
    packed = [
        (_workers.packed_apart(chunk, TEXTS_APART), sent_texts(chunk, LEFT_OUT_SMALLEST))
        for chunk in chunks
    ]
    packing = time.perf_counter() - start
    results = [
        _workers.run_batch(small_ops.STEPS, batch.data, True, False, None, LEFT_OUT_SMALLEST)
        for batch, _ in packed
    ]
    drop = deque(maxlen=1).append

    def unpack() -> None:
        for result, (_, sent) in zip(results, packed, strict=True):
            for data in map(Data, pickle.loads(result).all_payloads(sent)):
                drop(data.payload)

    return packing + seconds(unpack)


def map_against_pool(sizes: dict, judged: bool) -> float:
    count = sizes["records"]
    expected = [data.payload for data in Pipeline(small_ops.STEPS).map(records(count))]
    kept: list = []
    mapped(count, kept.append)
    assert kept == expected, "map(processes=4) gave other payloads"
    kept.clear()
    pooled(count, CHUNKSIZES[0], kept.append)
    assert kept == expected, "the pool gave other payloads"
    del kept[:], expected
    ours: list[float] = []
    theirs: dict[int, list[float]] = {size: [] for size in CHUNKSIZES}
    drop = deque(maxlen=1).append  # each payload taken, and let go
    for _ in range(sizes["repeats"]):  # alternated: this machine's speed drifts
        ours.append(mapped(count, drop))
        for size in CHUNKSIZES:
            theirs[size].append(pooled(count, size, drop))
    medians = {size: statistics.median(times) for size, times in theirs.items()}
    best = min(medians, key=medians.__getitem__)
    map_s = statistics.median(ours)
    ratio = map_s / medians[best]
    chunks = ", ".join(f"{size}: {value:.2f} s" for size, value in medians.items())
    print(f"{count:,} small dicts, the three ops, {PROCESSES} spawned processes, each result")
    print("taken as it comes:")
    print(f"  multiprocessing.Pool({PROCESSES}).imap by chunksize: {chunks}")
    print(
        f"  map(processes={PROCESSES}) {map_s:.2f} s, the pool at chunksize {best} "
        f"{medians[best]:.2f} s: {ratio:.2f} of the pool"
    )
    print(f"  {verdict(judged, ratio <= AGAINST_POOL, f'<= {AGAINST_POOL} of the pool')}")
    kept_ours, kept_theirs = [], []
    for _ in range(sizes["repeats"]):
        kept_ours.append(mapped(count, kept.append))
        kept.clear()
        kept_theirs.append(pooled(count, best, kept.append))
        kept.clear()
    kept_map, kept_pool = statistics.median(kept_ours), statistics.median(kept_theirs)
    print(
        f"  each result kept in a list: map(processes={PROCESSES}) {kept_map:.2f} s, the pool "
        f"{kept_pool:.2f} s: {kept_map / kept_pool:.2f} of the pool (shown)"
    )
    floor = parent_floor(count)
    print(
        f"  map's parent alone, packing the batches, unpacking the results and making "
        f"each Data: {floor:.2f} s, {floor / medians[best]:.2f} of the pool: no map of "
        "this design beats it"
    )
    bound = machine_bound(count, sizes)
    print(f"  map(processes={PROCESSES}) takes {map_s / bound:.2f} times this machine's bound")
    return ratio


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, judges nothing")
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    cores = len(os.sched_getaffinity(0))
    print(
        f"korvadyne small records benchmark, Python {sys.version.split()[0]}, {cores} cores"
        f"{' (quick: figures shown, not judged)' if args.quick else ''}"
    )
    enough = cores >= PROCESSES
    if not enough:
        print(f"  only {cores} cores: the figures of {PROCESSES} processes are shown, not judged")
    map_against_pool(sizes, not args.quick)


if __name__ == "__main__":
    main()
