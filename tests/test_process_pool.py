"""The process pool under Pipeline.map(processes=N): its pipes' messages, and the
pool's end when the caller exits, forks, or sends what a worker cannot read."""

import json
import os
import select
import threading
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
