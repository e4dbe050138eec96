"""The registration capsule: the capsule object and native ops registered through it."""

import ctypes
import re
from pathlib import Path

import pytest

import korvadyne
from korvadyne import Data, Pipeline, describe_ops, list_ops, register_py_op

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


def run_steps(*steps, data=None):
    data = Data() if data is None else data
    pipeline = Pipeline()
    for step in steps:
        pipeline.add_step(step)
    pipeline.run(data)
    return data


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


def test_op_registered_through_ctypes_runs(prefix, client):
    register = RegisterOpFn(capsule_get_pointer(capsule(), CAPSULE_NAME))
    name, address = prefix + "via-ctypes", client.op_address("set_key")
    register(name.encode(), address)
    assert record_of(name) == {"name": name, "impl": "cpp", "cpp_fn_ptr": address}
    assert run_steps(name).payload == {"native": 1}


def test_native_op_works_on_the_callers_data(prefix, client):
    native, python = prefix + "native", prefix + "python"
    client.register(native, "set_key")
    assert native in list_ops()
    assert record_of(native)["cpp_fn_ptr"] == client.op_address("set_key")

    rebound = {"from": "python"}

    def rebind(data):
        data.payload = rebound

    register_py_op(python, rebind)
    data = Data()
    run_steps(python, native, data=data)
    # The native op wrote into the dict the Python step bound, on the caller's Data.
    assert data.payload is rebound
    assert rebound == {"from": "python", "native": 1}


def test_native_rebind_reaches_later_python_steps(prefix, client):
    native, python = prefix + "rebind", prefix + "look"
    client.register(native, "rebind")
    seen = []
    register_py_op(python, lambda data: seen.append(data.payload))
    data = Data()
    original = data.payload
    run_steps(native, python, data=data)
    assert data.payload is seen[0] and data.payload is not original
    assert data.payload == {"rebound_by": "native"}


def register_via(client, how, name, kind):
    """Registers `name` through the capsule or from Python; a refusal raises RuntimeError."""
    if how == "capsule":
        failure = client.try_register(name, kind)
        if failure is not None:
            raise RuntimeError(*failure)
    else:
        register_py_op(name, lambda data: data.payload.update(native=kind))


@pytest.mark.parametrize("first", ["capsule", "python"])
@pytest.mark.parametrize("second", ["capsule", "python"])
def test_duplicate_leaves_the_first_in_force(prefix, client, first, second):
    name = prefix + "dup"
    register_via(client, first, name, "set_key")
    before = record_of(name)
    with pytest.raises(RuntimeError) as excinfo:
        register_via(client, second, name, "rebind")
    expected = "Operation already registered: " + name
    if second == "capsule":
        assert excinfo.value.args == ("std::runtime_error", expected)
    else:
        assert str(excinfo.value) == expected
    after = record_of(name)
    assert after == before
    if first == "python":
        assert after["callable"] is before["callable"]
    assert run_steps(name).payload == {"native": 1 if first == "capsule" else "set_key"}


def test_null_name_is_refused_before_registering(client):
    before = sorted(list_ops())
    failure = client.try_register_null_name("count")
    assert failure is not None and failure[0] == "std::logic_error"
    assert sorted(list_ops()) == before


def test_null_function_is_registered_and_fails_when_run(prefix, client):
    name, earlier = prefix + "null", prefix + "earlier"
    client.register(name, "null")
    register_py_op(earlier, lambda data: data.payload.update(earlier=True))
    assert record_of(name) == {"name": name, "impl": "cpp", "cpp_fn_ptr": 0}
    data = Data()
    with pytest.raises(RuntimeError) as excinfo:
        run_steps(earlier, name, data=data)
    assert str(excinfo.value) == "Null cpp function pointer for op: " + name
    assert data.payload == {"earlier": True}


def test_empty_name_is_accepted(run_python):
    # One empty name per process: in a subprocess so that no other test meets it.
    proc = run_python(
        """
        import korvadyne, korvadyne_test_client as client
        client.register("", "set_key")
        assert "" in korvadyne.list_ops()
        pipeline = korvadyne.Pipeline()
        pipeline.add_step("")
        data = korvadyne.Data()
        pipeline.run(data)
        print(data.payload)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "{'native': 1}"


@pytest.mark.parametrize("tail", ["\0", "\0rest", "\0\0more"])
def test_name_ends_at_first_nul(prefix, client, tail):
    client.register(prefix + "cut" + tail, "set_key")
    assert [n for n in list_ops() if n.startswith(prefix)] == [prefix + "cut"]
    assert run_steps(prefix + "cut").payload == {"native": 1}


def test_name_buffer_may_be_reused_after_the_call(prefix, client):
    name = prefix + "scratch"
    client.register_from_scratch_buffer(name, "set_key")
    assert [n for n in list_ops() if n.startswith(prefix)] == [name]
    assert run_steps(name).payload == {"native": 1}


def test_throwing_native_op_stops_the_run(prefix, client):
    before, throws, after = prefix + "before", prefix + "throws", prefix + "after"
    register_py_op(before, lambda data: data.payload.update(before=True))
    client.register(throws, "throw")
    register_py_op(after, lambda data: data.payload.update(after=True))
    data = Data()
    with pytest.raises(RuntimeError, match="^native op failed$"):
        run_steps(before, throws, after, data=data)
    assert data.payload == {"before": True}
