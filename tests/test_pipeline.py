"""Pipeline runs: lookup per step, failures, the Data each op sees, steps and ops added mid-run."""

import faulthandler
import types

import pytest

from korvadyne import register_py_op
from korvadyne._backend import Data, Pipeline


@pytest.fixture
def deadlock_guard():
    """Ends the process with a traceback instead of hanging on a lock taken twice."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def ops(prefix):
    """Registers Python ops under prefixed names; `ops.log` records every call in order."""

    class Ops:
        log = []

        def add(self, name, body=None):
            full = prefix + name

            def op(data):
                self.log.append(name)
                if body is not None:
                    return body(data)

            register_py_op(full, op)
            return full

    return Ops()


def pipeline_of(*names):
    pipeline = Pipeline()
    for name in names:
        pipeline.add_step(name)
    return pipeline


def set_key(key, value=True):
    return lambda data: data.payload.__setitem__(key, value)


def raises(error, mark=None):
    """An op that sets `mark` in the payload, if given, and then raises `error`."""

    def op(data):
        if mark is not None:
            data.payload[mark] = True
        raise error

    return op


class TestLookup:
    def test_empty_pipeline_does_nothing(self):
        data = Data()
        data.payload["kept"] = 1
        payload = data.payload
        assert Pipeline().run(data) is None
        assert data.payload is payload and payload == {"kept": 1}

    def test_fresh_process_runs_empty_pipeline_and_reports_unknown(self, run_python):
        # Nothing registered yet: the first lookup finds an empty table.
        result = run_python("""
            from korvadyne import Data, Pipeline, list_ops
            Pipeline().run(Data())
            pipeline = Pipeline()
            pipeline.add_step("missing")
            try:
                pipeline.run(Data())
            except RuntimeError as exc:
                print(exc, list_ops())
            """)
        assert (result.stdout, result.stderr) == ("Unknown operation: missing []\n", "")

    def test_step_added_before_op_is_registered(self, ops, prefix):
        pipeline = pipeline_of(prefix + "late")
        with pytest.raises(RuntimeError, match="^Unknown operation: "):
            pipeline.run(Data())
        ops.add("late")
        pipeline.run(Data())
        assert ops.log == ["late"]

    @pytest.mark.parametrize("missing", ["nope", "Caf\u00e9 \u03a9", " padded "])
    def test_unknown_step_stops_run_keeping_earlier_effects(self, ops, prefix, missing):
        first = ops.add("first", set_key("first"))
        last = ops.add("last", set_key("last"))
        data = Data()

        with pytest.raises(RuntimeError) as excinfo:
            pipeline_of(first, prefix + missing, last).run(data)

        assert str(excinfo.value) == f"Unknown operation: {prefix}{missing}"
        assert data.payload == {"first": True}
        assert ops.log == ["first"]

    def test_duplicate_steps_run_at_each_place(self, ops):
        a, b = ops.add("a"), ops.add("b")
        pipeline_of(a, b, a, a).run(Data())
        assert ops.log == ["a", "b", "a", "a"]

    def test_pipeline_runs_again_from_the_start(self, ops):
        a, b = ops.add("a"), ops.add("b")
        pipeline = pipeline_of(a, b)
        pipeline.run(Data())
        pipeline.run(Data())
        assert ops.log == ["a", "b", "a", "b"]

    @pytest.mark.parametrize(
        "spell",
        [
            str,
            str.encode,
            lambda n: bytearray(n.encode()),
            type("Str", (str,), {}),
            lambda n: type("Bytes", (bytes,), {})(n.encode()),
        ],
        ids=["str", "bytes", "bytearray", "str-subclass", "bytes-subclass"],
    )
    def test_step_name_spellings_match_a_str_registration(self, ops, spell):
        name = ops.add("\u00fcber")
        pipeline_of(spell(name)).run(Data())
        assert ops.log == ["\u00fcber"]


class TestPythonOps:
    def test_op_gets_callers_data_as_sole_positional_argument(self, prefix):
        calls = []
        register_py_op(prefix + "op", lambda *args, **kwargs: calls.append((args, kwargs)))
        data = Data()
        pipeline_of(prefix + "op").run(data)

        assert len(calls) == 1
        ((args, kwargs),) = calls
        assert len(args) == 1 and args[0] is data and kwargs == {}

    @pytest.mark.parametrize("kind", ["function", "bound-method", "callable-object", "builtin"])
    def test_callables_of_every_kind(self, prefix, kind):
        seen = []

        class Recorder:
            def method(self, data):
                seen.append(data)

            __call__ = method

        fn = {
            "function": lambda data: seen.append(data),
            "bound-method": Recorder().method,
            "callable-object": Recorder(),
            "builtin": seen.append,
        }[kind]
        register_py_op(prefix + "op", fn)
        data = Data()
        pipeline_of(prefix + "op").run(data)
        assert len(seen) == 1 and seen[0] is data

    def test_payload_changes_reach_caller(self, ops):
        data = Data()
        data.payload["given"] = 1
        pipeline_of(
            ops.add("set", set_key("set")), ops.add("pop", lambda d: d.payload.pop("given"))
        ).run(data)
        assert data.payload == {"set": True}

    @pytest.mark.parametrize(
        "result",
        [{"replaced": True}, Data(), None, 0, NotImplemented],
        ids=["dict", "Data", "None", "zero", "NotImplemented"],
    )
    def test_return_values_are_ignored(self, ops, result):
        data = Data()
        payload = data.payload
        pipeline_of(ops.add("returns", lambda d: result)).run(data)
        assert data.payload is payload and payload == {}

    def test_rebinding_reaches_later_native_op_and_caller(self, ops, prefix, client):
        fresh = {"fresh": True}
        client.register(prefix + "native", "set_key")
        data = Data()
        old = data.payload
        pipeline_of(
            ops.add("rebind", lambda d: setattr(d, "payload", fresh)), prefix + "native"
        ).run(data)

        assert data.payload is fresh
        assert fresh == {"fresh": True, "native": 1}
        assert old == {}

    def test_native_rebinding_reaches_later_python_op_and_caller(self, ops, prefix, client):
        client.register(prefix + "native", "rebind")
        seen = []
        data = Data()
        pipeline_of(prefix + "native", ops.add("look", lambda d: seen.append(d.payload))).run(data)

        assert data.payload == {"rebound_by": "native"}
        assert seen == [data.payload] and seen[0] is data.payload


class TestFailures:
    @pytest.mark.parametrize(
        "error",
        [
            ValueError("bad value"),
            KeyError("k"),
            type("OpError", (Exception,), {})("own"),
            KeyboardInterrupt(),
        ],
        ids=["ValueError", "KeyError", "own-class", "BaseException"],
    )
    def test_op_exception_reaches_caller_unchanged(self, ops, error):
        data = Data()
        pipeline = pipeline_of(
            ops.add("set", set_key("set")),
            ops.add("fail", raises(error, "before")),
            ops.add("after"),
        )
        with pytest.raises(type(error)) as excinfo:
            pipeline.run(data)

        assert excinfo.value is error
        assert excinfo.traceback[-1].name == "op"
        assert data.payload == {"set": True, "before": True}
        assert ops.log == ["set", "fail"]

    @pytest.mark.parametrize("obj", [None, 42, "text", [1]], ids=repr)
    def test_non_callable_op_raises_interpreters_type_error(self, ops, prefix, obj):
        register_py_op(prefix + "odd", obj)
        with pytest.raises(TypeError) as expected:
            obj(Data())
        data = Data()
        with pytest.raises(TypeError) as excinfo:
            pipeline_of(ops.add("set", set_key("set")), prefix + "odd", ops.add("after")).run(data)

        assert str(excinfo.value) == str(expected.value)
        assert data.payload == {"set": True}
        assert ops.log == ["set"]

    @pytest.mark.parametrize(
        "kind, error, message",
        [
            ("throw", RuntimeError, "native op failed"),
            ("null", RuntimeError, "Null cpp function pointer for op: {}"),
        ],
    )
    def test_failing_native_op_stops_run(self, ops, prefix, client, kind, error, message):
        name = prefix + "native"
        client.register(name, kind)
        data = Data()
        with pytest.raises(error) as excinfo:
            pipeline_of(ops.add("set", set_key("set")), name, ops.add("after")).run(data)
        assert str(excinfo.value) == message.format(name)
        assert data.payload == {"set": True}
        assert ops.log == ["set"]


@pytest.mark.usefixtures("deadlock_guard")
class TestChangesDuringRun:
    def test_steps_appended_during_run_wait_for_next_run(self, ops):
        pipeline = Pipeline()
        appended = ops.add("appended")
        grow = ops.add("grow", lambda d: pipeline.add_step(appended))
        tail = ops.add("tail")
        pipeline.add_step(grow)
        pipeline.add_step(tail)

        pipeline.run(Data())
        assert ops.log == ["grow", "tail"]
        ops.log.clear()
        pipeline.run(Data())
        assert ops.log == ["grow", "tail", "appended"]

    def test_many_steps_appended_during_run(self, ops):
        # Enough to move the step list while the run is inside an op.
        pipeline = Pipeline()
        appended = ops.add("appended")
        grow = ops.add("grow", lambda d: [pipeline.add_step(appended) for _ in range(5000)])
        pipeline.add_step(grow)
        pipeline.add_step(ops.add("tail"))

        pipeline.run(Data())
        assert ops.log == ["grow", "tail"]

    def test_op_registered_during_run_is_found_by_later_step(self, ops, prefix):
        later = prefix + "later"
        register_now = ops.add("register", lambda d: register_py_op(later, set_key("later")))
        data = Data()
        pipeline_of(register_now, later).run(data)
        assert data.payload == {"later": True}

    def test_nested_runs_share_one_data(self, ops):
        fresh = {"fresh": True}
        inner = pipeline_of(
            ops.add("inner-set", set_key("inner")),
            ops.add("rebind", lambda d: setattr(d, "payload", fresh)),
        )
        seen = []
        outer = pipeline_of(
            ops.add("outer-set", set_key("outer")),
            ops.add("nest", inner.run),
            ops.add("look", lambda d: seen.append(d.payload)),
        )
        data = Data()
        outer.run(data)

        assert ops.log == ["outer-set", "nest", "inner-set", "rebind", "look"]
        assert data.payload is fresh and seen == [fresh]

    def test_nested_failure_stops_both_runs(self, ops):
        error = ValueError("inner")
        inner = pipeline_of(ops.add("fail", raises(error)))
        outer = pipeline_of(ops.add("nest", inner.run), ops.add("after"))
        with pytest.raises(ValueError) as excinfo:
            outer.run(Data())
        assert excinfo.value is error
        assert ops.log == ["nest", "fail"]

    def test_pipeline_runs_itself_recursively(self, ops):
        pipeline = Pipeline()

        def recurse(data):
            data.payload["depth"] = data.payload.get("depth", 0) + 1
            if data.payload["depth"] < 4:
                pipeline.run(data)

        pipeline.add_step(ops.add("enter"))
        pipeline.add_step(ops.add("recurse", recurse))
        pipeline.add_step(ops.add("leave"))
        data = Data()
        pipeline.run(data)

        assert data.payload == {"depth": 4}
        assert ops.log == ["enter", "recurse"] * 4 + ["leave"] * 4

    def test_unbounded_recursion_is_a_recursion_error(self, run_python):
        result = run_python("""
            from korvadyne import Data, Pipeline, register_py_op
            pipeline = Pipeline()
            register_py_op("again", lambda data: pipeline.run(data))
            pipeline.add_step("again")
            try:
                pipeline.run(Data())
            except RecursionError:
                print("RecursionError")
            """)
        assert (result.stdout, result.stderr) == ("RecursionError\n", "")


class TestArguments:
    @pytest.mark.parametrize("name", [None, 3, 1.0, ["x"], "x\udc80"], ids=repr)
    def test_add_step_rejects_non_names(self, ops, name):
        pipeline = pipeline_of(ops.add("only"))
        with pytest.raises(TypeError, match=r"^add_step\(\): incompatible function arguments"):
            pipeline.add_step(name)
        pipeline.run(Data())
        assert ops.log == ["only"]

    @pytest.mark.parametrize(
        "data", [None, {}, Pipeline(), types.SimpleNamespace(payload={})], ids=repr
    )
    def test_run_rejects_non_data(self, ops, data):
        with pytest.raises(TypeError, match=r"^run\(\): incompatible function arguments"):
            pipeline_of(ops.add("never")).run(data)
        assert ops.log == []

    def test_keywords(self, ops):
        pipeline = Pipeline()
        pipeline.add_step(name=ops.add("kw"))
        pipeline.run(data=Data())
        assert ops.log == ["kw"]

    @pytest.mark.parametrize(
        "call",
        [
            lambda: Data({}),
            lambda: Pipeline(["x"]),
            lambda: Data(payload={}),
            lambda: Pipeline().run(),
            lambda: Pipeline().run(Data(), Data()),
            lambda: Pipeline().add_step("a", "b"),
        ],
        ids=["Data-arg", "Pipeline-arg", "Data-keyword", "run-none", "run-two", "add_step-two"],
    )
    def test_wrong_argument_counts(self, call):
        with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
            call()
