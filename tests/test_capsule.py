"""The registration capsule, the header's import_register_op, and native ops registered
through them by the native test client."""

import ctypes
import datetime
import re
import sys
import types
from pathlib import Path

import pytest

import korvadyne
from korvadyne import Data, describe_ops, list_ops

# The native registration path: Debug builds check it too.
pytestmark = pytest.mark.debug_build

CAPSULE_NAME = b"korvadyne.register_op_v1"

# Own prototypes rather than ctypes.pythonapi's shared attributes, whose
# restype and argtypes other code may set differently.
capsule_get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
    ("PyCapsule_GetName", ctypes.pythonapi)
)
capsule_get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi)
)
capsule_get_context = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
    ("PyCapsule_GetContext", ctypes.pythonapi)
)
capsule_get_destructor = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
    ("PyCapsule_GetDestructor", ctypes.pythonapi)
)
# A plain C function type: ctypes releases the interpreter lock around the call.
RegisterOpFn = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)


def capsule():
    return korvadyne._backend._register_op_capsule


def payload_after(pipeline):
    data = Data()
    pipeline.run(data)
    return data.payload


def record_of(name):
    (record,) = [r for r in describe_ops() if r["name"] == name]
    return record


def test_capsule_object_and_name():
    assert type(capsule()).__name__ == "PyCapsule"
    assert capsule_get_name(capsule()) == CAPSULE_NAME
    assert capsule_get_pointer(capsule(), CAPSULE_NAME)
    assert capsule_get_context(capsule()) is None
    assert capsule_get_destructor(capsule()) is None


def test_installed_header_names_the_capsule():
    # Clients build against the header inside the installed package.
    header = Path(korvadyne.get_include(), "pipeline", "pipeline.hpp").read_text()
    declared = re.search(r'kRegisterOpCapsuleName\[\] = "([^"]*)";', header)
    assert declared and declared[1].encode() == CAPSULE_NAME
    assert "using RegisterOpFn" in header and "using CppOpFn" in header
    assert "import_register_op" in header


@pytest.mark.parametrize(
    "wrong_name",
    [
        b"korvadyne.register_op_v2",
        b"korvadyne.register_op_v1 ",
        b"KORVADYNE.register_op_v1",
        b"",
        None,
    ],
)
def test_pointer_under_another_name_is_refused(wrong_name):
    with pytest.raises(ValueError, match="incorrect name"):
        capsule_get_pointer(capsule(), wrong_name)


def test_op_registered_through_ctypes_runs(prefix, client, make_pipeline):
    register = RegisterOpFn(capsule_get_pointer(capsule(), CAPSULE_NAME))
    name, address = prefix + "via-ctypes", client.op_address("set_key")
    register(name.encode(), address)
    assert record_of(name) == {"name": name, "impl": "cpp", "cpp_fn_ptr": address}
    assert payload_after(make_pipeline(name)) == {"native": 1}


def test_null_name_is_refused_before_registering(client):
    before = sorted(list_ops())
    failure = client.try_register_null_name("count")
    assert failure is not None and failure[0] == "std::logic_error"
    assert sorted(list_ops()) == before


@pytest.mark.parametrize("tail", ["\0", "\0rest", "\0\0more"])
def test_name_ends_at_first_nul(prefix, client, make_pipeline, tail):
    client.register(prefix + "cut" + tail, "set_key")
    assert [n for n in list_ops() if n.startswith(prefix)] == [prefix + "cut"]
    assert payload_after(make_pipeline(prefix + "cut")) == {"native": 1}


def test_name_buffer_may_be_reused_after_the_call(prefix, client, make_pipeline):
    name = prefix + "scratch"
    client.register_from_scratch_buffer(name, "set_key")
    assert [n for n in list_ops() if n.startswith(prefix)] == [name]
    assert payload_after(make_pipeline(name)) == {"native": 1}


# pipeline::import_register_op, the header's way for a client to take the capsule.
@pytest.mark.parametrize("module_name", [None, "korvadyne._backend"])
def test_returns_the_capsules_function(client, module_name):
    assert client.import_register_op(module_name) == capsule_get_pointer(capsule(), CAPSULE_NAME)


def _module_with(name: str, **attributes: object) -> types.ModuleType:
    module = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(module, key, value)
    return module


@pytest.mark.parametrize(
    ("module", "error", "message"),
    [
        (None, ImportError, "No module named 'korvadyne_no_such_module'"),
        (_module_with("korvadyne_no_such_module"), AttributeError, "_register_op_capsule"),
        (
            _module_with("korvadyne_no_such_module", _register_op_capsule=datetime.datetime_CAPI),
            ValueError,
            "incorrect name",
        ),
        (
            _module_with("korvadyne_no_such_module", _register_op_capsule=42),
            ValueError,
            "invalid PyCapsule",
        ),
    ],
    ids=["missing module", "missing attribute", "wrong capsule", "not a capsule"],
)
def test_failure_sets_the_python_error(client, monkeypatch, module, error, message):
    if module is not None:
        monkeypatch.setitem(sys.modules, module.__name__, module)
    with pytest.raises(error, match=message):
        client.import_register_op("korvadyne_no_such_module")
