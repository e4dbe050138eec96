"""Benchmark of the package's Pipeline against the native class it extends, in one run.

    python benchmarks/bench_pipeline_layer.py [--quick]

korvadyne.Pipeline's methods are native, entered through korvadyne._steps.
Each figure sets what a user does with it beside what they would write with
the native class instead: a run (which the package layer leaves native), an
add_step (in the package's words), building a pipeline of ten steps,
and pickling one, which the native class cannot do: there the baseline is
pickling its names and building a pipeline from them. Each time is the best of
several rounds, the two sides taking turns, so that a busy machine slows both.
"""

import argparse
import pickle
import timeit

import korvadyne
from korvadyne import _backend

NAMES = tuple(f"layer.{i}" for i in range(10))


class NoOp:
    def method(self, data):
        pass


def native_pipeline(names=NAMES):
    pipeline = _backend.Pipeline()
    for name in names:
        pipeline.add_step(name)
    return pipeline


def cases():
    """(label, what users do, what they would write instead), each a callable."""
    for name in NAMES:
        korvadyne.op(name)(NoOp().method)
    data = korvadyne.Data()
    ours, theirs = korvadyne.Pipeline(), _backend.Pipeline()
    empty, empty_native, noop = korvadyne.Pipeline(), _backend.Pipeline(), NoOp()
    full, full_native = korvadyne.Pipeline(NAMES), native_pipeline()
    blob, names_blob = pickle.dumps(full), pickle.dumps(NAMES)
    return [
        ("run, empty", lambda: empty.run(data), lambda: empty_native.run(data)),
        ("run, empty, vs a no-op method", lambda: empty.run(data), lambda: noop.method(data)),
        ("run, 10 Python ops", lambda: full.run(data), lambda: full_native.run(data)),
        ("add_step", lambda: ours.add_step("x"), lambda: theirs.add_step("x")),
        ("Pipeline(10 names)", lambda: korvadyne.Pipeline(NAMES), native_pipeline),
        ("pickle.dumps, 10 steps", lambda: pickle.dumps(full), lambda: pickle.dumps(NAMES)),
        (
            "pickle.loads, 10 steps",
            lambda: pickle.loads(blob),
            lambda: native_pipeline(pickle.loads(names_blob)),
        ),
    ]


def best(fn, number: int, rounds: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=rounds)) / number


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    args = parser.parse_args()
    number, turns = (2_000, 3) if args.quick else (20_000, 9)
    print(f"{'':34} {'ours':>9} {'instead':>9} {'ratio':>6}")
    for label, ours, instead in cases():
        times: dict[str, list[float]] = {"ours": [], "instead": []}
        for _ in range(turns):
            times["ours"].append(best(ours, number, 3))
            times["instead"].append(best(instead, number, 3))
        a, b = min(times["ours"]), min(times["instead"])
        print(f"{label:34} {a * 1e9:7.0f}ns {b * 1e9:7.0f}ns {a / b:6.2f}")


if __name__ == "__main__":
    main()
