"""Native threads register through the capsule while Python threads run, list and describe."""

import threading

import pytest

import korvadyne._backend as backend

pytestmark = pytest.mark.threads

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
