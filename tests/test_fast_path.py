"""Cases the fast paths of Pipeline.run and registration could break."""

import re
import sys
import threading
import weakref

import pytest

from korvadyne import Data, Pipeline, describe_ops, list_ops, register_py_op


def pipeline(*names: str) -> Pipeline:
    p = Pipeline()
    for name in names:
        p.add_step(name)
    return p


def recorder(seen: list):
    def op(data):
        seen.append(data)

    return op


# A run whose caller holds the Data by a borrowed pointer only: nothing but the
# list `holder` owns it until the first step empties that list.
DROPPED_ARGUMENT = """
    import ctypes, gc, weakref
    import korvadyne as k
    import korvadyne_test_client as client

    holder = [k.Data()]
    holder[0].payload["x"] = 1
    address = id(holder[0])
    alive = weakref.ref(holder[0])
    seen = []

    def drop(data):
        holder.clear()

    def churn(data):
        # Reuses the memory of a freed Data, so that a dangling one shows.
        junk = [k.Data() for _ in range(2000)]
        seen.append((id(data), dict(data.payload)))
        del junk

    k.register_py_op("drop", drop)
    k.register_py_op("churn", churn)
    client.register("native", "set_key")
    p = k.Pipeline()
    for name in ["drop", "churn", "native", "churn"]:
        p.add_step(name)

    call = ctypes.pythonapi.PyObject_CallOneArg
    call.argtypes = [ctypes.py_object, ctypes.c_void_p]
    call.restype = ctypes.py_object
    assert call(p.run, address) is None
    gc.collect()
    assert seen == [(address, {"x": 1}), (address, {"x": 1, "native": 1})], seen
    assert alive() is None, "the run kept the Data alive after returning"
    print("ok")
"""


def test_op_dropping_the_last_other_reference_to_its_argument(run_python):
    done = run_python(DROPPED_ARGUMENT, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


class Sub(Data):
    pass


@pytest.mark.parametrize("make", [Data, Sub], ids=["Data", "subclass"])
def test_every_step_gets_the_callers_object(prefix, client, make):
    data = make()
    seen: list = []
    register_py_op(prefix + "rec", recorder(seen))
    client.register(prefix + "native", "set_key")
    steps = [prefix + ("rec" if i % 3 else "native") for i in range(30)]
    pipeline(*steps).run(data)
    assert len(seen) == steps.count(prefix + "rec")
    assert all(arg is data for arg in seen)
    assert type(seen[0]) is make
    assert data.payload == {"native": 1}


def test_subclass_state_is_seen_by_ops(prefix):
    data = Sub()
    data.tag = "mine"
    register_py_op(prefix + "read", lambda d: d.payload.__setitem__("tag", d.tag))
    register_py_op(prefix + "write", lambda d: setattr(d, "tag", "changed"))
    pipeline(prefix + "read", prefix + "write", prefix + "read").run(data)
    assert data.payload == {"tag": "changed"}
    assert data.tag == "changed"


def test_refcounts_balance_over_runs(prefix, client):
    data = Data()
    returned = []

    def make_result(d):
        obj = type("Result", (), {})()
        returned.append(weakref.ref(obj))
        return obj

    def fail(d):
        raise ValueError("stop")

    register_py_op(prefix + "ret", make_result)
    register_py_op(prefix + "fail", fail)
    client.register(prefix + "native", "noop")
    ok = pipeline(*[prefix + "ret", prefix + "native"] * 5)
    failing = pipeline(prefix + "ret", prefix + "fail", prefix + "ret")
    before = sys.getrefcount(data), sys.getrefcount(data.payload)
    for _ in range(20):
        ok.run(data)
        with pytest.raises(ValueError, match="stop"):
            failing.run(data)
    assert (sys.getrefcount(data), sys.getrefcount(data.payload)) == before
    assert len(returned) == 20 * 6
    assert all(ref() is None for ref in returned), "an op's result was kept"


def test_nested_runs_over_one_data_and_another(prefix, client):
    outer_data, other = Data(), Data()
    seen: list = []
    inner_same = pipeline(prefix + "rec", prefix + "native", prefix + "rec")
    inner_other = pipeline(prefix + "rec")

    def nest(d):
        seen.append(("nest", id(d)))
        inner_same.run(d)
        inner_other.run(other)
        seen.append(("after", id(d)))

    register_py_op(prefix + "rec", lambda d: seen.append(("rec", id(d))))
    register_py_op(prefix + "nest", nest)
    client.register(prefix + "native", "set_key")
    before = sys.getrefcount(outer_data), sys.getrefcount(other)
    pipeline(prefix + "nest", prefix + "rec", prefix + "nest").run(outer_data)
    o, x = id(outer_data), id(other)
    once = [("nest", o), ("rec", o), ("rec", o), ("rec", x), ("after", o)]
    assert seen == once + [("rec", o)] + once
    assert (sys.getrefcount(outer_data), sys.getrefcount(other)) == before
    assert outer_data.payload == {"native": 1} and other.payload == {}


@pytest.mark.parametrize("rebinder", ["python", "native"])
def test_rebound_payload_reaches_later_steps_and_caller(prefix, client, rebinder):
    data = Data()
    original = data.payload
    seen: list = []
    fresh = {"rebound_by": "python"}
    if rebinder == "python":
        register_py_op(prefix + "rebind", lambda d: setattr(d, "payload", fresh))
    else:
        client.register(prefix + "rebind", "rebind")
    register_py_op(prefix + "look", lambda d: seen.append((d, d.payload)))
    client.register(prefix + "native", "set_key")
    pipeline(prefix + "rebind", prefix + "native", prefix + "look").run(data)
    (arg, payload), = seen
    assert arg is data and payload is data.payload and payload is not original
    assert payload == {"rebound_by": rebinder, "native": 1}
    assert original == {}
    if rebinder == "python":
        assert payload is fresh


@pytest.mark.parametrize("via", ["python", "capsule"])
def test_op_registered_during_the_run_is_found_by_a_later_step(prefix, client, via):
    data = Data()
    late = prefix + "late"

    def register_late(d):
        if via == "python":
            register_py_op(late, lambda d2: d2.payload.__setitem__("native", 2))
        else:
            client.register(late, "set_key")
        with pytest.raises(RuntimeError, match="^" + re.escape("Operation already registered: " + late) + "$"):
            client.register(late, "noop")

    register_py_op(prefix + "register", register_late)
    p = pipeline(prefix + "register", late)
    p.run(data)
    assert data.payload == {"native": 2 if via == "python" else 1}


def test_concurrent_native_registrations_each_get_their_own_outcome(prefix, client):
    threads, per_thread = 8, 3000
    assert client.register_from_threads(prefix, threads, per_thread) == []
    names = set(list_ops())
    expected = {f"{prefix}{t}.{i}" for t in range(threads) for i in range(per_thread)}
    assert expected <= names
    records = {r["name"]: r for r in describe_ops() if r["name"] in expected}
    assert {r["cpp_fn_ptr"] for r in records.values()} == {client.op_address("noop")}
    # Again: every registration now fails, each with its own thread's name.
    failures = client.register_from_threads(prefix, threads, per_thread, "set_key")
    assert sorted(message for _, message in failures) == sorted(
        "Operation already registered: " + name for name in expected
    )
    assert {r["cpp_fn_ptr"] for r in describe_ops() if r["name"] in expected} == {
        client.op_address("noop")
    }


def test_one_winner_per_name_while_pipelines_run(prefix, client):
    names = [f"{prefix}{i}" for i in range(2000)]
    data = Data()
    register_py_op(prefix + "rec", lambda d: d.payload.__setitem__("n", d.payload.get("n", 0) + 1))
    p = pipeline(*[prefix + "rec"] * 100)
    stop = threading.Event()

    def keep_running():
        while not stop.is_set():
            p.run(data)

    runner = threading.Thread(target=keep_running)
    runner.start()
    try:
        wins = client.race(names, 8)
    finally:
        stop.set()
        runner.join(timeout=60)
    assert not runner.is_alive()
    assert wins == [1] * len(names)
    assert data.payload["n"] % 100 == 0 and data.payload["n"] > 0


@pytest.mark.parametrize(
    "tail", ["plain", "with\0nul", "del\x7f", "caf\u00e9", "\u20ac", "\U0001f600", "mixed\0\u00e9"]
)
def test_names_come_back_equal_from_listing_and_description(prefix, tail):
    name = prefix + tail
    register_py_op(name, len)
    listed = [n for n in list_ops() if n == name]
    described = [r for r in describe_ops() if r["name"] == name]
    assert listed == [name] and type(listed[0]) is str
    assert len(described) == 1 and described[0]["callable"] is len


INVALID_NAME = """
    import korvadyne as k
    k.register_py_op(b"ascii-then-\\xff", len)
    for query in (k.list_ops, k.describe_ops):
        try:
            query()
        except UnicodeDecodeError:
            pass
        else:
            raise AssertionError(query.__name__ + " decoded an invalid name")
    print("ok")
"""


def test_name_that_is_not_utf8_fails_both_queries(run_python):
    done = run_python(INVALID_NAME, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
