"""Process events: fork, signals, subinterpreters, and interpreters that exit, in
every way, with ops registered, runs in flight and runs failed behind them."""

import os
import re
import select
import signal
import subprocess
import sys
import textwrap

import pytest

from process_checks import assert_exited

# Finalisation with native threads still registering: Debug builds check it too.
pytestmark = pytest.mark.debug_build

PRELUDE = """
import sys
import korvadyne._backend as b
import korvadyne_test_client as client

def run(*steps, data=None):
    pipeline = b.Pipeline()
    for step in steps:
        pipeline.add_step(step)
    data = data if data is not None else b.Data()
    pipeline.run(data)
    return data
"""

# What each snippet leaves in the op table when the interpreter goes down.
SHAPES = {
    "function": """
        def op(data):
            data.payload["function"] = True
        b.register_py_op("function", op)
        assert run("function").payload == {"function": True}
    """,
    "bound method": """
        class Holder:
            def __init__(self):
                self.seen = []
            def op(self, data):
                self.seen.append(data)
        holder = Holder()
        b.register_py_op("method", holder.op)
        run("method")
        del holder
    """,
    "lambda holding large objects": """
        big = bytearray(32 * 1024 * 1024)
        many = [object() for _ in range(100_000)]
        op = lambda data, big=big, many=many: data.payload.update(n=len(many))
        b.register_py_op("lambda", op)
        del op
        assert run("lambda").payload == {"n": 100_000}
        del big, many
    """,
    "raising __del__": """
        # The table holds the only references: a release at exit would show
        # "Exception ignored in" on stderr.
        class Fragile:
            def __init__(self, tag):
                self.tag = tag
            def __call__(self, data):
                data.payload[self.tag] = True
            def method(self, data):
                data.payload[self.tag] = True
            def __del__(self):
                raise RuntimeError("released during finalisation: " + self.tag)
        b.register_py_op("fragile", Fragile("object"))
        b.register_py_op("fragile.method", Fragile("bound").method)
        closure = (lambda held: lambda data: held(data))(Fragile("closure"))
        b.register_py_op("fragile.closure", closure)
        del closure
        data = run("fragile", "fragile.method", "fragile.closure")
        assert data.payload == {"object": True, "bound": True, "closure": True}
    """,
    "cycle through the payload": """
        b.register_py_op("cycle", lambda data: data.payload.update(self=data))
        cyclic = run("cycle")
        assert cyclic.payload["self"] is cyclic
    """,
    "pipeline run at exit": """
        import atexit
        class FragileAtExit:
            def __call__(self, data):
                data.payload["at exit"] = True
            def __del__(self):
                raise RuntimeError("released during finalisation")
        b.register_py_op("before exit", lambda data: data.payload.update(before=True))
        def at_exit():
            b.register_py_op("at exit", FragileAtExit())
            assert run("before exit", "at exit").payload == {"before": True, "at exit": True}
        atexit.register(at_exit)
    """,
    "native ops": """
        for kind in ("set_key", "count", "rebind", "noop"):
            client.register("native." + kind, kind)
        data = run("native.set_key", "native.count", "native.rebind", "native.noop")
        assert data.payload == {"rebound_by": "native"}
        assert client.calls() == 1
    """,
    "failed runs": """
        def boom(data):
            raise ValueError("left behind")
        b.register_py_op("boom", boom)
        b.register_py_op("not callable", 42)
        client.register("throw", "throw")
        client.register("null", "null")
        kept = []
        for step in ("boom", "not callable", "throw", "null", "never registered"):
            try:
                run(step)
            except Exception as exc:
                kept.append(exc)  # tracebacks that still hold their Data
        assert len(kept) == 5
    """,
}

BACKGROUND = """
    client.start_background_registration("background.", 1_000_000)
    import time
    deadline = time.monotonic() + 60
    while "background.0" not in b.list_ops():
        if time.monotonic() > deadline:
            sys.exit("background registration never started")
        time.sleep(0.001)
"""

TRACEBACK = r"Traceback \(most recent call last\):\n(  .*\n)+"

# How the interpreter goes down: code, exit status, the whole of stderr.
EXITS = {
    "end of script": ("", 0, ""),
    "sys.exit(0)": ("sys.exit(0)", 0, ""),
    "sys.exit(3)": ("sys.exit(3)", 3, ""),
    "sys.exit(message)": ("sys.exit('stopping')", 1, "stopping\n"),
    "sys.exit(4) from an op": (
        "b.register_py_op('last', lambda data: sys.exit(4))\nrun('last')",
        4,
        "",
    ),
    "uncaught error": ("raise KeyError('uncaught')", 1, TRACEBACK + "KeyError: 'uncaught'\n"),
    "uncaught Python error from an op": (
        "b.register_py_op('last', lambda data: 1 / 0)\nrun('last')",
        1,
        TRACEBACK + "ZeroDivisionError: division by zero\n",
    ),
    "uncaught native error from an op": (
        "client.register('last', 'throw')\nrun('last')",
        1,
        TRACEBACK + "RuntimeError: native op failed\n",
    ),
    "uncaught unknown operation": (
        "run('never registered')",
        1,
        TRACEBACK + "RuntimeError: Unknown operation: never registered\n",
    ),
}


@pytest.fixture
def dev_mode(monkeypatch):
    """The interpreters run in development mode: its allocator hooks catch use
    of Python's allocators without the interpreter lock, and warnings that are
    otherwise silent reach stderr. (Under the sanitizers PYTHONMALLOC=malloc
    stays in force.)"""
    monkeypatch.setenv("PYTHONDEVMODE", "1")


def _script(*parts):
    return "\n".join(textwrap.dedent(part) for part in (PRELUDE, *parts))


def _assert_exit(run_python, script, status, stderr):
    result = run_python(script)
    assert_exited(result, status)
    assert re.fullmatch(stderr, result.stderr), result.stderr


@pytest.mark.usefixtures("dev_mode")
@pytest.mark.parametrize("shape", SHAPES)
def test_each_shape_exits_cleanly(run_python, shape):
    _assert_exit(run_python, _script(SHAPES[shape]), 0, "")


@pytest.mark.usefixtures("dev_mode")
@pytest.mark.parametrize("background", [False, True], ids=["alone", "background registration"])
@pytest.mark.parametrize("exit_way", EXITS)
def test_every_exit_with_everything_registered(run_python, exit_way, background):
    code, status, stderr = EXITS[exit_way]
    parts = [*SHAPES.values(), BACKGROUND if background else "", code]
    _assert_exit(run_python, _script(*parts), status, stderr)


SUBINTERPRETER_IMPORT = """
import os
try:
    import korvadyne._backend
    os.write(1, b"loaded\\n")
except ImportError as exc:
    os.write(1, f"{type(exc).__name__} {exc}\\n".encode())
"""

# Both enforce the extension checks; only the first has a GIL of its own.
SUBINTERPRETERS = {
    "isolated": """
        try:
            import _interpreters as interpreters  # its name from 3.13 on
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        """,
    "shared-gil": """
        try:
            from test.support import run_in_subinterp_with_config
        except ImportError:
            print("no test.support")
            raise SystemExit
        run_in_subinterp_with_config(
            code, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
            allow_daemon_threads=True, check_multi_interp_extensions=True, own_gil=False)
        """,
}


@pytest.mark.parametrize("loaded_in_main", [False, True])
@pytest.mark.parametrize("subinterpreter", list(SUBINTERPRETERS))
def test_checking_subinterpreter_is_refused(run_python, loaded_in_main, subinterpreter):
    preamble = (
        f"code = {SUBINTERPRETER_IMPORT!r}\nif {loaded_in_main}:\n    import korvadyne._backend\n"
    )
    result = run_python(
        preamble
        + textwrap.dedent(SUBINTERPRETERS[subinterpreter])
        + "import korvadyne._backend\nprint(korvadyne._backend.Data().payload, flush=True)\n"
    )
    if result.stdout.startswith("no test.support"):
        pytest.skip("test.support is not installed")
    assert assert_exited(result, stderr="").splitlines() == [
        "ImportError module korvadyne._backend does not support loading in subinterpreters",
        "{}",
    ]


# Forks while native threads register without the interpreter lock, some of
# them waiting for the registry mutex with their registrations left to its
# holder. Every child must list, describe, register (from threads too) and run
# at once, and see each raced registration complete (runnable, with its
# function) or absent.
FORK_WHILE_REGISTERING = """
    import os, time
    import korvadyne._backend as b
    import korvadyne_test_client as client

    THREADS, PER_THREAD = 4, 75_000
    TOTAL = THREADS * PER_THREAD
    b.register_py_op("fork.py", lambda d: d.payload.__setitem__("py", 1))
    noop = client.op_address("noop")
    for t in range(THREADS):
        client.start_background_registration(f"fork.bg{t}.", PER_THREAD)
    # Forks only once every thread registers: a thread being started holds a
    # lock of ASan's allocator (make sanitize), which a child inherits held.
    firsts, started_by = {f"fork.bg{t}.0" for t in range(THREADS)}, time.monotonic() + 60
    while not firsts <= set(b.list_ops()) and time.monotonic() < started_by:
        time.sleep(0.001)
    children = []
    for i in range(12):  # forked back to back, while the threads register
        pid = os.fork()
        if pid == 0:
            try:
                names = b.list_ops()
                records = b.describe_ops()
                assert [r["name"] for r in records] == names
                assert all(r["cpp_fn_ptr"] == noop for r in records if r["name"] != "fork.py")
                b.register_py_op("fork.child", lambda d: d.payload.__setitem__("child", 1))
                client.register("fork.child.native", "set_key")
                assert client.register_from_threads("fork.child.t", 4, 200) == []
                threaded = {f"fork.child.t{t}.{i}" for t in range(4) for i in range(200)}
                assert threaded <= set(b.list_ops())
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
        children.append(pid)
        time.sleep(0.002)
    hung = failed = raced = 0
    deadline = time.monotonic() + 60
    for pid in children:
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


def test_fork_while_a_native_thread_registers(assert_python_ok):
    out = assert_python_ok(FORK_WHILE_REGISTERING, timeout=600)
    hung, failed, raced = map(int, out.split())
    assert (hung, failed) == (0, 0), out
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


def test_exit_while_daemon_threads_run_pipelines(assert_python_ok):
    for _ in range(3):
        assert_python_ok(DAEMONS_AT_EXIT, timeout=120, stderr="")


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


@pytest.mark.parametrize("before", [True, False], ids=["imported first", "imported after"])
def test_subinterpreters_that_skip_the_check_are_refused(assert_python_ok, before):
    out = assert_python_ok(SUBINTERPRETER.format(before=before), timeout=120)
    refused = "refused: korvadyne._backend can only be imported in the main interpreter"
    lines = out.splitlines()
    assert len(lines) == 3 and all(line.startswith(refused) for line in lines[:2]), lines
    assert lines[2] == "main ok"


# A child started with SIGINT ignored, as a background job of a script is,
# keeps it ignored and so gets no KeyboardInterrupt: the children below, which
# expect one, install Python's handler themselves.
PENDING_SIGNAL = """
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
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


@pytest.mark.parametrize("before", [0, 5, 13, 31])
def test_a_pending_signal_stops_native_steps_within_a_few(assert_python_ok, before):
    out = assert_python_ok(PENDING_SIGNAL.format(before=before), timeout=60)
    after, payload = out.split(" ", 1)
    assert 0 <= int(after) <= 16  # steps run after the signal came in
    assert payload.strip() == "{'marked': True}"  # earlier steps keep their effects


LONG_NATIVE_RUN = """
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvadyne._backend as b
    import korvadyne_test_client as client

    client.register("sleep", "sleep_1ms")
    b.register_py_op("mark", lambda d: d.payload.__setitem__("marked", True))
    # Announced from inside the run, so that the signal cannot come before it.
    b.register_py_op("announce", lambda d: print("running", flush=True))
    p = b.Pipeline()
    p.add_step("mark")
    p.add_step("announce")
    for _ in range(60_000):  # a minute of 1 ms steps
        p.add_step("sleep")
    d = b.Data()
    try:
        p.run(d)
    except KeyboardInterrupt:
        print("interrupted", client.calls() < 60_000, d.payload, flush=True)
"""


def test_ctrl_c_from_another_process_ends_a_long_native_run():
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(LONG_NATIVE_RUN)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        try:
            announced, _, _ = select.select([child.stdout], [], [], 60)
            assert announced, "the child never started its run"
            assert child.stdout.readline().strip() == "running"
            os.kill(child.pid, signal.SIGINT)
            out, err = child.communicate(timeout=30)
        finally:
            child.kill()  # a child still running on a failure; leaving the block reaps it
    assert child.returncode == 0, err
    assert out.strip() == "interrupted True {'marked': True}"
