"""Threads: native threads register through the capsule without the interpreter lock
while Python threads run pipelines, list and describe.

The cases that could deadlock between the registry mutex and the interpreter
lock run in a subprocess with a timeout; the others bound every join.
"""

import threading

import pytest

import korvadyne._backend as backend
from korvadyne import Data, Pipeline, register_py_op

pytestmark = pytest.mark.threads

# Registrations against Python readers, each in a fresh interpreter.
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
# 24 threads: more than there are slots where waiting registrations are left.
for threads in (2, 4, 8, 24):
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
def test_threaded_registration(assert_python_ok, script):
    assert assert_python_ok(script, timeout=TIMEOUT).strip() == "ok"


# Registrations against Python readers in this process.
NATIVE_THREADS = 8
# Registration comes in batches, so that the readers get the interpreter lock
# between them as well as during them.
BATCHES = 20
PER_THREAD_AND_BATCH = 100
PYTHON_THREADS = 4
PY_OPS_PER_THREAD = 50
RACE_NAMES = 200
# Readers keep going until the registrations are done, and at least this long,
# so that the test means the same however the threads are scheduled.
MIN_READER_ROUNDS = 200
JOIN_TIMEOUT = 120


def batch_prefix(prefix, batch):
    return f"{prefix}n{batch}."


def native_name(prefix, batch, thread, index):
    # The test client's naming of register_from_threads.
    return f"{batch_prefix(prefix, batch)}{thread}.{index}"


class Reader(threading.Thread):
    """Runs pipelines over names being registered, lists and describes."""

    def __init__(self, number, prefix, client, start, done):
        super().__init__(daemon=True)
        self.number, self.prefix, self.start_together, self.done = number, prefix, start, done
        self.addresses = {"n": client.op_address("count"), "race.": client.op_address("noop")}
        self.problems = []
        self.successful_runs = 0
        self.registered = []

    def record(self, problem):
        if len(self.problems) < 20:
            self.problems.append(problem)

    def run(self):
        try:
            self.start_together.wait()
            self.work()
        except BaseException as exc:  # reported by the test, not lost in the thread
            self.record(f"reader {self.number} died: {exc!r}")

    def work(self):
        found = set()
        seen_listing = set()
        rounds = 0
        while not self.done.is_set() or rounds < MIN_READER_ROUNDS:
            index = (rounds * 7 + self.number) % PER_THREAD_AND_BATCH
            name = native_name(self.prefix, rounds % BATCHES, rounds % NATIVE_THREADS, index)
            self.look_up(name, found)
            if rounds < PY_OPS_PER_THREAD:
                py_name = f"{self.prefix}py.{self.number}.{rounds}"
                backend.register_py_op(py_name, lambda data: None)
                self.registered.append(py_name)
            if rounds % 20 == 0:
                seen_listing = self.check_listing(seen_listing)
                self.check_descriptions()
            rounds += 1

    def look_up(self, name, found):
        pipeline = backend.Pipeline()
        pipeline.add_step(name)
        try:
            pipeline.run(backend.Data())
        except RuntimeError as exc:
            if str(exc) != "Unknown operation: " + name:
                self.record(f"{name}: {exc}")
            elif name in found:
                self.record(f"{name} vanished after it was found")
            return
        found.add(name)
        self.successful_runs += 1

    def check_listing(self, previous):
        ours = {name for name in backend.list_ops() if name.startswith(self.prefix)}
        if not previous <= ours:
            self.record(f"listing lost {sorted(previous - ours)[:3]}")
        return ours

    def check_descriptions(self):
        for record in backend.describe_ops():
            name = record["name"]
            if not name.startswith(self.prefix):
                continue
            kind = name[len(self.prefix) :]
            if kind.startswith("py."):
                complete = list(record) == ["name", "impl", "callable"] and callable(
                    record["callable"]
                )
            else:
                address = self.addresses["race." if kind.startswith("race.") else "n"]
                expected = {"name": name, "impl": "cpp", "cpp_fn_ptr": address}
                complete = record == expected and list(record) == list(expected)
            if not complete:
                self.record(f"incomplete record {record}")


def test_registration_under_load(prefix, client):
    start = threading.Barrier(1 + PYTHON_THREADS, timeout=JOIN_TIMEOUT)
    done = threading.Event()
    outcome = {"failures": []}

    def register():
        try:
            start.wait()
            for batch in range(BATCHES):
                outcome["failures"] += client.register_from_threads(
                    batch_prefix(prefix, batch), NATIVE_THREADS, PER_THREAD_AND_BATCH, "count"
                )
            outcome["wins"] = client.race(race_names, NATIVE_THREADS)
        finally:
            done.set()

    race_names = [f"{prefix}race.{i}" for i in range(RACE_NAMES)]
    readers = [Reader(number, prefix, client, start, done) for number in range(PYTHON_THREADS)]
    registrar = threading.Thread(target=register, daemon=True)
    calls_before = client.calls()
    for thread in [registrar, *readers]:
        thread.start()
    for thread in [registrar, *readers]:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in [registrar, *readers]), "deadlock"

    assert outcome["failures"] == []
    assert outcome.get("wins") == [1] * RACE_NAMES
    assert [problem for reader in readers for problem in reader.problems] == []
    assert client.calls() - calls_before == sum(reader.successful_runs for reader in readers)

    expected = {
        native_name(prefix, batch, thread, index)
        for batch in range(BATCHES)
        for thread in range(NATIVE_THREADS)
        for index in range(PER_THREAD_AND_BATCH)
    }
    expected.update(race_names)
    expected.update(name for reader in readers for name in reader.registered)
    listed = [name for name in backend.list_ops() if name.startswith(prefix)]
    assert len(listed) == len(set(listed))
    assert set(listed) == expected


# Outcomes of concurrent registrations, one per name: most are made by whichever
# thread holds the registry mutex, so each must reach the thread that asked. With
# 40 threads, more than there are slots for waiting registrations, some share a
# slot and register by themselves. In a fresh interpreter: a registration that
# never reaches its thread would hang the join.
OUTCOMES_SCRIPT = r"""
import korvadyne, korvadyne_test_client as client

expected = {f"out.{t}.{i}" for t in range(THREADS) for i in range(PER_THREAD)}
noop = client.op_address("noop")
assert client.register_from_threads("out.", THREADS, PER_THREAD) == []
assert expected <= set(korvadyne.list_ops())
assert {r["cpp_fn_ptr"] for r in korvadyne.describe_ops() if r["name"] in expected} == {noop}
# Again: every registration now fails, each with its own thread's name.
failures = client.register_from_threads("out.", THREADS, PER_THREAD, "set_key")
assert sorted(message for _, message in failures) == sorted(
    "Operation already registered: " + name for name in expected
)
assert {r["cpp_fn_ptr"] for r in korvadyne.describe_ops() if r["name"] in expected} == {noop}
print("ok")
"""


@pytest.mark.parametrize(("threads", "per_thread"), [(8, 3000), (40, 600)])
def test_concurrent_native_registrations_each_get_their_own_outcome(
    assert_python_ok, threads, per_thread
):
    script = f"THREADS, PER_THREAD = {threads}, {per_thread}\n" + OUTCOMES_SCRIPT
    assert assert_python_ok(script, timeout=TIMEOUT).strip() == "ok"


def test_one_winner_per_name_while_pipelines_run(prefix, client, make_pipeline):
    names = [f"{prefix}{i}" for i in range(2000)]
    data = Data()
    register_py_op(prefix + "rec", lambda d: d.payload.__setitem__("n", d.payload.get("n", 0) + 1))
    p = make_pipeline(*[prefix + "rec"] * 100)
    stop = threading.Event()

    def keep_running():
        while not stop.is_set():
            p.run(data)

    runner = threading.Thread(target=keep_running)
    runner.start()
    try:
        wins = client.race(names, 8)
    finally:
        stop.set()
        runner.join(timeout=60)
    assert not runner.is_alive()
    assert wins == [1] * len(names)
    assert data.payload["n"] % 100 == 0 and data.payload["n"] > 0


def test_many_threads_share_one_pipeline_while_its_op_arrives(prefix, client):
    """Runs fail until the op is registered, then every thread's runs succeed."""
    late, native = prefix + "late", prefix + "native"
    client.register(native, "set_key")
    pipeline = Pipeline()
    for step in (native, late, native):
        pipeline.add_step(step)
    go, registered = threading.Barrier(5, timeout=JOIN_TIMEOUT), threading.Event()
    results = []

    def worker():
        go.wait()
        failures_after = 0
        for _ in range(2000):
            was_registered = registered.is_set()
            data = Data()
            try:
                pipeline.run(data)
            except RuntimeError as e:
                assert str(e) == "Unknown operation: " + late
                failures_after += was_registered
                continue
            assert data.payload == {"native": 1, "late": True}
        results.append(failures_after)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    go.wait()
    register_py_op(late, lambda d: d.payload.__setitem__("late", True))
    registered.set()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert results == [0, 0, 0, 0]
