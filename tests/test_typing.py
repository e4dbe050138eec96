"""The type stubs: stubtest and mypy --strict agree with them and with the module."""

import ast
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import korvadyne._backend as backend

ROOT = Path(__file__).resolve().parent.parent
STUB = Path(backend.__file__).with_name("_backend.pyi")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs a mypy module with one cache for the whole file, outside the source tree."""
    work = tmp_path_factory.mktemp("mypy")

    def run(module: str, *args: str) -> subprocess.CompletedProcess[str]:
        if module == "mypy":
            args = ("--cache-dir", str(work / "cache"), *args)
        return subprocess.run(
            [sys.executable, "-m", module, *args],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=240,
        )

    return run


def test_stubtest_is_clean(mypy):
    result = mypy("mypy.stubtest", "korvadyne._backend")
    assert result.returncode == 0, result.stdout + result.stderr


def test_demo_passes_strict_mypy(mypy):
    result = mypy("mypy", "--strict", str(ROOT / "examples" / "demo.py"))
    assert result.returncode == 0, result.stdout + result.stderr


MISUSES = """\
from korvadyne import Data, Pipeline, describe_ops, list_ops, register_py_op
import korvadyne_text_ops
Data().payload = [1]
Pipeline().add_step(3)
Pipeline().run({})
register_py_op("op", 42)
name: int = list_ops()[0]
record: int = describe_ops()[0]
korvadyne_text_ops.register("op")
"""


def test_stubs_catch_misuse(mypy, tmp_path):
    """Each line after the imports is one wrong use that mypy must report."""
    source = tmp_path / "misuse.py"
    source.write_text(MISUSES)
    result = mypy("mypy", "--strict", str(source))
    flagged = {int(m) for m in re.findall(r"misuse\.py:(\d+): error", result.stdout)}
    assert flagged == set(range(3, len(MISUSES.splitlines()) + 1)), result.stdout


def _stub_parameters() -> dict[str, list[str]]:
    """Parameter names of every function in the stub, keyed by dotted name."""
    found: dict[str, list[str]] = {}
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        scopes = [(node.name + ".", node.body)] if isinstance(node, ast.ClassDef) else []
        for scope, body in [("", [node]), *scopes]:
            for item in body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    args = item.args.posonlyargs + item.args.args
                    found[scope + item.name] = [a.arg for a in args]
    return found


def _runtime_parameters(name: str) -> list[str]:
    """Parameter names from the signature line pybind11 writes as the docstring."""
    target = backend
    for part in name.split("."):
        target = getattr(target, part)
    signature = inspect.getdoc(target).splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    return [p.split(":")[0].strip() for p in inside.split(", ") if p]


@pytest.mark.parametrize("name", sorted(_stub_parameters()))
def test_stub_parameters_match_the_bindings(name):
    assert _stub_parameters()[name] == _runtime_parameters(name)


@pytest.mark.parametrize(
    "target",
    [["-p", "korvadyne"], [str(ROOT / "examples" / "scale_out.py")]],
    ids=["package", "scale_out"],
)
def test_package_and_scale_out_pass_strict_mypy(mypy, target):
    if "scale_out" in target[0]:
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    result = mypy("mypy", "--strict", *target)
    assert result.returncode == 0, result.stdout + result.stderr


LAYER_MISUSES = """\
from korvadyne import Data, Pipeline, op
from korvadyne import op_origin, load_plugins, PluginError
Data([1])
Pipeline("a").steps.append("b")
Pipeline([3])
op("a")(42)
@op("b")
def two(a: int, b: int) -> None: ...
op_origin(["impl"])
name: int = load_plugins()[0]
"""


def test_stubs_catch_misuse_of_the_layer(mypy, tmp_path):
    """Each line after the imports, but for the decorated function, is a wrong use."""
    source = tmp_path / "layer_misuse.py"
    source.write_text(LAYER_MISUSES)
    result = mypy("mypy", "--strict", str(source))
    flagged = {int(m) for m in re.findall(r"layer_misuse\.py:(\d+): error", result.stdout)}
    assert flagged == {3, 4, 5, 6, 7, 9, 10}, result.stdout
