"""Process events: interpreters that exit, in every way, with ops registered and runs
failed behind them; subinterpreters that try to import the module."""

import re
import textwrap

import pytest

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
    assert result.returncode == status, result.stderr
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
    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        "ImportError module korvadyne._backend does not support loading in subinterpreters",
        "{}",
    ]
