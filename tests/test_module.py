"""The `_backend` module surface: attributes, docstrings, Data and Pipeline objects, import rules."""

import collections
import gc
import json
import os
import shutil
import subprocess
import textwrap
import types
import weakref

import pytest

import korvadyne._backend as backend
from korvadyne import register_py_op
from korvadyne._backend import Data, Pipeline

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


class TestPayload:
    def test_read_gives_the_stored_dict(self):
        data = Data()
        assert type(data.payload) is dict and data.payload == {}
        assert data.payload is data.payload

    def test_each_data_has_its_own_dict(self):
        first, second = Data(), Data()
        first.payload["only"] = "first"
        assert first.payload is not second.payload and second.payload == {}

    @pytest.mark.parametrize(
        "make",
        [dict, collections.OrderedDict, lambda: collections.defaultdict(list), lambda: {"k": 1}],
        ids=["dict", "OrderedDict", "defaultdict", "filled"],
    )
    def test_set_keeps_the_very_dict(self, make):
        data = Data()
        value = make()
        data.payload = value
        assert data.payload is value

    @pytest.mark.parametrize(
        "value",
        [None, [], [("k", 1)], types.MappingProxyType({}), collections.UserDict(), 0, "d"],
        ids=repr,
    )
    def test_set_rejects_non_dicts_and_keeps_payload(self, value):
        data = Data()
        payload = data.payload
        payload["kept"] = True
        with pytest.raises(TypeError):
            data.payload = value
        assert data.payload is payload and payload == {"kept": True}

    def test_delete_is_refused(self):
        data = Data()
        payload = data.payload
        with pytest.raises(AttributeError):
            del data.payload
        assert data.payload is payload

    def test_replaced_and_owned_dicts_are_released(self):
        class Tracked(dict):
            pass

        data = Data()
        first = Tracked()
        data.payload = first
        released = weakref.ref(first)
        del first
        data.payload = Tracked()
        assert released() is None

        last = weakref.ref(data.payload)
        del data
        gc.collect()
        assert last() is None


class TestInstances:
    @pytest.mark.parametrize("cls", [Data, Pipeline])
    def test_no_new_attributes(self, cls):
        obj = cls()
        with pytest.raises(AttributeError):
            obj.extra = 1
        assert not hasattr(obj, "__dict__")

    def test_data_subclass_runs(self, prefix):
        class Record(Data):
            def __init__(self, label):
                super().__init__()
                self.label = label

        seen = []
        register_py_op(prefix + "op", lambda data: seen.append((data, data.label)))
        pipeline = Pipeline()
        pipeline.add_step(prefix + "op")
        record = Record("mine")
        pipeline.run(record)
        assert seen == [(record, "mine")] and seen[0][0] is record

    def test_pipeline_subclass_runs(self, prefix):
        class Named(Pipeline):
            def __init__(self, *steps):
                super().__init__()
                for step in steps:
                    self.add_step(step)

        register_py_op(prefix + "op", lambda data: data.payload.update(ran=True))
        data = Data()
        Named(prefix + "op").run(data)
        assert data.payload == {"ran": True}


def test_reimport_and_reload_change_nothing(run_python):
    result = run_python("""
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
        """)
    assert (result.stdout, result.stderr) == ("['kept'] {'kept': True}\n", "")


def test_second_copy_under_another_name_fails_and_stays_unloaded(run_python):
    result = run_python(f"""
        import importlib.util
        import korvadyne._backend as backend
        for attempt in range(2):
            spec = importlib.util.spec_from_file_location("_backend", {backend.__file__!r})
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
            except ImportError as exc:
                print(exc, exc.__cause__)
        print(backend.Data().payload)
        """)
    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        'generic_type: type "Data" is already registered! None',
    ] * 2 + ["{}"]


def mismatch(version):
    return (
        "Python version mismatch: module was compiled for Python 3.12, "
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


@pytest.mark.parametrize("version", ["3.13", "3.11"])
def test_other_interpreter_version_is_refused(run_python, version):
    # Lazy, global binding lets the loader get past symbols this interpreter lacks.
    result = run_python(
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
    )
    assert result.stderr == ""
    kind, message, full_version = json.loads(result.stdout)
    assert full_version.startswith(version + ".")
    assert kind == "ImportError"
    assert message == mismatch(full_version)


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


@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.12", True),
        ("3.12.1 (main) [GCC]", True),
        ("3.12 custom", True),
        ("3.13.0", False),
        ("3.1.2", False),
        ("3.120", False),
        ("3.11.9", False),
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
    assert (result.stdout, result.stderr) == (expected + "\n", "")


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
