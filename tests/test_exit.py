"""Interpreter exit with Python ops in the table: no crash, no late release, the expected status."""

import pytest

# Registers every kind of callable and runs pipelines, some of them failing.
# The table holds the only references to the objects whose __del__ raises: if
# one were released at exit, stderr would show "Exception ignored in".
WORKLOAD = """
import atexit, sys
from korvadyne import Data, Pipeline, register_py_op

class RaisesOnDel:
    def __init__(self, tag):
        self.tag = tag
    def __call__(self, data):
        data.payload.setdefault("ran", []).append(self.tag)
    def method(self, data):
        data.payload[self.tag + ".method"] = True
    def __del__(self):
        raise RuntimeError("released " + self.tag)

def function(data):
    data.payload["function"] = True

def failing(data):
    raise ValueError("op failed")

big = bytearray(32 * 1024 * 1024)
register_py_op("function", function)
register_py_op("lambda-big", lambda data, big=big: data.payload.update(big=len(big)))
register_py_op("object", RaisesOnDel("object"))
register_py_op("bound", RaisesOnDel("bound").method)
register_py_op("closure", (lambda held: lambda data: held)(RaisesOnDel("closure")))
register_py_op("not-callable", "not callable")
register_py_op("failing", failing)
del big

pipeline = Pipeline()
for name in ["function", "lambda-big", "object", "bound", "closure"]:
    pipeline.add_step(name)
kept = Data()
pipeline.run(kept)
kept.payload["self"] = kept  # a cycle through the payload

for bad in ["failing", "not-callable", "missing"]:
    broken = Pipeline()
    broken.add_step("function")
    broken.add_step(bad)
    try:
        broken.run(Data())
    except (ValueError, TypeError, RuntimeError):
        pass

def at_exit():
    register_py_op("at-exit", RaisesOnDel("at-exit"))
    late = Pipeline()
    late.add_step("at-exit")
    late.add_step("object")
    late.run(Data())

atexit.register(at_exit)

def exit_in_op(data):
    sys.exit(4)

def raise_in_op(data):
    raise LookupError("from op")

register_py_op("exit-in-op", exit_in_op)
register_py_op("raise-in-op", raise_in_op)
ending = Pipeline()
"""

ENDINGS = {
    "normal": ("pass", 0, None),
    "sys.exit": ("sys.exit(3)", 3, None),
    "uncaught": ("raise KeyError('uncaught')", 1, "KeyError: 'uncaught'"),
    "sys.exit-in-op": ("ending.add_step('exit-in-op'); ending.run(kept)", 4, None),
    "uncaught-in-op": (
        "ending.add_step('raise-in-op'); ending.run(kept)",
        1,
        "LookupError: from op",
    ),
}


@pytest.mark.parametrize("ending, status, error", ENDINGS.values(), ids=ENDINGS.keys())
def test_exit_with_python_ops_registered(run_python, ending, status, error):
    result = run_python(WORKLOAD + ending)

    assert result.returncode == status, result.stderr
    if error is None:
        assert result.stderr == ""
    else:
        lines = result.stderr.splitlines()
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[-1] == error
        assert all(line.startswith(" ") for line in lines[1:-1]), result.stderr
