"""The op table: registration of either kind, duplicates, names as bytes, the empty name,
null functions, argument conversion."""

import itertools
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvadyne import Data, Pipeline, describe_ops, list_ops, register_cpp_op, register_py_op


def marker(tag):
    """A Python op that records `tag` in the payload under "ran"."""

    def op(data):
        data.payload.setdefault("ran", []).append(tag)

    return op


@pytest.fixture
def payload_after(make_pipeline):
    """`payload_after(*names)`: the payload of a fresh Data run through those steps."""

    def run(*names):
        data = Data()
        make_pipeline(*names).run(data)
        return data.payload

    return run


def record_of(name):
    (record,) = [r for r in describe_ops() if r["name"] == name]
    return record


def register(kind, name, client, tag):
    if kind == "python":
        register_py_op(name, marker(tag))
    else:
        client.register(name, "set_key")


def try_register(kind, name, client):
    """Registers a second op under `name`; returns the error message or None."""
    if kind == "python":
        try:
            register_py_op(name, marker("second"))
        except RuntimeError as exc:
            return str(exc)
        return None
    failure = client.try_register(name, "rebind")
    if failure is None:
        return None
    # The capsule reports a taken name as std::runtime_error, never a Python error.
    assert failure[0] == "std::runtime_error"
    return failure[1]


FIRST_EFFECT = {"python": {"ran": ["first"]}, "cpp": {"native": 1}}


@pytest.mark.parametrize("first", ["python", "cpp"])
@pytest.mark.parametrize("second", ["python", "cpp"])
def test_duplicate_of_either_kind_fails_and_keeps_first(
    prefix, client, payload_after, first, second
):
    name = prefix + "op"
    register(first, name, client, "first")
    before = record_of(name)

    assert try_register(second, name, client) == f"Operation already registered: {name}"
    assert list_ops().count(name) == 1
    after = record_of(name)
    assert after == before
    if first == "python":
        assert after["callable"] is before["callable"]
    assert payload_after(name) == FIRST_EFFECT[first]


@pytest.mark.parametrize(
    "first, second",
    [
        ("Op", "op"),
        ("op", "op "),
        ("op", " op"),
        ("op\0tail", "op"),
        ("op\0a", "op\0b"),
        ("\u00e9", "e\u0301"),  # same text, different bytes: no normalisation
    ],
    ids=["case", "trailing-blank", "leading-blank", "nul-vs-prefix", "after-nul", "unnormalised"],
)
def test_names_differ_by_any_byte(prefix, payload_after, first, second):
    register_py_op(prefix + first, marker("first"))
    register_py_op(prefix + second, marker("second"))

    assert payload_after(prefix + first) == {"ran": ["first"]}
    assert payload_after(prefix + second) == {"ran": ["second"]}


class Str(str):
    pass


class Bytes(bytes):
    pass


class ByteArray(bytearray):
    pass


SPELLINGS = {
    "str": lambda name: name,
    "bytes": lambda name: name.encode(),
    "bytearray": lambda name: bytearray(name.encode()),
    "str-subclass": lambda name: Str(name),
    "bytes-subclass": lambda name: Bytes(name.encode()),
    "bytearray-subclass": lambda name: ByteArray(name.encode()),
}


@pytest.mark.parametrize("registered_as", ["str", "bytes", "bytearray-subclass"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_str_and_its_utf8_bytes_are_one_name(prefix, payload_after, registered_as, spelling):
    name = prefix + "na\u00efve-\u03a9p"
    register_py_op(SPELLINGS[registered_as](name), marker("first"))

    with pytest.raises(RuntimeError) as excinfo:
        register_py_op(SPELLINGS[spelling](name), marker("second"))
    assert str(excinfo.value) == f"Operation already registered: {name}"
    assert list_ops().count(name) == 1
    assert payload_after(SPELLINGS[spelling](name)) == {"ran": ["first"]}


_examples = itertools.count()


@settings(max_examples=40, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    names=st.lists(st.text(max_size=6), min_size=1, max_size=4, unique=True),
    spellings=st.data(),
)
def test_any_names_are_their_bytes(prefix, payload_after, names, spellings):
    # Valid UTF-8 only: one undecodable name would break listing for the session.
    base = f"{prefix}{next(_examples)}/"

    def spell():
        return SPELLINGS[spellings.draw(st.sampled_from(list(SPELLINGS)))]

    for index, name in enumerate(names):
        register_py_op(spell()(base + name), marker(index))

    for index, name in enumerate(names):
        assert payload_after(spell()(base + name)) == {"ran": [index]}
        with pytest.raises(RuntimeError, match="^Operation already registered: "):
            register_py_op(spell()(base + name), marker("again"))


@pytest.mark.parametrize("fn", [None, 42, "not callable", object()], ids=repr)
def test_any_object_registers_as_python_op(prefix, fn):
    register_py_op(prefix + "op", fn)
    assert prefix + "op" in list_ops()


def test_registration_by_keywords(prefix, payload_after):
    register_py_op(fn=marker("kw"), name=prefix + "kw")
    register_py_op(prefix + "mixed", fn=marker("mixed"))
    assert payload_after(prefix + "kw", prefix + "mixed") == {"ran": ["kw", "mixed"]}


BAD_CALLS = {
    "name-None": lambda p, f: register_py_op(None, f),
    "name-int": lambda p, f: register_py_op(42, f),
    "name-float": lambda p, f: register_py_op(1.5, f),
    "name-list": lambda p, f: register_py_op([p], f),
    "name-memoryview": lambda p, f: register_py_op(memoryview(p.encode()), f),
    "name-lone-surrogate": lambda p, f: register_py_op(p + "\ud800", f),
    "no-args": lambda p, f: register_py_op(),
    "one-arg": lambda p, f: register_py_op(p),
    "three-args": lambda p, f: register_py_op(p, f, f),
    "unknown-keyword": lambda p, f: register_py_op(p, func=f),
    "extra-keyword": lambda p, f: register_py_op(p, f, fn=f),
    "name-twice": lambda p, f: register_py_op(p, name=p),
}


@pytest.mark.parametrize("call", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_arguments_are_type_errors_and_register_nothing(prefix, call):
    fn = marker("x")
    before = list_ops()
    refs = sys.getrefcount(fn)

    with pytest.raises(TypeError, match=r"^register_py_op\(\): incompatible function arguments"):
        call(prefix, fn)

    assert list_ops() == before
    assert sys.getrefcount(fn) == refs


def native_address(client):
    return client.op_address("set_key")


@pytest.mark.parametrize(
    "make_fn",
    [
        lambda c: None,
        lambda c: 0,
        lambda c: marker("x"),
        lambda c: len,
        lambda c: Pipeline().run,
        native_address,
    ],
    ids=["None", "zero", "python-function", "builtin", "bound-native-method", "native-address"],
)
def test_register_cpp_op_never_converts_fn(prefix, payload_after, client, make_fn):
    name = prefix + "op"
    with pytest.raises(TypeError, match=r"^register_cpp_op\(\): incompatible function arguments"):
        register_cpp_op(name, make_fn(client))

    assert name not in list_ops()
    register_py_op(name, marker("free"))  # the name is still free
    assert payload_after(name) == {"ran": ["free"]}


def test_null_function_registers_and_fails_only_when_run(prefix, client, make_pipeline):
    name, earlier = prefix + "null", prefix + "earlier"
    client.register(name, "null")
    register_py_op(earlier, marker("earlier"))
    assert record_of(name) == {"name": name, "impl": "cpp", "cpp_fn_ptr": 0}
    data = Data()
    with pytest.raises(RuntimeError) as excinfo:
        make_pipeline(earlier, name).run(data)
    assert str(excinfo.value) == "Null cpp function pointer for op: " + name
    assert data.payload == {"ran": ["earlier"]}


@pytest.mark.parametrize(
    "first, effect",
    [
        ("register_py_op(b'', lambda data: data.payload.update(empty=True))", "{'empty': True}"),
        ("client.register('', 'set_key')", "{'native': 1}"),
    ],
    ids=["python", "capsule"],
)
def test_empty_name_is_one_ordinary_name(assert_python_ok, first, effect):
    # In a fresh process: the empty name is shared by the whole process.
    out = assert_python_ok(
        f"""
        from korvadyne import Data, Pipeline, list_ops, register_py_op
        import korvadyne_test_client as client

        pipeline = Pipeline()
        pipeline.add_step("")
        try:
            pipeline.run(Data())
        except RuntimeError as exc:
            print(repr(str(exc)))

        {first}
        for again in ["", b"", bytearray()]:
            try:
                register_py_op(again, print)
            except RuntimeError as exc:
                print(repr(str(exc)))
        print(client.try_register("", "noop"))
        print(list_ops())

        data = Data()
        pipeline.run(data)
        print(data.payload)
        """,
        stderr="",
    )
    assert out.splitlines() == [
        "'Unknown operation: '",
        *["'Operation already registered: '"] * 3,
        "('std::runtime_error', 'Operation already registered: ')",
        "['']",
        effect,
    ]
