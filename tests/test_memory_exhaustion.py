"""Memory exhaustion: the importing thread's first C++ throw, listings, JSON lines and a
map worker's packed results whose allocations fail one by one, and Data and Pipeline
objects made until memory runs out."""

import ctypes
import json
import os
import re
import shutil
import subprocess

import pytest

import korvadyne._backend as backend

# ASan's allocator ends the process when the address space runs out, by design.
_UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")


def test_the_built_module_still_calls_for_the_exception_storage():
    """Nothing else shows the call gone: it was compiled out by a test for
    libstdc++ made before any standard header, and an optimising build drops
    it when its result (the function is declared const) goes unused."""
    objdump = shutil.which("objdump")
    assert objdump is not None, "objdump (binutils) is needed to read the built module"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    listing = subprocess.run(
        [objdump, "-d", "--no-show-raw-insn", backend.__file__],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
        env=env,
    ).stdout
    assert re.search(r"\b(call|bl)\s+\S+\s+<__cxa_get_globals@plt>", listing), backend.__file__


# Caps the address space near what is in use, so that the client can take all
# that malloc still gives before it throws on this, the importing, thread.
FIRST_THROW = """
    import resource
    import korvadyne._backend
    import korvadyne_test_client as client

    client.register("taken", "noop")
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), hard))
    caught = client.throw_with_memory_exhausted("taken", on_new_thread=False)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(caught)
"""


@pytest.mark.debug_build
@pytest.mark.skipif(_UNDER_ASAN, reason="ASan's allocator aborts when memory runs out")
def test_first_throw_on_the_importing_thread_with_no_memory_left_is_caught(assert_python_ok):
    assert assert_python_ok(FIRST_THROW, timeout=120).strip() == "std::bad_alloc"


# Makes the n-th allocation of the interpreter's allocators fail, for n = 0, 1,
# 2, ... until the query no longer fails: every allocation of a listing fails
# once. The first sweep also makes the names' str, kept for later listings;
# the second fails the rest, the result's list among them. Enough ops that
# their records outnumber the interpreter's free lists of dicts. Each failure
# is a Python exception; a Debug build of pybind11 used to abort on those of
# the result's list or dicts.
FAILING_ALLOCATIONS = """
    import json
    import _testcapi
    import korvadyne._backend as b
    import korvadyne_test_client as client

    client.register("exhaust.native", "noop")
    for i in range(200):
        b.register_py_op(f"exhaust.{{i}}", print)
    query = b.{query}
    outcomes = set()
    for sweep in range(2):
        n, quiet = 0, 0
        while quiet < 20 and n < 100_000:
            result = None
            _testcapi.set_nomemory(n, n + 1)
            try:
                result = query()
                outcome = "ok"
            except MemoryError:
                outcome = "MemoryError"
            except RuntimeError as e:
                outcome = f"{{e}} from {{type(e.__context__).__name__}}"
            finally:
                _testcapi.remove_mem_hooks()
            if outcome == "ok":
                assert result == query(), result
            quiet = quiet + 1 if outcome == "ok" else 0
            outcomes.add(outcome)
            n += 1
        assert quiet == 20, n
    print(json.dumps(sorted(outcomes)))
"""


@pytest.mark.debug_build
@pytest.mark.parametrize(
    ("query", "created"),
    [("list_ops", ["list"]), ("describe_ops", ["list", "dict"])],
)
def test_listings_raise_for_each_failing_allocation(assert_python_ok, query, created):
    outcomes = set(
        json.loads(assert_python_ok(FAILING_ALLOCATIONS.format(query=query), timeout=120))
    )
    failed_creations = {f"Could not allocate {kind} object! from MemoryError" for kind in created}
    assert failed_creations <= outcomes, outcomes
    assert outcomes <= {"ok", "MemoryError", *failed_creations}, outcomes


# Makes objects until the address space, capped a few MB above its size,
# runs out; each kind in a fresh process so that one kind's failure does not
# hide another's.
MAKE_UNTIL_EXHAUSTED = """
    import gc, pickle, resource, sys
    import korvadyne

    make = {{
        "data": korvadyne.Data,
        "native-data": korvadyne._backend.Data,
        "pipeline": korvadyne.Pipeline,
        "unpickled": lambda blob=pickle.dumps(korvadyne.Data({{"k": 1}})): pickle.loads(blob),
    }}["{kind}"]
    kept = []
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + {headroom} * 2**20, resource.RLIM_INFINITY))
    outcome = "never ran out"
    try:
        for _ in range(10**8):
            kept.append(make())
    except MemoryError:
        outcome = "MemoryError"
    except RuntimeError as exc:
        outcome = "RuntimeError" if str(exc) == "Could not allocate dict object!" else repr(exc)
    kept.clear()
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    korvadyne.list_ops()
    korvadyne.Pipeline().run(korvadyne.Data())
    print(outcome)
"""


@pytest.mark.debug_build
@pytest.mark.skipif(_UNDER_ASAN, reason="ASan's allocator aborts on exhaustion by design")
@pytest.mark.parametrize("kind", ["data", "native-data", "pipeline", "unpickled"])
@pytest.mark.parametrize("headroom", [8, 24])
def test_making_objects_until_memory_runs_out_raises(assert_python_ok, kind, headroom):
    outcome = assert_python_ok(
        MAKE_UNTIL_EXHAUSTED.format(kind=kind, headroom=headroom), timeout=120
    )
    assert outcome.strip() in {"MemoryError", "RuntimeError"}, outcome


# Fails the n-th allocation of the interpreter's allocators, for n = 0, 1, 2,
# ... until a worker's packing of its results no longer fails. Each outcome is
# the payloads whole, None (left to the pickle module) or a MemoryError, and the
# payloads are never damaged.
FAILING_PACKING = """
    import json, pickle
    import _testcapi
    from korvadyne._map.workers import text_buffers
    from korvadyne._transport import (
        pickle_payloads, pickle_payloads_apart, pickle_results, put_back, sent_texts,
        share_strings,
    )

    def payloads():
        return [{"tokens": ["é" + str(i % 7) for i in range(300)],
                 "counts": {"w" + str(i): i for i in range(300)},
                 "text": "long – text " * 20} for _ in range(3)]

    def apart(given):
        packed = pickle_payloads_apart(given, 100)
        if packed is None:
            return None
        data, table, parts = packed
        texts = text_buffers(table, b"".join(bytes(memoryview(p)) for p in parts))
        return pickle.dumps(pickle.loads(data, buffers=texts))

    def results(given):
        sent = sent_texts(given, 1)
        packed = pickle_results(given, sent)
        if packed is None:
            return None
        data, places = packed
        back = pickle.loads(data)
        put_back(back, sent, places)
        return pickle.dumps(back)

    expected = payloads()
    outcomes = set()
    calls = [("pickle_payloads", pickle_payloads), ("pickle_payloads_apart", apart),
             ("pickle_results", results), ("share_strings", share_strings)]
    for name, call in calls:
        n, quiet = 0, 0
        while quiet < 20 and n < 5000:
            given = payloads()
            _testcapi.set_nomemory(n, n + 1)
            try:
                result = call(given)
                if name != "share_strings":
                    outcome = "None" if result is None else "packed"
                    if result is not None:
                        assert pickle.loads(result) == expected
                else:
                    outcome = "shared"
            except MemoryError:
                outcome = "MemoryError"
            finally:
                _testcapi.remove_mem_hooks()
            assert given == expected
            quiet = quiet + 1 if outcome in ("packed", "shared") else 0
            outcomes.add(f"{name}: {outcome}")
            n += 1
        assert quiet == 20, (name, n)
    print(json.dumps(sorted(outcomes)))
"""


@pytest.mark.debug_build
def test_packing_results_survives_each_failing_allocation(assert_python_ok):
    outcomes = set(json.loads(assert_python_ok(FAILING_PACKING, timeout=120)))
    assert {
        "pickle_payloads: packed",
        "pickle_payloads_apart: packed",
        "pickle_results: packed",
        "share_strings: shared",
    } <= outcomes
    # Their tables' allocations failed.
    assert {
        "share_strings: MemoryError",
        "pickle_payloads_apart: MemoryError",
        "pickle_results: MemoryError",
    } <= outcomes
    assert outcomes <= {
        "pickle_payloads: packed",
        "pickle_payloads: None",
        "pickle_payloads: MemoryError",
        "pickle_payloads_apart: packed",
        "pickle_payloads_apart: None",
        "pickle_payloads_apart: MemoryError",
        "pickle_results: packed",
        "pickle_results: None",
        "pickle_results: MemoryError",
        "share_strings: shared",
        "share_strings: MemoryError",
    }, outcomes


# Fails the n-th allocation, for n = 0, 1, 2, ... until json_line no longer
# fails: its buffer's growth, the float's repr and the bytes at the end each
# fail once. Every outcome is the whole line or a MemoryError.
FAILING_JSON_LINE = """
    import json
    import _testcapi
    from korvadyne._transport import json_line

    payload = {"text": "x" * 5000, "tokens": ["a\\n"] * 3000, "share": 0.25}
    expected = json.dumps(payload, separators=(",", ":")).encode() + b"\\n"
    outcomes = set()
    n, quiet = 0, 0
    while quiet < 20 and n < 1000:
        _testcapi.set_nomemory(n, n + 1)
        try:
            outcome = "line" if json_line(payload) == expected else "wrong line"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            _testcapi.remove_mem_hooks()
        quiet = quiet + 1 if outcome == "line" else 0
        outcomes.add(outcome)
        n += 1
    print(json.dumps({"outcomes": sorted(outcomes), "tried": n}))
"""


@pytest.mark.debug_build
def test_a_json_line_raises_memory_error_for_each_failing_allocation(assert_python_ok):
    swept = json.loads(assert_python_ok(FAILING_JSON_LINE, timeout=120))
    assert swept["outcomes"] == ["MemoryError", "line"]
    assert swept["tried"] > 25  # several of its allocations failed, one by one
