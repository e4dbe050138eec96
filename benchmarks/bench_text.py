"""Benchmark of the example's native text ops against what a user would write instead.

    python benchmarks/bench_text.py [--quick]

Over the same texts, one text per file, in one run, each contender turns every
text into its word counts, with the word rule of korvadyne_text_ops.reference:

- plain Python: korvadyne_text_ops.reference, a regex findall, a list
  comprehension of str.lower and collections.Counter;
- the three steps: korvadyne_text_ops' pipeline text.tokenize -> text.lowercase
  -> text.count;
- the fused op: text.word_counts alone;
- scikit-learn's CountVectorizer with the same token pattern (it lower-cases
  each text whole before it splits it); skipped, saying so, where scikit-learn
  is not installed (`make bench` installs it into the bench venv);
- a C++ single pass (benchmarks/text_single_pass.cpp, built here with g++ into
  build/): it decodes, tokenizes, lower-cases and counts into a hash map of its
  own, with no Python, timed inside the program over the texts as UTF-8 in
  memory. It lowers non-ASCII letters by the C library's simple case mapping,
  not str.lower's: its counts may differ where those do. Skipped, saying so,
  where g++ is missing.

The counts of the three steps and of the fused op must equal plain Python's,
order included, for every text; the others' agreement is shown. Data objects
are made before the clock starts, as the Python side's texts are. Each figure
is the median of the repeats, as a ratio to plain Python measured beside it.

Corpus: the licences and copyright notices that every Debian package installs
(/usr/share/common-licenses/*, /usr/share/doc/*/copyright), topped up, where
they give less than MIN_BYTES, with the packages' own changelogs and NEWS
(/usr/share/doc/*/*.gz). A fresh Debian machine has all of them.
"""

import argparse
import gc
import gzip
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import korvadyne_text_ops
from korvadyne import Data, Pipeline
from korvadyne_text_ops import reference

TARGETS = {"three steps": 0.30, "fused op": 0.15}  # of plain Python, full corpus
MIN_BYTES = 4_000_000
FULL = {"bytes": None, "texts": 10_000, "repeats": 3}
QUICK = {"bytes": 300_000, "texts": 1_000, "repeats": 1}
STEPS = ("tokenize", "lowercase", "count")
BUILD = Path(__file__).resolve().parent.parent / "build"
SINGLE_PASS = Path(__file__).resolve().parent / "text_single_pass.cpp"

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
    for data, text in zip(datas, texts, strict=True):
        data.payload["text"] = text
    return datas


def run_each(pipeline: Pipeline, datas: list[Data]) -> list[dict]:
    for data in datas:
        pipeline.run(data)
    return [data.payload["counts"] for data in datas]


def plain_python(texts: list[str]) -> list[Counter]:
    tokenize, lowercase, count = reference.tokenize, reference.lowercase, reference.count
    return [count(lowercase(tokenize(text))) for text in texts]


def native(*steps: str):
    def contender(texts: list[str]):
        datas, pipeline = fresh_data(texts), pipeline_of(*steps)
        return timed(lambda: run_each(pipeline, datas))

    return contender


def scikit_learn():
    """CountVectorizer over the texts, as per-text counts; None where not installed."""
    try:
        from sklearn.feature_extraction.text import CountVectorizer
    except ImportError:
        return None

    def contender(texts: list[str]):
        vectorizer = CountVectorizer(token_pattern=reference.WORD.pattern)
        seconds, matrix = timed(lambda: vectorizer.fit_transform(texts))
        words = vectorizer.get_feature_names_out()
        rows = [
            {words[j]: int(n) for j, n in zip(row.indices, row.data, strict=True)}
            for row in matrix.tocsr()
        ]
        return seconds, rows

    return contender


def single_pass(repeats: int):
    """The C++ single pass, built into build/; a reason instead where it cannot be."""
    compiler = shutil.which("g++")
    if compiler is None:
        return "g++ not found"
    BUILD.mkdir(exist_ok=True)
    program = BUILD / "text_single_pass"
    build = [compiler, "-O3", "-std=c++17", "-Wall", "-Wextra", "-o", program, SINGLE_PASS]
    built = subprocess.run(build, capture_output=True, text=True, timeout=300)
    if built.returncode != 0:
        sys.exit(f"text_single_pass.cpp did not build:\n{built.stderr}")

    def contender(texts: list[str]):
        data, counts = BUILD / "text_corpus.bin", BUILD / "text_counts.txt"
        with data.open("wb") as out:
            for text in texts:
                encoded = text.encode()
                out.write(struct.pack("<Q", len(encoded)) + encoded)
        run = [program, data, str(repeats), counts]
        printed = subprocess.run(run, capture_output=True, text=True, timeout=600, check=True)
        seconds = statistics.median(map(float, printed.stdout.split()[1:]))
        blocks = counts.read_text(encoding="utf-8").split("\n\n")[: len(texts)]
        rows = [
            {word: int(n) for word, n in (line.split("\t") for line in block.splitlines())}
            for block in blocks
        ]
        return seconds, rows

    return contender


def same(counts: list, expected: list[Counter], ordered: bool = True) -> int:
    """How many texts have the expected counts (and order, where `ordered`)."""
    if ordered:
        return sum(
            list(c.items()) == list(e.items()) for c, e in zip(counts, expected, strict=True)
        )
    return sum(dict(c) == dict(e) for c, e in zip(counts, expected, strict=True))


def steps_table(texts: list[str], repeats: int) -> None:
    """Each of the three steps against its plain-Python step."""
    native_runs, python_runs = [], []
    for _ in range(repeats):
        datas, seconds = fresh_data(texts), {}
        for step in STEPS:
            pipeline = pipeline_of(step)
            seconds[step], _ = timed(lambda p=pipeline, d=datas: run_each_step(p, d))
        native_runs.append(seconds)
        seconds, values = {}, texts
        for step in STEPS:
            fn = getattr(reference, step)
            seconds[step], values = timed(lambda fn=fn, inputs=values: [fn(x) for x in inputs])
        python_runs.append(seconds)
    print(f"{'step':<12}{'native':>12}{'python':>12}{'ratio':>9}")
    for step in STEPS:
        n = statistics.median(run[step] for run in native_runs)
        p = statistics.median(run[step] for run in python_runs)
        print(f"{step:<12}{n * 1e3:>9.1f} ms{p * 1e3:>9.1f} ms{n / p:>9.3f}")


def run_each_step(pipeline: Pipeline, datas: list[Data]) -> None:
    for data in datas:
        pipeline.run(data)


def compare(texts: list[str], repeats: int, others: dict, judge: bool) -> bool:
    """Every contender over `texts`, side by side; False where the native counts differ."""
    contenders = {
        "plain Python": lambda t: timed(lambda: plain_python(t)),
        "three steps": native(*STEPS),
        "fused op": native("word_counts"),
        **{name: fn for name, fn in others.items() if not isinstance(fn, str)},
    }
    seconds = {name: [] for name in contenders}
    results = {}
    for _ in range(repeats):
        for name, contender in contenders.items():
            if name == "C++ single pass" and name in results:
                continue  # it repeats inside itself
            run_seconds, results[name] = contender(texts)
            seconds[name].append(run_seconds)
    medians = {name: statistics.median(s) for name, s in seconds.items() if s}
    expected = results["plain Python"]
    print(f"{'contender':<18}{'time':>12}{'of Python':>11}  counts as plain Python")
    exact = True
    for name in contenders:
        ordered = name != "scikit-learn"
        agree = same(results[name], expected, ordered)
        ratio = medians[name] / medians["plain Python"]
        verdict = ""
        if name in TARGETS:
            exact &= agree == len(texts)
            if judge:
                target = TARGETS[name]
                verdict = f"   target <= {target} {'ok' if ratio <= target else 'MISSED'}"
        how = "" if ordered else " (unordered)"
        print(
            f"{name:<18}{medians[name] * 1e3:>9.1f} ms{ratio:>11.3f}  "
            f"{agree} of {len(texts)}{how}{verdict}"
        )
    if "C++ single pass" in medians:
        print(f"fused op / C++ single pass: {medians['fused op'] / medians['C++ single pass']:.2f}")
    for name, reason in others.items():
        if isinstance(reason, str):
            print(f"{name:<18}skipped: {reason}")
    return exact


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
        print("quick mode: too small a corpus to judge the targets; figures shown, not judged")

    learn = scikit_learn()
    others = {
        "scikit-learn": learn or "scikit-learn not installed (make bench installs it)",
        "C++ single pass": single_pass(sizes["repeats"]),
    }
    print(f"\n{len(texts)} texts, {sum(map(len, plain_python(texts))):,} distinct words in all:")
    exact = compare(texts, sizes["repeats"], others, judge=not args.quick)
    print("\neach step alone, the same texts:")
    steps_table(texts, sizes["repeats"])
    short = paragraphs(texts, sizes["texts"])
    print(f"\n{len(short):,} paragraphs (informative, no target):")
    exact &= compare(short, sizes["repeats"], {}, judge=False)
    if not exact:
        sys.exit("counts differ between the native ops and plain Python")


if __name__ == "__main__":
    main()
