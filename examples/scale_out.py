"""One pipeline over many records, spread over worker processes.

    python examples/scale_out.py [--records N]

An existing engine schedules the work: a ProcessPoolExecutor with the spawn
start method, or a dask.distributed LocalCluster with two worker processes
(``pip install "korvadyne[dask]"``). korvadyne only runs the pipeline inside
each worker: Data and Pipeline pickle by value, and each worker registers its
ops once, before its first task, with ``setup_worker``.
"""

import argparse
import itertools
import multiprocessing
import os
import random
from collections import Counter
from collections.abc import Iterable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

from korvadyne import Data, Pipeline, list_ops, load_plugins, op

# Native steps from the example plugin korvadyne_text_ops, the last one from this file.
STEPS = ("text.tokenize", "text.lowercase", "text.count", "scale.most_frequent")
BATCH = 100  # records per task: one pickled Pipeline and one round trip per batch

WORDS = [
    "the",
    "river",
    "runs",
    "past",
    "the",
    "mill",
    "and",
    "the",
    "mill",
    "turns",
    "the",
    "stone",
    "while",
    "the",
    "miller",
    "counts",
    "sacks",
    "of",
    "grain",
    "for",
    "the",
    "market",
    "on",
    "the",
    "hill",
    "above",
    "the",
    "river",
]

# The records a run gives back, and how many of them each process ran.
Result = tuple[list[Data], Counter[int]]


def most_frequent(data: Data) -> None:
    counts: dict[str, int] = data.payload["counts"]
    data.payload["most_frequent"] = min(counts, key=lambda word: (-counts[word], word))


def setup_worker() -> None:
    """Registers what a pipeline of STEPS needs in this process: the plugins, then our op."""
    load_plugins()
    if "scale.most_frequent" not in list_ops():  # the parent process may run this too
        op("scale.most_frequent")(most_frequent)


def make_records(count: int, seed: int = 0) -> list[Data]:
    rng = random.Random(seed)
    return [Data({"text": " ".join(rng.choices(WORDS, k=40)).capitalize()}) for _ in range(count)]


def run_batch(pipeline: Pipeline, batch: list[Data]) -> tuple[int, list[Data]]:
    """The task each worker runs: the pipeline over every record of one batch."""
    for data in batch:
        pipeline.run(data)
    return os.getpid(), batch


def _batches(records: list[Data]) -> list[list[Data]]:
    return [list(batch) for batch in itertools.batched(records, BATCH)]


def _merge(results: Iterable[tuple[int, list[Data]]]) -> Result:
    records: list[Data] = []
    per_process: Counter[int] = Counter()
    for pid, batch in results:
        records += batch
        per_process[pid] += len(batch)
    return records, per_process


def in_process(pipeline: Pipeline, records: list[Data]) -> Result:
    setup_worker()
    return _merge(run_batch(pipeline, batch) for batch in _batches(records))


def with_process_pool(pipeline: Pipeline, records: list[Data], workers: int = 2) -> Result:
    spawn = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(workers, mp_context=spawn, initializer=setup_worker) as pool:
        return _merge(pool.map(run_batch, itertools.repeat(pipeline), _batches(records)))


def with_dask(pipeline: Pipeline, records: list[Data], workers: int = 2) -> Result:
    from distributed import Client, LocalCluster, WorkerPlugin

    class SetUp(WorkerPlugin):
        def setup(self, worker: Any) -> None:
            setup_worker()

    batches = _batches(records)
    # distributed leaves these two constructors unannotated.
    with (
        LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,  # type: ignore[no-untyped-call]
    ):
        client.register_plugin(SetUp())
        futures = client.map(run_batch, [pipeline] * len(batches), batches, pure=False)
        return _merge(client.gather(futures))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=2000)
    count = parser.parse_args().records

    pipeline = Pipeline(STEPS)
    expected = [d.payload for d in in_process(pipeline, make_records(count))[0]]
    engines = {"process pool": with_process_pool, "dask LocalCluster": with_dask}
    for engine, run in engines.items():
        records, per_process = run(pipeline, make_records(count))
        same = [d.payload for d in records] == expected
        shares = ", ".join(f"pid {pid}: {n}" for pid, n in sorted(per_process.items()))
        print(f"{engine}: {len(records)} records ({shares}); same as in-process: {same}")


if __name__ == "__main__":
    main()
