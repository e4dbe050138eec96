"""Interpreters that exit, in every way, with ops registered and runs failed behind them."""

import re
import textwrap

import pytest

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
        class Fragile:
            def __call__(self, data):
                data.payload["fragile"] = True
            def __del__(self):
                raise RuntimeError("released during finalisation")
        b.register_py_op("fragile", Fragile())
        run("fragile")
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


@pytest.fixture(autouse=True)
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


@pytest.mark.parametrize("shape", SHAPES)
def test_each_shape_exits_cleanly(run_python, shape):
    _assert_exit(run_python, _script(SHAPES[shape]), 0, "")


@pytest.mark.parametrize("background", [False, True], ids=["alone", "background registration"])
@pytest.mark.parametrize("exit_way", EXITS)
def test_every_exit_with_everything_registered(run_python, exit_way, background):
    code, status, stderr = EXITS[exit_way]
    parts = [*SHAPES.values(), BACKGROUND if background else "", code]
    _assert_exit(run_python, _script(*parts), status, stderr)
