"""Native threads register through the capsule while Python threads run, list and describe."""

import threading

import pytest

import korvadyne._backend as backend

pytestmark = pytest.mark.threads

NATIVE_THREADS = 8
PER_NATIVE_THREAD = 1_000
PYTHON_THREADS = 4
PY_OPS_PER_THREAD = 50
RACE_NAMES = 200
# Readers keep going until the registrations are done, and at least this long,
# so that the test means the same however the threads are scheduled.
MIN_READER_ROUNDS = 200
JOIN_TIMEOUT = 120


def native_name(prefix, thread, index):
    # The test client's naming of register_from_threads.
    return f"{prefix}n.{thread}.{index}"


class Reader(threading.Thread):
    """Runs pipelines over names being registered, lists and describes."""

    def __init__(self, number, prefix, client, done):
        super().__init__(daemon=True)
        self.number, self.prefix, self.client, self.done = number, prefix, client, done
        self.count_address = client.op_address("count")
        self.problems = []
        self.successful_runs = 0
        self.registered = []

    def record(self, problem):
        if len(self.problems) < 20:
            self.problems.append(problem)

    def run(self):
        try:
            self.work()
        except BaseException as exc:  # reported by the test, not lost in the thread
            self.record(f"reader {self.number} died: {exc!r}")

    def work(self):
        found = set()
        seen_listing = set()
        rounds = 0
        while not self.done.is_set() or rounds < MIN_READER_ROUNDS:
            index = (rounds * 7 + self.number) % PER_NATIVE_THREAD
            name = native_name(self.prefix, rounds % NATIVE_THREADS, index)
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
            if not name.startswith(self.prefix + "n."):
                continue
            expected = {"name": name, "impl": "cpp", "cpp_fn_ptr": self.count_address}
            if record != expected or list(record) != ["name", "impl", "cpp_fn_ptr"]:
                self.record(f"incomplete record {record}")


def test_registration_under_load(prefix, client):
    done = threading.Event()
    outcome = {}

    def register():
        try:
            outcome["failures"] = client.register_from_threads(
                prefix + "n.", NATIVE_THREADS, PER_NATIVE_THREAD, "count"
            )
            outcome["wins"] = client.race(race_names, NATIVE_THREADS)
        finally:
            done.set()

    race_names = [f"{prefix}race.{i}" for i in range(RACE_NAMES)]
    readers = [Reader(number, prefix, client, done) for number in range(PYTHON_THREADS)]
    registrar = threading.Thread(target=register, daemon=True)
    calls_before = client.calls()
    for thread in [registrar, *readers]:
        thread.start()
    for thread in [registrar, *readers]:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in [registrar, *readers]), "deadlock"

    assert outcome["failures"] == []
    assert outcome["wins"] == [1] * RACE_NAMES
    assert [problem for reader in readers for problem in reader.problems] == []
    assert client.calls() - calls_before == sum(reader.successful_runs for reader in readers)

    expected = {
        native_name(prefix, thread, index)
        for thread in range(NATIVE_THREADS)
        for index in range(PER_NATIVE_THREAD)
    }
    expected.update(race_names)
    expected.update(name for reader in readers for name in reader.registered)
    listed = [name for name in backend.list_ops() if name.startswith(prefix)]
    assert len(listed) == len(set(listed))
    assert set(listed) == expected
