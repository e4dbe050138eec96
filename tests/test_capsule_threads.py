"""Capsule registrations from threads without the interpreter lock, against Python readers.

Each case runs in a subprocess with a timeout: a deadlock between the registry
mutex and the interpreter lock would otherwise hang the test session itself.
"""

import pytest

pytestmark = pytest.mark.threads

TIMEOUT = 120

CONCURRENT_SCRIPT = r"""
import os, threading, time
import korvadyne, korvadyne_test_client as client
from korvadyne import Data, Pipeline

# Bursts contend for the registry mutex; paced rounds let readers in between
# single registrations (the mutex is not fair).
PAUSES_US, THREADS, PER_THREAD = [0, 1000, 0, 1000], 4, 100
NOOP = client.op_address("noop")
# Every registering thread registers its names "<worker>.<i>" in order of i.
WORKERS = {f"bg{r}.{t}": PER_THREAD for r in range(len(PAUSES_US)) for t in range(THREADS)}
EXPECTED = {f"{w}.{i}" for w, count in WORKERS.items() for i in range(count)}
DEADLINE = time.monotonic() + 60
done = threading.Event()
failures, problems, stats = [], [], {"listings": 0, "runs": 0}


def guarded(target):
    # An exception would otherwise end only its thread, not the check.
    def run():
        try:
            target()
        except BaseException as exc:
            problems.append(f"{target.__name__}: {exc!r}")
    return run


def registrar():
    # Holds the interpreter lock only between rounds.
    try:
        for round_, pause in enumerate(PAUSES_US):
            failures.extend(
                client.register_from_threads(f"bg{round_}.", THREADS, PER_THREAD, pause_us=pause)
            )
    finally:
        done.set()


def check_names(names, previous, where):
    # A listing taken before or after each registration, never during one,
    # holds for every worker exactly its indices 0..k-1.
    indices = {}
    for name in names:
        worker, _, index = name.rpartition(".")
        if worker not in WORKERS or not index.isdigit() or int(index) >= WORKERS[worker]:
            problems.append(f"{where}: malformed name {name!r}")
            continue
        indices.setdefault(worker, set()).add(int(index))
    for worker, seen in indices.items():
        if seen != set(range(len(seen))):
            problems.append(f"{where}: {worker} has gaps: {sorted(seen)[:10]}...")
    if not previous <= set(names):
        problems.append(f"{where}: names disappeared")
    return set(names)


def lister():
    listed, described = set(), set()
    while True:
        finished = done.is_set()
        names = [n for n in korvadyne.list_ops() if n.startswith("bg")]
        listed = check_names(names, listed, "list_ops")
        records = [r for r in korvadyne.describe_ops() if r["name"].startswith("bg")]
        for r in records:
            if list(r.items()) != [("name", r["name"]), ("impl", "cpp"), ("cpp_fn_ptr", NOOP)]:
                problems.append(f"incomplete record {r!r}")
        described = check_names([r["name"] for r in records], described, "describe_ops")
        stats["listings"] += 1
        if finished:
            # Taken after every registration returned.
            if listed != EXPECTED or described != EXPECTED:
                problems.append(f"final listing misses {len(EXPECTED - listed)} names")
            return


def runner():
    def mark(data):
        data.payload["python"] = data.payload.get("python", 0) + 1

    korvadyne.register_py_op("runner.python", mark)
    client.register("runner.native", "count")
    pipeline = Pipeline()
    pipeline.add_step("runner.python")
    pipeline.add_step("runner.native")
    data = Data()
    calls_before = client.calls()
    while True:
        finished = done.is_set()
        pipeline.run(data)
        stats["runs"] += 1
        time.sleep(0)  # leaves the interpreter lock mostly to the lister
        if finished:
            break
    if data.payload["python"] != stats["runs"] or client.calls() - calls_before != stats["runs"]:
        problems.append(f"runs lost: {data.payload} {client.calls() - calls_before} {stats}")


threads = [threading.Thread(target=guarded(f), daemon=True) for f in (lister, runner, registrar)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=max(DEADLINE - time.monotonic(), 0) + 5)
    if thread.is_alive():
        print("thread did not finish", flush=True)
        os._exit(3)

assert not failures, failures[:5]
assert not problems, (problems[:5], stats)
print("ok")
"""

RACE_SCRIPT = r"""
import korvadyne, korvadyne_test_client as client

names = [f"race.{i}" for i in range(300)]
for threads in (2, 4, 8):
    batch = [f"{name}.{threads}" for name in names]
    wins = client.race(batch, threads)
    assert wins == [1] * len(batch), [(n, w) for n, w in zip(batch, wins) if w != 1][:5]
    listed = set(korvadyne.list_ops())
    assert listed >= set(batch)
    noop = client.op_address("noop")
    assert all(r["cpp_fn_ptr"] == noop for r in korvadyne.describe_ops() if r["name"] in batch)
print("ok")
"""


@pytest.mark.parametrize("script", [CONCURRENT_SCRIPT, RACE_SCRIPT], ids=["list-and-run", "race"])
def test_threaded_registration(run_python, script):
    proc = run_python(script, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"
