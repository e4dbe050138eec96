"""Process events: fork, signals, subinterpreters, and exit with runs in flight."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

# Forks while a native thread registers without the interpreter lock. Every
# child must list, describe, register and run at once, and see each raced
# registration complete (runnable, with its function) or absent.
FORK_WHILE_REGISTERING = """
    import os, time
    import korvadyne._backend as b
    import korvadyne_test_client as client

    TOTAL = 500_000
    b.register_py_op("fork.py", lambda d: d.payload.__setitem__("py", 1))
    noop = client.op_address("noop")
    client.start_background_registration("fork.bg.", TOTAL)
    hung = failed = raced = 0
    for i in range(20):
        pid = os.fork()
        if pid == 0:
            try:
                names = b.list_ops()
                records = b.describe_ops()
                assert [r["name"] for r in records] == names
                assert all(r["cpp_fn_ptr"] == noop for r in records if r["name"] != "fork.py")
                b.register_py_op("fork.child", lambda d: d.payload.__setitem__("child", 1))
                client.register("fork.child.native", "set_key")
                p = b.Pipeline()
                for step in ["fork.py", "fork.child", "fork.child.native"] + names[-3:]:
                    p.add_step(step)
                d = b.Data()
                p.run(d)
                assert d.payload == {"py": 1, "child": 1, "native": 1}, d.payload
                os._exit(10 if 1 < len(names) < TOTAL + 1 else 0)
            except BaseException as e:
                print(repr(e), flush=True)
                os._exit(3)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                raced += code == 10
                failed += code not in (0, 10)
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.001)
    print(hung, failed, raced)
"""


def test_fork_while_a_native_thread_registers(run_python):
    done = run_python(FORK_WHILE_REGISTERING, timeout=600)
    assert done.returncode == 0, done.stderr
    hung, failed, raced = map(int, done.stdout.split())
    assert (hung, failed) == (0, 0), done.stdout
    assert raced > 0, "no fork happened while the thread was registering"


# Daemon threads inside Pipeline.run when the main thread returns: the
# interpreter ends them by a forced unwind when they ask for the lock back.
DAEMONS_AT_EXIT = """
    import threading, time
    import korvadyne._backend as b
    import korvadyne_test_client as client

    def slow(data):
        time.sleep(0.002)

    b.register_py_op("slow", slow)
    client.register("native", "noop")
    inner = b.Pipeline()
    for step in ("slow", "native"):
        inner.add_step(step)
    b.register_py_op("nested", lambda d: inner.run(d))
    outer = b.Pipeline()
    for step in ("native", "slow", "nested") * 3:
        outer.add_step(step)
    started = threading.Barrier(5, timeout=30)

    def work():
        data = b.Data()
        started.wait()
        while True:
            outer.run(data)

    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.05)
"""


@pytest.mark.debug_build
def test_exit_while_daemon_threads_run_pipelines(run_python):
    for _ in range(3):
        done = run_python(DAEMONS_AT_EXIT, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")


SUBINTERPRETER = """
    import sys
    try:
        import _interpreters as interpreters  # 3.13
    except ImportError:
        import _xxsubinterpreters as interpreters
    import _testcapi

    if {before}:
        import korvadyne
    attempt = "\\n".join([
        "try:",
        "    import korvadyne._backend",
        "    print('imported')",
        "except ImportError as e:",
        "    print('refused:', e)",
    ])
    legacy = interpreters.create(isolated=False) if sys.version_info < (3, 13) else \\
        interpreters.create("legacy")
    interpreters.run_string(legacy, attempt)
    interpreters.destroy(legacy)
    _testcapi.run_in_subinterp(attempt)

    import korvadyne as k
    k.register_py_op("main", lambda d: d.payload.update(s=sorted([2, 1])))
    p = k.Pipeline()
    p.add_step("main")
    d = k.Data()
    p.run(d)
    assert d.payload == {{"s": [1, 2]}} and k.list_ops() == ["main"]
    print("main ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize("before", [True, False], ids=["imported first", "imported after"])
def test_subinterpreters_that_skip_the_check_are_refused(run_python, before):
    done = run_python(SUBINTERPRETER.format(before=before), timeout=120)
    assert done.returncode == 0, done.stderr
    refused = "refused: korvadyne._backend can only be imported in the main interpreter"
    lines = done.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith(refused) for line in lines[:2]), lines
    assert lines[2] == "main ok"


PENDING_SIGNAL = """
    import korvadyne._backend as b
    import korvadyne_test_client as client

    client.register("count", "count")
    client.register("raise_sigint", "raise_sigint")
    b.register_py_op("mark", lambda d: d.payload.__setitem__("marked", True))
    p = b.Pipeline()
    for step in ["mark"] + ["count"] * {before} + ["raise_sigint"] + ["count"] * 1000:
        p.add_step(step)
    d = b.Data()
    start = client.calls()
    try:
        p.run(d)
    except KeyboardInterrupt:
        print(client.calls() - start - {before}, d.payload)
"""


@pytest.mark.parametrize("before", [0, 5, 13])
def test_a_pending_signal_stops_native_steps_within_a_few(run_python, before):
    done = run_python(PENDING_SIGNAL.format(before=before), timeout=60)
    assert done.returncode == 0, done.stderr
    after, payload = done.stdout.split(" ", 1)
    assert 0 <= int(after) <= 8  # steps run after the signal came in
    assert payload.strip() == "{'marked': True}"  # earlier steps keep their effects


LONG_NATIVE_RUN = """
    import sys, time
    import korvadyne._backend as b
    import korvadyne_test_client as client

    client.register("sleep", "sleep_1ms")
    b.register_py_op("mark", lambda d: d.payload.__setitem__("marked", True))
    p = b.Pipeline()
    p.add_step("mark")
    for _ in range(60_000):  # a minute of 1 ms steps
        p.add_step("sleep")
    d = b.Data()
    print("running", flush=True)
    try:
        p.run(d)
    except KeyboardInterrupt:
        print("interrupted", client.calls() < 60_000, d.payload, flush=True)
"""


def test_ctrl_c_from_another_process_ends_a_long_native_run():
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(LONG_NATIVE_RUN)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "running"
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted True {'marked': True}"
