"""The `_backend` module surface: attributes and docstrings, import, reload, and the
interpreter version it accepts."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import korvadyne
import korvadyne._backend as backend
from korvadyne._backend import Data, Pipeline
from process_checks import assert_exited

OWN_ATTRIBUTES = [
    "Data",
    "Pipeline",
    "register_cpp_op",
    "register_py_op",
    "list_ops",
    "describe_ops",
    "_register_op_capsule",
]


class TestSurface:
    def test_own_attributes_follow_standard_ones_in_order(self):
        names = list(vars(backend))
        standard = [n for n in names if n.startswith("__") and n.endswith("__")]
        assert names == standard + OWN_ATTRIBUTES
        assert {"__name__", "__doc__", "__spec__", "__file__"} <= set(standard)

    @pytest.mark.parametrize("obj", [backend, Data, Pipeline], ids=["module", "Data", "Pipeline"])
    def test_no_docstring(self, obj):
        assert obj.__doc__ is None

    def test_payload_docstring(self):
        assert Data.payload.__doc__ == "Generic payload dict shared across ops"

    @pytest.mark.parametrize(
        "function, name, params",
        [
            (Data.__init__, "__init__", ["self"]),
            (Pipeline.__init__, "__init__", ["self"]),
            (Pipeline.add_step, "add_step", ["self", "name"]),
            (Pipeline.run, "run", ["self", "data"]),
            (backend.register_cpp_op, "register_cpp_op", ["name", "fn"]),
            (backend.register_py_op, "register_py_op", ["name", "fn"]),
        ],
        ids=lambda v: v if isinstance(v, str) else None,
    )
    def test_docstring_is_signature_line_only(self, function, name, params):
        doc = function.__doc__
        assert doc.startswith(name + "(") and doc.endswith("\n") and doc.count("\n") == 1
        signature = doc[len(name) + 1 : doc.rindex(") -> ")]
        shown = [part.split(":")[0] for part in signature.split(", ")] if signature else []
        assert shown == params

    def test_run_signature_names_the_data_class(self):
        assert "data: korvadyne._backend.Data)" in Pipeline.run.__doc__


def test_reimport_and_reload_change_nothing(assert_python_ok):
    out = assert_python_ok(
        """
        import importlib, sys
        import korvadyne._backend as first
        first.register_py_op("kept", lambda data: data.payload.update(kept=True))
        # The import system itself rewrites __spec__ and its kin.
        attributes = {k: v for k, v in vars(first).items() if not k.startswith("__")}

        del sys.modules["korvadyne._backend"]
        again = importlib.import_module("korvadyne._backend")
        assert again is first and again.Data is attributes["Data"]
        assert importlib.reload(again) is first
        assert all(vars(first)[k] is v for k, v in attributes.items()), "attributes replaced"
        assert [k for k in vars(first) if not k.startswith("__")] == list(attributes)

        pipeline = again.Pipeline()
        pipeline.add_step("kept")
        data = again.Data()
        pipeline.run(data)
        print(again.list_ops(), data.payload)
        """,
        stderr="",
    )
    assert out == "['kept'] {'kept': True}\n"


def test_second_copy_under_another_name_fails_and_stays_unloaded(assert_python_ok):
    out = assert_python_ok(
        f"""
        import importlib.util
        import korvadyne._backend as backend
        for attempt in range(2):
            spec = importlib.util.spec_from_file_location("_backend", {backend.__file__!r})
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
            except ImportError as exc:
                print(exc, exc.__cause__)
        print(backend.Data().payload)
        """,
        stderr="",
    )
    assert out.splitlines() == [
        'generic_type: type "Data" is already registered! None',
    ] * 2 + ["{}"]


# The version this build of the module is for, from its own file name
# (`_backend.cpython-312-….so`): the tests run on either supported version.
BUILT_FOR = "3.{}".format(re.search(r"\.cpython-3(\d+)", backend.__file__)[1])


def mismatch(version):
    return (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, "
        f"but the interpreter version is incompatible: {version}."
    )


def other_interpreter(version):
    """The interpreter of another Python version: pyenv's, else the one on PATH."""
    try:
        prefix = subprocess.run(
            ["pyenv", "prefix", version], capture_output=True, text=True, timeout=30
        ).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        prefix = ""
    executable = shutil.which(f"{prefix}/bin/python{version}") if prefix else None
    executable = executable or shutil.which(f"python{version}")
    if executable is None:
        pytest.skip(f"Python {version} is not installed")
    return executable


@pytest.mark.parametrize("version", [v for v in ("3.11", "3.12", "3.13") if v != BUILT_FOR])
def test_other_interpreter_version_is_refused(assert_python_ok, version):
    # Lazy, global binding lets the loader get past symbols this interpreter lacks.
    out = assert_python_ok(
        f"""
        import importlib.util, json, os, sys
        sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)
        spec = importlib.util.spec_from_file_location("_backend", {backend.__file__!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as exc:
            print(json.dumps([type(exc).__name__, str(exc), sys.version]))
        """,
        executable=other_interpreter(version),
        stderr="",
    )
    kind, message, full_version = json.loads(out)
    assert full_version.startswith(version + ".")
    assert kind == "ImportError"
    assert message == mismatch(full_version)


@pytest.mark.parametrize("version", [v for v in ("3.12", "3.13") if v != BUILT_FOR])
def test_an_import_under_another_version_finds_no_module(version):
    # What docs/errors.md promises: the build's site-packages on another version's path.
    site = Path(korvadyne.__file__).parent.parent
    result = subprocess.run(
        [other_interpreter(version), "-c", "import korvadyne"],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": str(site)},
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "ModuleNotFoundError: No module named 'korvadyne._backend'"
    )


VERSION_SHIM = """
#include <stdlib.h>
const char *Py_GetVersion(void) { return getenv("KORVADYNE_FAKE_VERSION"); }
"""


@pytest.fixture(scope="session")
def version_shim(tmp_path_factory):
    """A preloadable library whose Py_GetVersion returns $KORVADYNE_FAKE_VERSION."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the version shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(VERSION_SHIM)
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", folder / "shim.so", folder / "shim.c"],
        check=True,
        timeout=60,
    )
    return folder / "shim.so"


_MINOR = int(BUILT_FOR.split(".")[1])


@pytest.mark.parametrize(
    "version, accepted",
    [
        (BUILT_FOR, True),
        (f"{BUILT_FOR}.1 (main) [GCC]", True),
        (f"{BUILT_FOR} custom", True),
        (f"3.{_MINOR + 1}.0", False),
        ("3.1.2", False),
        (f"{BUILT_FOR}0", False),
        (f"3.{_MINOR - 1}.9", False),
        ("2.7.18", False),
    ],
)
def test_version_string_check(run_python, monkeypatch, version_shim, version, accepted):
    # The module resolves Py_GetVersion in the global scope, as ctypes does here:
    # the preloaded one wins unless the executable itself defines it.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(version_shim)]))
    monkeypatch.setenv("LD_PRELOAD", preload)
    monkeypatch.setenv("KORVADYNE_FAKE_VERSION", version)
    result = run_python("""
        import ctypes, os
        ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
        if ctypes.pythonapi.Py_GetVersion().decode() != os.environ["KORVADYNE_FAKE_VERSION"]:
            print("shim not in effect")
        try:
            import korvadyne._backend as backend
            print(backend.Data().payload)
        except ImportError as exc:
            print(exc)
        """)
    if result.stdout.startswith("shim not in effect"):
        pytest.skip("this interpreter's executable defines Py_GetVersion itself")
    expected = "{}" if accepted else mismatch(version)
    assert assert_exited(result, stderr="") == expected + "\n"
