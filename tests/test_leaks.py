"""Reference counts and the heap: what the table holds, and long runs and many failures
that keep every count and the heap where they were."""

import ctypes
import gc
import itertools
import sys
import tracemalloc
import weakref

import pytest

import korvadyne._backend as backend

RUNS = 100_000
FAILURES = 10_000
# Growth allowed across a whole workload, after a warm-up. One leaked object
# per run or per failure would exceed it many times over.
PYTHON_HEAP_BOUND = 64 * 1024
NATIVE_HEAP_BOUND = 64 * 1024


class Counter:
    def __init__(self):
        self.hits = 0

    def bump(self, data):
        self.hits += 1


_PROCESS = ctypes.CDLL(None)
# Present when the sanitizer runtime is preloaded. ASan never reuses a freed
# address soon, and tracemalloc then keeps traces of blocks that the
# interpreter frees past its hooks: there, ASan's own count (which covers
# Python's allocations too, under PYTHONMALLOC=malloc) is the measure.
_SANITIZER_ALLOCATED = getattr(_PROCESS, "__sanitizer_get_current_allocated_bytes", None)


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in [
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        ]
    ]


def _native_heap_bytes():
    """Bytes currently allocated with malloc/new, ours and the interpreter's."""
    if _SANITIZER_ALLOCATED is not None:
        _SANITIZER_ALLOCATED.restype = ctypes.c_size_t
        return _SANITIZER_ALLOCATED()
    _PROCESS.mallinfo2.restype = _MallInfo2
    info = _PROCESS.mallinfo2()
    return info.uordblks + info.hblkhd


class TestTableReferences:
    """The table holds one reference to each Python op, for good, and no other."""

    def test_table_keeps_one_reference(self, prefix, make_pipeline):
        class Op:
            def __call__(self, data):
                data.payload["alive"] = True

        fn = Op()
        refs = sys.getrefcount(fn)
        backend.register_py_op(prefix + "op", fn)
        assert sys.getrefcount(fn) == refs + 1
        released = weakref.ref(fn)
        del fn
        gc.collect()
        assert released() is not None
        data = backend.Data()
        make_pipeline(prefix + "op").run(data)
        assert data.payload == {"alive": True}

    @pytest.mark.parametrize("first", ["python", "cpp"])
    def test_failed_duplicate_leaves_callers_reference(self, prefix, client, first):
        name = prefix + "op"
        if first == "python":
            backend.register_py_op(name, lambda data: None)
        else:
            client.register(name, "set_key")
        fn = Counter().bump
        held = Counter()
        refs = sys.getrefcount(fn), sys.getrefcount(held)

        for _ in range(3):
            with pytest.raises(RuntimeError):
                backend.register_py_op(name, fn)
            with pytest.raises(RuntimeError):
                backend.register_py_op(name, held)

        assert (sys.getrefcount(fn), sys.getrefcount(held)) == refs

    def test_runs_keep_no_reference(self, prefix, client, make_pipeline):
        # Results are dropped, and success or failure leaves Data and payload as they were.
        data = backend.Data()
        returned = []

        def make_result(d):
            obj = type("Result", (), {})()
            returned.append(weakref.ref(obj))
            return obj

        def fail(d):
            raise ValueError("stop")

        backend.register_py_op(prefix + "ret", make_result)
        backend.register_py_op(prefix + "fail", fail)
        client.register(prefix + "native", "noop")
        ok = make_pipeline(*[prefix + "ret", prefix + "native"] * 5)
        failing = make_pipeline(prefix + "ret", prefix + "fail", prefix + "ret")
        before = sys.getrefcount(data), sys.getrefcount(data.payload)
        for _ in range(20):
            ok.run(data)
            with pytest.raises(ValueError, match="stop"):
                failing.run(data)
        assert (sys.getrefcount(data), sys.getrefcount(data.payload)) == before
        assert len(returned) == 20 * 6
        assert all(ref() is None for ref in returned), "an op's result was kept"


def _refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def _expect(error, attempt):
    try:
        attempt()
    except error:
        return
    raise AssertionError(f"{attempt} did not raise {error.__name__}")


def _assert_no_growth(workload, watched):
    """Runs `workload` once to warm caches, then again under measurement.

    Failed calls leave tracebacks in reference cycles; they are collected
    before each reading so that only what is really held remains.
    """
    workload()
    gc.collect()
    before_refs = _refcounts(watched)
    before_native = _native_heap_bytes()
    tracemalloc.start()
    try:
        before_python = tracemalloc.get_traced_memory()[0]
        workload()
        gc.collect()
        python_growth = tracemalloc.get_traced_memory()[0] - before_python
    finally:
        tracemalloc.stop()
    native_growth = _native_heap_bytes() - before_native
    assert _refcounts(watched) == before_refs
    if _SANITIZER_ALLOCATED is None:
        assert python_growth < PYTHON_HEAP_BOUND
    assert native_growth < NATIVE_HEAP_BOUND


def test_mixed_pipeline_runs(prefix, client, make_pipeline):
    counter = Counter()
    bump = counter.bump
    first, second = {"n": 0}, {"n": 0}

    def increment(data):
        data.payload["n"] += 1

    def swap(data):
        # Rebinding through the property, back and forth between two dicts.
        data.payload = second if data.payload is first else first

    ops = {"increment": increment, "bump": bump, "swap": swap}
    for op, fn in ops.items():
        backend.register_py_op(prefix + op, fn)
    for kind in ("set_key", "count", "noop"):
        client.register(prefix + kind, kind)
    steps = ("increment", "set_key", "bump", "count", "swap", "noop")
    pipeline = make_pipeline(*[prefix + step for step in steps])
    data = backend.Data()
    data.payload = first
    calls_before = client.calls()

    def workload():
        for _ in range(RUNS):
            pipeline.run(data)

    _assert_no_growth(workload, [increment, bump, counter, swap, first, second, data, pipeline])
    assert data.payload is first  # an even number of swaps
    assert first["n"] + second["n"] == 2 * RUNS
    assert counter.hits == 2 * RUNS
    assert client.calls() - calls_before == 2 * RUNS


def test_failed_registrations(prefix, client):
    taken = prefix + "taken"
    fn = lambda data: None  # noqa: E731
    backend.register_py_op(taken, fn)
    client.register(prefix + "native", "noop")
    attempts = [
        (RuntimeError, lambda: backend.register_py_op(taken, fn)),
        (RuntimeError, lambda: backend.register_py_op(prefix.encode() + b"native", fn)),
        (TypeError, lambda: backend.register_py_op(None, fn)),
        (TypeError, lambda: backend.register_py_op("\udcff", fn)),
        (TypeError, lambda: backend.register_py_op(taken)),
        (TypeError, lambda: backend.register_cpp_op(prefix + "never", fn)),
    ]
    listed = sorted(backend.list_ops())

    def workload():
        for i in range(FAILURES):
            error, attempt = attempts[i % len(attempts)]
            _expect(error, attempt)
            assert client.try_register(taken, "noop") is not None

    _assert_no_growth(workload, [fn, taken])
    assert sorted(backend.list_ops()) == listed


def test_failed_runs(prefix, client, make_pipeline):
    class Boom(Exception):
        pass

    def raising(data):
        data.payload["reached"] = True
        raise Boom("op failed")

    not_callable = ["not", "callable"]
    backend.register_py_op(prefix + "raising", raising)
    backend.register_py_op(prefix + "not_callable", not_callable)
    client.register(prefix + "throw", "throw")
    client.register(prefix + "null", "null")

    data = backend.Data()
    payload = data.payload
    steps = ("unknown", "raising", "not_callable", "throw", "null")
    pipelines = {step: make_pipeline(prefix + step) for step in steps}
    attempts = [
        (RuntimeError, lambda: pipelines["unknown"].run(data)),
        (Boom, lambda: pipelines["raising"].run(data)),
        (TypeError, lambda: pipelines["not_callable"].run(data)),
        (RuntimeError, lambda: pipelines["throw"].run(data)),
        (RuntimeError, lambda: pipelines["null"].run(data)),
        (TypeError, lambda: pipelines["raising"].run(payload)),
        (TypeError, lambda: pipelines["raising"].run(None)),
        (TypeError, lambda: pipelines["raising"].add_step(None)),
        (TypeError, lambda: backend.Data(payload)),
        (TypeError, lambda: setattr(data, "payload", [payload])),
    ]

    def workload():
        for i in range(FAILURES):
            error, attempt = attempts[i % len(attempts)]
            _expect(error, attempt)

    _assert_no_growth(workload, [raising, not_callable, data, payload, *pipelines.values()])
    assert data.payload is payload
    assert payload == {"reached": True}


def test_json_lines_written_and_refused():
    """Each written line is given away whole; a refusal part way, after the buffer grew
    and a float was written, frees what it wrote."""
    from korvadyne._transport import json_line

    text = "x" * 5000
    tokens = ["token", "\u20ac", text]
    written = {"text": text, "tokens": tokens, "share": 0.25, "n": 2**40}
    refused = {"text": text, "tokens": tokens, "share": 0.25, "last": b"not JSON"}
    lines = [json_line(written)]

    def workload():
        for _ in range(FAILURES):
            assert json_line(written) == lines[0]
            assert json_line(refused) is None

    _assert_no_growth(workload, [written, refused, text, tokens, *tokens])


def test_packed_results_and_shared_strings():
    """A map worker's packing gives away its bytes whole and drops its tables, also
    when it stops part way (a set deep inside); sharing strs keeps every object's count."""
    from korvadyne._transport import pickle_payloads, share_strings

    word = "word" * 3
    tokens = [word, "".join(list(word)), "\u20ac", 7]
    counts = {word: 1, "other": 2}
    packed = [{"tokens": tokens, "counts": counts, "n": 2**40, "raw": b"x"}]
    refused = [{"tokens": tokens, "counts": counts, "odd": [{1, 2}]}]

    def workload():
        for _ in range(FAILURES):
            assert pickle_payloads(packed) is not None
            assert pickle_payloads(refused) is None
            payloads = [{"tokens": list(tokens), "counts": dict(counts)}]
            share_strings(payloads)

    _assert_no_growth(workload, [word, counts, tokens[1], *packed, *refused])


class _Held:
    """A callback object that keeps whatever it is given."""

    def __init__(self, target):
        self.target = target

    def __call__(self, data):
        pass


def _store_self(data):
    data.payload["self"] = data


# Each shape makes a Data whose payload leads back to it, then drops every
# outside reference. Only the cycle collector can free such a Data.
CYCLES = {
    "payload holds its Data": lambda d: d.payload.__setitem__("self", d),
    "a step stores its Data": lambda d: _run_storing_step(d),
    "a callback captures its Data": lambda d: d.payload.__setitem__("cb", _Held(d)),
    "a closure captures its Data": lambda d: d.payload.__setitem__("fn", lambda: d),
    "two Data point at each other": lambda d: _pair_with(d),
}


_STORING_STEPS = itertools.count()


def _run_storing_step(data):
    name = f"leaks.store_self#{next(_STORING_STEPS)}"
    backend.register_py_op(name, _store_self)
    pipeline = backend.Pipeline()
    pipeline.add_step(name)
    pipeline.run(data)


def _pair_with(data):
    other = backend.Data()
    other.payload["peer"] = data
    data.payload["peer"] = other


class _SlottedData(backend.Data):
    __slots__ = ()


@pytest.mark.debug_build
@pytest.mark.parametrize("make", [backend.Data, _SlottedData], ids=["Data", "subclass"])
@pytest.mark.parametrize("shape", list(CYCLES), ids=list(CYCLES))
def test_cycles_through_the_payload_are_collected(shape, make):
    data = make()
    assert gc.is_tracked(data)
    CYCLES[shape](data)
    alive = weakref.ref(data)
    del data
    gc.collect()
    assert alive() is None


def test_collecting_a_data_leaves_a_shared_payload_alone():
    """A collected Data drops its payload; it must not empty a dict that lives on."""

    class WithDict(backend.Data):
        pass

    survivor = backend.Data()
    survivor.payload["kept"] = 1
    doomed = WithDict()
    doomed.payload = survivor.payload
    doomed.me = doomed  # a cycle outside the payload
    alive = weakref.ref(doomed)
    del doomed
    gc.collect()
    assert alive() is None
    assert survivor.payload == {"kept": 1}


def test_many_collected_cycles_leave_no_growth():
    def workload():
        for _ in range(20_000):
            data = backend.Data()
            data.payload["self"] = data
            data.payload["blob"] = [1, 2, 3]
        gc.collect()

    _assert_no_growth(workload, [backend.Data])


# Classes whose instances hold a Data beside other native parts, in either
# order, or a Data that is a C++ base of the client's class (not at its start),
# also beside a Data part of its own that pybind11 leaves unmade (Redundant).
# A collector that takes the first part for the Data reads a Pipeline, or the
# wrong bytes, as one; one that only Data's type knows of misses the cycle.
SEVERAL_PARTS = """
    import gc, weakref
    import korvadyne._backend as b
    import korvadyne_test_client as client

    Tagged = client.tagged_data_type()

    class SlottedData(b.Data):
        __slots__ = ("held",)

    def both(first, second):
        class Both(first, second):
            def __init__(self):
                first.__init__(self)
                second.__init__(self)
        return Both

    make = {make}
    b.register_py_op("parts.mark", lambda d: d.payload.__setitem__("marked", True))
    marker = b.Pipeline()
    marker.add_step("parts.mark")

    obj = make()
    assert gc.is_tracked(obj)
    if isinstance(obj, b.Pipeline):
        obj.add_step("parts.mark")
        obj.run(obj)
    marker.run(obj)
    assert obj.payload == {{"marked": True}}, obj.payload
    payload = obj.payload
    referents = gc.get_referents(obj)
    assert sum(r is payload for r in referents) == 1, referents
    assert type(obj) in referents, referents

    obj.payload["self"] = obj
    if hasattr(type(obj), "held"):
        obj.held = obj  # a second cycle, outside the payload
    alive = weakref.ref(obj)
    del obj, payload, referents
    gc.collect()
    assert alive() is None, "a cycle through the payload was not collected"
    print("ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize(
    "make",
    [
        "both(b.Pipeline, SlottedData)",
        "both(b.Pipeline, b.Data)",
        "both(b.Data, b.Pipeline)",
        "Tagged",
        "both(b.Pipeline, Tagged)",
        "both(Tagged, b.Pipeline)",
        "type('Redundant', (Tagged, b.Data), {})",
    ],
)
def test_cycles_through_data_among_several_native_parts_are_collected(assert_python_ok, make):
    assert assert_python_ok(SEVERAL_PARTS.format(make=make), timeout=60).strip() == "ok"
