"""Benchmark of the example's native text ops against the same steps in plain Python.

    python benchmarks/bench_text.py [--quick]

The native side is korvadyne_text_ops' pipeline text.tokenize -> text.lowercase
-> text.count; the plain-Python side is korvadyne_text_ops.reference: a regex
findall with the same word rule, a list comprehension of str.lower and
collections.Counter. Both run over the same texts, one text per file, and their
counts must agree, order included, for every text. The native side's Data
objects are made before the clock starts, as the Python side's texts are.

Corpus: the licences and copyright notices that every Debian package installs
(/usr/share/common-licenses/*, /usr/share/doc/*/copyright), topped up, where
they give less than MIN_BYTES, with the packages' own changelogs and NEWS
(/usr/share/doc/*/*.gz). A fresh Debian machine has all of them.
"""

import argparse
import gc
import gzip
import os
import statistics
import sys
import time
from pathlib import Path

import korvadyne_text_ops
from korvadyne import Data, Pipeline
from korvadyne_text_ops import reference

TARGET = 0.5  # whole native pipeline / the same steps in plain Python
MIN_BYTES = 4_000_000
FULL = {"bytes": None, "texts": 10_000, "repeats": 3}
QUICK = {"bytes": 300_000, "texts": 1_000, "repeats": 1}
STEPS = ("tokenize", "lowercase", "count")

DOC = Path("/usr/share/doc")
SOURCES = (
    (
        "/usr/share/common-licenses/*, /usr/share/doc/*/copyright",
        lambda: (
            sorted(Path("/usr/share/common-licenses").glob("*")) + sorted(DOC.glob("*/copyright"))
        ),
    ),
    ("changelogs and NEWS in /usr/share/doc/*/*.gz", lambda: sorted(DOC.glob("*/*.gz"))),
)


def read(path: Path) -> str:
    raw = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    return raw.decode("utf-8", errors="replace")


def corpus(limit: int | None) -> tuple[list[str], str]:
    """Texts of about `limit` bytes, or the whole first source (topped up to
    MIN_BYTES from the next), and the names of the sources used."""
    wanted = limit or MIN_BYTES
    texts, used, size = [], [], 0
    for index, (name, paths) in enumerate(SOURCES):
        if size >= wanted:
            break
        used.append(name)
        for path in paths():
            if path.is_file():
                texts.append(read(path))
                size += len(texts[-1].encode())
            if size >= wanted and (limit or index > 0):
                break
    if size < wanted:
        sys.exit(f"corpus: only {size:,} bytes of prose under /usr/share; {wanted:,} needed")
    return texts, "; ".join(used)


def paragraphs(texts: list[str], count: int) -> list[str]:
    """The first `count` non-empty paragraphs of the texts: many short texts."""
    found = [p for text in texts for p in text.split("\n\n") if p.strip()]
    return (found * (count // len(found) + 1))[:count]


def timed(fn):
    """Seconds for one call and its result, garbage collection off as in timeit."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        result = fn()
        return (time.perf_counter_ns() - start) / 1e9, result
    finally:
        gc.enable()


def pipeline_of(*steps: str) -> Pipeline:
    pipeline = Pipeline()
    for step in steps:
        pipeline.add_step(f"text.{step}")
    return pipeline


def fresh_data(texts: list[str]) -> list[Data]:
    datas = [Data() for _ in texts]
    for data, text in zip(datas, texts, strict=False):
        data.payload["text"] = text
    return datas


def run_each(pipeline: Pipeline, datas: list[Data]) -> None:
    for data in datas:
        pipeline.run(data)


def native_steps(texts: list[str]) -> tuple[dict[str, float], list[dict]]:
    datas = fresh_data(texts)
    seconds = {}
    for step in STEPS:
        pipeline = pipeline_of(step)
        seconds[step], _ = timed(lambda pipeline=pipeline: run_each(pipeline, datas))
    return seconds, [data.payload["counts"] for data in datas]


def python_steps(texts: list[str]) -> tuple[dict[str, float], list[dict]]:
    seconds, values = {}, texts
    for step in STEPS:
        fn = getattr(reference, step)
        seconds[step], values = timed(lambda fn=fn, inputs=values: [fn(x) for x in inputs])
    return seconds, values


def whole_pipelines(texts: list[str]) -> tuple[float, float]:
    """Seconds for the native pipeline and for the plain-Python steps, one run each."""
    datas = fresh_data(texts)
    native, _ = timed(lambda: run_each(pipeline_of(*STEPS), datas))
    tokenize, lowercase, count = reference.tokenize, reference.lowercase, reference.count
    python, _ = timed(lambda: [count(lowercase(tokenize(text))) for text in texts])
    return native, python


def same_counts(native: list[dict], python: list[dict]) -> int:
    return sum(list(n.items()) == list(p.items()) for n, p in zip(native, python, strict=True))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a small corpus: checks that it runs and agrees, judges no target",
    )
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    korvadyne_text_ops.register()
    texts, source = corpus(sizes["bytes"])
    megabytes = sum(len(t.encode()) for t in texts) / 1e6
    print(
        f"korvadyne text ops benchmark, Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
        f"medians of {sizes['repeats']} ({'quick' if args.quick else 'full'})"
    )
    print(f"corpus: {len(texts)} texts, {megabytes:.1f} MB ({source})")
    if args.quick:
        print("quick mode: too small a corpus to judge the target; figures shown, not judged")

    native_runs, python_runs = [], []
    for _ in range(sizes["repeats"]):
        native_seconds, native_counts = native_steps(texts)
        python_seconds, python_counts = python_steps(texts)
        native_runs.append(native_seconds)
        python_runs.append(python_seconds)
    same = same_counts(native_counts, python_counts)
    print(f"counts identical for {same} of {len(texts)} texts")
    print(f"{'step':<12}{'native':>12}{'python':>12}{'ratio':>9}")
    for step in STEPS:
        native = statistics.median(run[step] for run in native_runs)
        python = statistics.median(run[step] for run in python_runs)
        print(f"{step:<12}{native * 1e3:>9.1f} ms{python * 1e3:>9.1f} ms{native / python:>9.3f}")

    native, python = map(
        statistics.median,
        zip(*(whole_pipelines(texts) for _ in range(sizes["repeats"])), strict=False),
    )
    ratio = native / python
    if args.quick:
        verdict = f"(the target, <= {TARGET}, is judged on the full corpus only)"
    else:
        verdict = f"target <= {TARGET} {'ok' if ratio <= TARGET else 'MISSED'}"
    print(
        f"whole pipeline, {len(texts)} texts: {ratio:.3f} of plain Python, {verdict}   "
        f"{native * 1e3:.1f} vs {python * 1e3:.1f} ms"
    )

    short = paragraphs(texts, sizes["texts"])
    native, python = map(
        statistics.median,
        zip(*(whole_pipelines(short) for _ in range(sizes["repeats"])), strict=False),
    )
    print(
        f"whole pipeline, {len(short):,} paragraphs: {native / python:.3f} of plain Python "
        f"(informative, no target)   {native * 1e3:.1f} vs {python * 1e3:.1f} ms"
    )
    if same != len(texts):
        sys.exit("counts differ between the native and the plain-Python pipelines")


if __name__ == "__main__":
    main()
