"""Benchmark of korvadyne's hot paths: every figure a ratio against a baseline measured beside it.

    python benchmarks/bench.py [--quick] [--json FILE]

Figures that depend on the size of the op table, which only grows, and the
thread and memory figures run in fresh worker processes of this same script.
For an instruction count under callgrind, run one worker on its own, e.g.
    valgrind --tool=callgrind python benchmarks/bench.py --worker profile python 1000
and again with 2000 runs: the difference divided by 1000 runs of STEPS steps
is the instruction count per step.
"""

import argparse
import gc
import json
import os
import pickle
import statistics
import subprocess
import sys
import time
import timeit

import korvadyne_bench

import korvadyne

STEPS = 1000  # steps per pipeline
DISTINCT = 100  # distinct op names in a pipeline, cycled to STEPS steps

FULL = {
    "table": 1_000_000,
    "described": 100_000,
    "per_thread": 100_000,
    "threads": 8,
    "rss_ops": 1_000_000,
    "grown": 5_000_000,
    "pace_runs": 20_000,
    "repeats": 15,
    "process_repeats": 5,
    "records": 100_000,
    "attribute_calls": 200_000,
}
QUICK = {
    "table": 20_000,
    "described": 5_000,
    "per_thread": 5_000,
    "threads": 8,
    "rss_ops": 50_000,
    "grown": 100_000,
    "pace_runs": 1_000,
    "repeats": 3,
    "process_repeats": 1,
    "records": 5_000,
    "attribute_calls": 10_000,
}
PACE_STEPS = 20  # steps of the pipeline whose pace is measured under registration


def noop_functions(count: int) -> list:
    """Distinct no-op Python callables, as a user's ops would be."""

    def make():
        def noop(data):
            pass

        return noop

    return [make() for _ in range(count)]


def loop(names, ops, data):
    """The alternative the pipeline competes with: a dict of functions and a loop."""
    for n in names:
        ops[n](data)


def step_names(prefix: str) -> list[str]:
    """STEPS names cycling over DISTINCT str objects, the loop's dict keys themselves."""
    keys = [f"{prefix}{i}" for i in range(DISTINCT)]
    return [keys[i % DISTINCT] for i in range(STEPS)]


def pipeline_of(names: list[str]) -> korvadyne.Pipeline:
    pipeline = korvadyne.Pipeline()
    for name in names:
        pipeline.add_step(name)
    return pipeline


def seconds_per_call(fn, number: int) -> float:
    """Like timeit: garbage collection off for the timed region only."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter_ns() - start
    finally:
        if enabled:
            gc.enable()
    return elapsed / number / 1e9


def medians(fns: list, number: int, repeats: int) -> list[float]:
    """Median time per call of each function, the functions taking turns."""
    samples: list[list[float]] = [[] for _ in fns]
    for fn in fns:
        fn()  # warm-up
    for _ in range(repeats):
        for fn, out in zip(fns, samples, strict=False):
            out.append(seconds_per_call(fn, number))
    return [statistics.median(s) for s in samples]


def run_of(pipeline, data):
    return lambda: pipeline.run(data)


def loop_of(names, ops, data):
    return lambda: loop(names, ops, data)


# ---- figures measured in this process (Python ops only) ----


def python_steps(sizes) -> dict:
    """The figure, and beside it the same calls made natively with no lookup at all."""
    names = step_names("py")
    fns = noop_functions(DISTINCT)
    for i, fn in enumerate(fns):
        korvadyne.register_py_op(f"py{i}", fn)
    ops = dict(zip(names, fns, strict=False))
    in_order = [ops[n] for n in names]
    data = korvadyne.Data()
    run_ns, loop_ns, calls_ns = medians(
        [
            run_of(pipeline_of(names), data),
            loop_of(names, ops, data),
            lambda: korvadyne_bench.call_each(in_order, data, 1),
        ],
        50,
        sizes["repeats"],
    )
    return {"value": run_ns / STEPS, "baseline": loop_ns / STEPS, "calls": calls_ns / STEPS}


def fill_python_ops(total: int) -> dict:
    """Registers Python ops until the table holds `total`; returns the same names as a dict."""
    present = len(korvadyne.list_ops())
    fn = noop_functions(1)[0]
    for i in range(total - present):
        korvadyne.register_py_op(f"d{i}", fn)
    return {r["name"]: r["callable"] for r in korvadyne.describe_ops()}


def describe(sizes, ops: dict) -> dict:
    def comprehension():
        return [{"name": n, "impl": "python", "callable": f} for n, f in ops.items()]

    assert korvadyne.describe_ops() == comprehension()
    ours, theirs = medians([korvadyne.describe_ops, comprehension], 3, sizes["repeats"])
    return {"value": ours, "baseline": theirs}


def listing(sizes, ops: dict) -> dict:
    """The figure, and the making of as many new str objects natively beside it."""
    encoded = [n.encode() for n in ops]
    ours, theirs, strs = medians(
        [korvadyne.list_ops, lambda: list(ops), lambda: korvadyne_bench.decode_all(encoded)],
        5,
        sizes["repeats"],
    )
    return {"value": ours, "baseline": theirs, "strs": strs}


# ---- what users pay around the steps, each beside what they would write instead ----

PICKLED = 1000  # records per pickle round trip


class Slotted:
    """The record a user would write instead of Data."""

    __slots__ = ("payload",)

    def __init__(self, payload):
        self.payload = payload


class Plain:
    def method(self, data):
        pass


def statements(pairs: dict, number: int, repeats: int, namespace: dict) -> dict:
    """Median seconds per execution of each statement, the statements taking turns."""
    timers = {key: timeit.Timer(stmt, globals=namespace) for key, stmt in pairs.items()}
    samples: dict = {key: [] for key in pairs}
    for _ in range(repeats):
        for key, timer in timers.items():
            samples[key].append(timer.timeit(number) / number)
    return {key: statistics.median(s) for key, s in samples.items()}


def attribute_costs(sizes) -> dict:
    """Payload access, an empty run and a new Data, on the native and the package classes."""
    from korvadyne import _backend

    def function():
        pass

    given = {}
    namespace = {
        "function": function,
        "native_data": _backend.Data(),
        "native_pipeline": _backend.Pipeline(),
        "data": korvadyne.Data(),
        "pipeline": korvadyne.Pipeline(),
        "plain": Plain(),
        "given": given,
        "Data": korvadyne.Data,
        "Slotted": Slotted,
    }
    return statements(
        {
            "getset_read": "function.__name__",
            "native_read": "native_data.payload",
            "read": "data.payload",
            "getset_write": "function.__name__ = 'function'",
            "native_write": "native_data.payload = given",
            "method_call": "plain.method(data)",
            "native_run": "native_pipeline.run(native_data)",
            "run": "pipeline.run(data)",
            "run_keyword": "pipeline.run(data=data)",
            "slotted_new": "Slotted(given)",
            "data_new": "Data(given)",
        },
        sizes["attribute_calls"],
        sizes["repeats"],
        namespace,
    )


def strip(record):
    payload = record.payload
    payload["text"] = payload["text"].strip()


def words(record):
    payload = record.payload
    payload["words"] = payload["text"].split()


def count(record):
    payload = record.payload
    payload["count"] = len(payload["words"])


RECORD_OPS = (strip, words, count)


def record_payloads(count: int) -> list[dict]:
    return [{"text": f"  record {i} of the run  ", "n": i} for i in range(count)]


def record_costs(sizes) -> dict:
    """Three Python ops that read and write the payload, one run per record."""
    for fn in RECORD_OPS:
        korvadyne.register_py_op(f"record.{fn.__name__}", fn)
    pipeline = korvadyne.Pipeline([f"record.{fn.__name__}" for fn in RECORD_OPS])
    total = sizes["records"]
    payloads = record_payloads(total)
    datas = [korvadyne.Data(p) for p in payloads]
    slotted = [Slotted(p) for p in payloads]
    ops = RECORD_OPS

    def over_data():
        run = pipeline.run
        for data in datas:
            run(data)

    def over_slotted():
        for record in slotted:
            for fn in ops:
                fn(record)

    def making_data():
        run, make = pipeline.run, korvadyne.Data
        for payload in payloads:
            run(make(payload))

    def making_slotted():
        for payload in payloads:
            record = Slotted(payload)
            for fn in ops:
                fn(record)

    data_s, slotted_s, making_s, making_slotted_s = medians(
        [over_data, over_slotted, making_data, making_slotted], 1, sizes["repeats"]
    )
    assert datas[-1].payload["count"] == 5
    return {
        "data": data_s / total,
        "slotted": slotted_s / total,
        "making": making_s / total,
        "making_slotted": making_slotted_s / total,
    }


def pickle_costs(sizes) -> dict:
    payloads = record_payloads(PICKLED)
    datas = [korvadyne.Data(p) for p in payloads]
    restored = pickle.loads(pickle.dumps(datas))
    assert [d.payload for d in restored] == payloads
    ours, theirs = medians(
        [lambda: pickle.loads(pickle.dumps(datas)), lambda: pickle.loads(pickle.dumps(payloads))],
        20,
        sizes["repeats"],
    )
    return {"data": ours, "dicts": theirs}


# ---- workers: each runs in a fresh process and prints its result as JSON ----


def worker_native_steps(table: int, repeats: int) -> dict:
    """Native no-op steps against the loop, then the same steps with `table` ops."""
    korvadyne_bench.register_noops("n", 0, DISTINCT)
    names = step_names("n")
    pipeline = pipeline_of(names)
    ops = dict(zip(names, noop_functions(DISTINCT), strict=False))
    data = korvadyne.Data()
    small_ns, loop_ns = medians([run_of(pipeline, data), loop_of(names, ops, data)], 200, repeats)
    korvadyne_bench.register_noops("n", DISTINCT, table - DISTINCT)
    assert len(korvadyne.list_ops()) == table
    (large_ns,) = medians([run_of(pipeline, data)], 200, repeats)
    return {"native": small_ns / STEPS, "loop": loop_ns / STEPS, "large": large_ns / STEPS}


def worker_threads(threads: int, per_thread: int) -> dict:
    return {"seconds": korvadyne_bench.time_registrations("t", threads, per_thread)}


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def worker_rss(count: int) -> dict:
    """RSS growth per native op; names are 'r' and up to 7 digits, at most 15 bytes.

    Then again after one list_ops(), which makes each name's str for good."""
    korvadyne_bench.register_noops("r", 0, 1)  # creates the table
    gc.collect()
    before = resident_bytes()
    korvadyne_bench.register_noops("r", 1, count - 1)
    registered = resident_bytes()
    korvadyne.list_ops()
    gc.collect()
    return {
        "bytes_per_op": (registered - before) / (count - 1),
        "after_listing": (resident_bytes() - before) / (count - 1),
    }


def worker_pace(runs: int, repeats: int) -> dict:
    """Runs per second of a pipeline of Python and native no-ops, idle and while
    1 and 4 native threads register new names without the interpreter lock."""
    korvadyne_bench.register_noops("pace.n", 0, PACE_STEPS // 2)
    fns = noop_functions(PACE_STEPS // 2)
    for i, fn in enumerate(fns):
        korvadyne.register_py_op(f"pace.p{i}", fn)
    names = [f"pace.{'n' if i % 2 else 'p'}{i // 2}" for i in range(PACE_STEPS)]
    pipeline, data = pipeline_of(names), korvadyne.Data()
    run = run_of(pipeline, data)
    run()
    figures = {}
    for threads in (0, 1, 4):
        samples = []
        for r in range(repeats):
            registrars = (
                korvadyne_bench.Registrars(f"pace.{threads}.{r}.", threads) if threads else None
            )
            samples.append(1 / seconds_per_call(run, runs))
            if registrars is not None:
                registrars.stop()
        figures[threads] = statistics.median(samples)
    return {"idle": figures[0], "one": figures[1], "four": figures[4]}


def worker_growth(count: int) -> dict:
    korvadyne_bench.register_noops("g", 0, 1)
    return {"slowest": korvadyne_bench.slowest_registration("g.", count)}


def worker_profile(kind: str, runs: int) -> dict:
    """Runs `kind` (python, native, loop or calls) over STEPS no-op steps `runs` times."""
    fns = noop_functions(DISTINCT)
    if kind == "native":
        korvadyne_bench.register_noops("p", 0, DISTINCT)
    else:
        for i, fn in enumerate(fns):
            korvadyne.register_py_op(f"p{i}", fn)
    names = step_names("p")
    data = korvadyne.Data()
    ops = dict(zip(names, fns, strict=False))
    if kind == "loop":
        run = loop_of(names, ops, data)
    elif kind == "calls":
        in_order = [ops[n] for n in names]

        def run():
            korvadyne_bench.call_each(in_order, data, 1)

    else:
        run = run_of(pipeline_of(names), data)
    for _ in range(runs):
        run()
    return {"runs": runs}


WORKERS = {
    "native-steps": worker_native_steps,
    "threads": worker_threads,
    "rss": worker_rss,
    "profile": worker_profile,
    "pace": worker_pace,
    "growth": worker_growth,
}


def in_fresh_process(name: str, *args) -> dict:
    done = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", name, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"worker {name} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def thread_figure(sizes) -> dict:
    total = sizes["threads"] * sizes["per_thread"]
    one, many = [], []
    for _ in range(sizes["process_repeats"]):
        one.append(in_fresh_process("threads", 1, total)["seconds"])
        many.append(in_fresh_process("threads", sizes["threads"], sizes["per_thread"])["seconds"])
    return {"value": statistics.median(many), "baseline": statistics.median(one)}


# ---- report ----


def figure(key, label, target, value, baseline=None, unit="s", at_least=False) -> dict:
    ratio = value / baseline if baseline is not None else value
    met = ratio >= target if at_least else ratio <= target
    return {
        "key": key,
        "label": label,
        "target": target,
        "value": value,
        "baseline": baseline,
        "ratio": ratio,
        "unit": unit,
        "at_least": at_least,
        "met": met,
    }


def floor(key, label, value, baseline) -> dict:
    """What a figure cannot go below on this machine; printed without a target."""
    return {
        "key": key,
        "label": label,
        "value": value,
        "baseline": baseline,
        "ratio": value / baseline,
    }


def show_floor(f: dict) -> str:
    scale, unit = (1e9, "ns") if f["value"] < 1e-4 else (1e3, "ms")
    return (
        f"  floor: {f['label']:<45} {f['ratio']:9.3f}"
        f"{'':26}{f['value'] * scale:.2f} vs {f['baseline'] * scale:.2f} {unit}"
    )


JUDGED = True  # False for --quick: its sizes are too small to judge the targets


def show(f: dict) -> str:
    mark = ("ok" if f["met"] else "MISSED") if JUDGED else "-"
    target = f"target {'>=' if f['at_least'] else '<='} {f['target']:<5}"
    if f["baseline"] is None:
        return f"{f['label']:<52} {f['ratio']:9.1f} {f['unit']:<3} {target} {mark}"
    if f["unit"] == "runs/s":
        detail = f"{f['value']:,.0f} vs {f['baseline']:,.0f} runs/s"
    else:
        scale, unit = (1e9, "ns") if f["value"] < 1e-4 else (1e3, "ms")
        detail = f"{f['value'] * scale:.2f} vs {f['baseline'] * scale:.2f} {unit}"
    return f"{f['label']:<52} {f['ratio']:9.3f}     {target} {mark:<7} {detail}"


def measure(sizes) -> tuple[list[dict], list[dict]]:
    figures, floors = [], []

    def add(*args, **kwargs):
        figures.append(figure(*args, **kwargs))
        print(show(figures[-1]), flush=True)

    def add_floor(*args):
        floors.append(floor(*args))
        print(show_floor(floors[-1]), flush=True)

    costs = attribute_costs(sizes)
    for key, label, on in [
        ("payload_read", "data.payload / a C getset read", "native_read"),
        ("payload_read_package", "korvadyne.Data: data.payload / the same", "read"),
    ]:
        add(key, label, 1.5, costs[on], costs["getset_read"])
    add(
        "payload_write",
        "data.payload = d / a C getset write",
        1.5,
        costs["native_write"],
        costs["getset_write"],
    )
    for key, label, on in [
        ("empty_run", "run(data), no steps / a no-op Python method", "native_run"),
        ("empty_run_package", "korvadyne.Pipeline: run(data) / the same", "run"),
        ("empty_run_keyword", "korvadyne.Pipeline: run(data=data) / the same", "run_keyword"),
    ]:
        add(key, label, 1.5, costs[on], costs["method_call"])
    add(
        "data_new",
        "korvadyne.Data(payload) / a slotted class",
        2.5,
        costs["data_new"],
        costs["slotted_new"],
    )
    records = record_costs(sizes)
    add(
        "record_ops",
        f"3 payload ops, per record of {sizes['records']:,} / loop",
        1.2,
        records["data"],
        records["slotted"],
    )
    add(
        "record_ops_making",
        "the same, making each Data / each slotted record",
        1.4,
        records["making"],
        records["making_slotted"],
    )
    pickled = pickle_costs(sizes)
    add(
        "pickle_data",
        f"pickle round trip, {PICKLED:,} Data / their dicts",
        3.0,
        pickled["data"],
        pickled["dicts"],
    )
    py = python_steps(sizes)
    add(
        "python_step", "per step, no-op Python op / dict-and-loop", 0.9, py["value"], py["baseline"]
    )
    add_floor("python_call", "the same calls from C, no lookup / loop", py["calls"], py["baseline"])
    native = in_fresh_process("native-steps", sizes["table"], sizes["repeats"])
    add(
        "native_step",
        "per step, no-op native op / dict-and-loop",
        0.08,
        native["native"],
        native["loop"],
    )
    add(
        "large_table_step",
        f"per native step, {sizes['table']:,} ops / 100 ops",
        1.2,
        native["large"],
        native["native"],
    )
    ops = fill_python_ops(sizes["described"])
    d = describe(sizes, ops)
    add(
        "describe_ops",
        f"describe_ops(), {sizes['described']:,} Python ops / comprehension",
        1.0,
        d["value"],
        d["baseline"],
    )
    lst = listing(sizes, ops)
    add(
        "list_ops",
        f"list_ops(), {sizes['described']:,} ops / list(dict)",
        3.0,
        lst["value"],
        lst["baseline"],
    )
    add_floor(
        "new_strs", "as many new str, made natively / list(dict)", lst["strs"], lst["baseline"]
    )
    th = thread_figure(sizes)
    add(
        "threads",
        f"{sizes['threads']} threads x {sizes['per_thread']:,} registrations / 1 thread",
        2.5,
        th["value"],
        th["baseline"],
    )
    rss = in_fresh_process("rss", sizes["rss_ops"])
    add(
        "rss_per_op",
        f"RSS growth per native op at {sizes['rss_ops']:,} ops",
        120,
        rss["bytes_per_op"],
        unit="B",
    )
    print(
        f"  after one list_ops(), with every name's str made: {rss['after_listing']:.1f} B per op",
        flush=True,
    )
    pace = in_fresh_process("pace", sizes["pace_runs"], max(3, sizes["process_repeats"]))
    add(
        "pace_one",
        f"{PACE_STEPS}-step runs/s, 1 native thread registering / idle",
        0.5,
        pace["one"],
        pace["idle"],
        unit="runs/s",
        at_least=True,
    )
    add(
        "pace_four",
        f"{PACE_STEPS}-step runs/s, 4 native threads registering / idle",
        0.5,
        pace["four"],
        pace["idle"],
        unit="runs/s",
        at_least=True,
    )
    growth = in_fresh_process("growth", sizes["grown"])
    add(
        "slowest_registration",
        f"slowest registration, table growing to {sizes['grown']:,}",
        100,
        growth["slowest"] * 1e3,
        unit="ms",
    )
    return figures, floors


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: checks that it runs")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        name, *params = args.worker
        worker = WORKERS[name]
        print(json.dumps(worker(*[int(p) if p.isdigit() else p for p in params])))
        return
    sizes = QUICK if args.quick else FULL
    global JUDGED
    JUDGED = not args.quick
    print(
        f"korvadyne benchmark, Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
        f"{STEPS}-step pipelines, medians of {sizes['repeats']} "
        f"({'quick' if args.quick else 'full'})"
    )
    if args.quick:
        print(
            "quick run: it checks that the benchmark runs; its sizes are too small to judge "
            "any target, so no figure is marked ok or MISSED"
        )
    figures, floors = measure(sizes)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as out:
            json.dump(
                {"quick": args.quick, "python": sys.version, "figures": figures, "floors": floors},
                out,
                indent=2,
            )


if __name__ == "__main__":
    main()
