"""The process pool under Pipeline.map(processes=N): its pipes' messages, the
pool's end when the caller exits, forks, or sends what a worker cannot read, and
its workers' end when the caller dies."""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvadyne._map import pipes as _pipes

TESTS = Path(__file__).resolve().parent

# Sizes about a pipe's own (64 KiB here unless widened) and a header's.
SIZES = st.one_of(
    st.integers(0, 16),
    st.integers(65_536 - 16, 65_536 + 16),
    st.integers(0, 300_000),
)


def _messages(sizes):
    return [bytes([i % 251]) * size for i, size in enumerate(sizes)]


def _parent_ends(reader, writer, messages):
    """The parent's ends of two pipes, non-blocking, the messages queued to go."""
    for fd in (reader, writer):
        os.set_blocking(fd, False)
    outgoing, incoming = _pipes.Outgoing(writer), _pipes.Incoming(reader)
    for message in messages:
        outgoing.put(message)
    return outgoing, incoming


@given(sizes=st.lists(SIZES, max_size=12), reads_first=st.lists(st.booleans(), max_size=40))
@settings(max_examples=60, deadline=None)
def test_messages_cross_a_non_blocking_pipe_whole_and_in_order(sizes, reads_first):
    """The parent's two ends, each side moving whenever the other blocks."""
    messages = _messages(sizes)
    reader, writer = os.pipe()
    try:
        outgoing, incoming = _parent_ends(reader, writer, messages)
        turns = iter(reads_first)
        while outgoing.pending() or len(incoming.done) < len(messages):
            if next(turns, False):
                assert incoming.read()
            outgoing.flush()
            assert incoming.read()
        assert list(incoming.done) == messages
    finally:
        os.close(reader)
        os.close(writer)


@given(sizes=st.lists(SIZES, max_size=8))
@settings(max_examples=30, deadline=None)
def test_a_worker_and_the_parent_speak_the_same_messages(sizes):
    """A worker's blocking send to the parent's Incoming, and the parent's Outgoing
    to a worker's blocking receive, with a buffer reused between messages."""
    messages = _messages(sizes)
    to_parent, from_worker = os.pipe()
    to_worker, from_parent = os.pipe()
    got: list[bytes] = []

    def worker() -> None:
        buffer = bytearray(100)
        try:
            for _ in messages:
                message, buffer = _pipes.receive(to_worker, buffer)
                assert message is not None
                got.append(bytes(message))
                message.release()
                _pipes.send(from_worker, got[-1])
        finally:  # the parent's loop below ends at this end of the pipe
            os.close(from_worker)

    thread = threading.Thread(target=worker, daemon=True)
    try:
        outgoing, incoming = _parent_ends(to_parent, from_parent, messages)
        thread.start()
        ended = False
        while not ended:
            outgoing.flush()
            writable = [from_parent] if outgoing.pending() else []
            select.select([to_parent], writable, [], 1)
            ended = not incoming.read()
        thread.join(timeout=60)
        assert not thread.is_alive()
        assert got == messages and list(incoming.done) == messages
    finally:
        for fd in (to_parent, to_worker, from_parent):
            os.close(fd)


def test_a_pipe_that_ends_inside_a_message_is_an_error():
    reader, writer = os.pipe()
    try:
        os.write(writer, (10).to_bytes(8, "big") + b"abc")
        os.close(writer)
        with pytest.raises(EOFError):
            _pipes.receive(reader, bytearray())
    finally:
        os.close(reader)


# Each case a fresh interpreter: a pool left behind would hang or poison it.
LEFT_OPEN = """
import json, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    pipeline = Pipeline(["workers.pid"])
    mapped = pipeline.map(
        ({{"n": i}} for i in range(10_000)), processes=2, initializer=map_workers.register
    )
    first = next(mapped).payload["pid"]
    {how}
"""

HOWS = {
    # The generator is never closed: the pool must end with the interpreter.
    "exit": "print(json.dumps([first])); sys.exit(0)",
    # A forked child ends while the parent's map runs on: the child's copy of
    # the pool must not stop the parent's workers.
    "fork": (
        "child = os.fork()\n"
        "    if child == 0:\n"
        "        sys.exit(0)\n"
        "    os.waitpid(child, 0)\n"
        "    rest = [d.payload['pid'] for d in mapped]\n"
        "    print(json.dumps([first, len(rest), *sorted(set(rest))]))"
    ),
}


@pytest.mark.parametrize("how", sorted(HOWS))
def test_a_pool_ends_with_its_process_and_only_there(run_python, how):
    result = run_python(LEFT_OPEN.format(tests=str(TESTS), how=HOWS[how]), timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if how == "fork":
        assert report[1] == 9_999  # every other record came back
    for pid in set(report[:1] + report[2:]):  # the workers are gone with the pool
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


NO_LEAK = """
import gc, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    gc.disable()  # what a pool holds must go with it, not wait for the collector
    pipeline = Pipeline(["workers.pid"])
    counts = []
    for _ in range(6):
        mapped = pipeline.map(
            ({{"n": i}} for i in range(10_000)), processes=2, initializer=map_workers.register
        )
        next(mapped)
        mapped.close()
        del mapped
        counts.append(len(os.listdir("/proc/self/fd")))
    print(counts)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts /proc/self/fd")
def test_a_pool_stopped_early_leaves_no_descriptor_behind(assert_python_ok):
    counts = json.loads(assert_python_ok(NO_LEAK.format(tests=str(TESTS)), timeout=120))
    assert len(set(counts[1:])) == 1, counts  # the first map may open the shared memory


# Modules that a worker's start did without: each was 8 to 27 ms of it.
LEAN_START = """
import json, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    asked = ["dataclasses", "multiprocessing.connection", "traceback"]
    if hasattr(os, "memfd_create"):  # the stop byte is a mapping of korvadyne's own
        asked.append("multiprocessing.sharedctypes")
    pipeline = Pipeline(["workers.modules"])
    (data,) = pipeline.map([{{"asked": asked}}], processes=1, initializer=map_workers.register)
    print(json.dumps(data.payload["imported"]))
"""


def test_a_worker_starts_without_the_modules_it_does_not_need(assert_python_ok):
    assert json.loads(assert_python_ok(LEAN_START.format(tests=str(TESTS)), timeout=60)) == []


# A worker's exit that waits for the parent to go on past the map: a map that
# waits for its workers to exit never returns (the child's timeout fails it).
SLOW_EXIT = """
import functools, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    set_up = functools.partial(map_workers.register_and_exit_after, {flag!r})
    pipeline = Pipeline(["workers.square"])
    mapped = pipeline.map(({{"n": i}} for i in range(100)), processes=2, initializer=set_up)
    got = [d.payload["square"] for d in mapped]
    open({flag!r}, "w").close()
    print(got == [i * i for i in range(100)])
"""


def test_a_finished_map_does_not_wait_for_its_workers_to_exit(assert_python_ok, tmp_path):
    code = SLOW_EXIT.format(tests=str(TESTS), flag=str(tmp_path / "past the map"))
    assert assert_python_ok(code, timeout=40).split() == ["True"]


# Stopped amid long batches, each worker leaves its batch within 16 records of
# 5 ms, where it would be killed after a second (no file of its own).
STOPPED_AMID_BATCHES = """
import functools, json, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    {without_memfd}
    set_up = functools.partial(map_workers.register_and_mark_exit, {folder!r})
    pipeline = Pipeline(["workers.nap", "workers.pid"])
    records = ({{"nap": 0 if i < 2000 else 0.005}} for i in range(100_000))
    mapped = pipeline.map(records, processes=2, batch_size=1000, initializer=set_up)
    pids = set()
    while len(pids) < 2:  # both have started: each is in a long batch now
        pids.add(next(mapped).payload["pid"])
    mapped.close()
    print(json.dumps(sorted(pids)))
"""


@pytest.mark.parametrize(
    "without_memfd",
    ["pass", "del os.memfd_create"],  # then the byte is multiprocessing's shared memory
    ids=["memfd", "shared memory"],
)
def test_workers_leave_their_batches_when_the_map_stops(assert_python_ok, tmp_path, without_memfd):
    code = STOPPED_AMID_BATCHES.format(
        tests=str(TESTS), folder=str(tmp_path), without_memfd=without_memfd
    )
    pids = json.loads(assert_python_ok(code, timeout=60))
    assert sorted(int(name) for name in os.listdir(tmp_path)) == pids


# Stopped while a batch far larger than a pipe is on its way: its worker, in the
# middle of reading it, leaves without a word.
STOPPED_AMID_A_MESSAGE = """
from korvadyne import Pipeline

def records():
    yield {"text": "x" * 32_000_000}  # the rest of the batch waits in the parent
    for _ in range(7):  # the first batch's eight records
        yield {"text": "a"}
    raise KeyboardInterrupt  # as Ctrl-C would, while the parent reads its input

if __name__ == "__main__":
    try:
        list(Pipeline(["text.count"]).map(records(), processes=1))
    except KeyboardInterrupt:
        print("stopped")
"""


def test_a_worker_stopped_amid_a_batch_leaves_quietly(assert_python_ok):
    assert assert_python_ok(STOPPED_AMID_A_MESSAGE, stderr="", timeout=60) == "stopped\n"


UNREADABLE = """
import sys
from korvadyne import Pipeline

class OnlyHere:
    "Defined in a -c script: a spawned worker cannot import it."

if __name__ == "__main__":
    try:
        list(Pipeline(["text.tokenize"]).map([{"text": "a", "x": OnlyHere()}], processes=1))
    except Exception as exc:
        print(type(exc).__name__, "OnlyHere" in str(exc), "Traceback" in str(exc.__cause__))
"""


def test_a_batch_a_worker_cannot_read_raises_its_error_here(run_python):
    result = run_python(UNREADABLE, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["AttributeError", "True", "True"]


LARGE = """
import json
from korvadyne import Pipeline, load_plugins

if __name__ == "__main__":
    load_plugins()
    pipeline = Pipeline(["text.tokenize", "text.count"])
    # Several times a pipe's size each way, beside records that fit many to a batch.
    texts = [" ".join(f"w{i}x{j}" for j in range(400_000)) if i % 3 == 0 else f"a b {i}"
             for i in range(12)]
    expected = [d.payload for d in pipeline.map([{"text": t} for t in texts])]
    got = [d.payload for d in pipeline.map([{"text": t} for t in texts], processes=2)]
    print(json.dumps([got == expected, len(texts[0])]))
"""


def test_records_larger_than_a_pipe_cross_both_ways(assert_python_ok):
    same, size = json.loads(assert_python_ok(LARGE, timeout=180))
    assert same and size > 3 * 1024 * 1024


# A pool's workers end with their parent, however it dies ------------------------

# How long workers may outlive their parent here: the kernel kills them at once.
ORPHAN_SECONDS = 10


def _alive(pid: int) -> bool:
    """Whether ``pid`` runs; a zombie, which nobody may reap here, has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return False
    return state not in ("Z", "X")


def _assert_gone_soon(pids: list[int]) -> None:
    deadline = time.monotonic() + ORPHAN_SECONDS
    try:
        while any(map(_alive, pids)) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [pid for pid in pids if _alive(pid)]
        assert not left, f"workers {left} outlived their parent by {ORPHAN_SECONDS} s"
    finally:  # a failure leaves no worker behind for the rest of its minute
        for pid in pids:
            with contextlib.suppress(OSError):
                if _alive(pid) and b"multiprocessing" in Path(f"/proc/{pid}/cmdline").read_bytes():
                    os.kill(pid, signal.SIGKILL)


def _entered(folder: Path, count: int) -> list[int]:
    """The ids of the processes that left a file in ``folder``, once ``count`` have
    (a minute at most)."""
    deadline = time.monotonic() + 60
    while len(os.listdir(folder)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return sorted(int(name) for name in os.listdir(folder))


def _run_script(code: str, folder: Path, *args: str) -> subprocess.CompletedProcess:
    """Runs ``code`` with its output in files: workers that outlived it would hold
    pipes open, and the test would wait for them."""
    with open(folder / "out", "w+") as out:
        result = subprocess.run(
            [sys.executable, "-c", code, *args], stdout=out, stderr=out, timeout=120
        )
        out.seek(0)
        result.stdout = out.read()
    return result


# The parent ends once both workers are inside their op, which would run a minute.
ORPHANED = """
import functools, os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

def end_once_both_are_inside_their_op():
    deadline = time.monotonic() + 60
    while len(os.listdir({folder!r})) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    {end}

if __name__ == "__main__":
    threading.Thread(target=end_once_both_are_inside_their_op, daemon=True).start()
    records = [{{"folder": {folder!r}, "nap": 60}}] * 4
    pipeline = Pipeline(["workers.enter", {op!r}])
    for _ in pipeline.map(
        records, processes=2, batch_size=1, initializer=map_workers.{set_up}
    ):
        pass
"""
ENDS = {"SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)", "os._exit": "os._exit(0)"}
BLOCKING_OPS = {
    "Python op asleep": ("workers.nap", "register"),
    "native op holding the lock": ("workers.sleep_60s", "register_with_native_sleep"),
}


@pytest.mark.parametrize("op", sorted(BLOCKING_OPS))
@pytest.mark.parametrize("end", sorted(ENDS))
def test_workers_end_with_their_parent_even_inside_an_op(tmp_path, end, op):
    folder = tmp_path / "entered"
    folder.mkdir()
    name, set_up = BLOCKING_OPS[op]
    code = ORPHANED.format(
        tests=str(TESTS), folder=str(folder), end=ENDS[end], op=name, set_up=set_up
    )
    result = _run_script(code, tmp_path)
    assert result.returncode == (-signal.SIGKILL if end == "SIGKILL" else 0), result.stdout
    pids = _entered(folder, 2)
    assert len(pids) == 2, result.stdout
    _assert_gone_soon(pids)


BLOCKING_PLUGIN = """
import os, time
import korvadyne

def enter_and_wait(data):
    open(os.path.join(data.payload["folder"], str(os.getpid())), "w").close()
    time.sleep(60)

def register():
    korvadyne.register_py_op("kd.enter_and_wait", enter_and_wait)
"""


def test_workers_of_the_run_command_end_with_it(plugin_site, tmp_path):
    plugin_site.add("kd-blocking", {"blocking": BLOCKING_PLUGIN}, {"blocking": "blocking:register"})
    folder = tmp_path / "entered"
    folder.mkdir()
    source = tmp_path / "in.jsonl"
    source.write_text((json.dumps({"folder": str(folder)}) + "\n") * 100)
    command = ["-m", "korvadyne", "run", "kd.enter_and_wait", "--processes", "2"]
    with open(tmp_path / "out", "w") as out:
        run = subprocess.Popen(
            [sys.executable, "-S", *command, "-i", str(source)],
            stdout=out,
            stderr=out,
            env=plugin_site.environ(),
        )
        try:
            pids = _entered(folder, 2)
            run.kill()
            run.wait(timeout=60)
        finally:
            run.kill()
    assert len(pids) == 2, (tmp_path / "out").read_text()
    _assert_gone_soon(pids)


# Held before it serves (this file, imported again as it starts), a worker finds
# its parent dead: it must not run the batch waiting in its pipe.
EARLY_DEATH = """
import json, os, pickle, sys, time
sys.path.insert(0, {tests!r})

if __name__ == "__mp_main__":
    deadline = time.monotonic() + 60
    while not os.path.exists({release!r}) and time.monotonic() < deadline:
        time.sleep(0.01)
elif __name__ == "__main__":
    import map_workers
    from korvadyne._map.process_pool import ProcessPool

    set_up = pickle.dumps(map_workers.register)
    pool = ProcessPool(2, set_up)
    for _ in range(2):  # a batch each, a minute's nap
        pool.submit(("workers.nap",), pickle.dumps([{{"nap": 60}}]), False, False, set_up)
    with open({pids!r}, "w") as file:
        json.dump([worker.process.pid for worker in pool._workers], file)
    os._exit(0)
"""


def test_a_worker_whose_parent_died_as_it_started_ends(tmp_path):
    release, pids = tmp_path / "release", tmp_path / "pids.json"
    script = tmp_path / "parent.py"  # a file, which spawn imports again in each worker
    script.write_text(EARLY_DEATH.format(tests=str(TESTS), release=str(release), pids=str(pids)))
    with open(tmp_path / "out", "w+") as out:
        result = subprocess.run([sys.executable, str(script)], stdout=out, stderr=out, timeout=120)
        out.seek(0)
        assert result.returncode == 0, out.read()
    workers = json.loads(pids.read_text())
    release.touch()
    _assert_gone_soon(workers)


# The kernel ties a worker to the thread that started it: a map begun in a thread
# that then ends keeps its workers.
SHORT_LIVED_THREAD = """
import json, os, sys, threading, time
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline

if __name__ == "__main__":
    pipeline = Pipeline(["workers.pid"])
    begun = {{}}

    def begin():
        begun["map"] = pipeline.map(
            ({{"n": i}} for i in range(2000)),
            processes=2,
            batch_size=10,
            initializer=map_workers.register,
        )
        begun["first"] = next(begun["map"]).payload["pid"]

    thread = threading.Thread(target=begin)
    thread.start()
    thread.join()
    # join() returns before the system thread is gone, and its end is what counts.
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/self/task/{{thread.native_id}}") and time.monotonic() < deadline:
        time.sleep(0.01)
    rest = [data.payload["pid"] for data in begun["map"]]
    print(json.dumps([len(rest), len(set(rest) | {{begun["first"]}})]))
"""


def test_a_map_begun_in_a_thread_that_ended_keeps_its_workers(assert_python_ok):
    code = SHORT_LIVED_THREAD.format(tests=str(TESTS))
    assert json.loads(assert_python_ok(code, timeout=120)) == [1999, 2]
