"""Arbitrary names, arguments and payload values through the whole surface, in-process.

A crash here kills pytest, which is the signal; what Python sees must be one of
the documented errors, never a SystemError or a wrong exception object.
"""

import collections
import itertools

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import korvadyne._backend as backend

_examples = itertools.count()

# Names that may be registered in this process: anything that is UTF-8 (names
# that are not would break listing for every later test), and strs that cannot
# be encoded at all.
registrable_names = st.one_of(
    st.text(),
    st.text().map(str.encode),
    st.text().map(lambda s: bytearray(s.encode())),
)
# Values that only ever reach add_step, run and conversions: anything at all.
any_values = st.one_of(
    registrable_names,
    st.binary(),
    st.none(),
    st.integers(),
    st.floats(),
    st.lists(st.integers(), max_size=3),
    st.builds(object),
)
payload_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(), st.binary()),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=4), inner, max_size=4)
    ),
    max_leaves=12,
)
payloads = st.one_of(
    st.dictionaries(st.text(max_size=4), payload_values, max_size=4),
    st.dictionaries(st.text(max_size=4), payload_values, max_size=4).map(collections.OrderedDict),
    any_values,
)


class Marker(BaseException):
    """Not even an Exception: it must still come through unchanged."""


def raised(call):
    try:
        call()
    except BaseException as exc:  # judged by the caller
        return exc
    return None


def prefixed(prefix, value):
    """`value` under `prefix` when it is a name at all; other values as they are."""
    if isinstance(value, str):
        return prefix + value
    if isinstance(value, (bytes, bytearray)):
        return type(value)(prefix.encode() + value)
    return value


def allowed(exc, *types):
    assert exc is None or type(exc) in types, repr(exc)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    name=registrable_names,
    steps=st.lists(any_values, max_size=4),
    fn=st.one_of(st.just("store"), st.just("store"), any_values),
    payload=payloads,
    value=payload_values,
    kind=st.sampled_from(["set_key", "count", "rebind", "throw", "noop", "null"]),
)
def test_bad_input_never_crashes(client, name, steps, fn, payload, value, kind):
    number = next(_examples)
    # Fuzzed names under one prefix, the fixed ops under another: a fuzzed
    # name never takes a fixed op's name.
    prefix, fixed = f"fuzz#{number}.", f"fuzz#{number}!"
    full = prefixed(prefix, name)
    marker = Marker()

    def store(data):
        data.payload[repr(value)[:20]] = value

    def rebind(data):
        data.payload = payload

    def throw(data):
        raise marker

    fn = store if fn == "store" else fn
    allowed(raised(lambda: backend.register_py_op(full, fn)), TypeError, RuntimeError)
    allowed(raised(lambda: backend.register_py_op(name=full, fn=store)), TypeError, RuntimeError)
    allowed(raised(lambda: backend.register_py_op(full)), TypeError)
    allowed(raised(lambda: backend.register_cpp_op(full, fn)), TypeError)
    allowed(raised(lambda: client.try_register(full, kind)), TypeError, UnicodeDecodeError)
    for op, suffix in ((store, "store"), (rebind, "rebind"), (throw, "throw")):
        backend.register_py_op(fixed + suffix, op)

    data = backend.Data()
    allowed(raised(lambda: setattr(data, "payload", payload)), TypeError)
    allowed(raised(lambda: backend.Data(payload)), TypeError)
    pipeline = backend.Pipeline()
    fuzzed = [prefixed(prefix, step) for step in steps]
    for step in [fixed + "store", fixed + "rebind", full, *fuzzed, fixed + "throw"]:
        allowed(raised(lambda step=step: pipeline.add_step(step)), TypeError)
    failure = raised(lambda: pipeline.run(data))
    event(f"run: {type(failure).__name__}")
    # Registered callables raise anything, Marker included; the rest is ours.
    if not isinstance(failure, Marker):
        allowed(failure, TypeError, RuntimeError, UnicodeDecodeError)
    else:
        assert failure is marker
    allowed(raised(lambda: pipeline.run(payload)), TypeError)
    assert isinstance(data.payload, dict)

    names = backend.list_ops()
    records = backend.describe_ops()
    assert [record["name"] for record in records] == names
    assert fixed + "store" in names
