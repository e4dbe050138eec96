"""pipeline::import_register_op, the header's way for a client to take the capsule."""

import ctypes
import datetime
import sys
import types

import pytest

import korvadyne._backend as backend

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _registration_function_address() -> int:
    return _capsule_pointer(backend._register_op_capsule, b"korvadyne.register_op_v1")


@pytest.mark.parametrize("module_name", [None, "korvadyne._backend"])
def test_returns_the_capsules_function(client, module_name):
    assert client.import_register_op(module_name) == _registration_function_address()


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
