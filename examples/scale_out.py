"""One pipeline over many records, in worker processes, with Pipeline.map.

    python examples/scale_out.py [--records N]

``pipeline.map(records, processes=2, initializer=setup_worker)`` runs the
records in two spawned processes, in batches, and yields them in input order;
``client=`` runs them on a dask.distributed cluster instead, here a
LocalCluster with two worker processes (``pip install "korvadyne[dask]"``). The
ops of this process do not travel: each worker loads the installed plugins (the
example's native text ops), then calls ``setup_worker``, which registers this
file's Python op, before its first record.
"""

import argparse
import os
import random
from collections import Counter
from collections.abc import Iterable

from korvadyne import Data, Pipeline, list_ops, load_plugins, op

# Native steps from the example plugin korvadyne_text_ops, then two from this file.
STEPS = ("text.tokenize", "text.lowercase", "text.count", "scale.most_frequent", "scale.pid")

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


def mark_process(data: Data) -> None:
    data.payload["pid"] = os.getpid()


def setup_worker() -> None:
    """Registers this file's ops in this process, where they are missing."""
    for name, fn in (("scale.most_frequent", most_frequent), ("scale.pid", mark_process)):
        if name not in list_ops():  # the parent process may run this too
            op(name)(fn)


def make_records(count: int, seed: int = 0) -> list[Data]:
    rng = random.Random(seed)
    return [Data({"text": " ".join(rng.choices(WORDS, k=40)).capitalize()}) for _ in range(count)]


def _tally(done: Iterable[Data]) -> Result:
    """The records, each without the pid of the process that ran it, and the count per pid."""
    records: list[Data] = []
    per_process: Counter[int] = Counter()
    for data in done:
        per_process[data.payload.pop("pid")] += 1
        records.append(data)
    return records, per_process


def in_process(pipeline: Pipeline, records: list[Data]) -> Result:
    load_plugins()
    setup_worker()
    return _tally(pipeline.map(records))


def with_process_pool(pipeline: Pipeline, records: list[Data], workers: int = 2) -> Result:
    return _tally(pipeline.map(records, processes=workers, initializer=setup_worker))


def with_dask(pipeline: Pipeline, records: list[Data], workers: int = 2) -> Result:
    from distributed import Client, LocalCluster

    # distributed leaves these two constructors unannotated.
    with (
        LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,  # type: ignore[no-untyped-call]
    ):
        return _tally(pipeline.map(records, client=client, initializer=setup_worker))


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
