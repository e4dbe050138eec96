"""Data and Pipeline: the payload, lookup per step, the Data each op sees, rebinding,
and failures."""

import collections
import gc
import types
import weakref

import pytest

from korvadyne import register_py_op
from korvadyne._backend import Data, Pipeline
from op_helpers import raises, set_key


class DataSubclass(Data):
    pass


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


class TestPayload:
    """Data.payload as an attribute, outside any run."""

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


class TestLookup:
    def test_empty_pipeline_does_nothing(self):
        data = Data()
        data.payload["kept"] = 1
        payload = data.payload
        assert Pipeline().run(data) is None
        assert data.payload is payload and payload == {"kept": 1}

    def test_fresh_process_runs_empty_pipeline_and_reports_unknown(self, assert_python_ok):
        # Nothing registered yet: the first lookup finds an empty table.
        out = assert_python_ok(
            """
            from korvadyne import Data, Pipeline, list_ops
            Pipeline().run(Data())
            pipeline = Pipeline()
            pipeline.add_step("missing")
            try:
                pipeline.run(Data())
            except RuntimeError as exc:
                print(exc, list_ops())
            """,
            stderr="",
        )
        assert out == "Unknown operation: missing []\n"

    def test_step_added_before_op_is_registered(self, ops, prefix, make_pipeline):
        pipeline = make_pipeline(prefix + "late")
        with pytest.raises(RuntimeError, match="^Unknown operation: "):
            pipeline.run(Data())
        ops.add("late")
        pipeline.run(Data())
        assert ops.log == ["late"]

    @pytest.mark.parametrize("missing", ["nope", "Caf\u00e9 \u03a9", " padded "])
    def test_unknown_step_stops_run_keeping_earlier_effects(
        self, ops, prefix, make_pipeline, missing
    ):
        first = ops.add("first", set_key("first"))
        last = ops.add("last", set_key("last"))
        data = Data()

        with pytest.raises(RuntimeError) as excinfo:
            make_pipeline(first, prefix + missing, last).run(data)

        assert str(excinfo.value) == f"Unknown operation: {prefix}{missing}"
        assert data.payload == {"first": True}
        assert ops.log == ["first"]

    def test_duplicate_steps_run_at_each_place(self, ops, make_pipeline):
        a, b = ops.add("a"), ops.add("b")
        make_pipeline(a, b, a, a).run(Data())
        assert ops.log == ["a", "b", "a", "a"]

    def test_pipeline_runs_again_from_the_start(self, ops, make_pipeline):
        a, b = ops.add("a"), ops.add("b")
        pipeline = make_pipeline(a, b)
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
    def test_step_name_spellings_match_a_str_registration(self, ops, spell, make_pipeline):
        name = ops.add("\u00fcber")
        make_pipeline(spell(name)).run(Data())
        assert ops.log == ["\u00fcber"]


class TestTheCallersData:
    """Every step gets the very object the caller passed, and its payload as it now is."""

    def test_op_gets_callers_data_as_sole_positional_argument(self, prefix, make_pipeline):
        calls = []
        register_py_op(prefix + "op", lambda *args, **kwargs: calls.append((args, kwargs)))
        data = Data()
        make_pipeline(prefix + "op").run(data)

        assert len(calls) == 1
        ((args, kwargs),) = calls
        assert len(args) == 1 and args[0] is data and kwargs == {}

    def test_payload_changes_reach_caller(self, ops, make_pipeline):
        data = Data()
        data.payload["given"] = 1
        make_pipeline(
            ops.add("set", set_key("set")), ops.add("pop", lambda d: d.payload.pop("given"))
        ).run(data)
        assert data.payload == {"set": True}

    @pytest.mark.parametrize(
        "result",
        [{"replaced": True}, Data(), None, 0, NotImplemented],
        ids=["dict", "Data", "None", "zero", "NotImplemented"],
    )
    def test_return_values_are_ignored(self, ops, result, make_pipeline):
        data = Data()
        payload = data.payload
        make_pipeline(ops.add("returns", lambda d: result)).run(data)
        assert data.payload is payload and payload == {}

    @pytest.mark.parametrize("make", [Data, DataSubclass], ids=["Data", "subclass"])
    def test_every_step_gets_the_callers_object(self, prefix, client, make_pipeline, make):
        data = make()
        seen = []
        register_py_op(prefix + "rec", seen.append)
        client.register(prefix + "native", "set_key")
        steps = [prefix + ("rec" if i % 3 else "native") for i in range(30)]
        make_pipeline(*steps).run(data)
        assert len(seen) == steps.count(prefix + "rec")
        assert all(arg is data for arg in seen)
        assert type(seen[0]) is make
        assert data.payload == {"native": 1}

    def test_op_dropping_the_last_other_reference_to_its_argument(self, assert_python_ok):
        assert assert_python_ok(DROPPED_ARGUMENT, timeout=60).strip() == "ok"

    def test_subclass_state_is_seen_by_ops_and_caller(self, prefix, make_pipeline):
        class Record(Data):
            def __init__(self, label):
                super().__init__()
                self.label = label

        def read(data):
            data.payload.setdefault("labels", []).append(data.label)

        register_py_op(prefix + "read", read)
        register_py_op(prefix + "write", lambda data: setattr(data, "label", "changed"))
        record = Record("mine")
        make_pipeline(prefix + "read", prefix + "write", prefix + "read").run(record)
        assert record.payload == {"labels": ["mine", "changed"]}
        assert record.label == "changed"

    @pytest.mark.parametrize("rebinder", ["python", "native"])
    def test_rebound_payload_reaches_later_steps_and_caller(
        self, prefix, client, make_pipeline, rebinder
    ):
        data = Data()
        original = data.payload
        seen = []
        fresh = {"rebound_by": "python"}
        if rebinder == "python":
            register_py_op(prefix + "rebind", lambda d: setattr(d, "payload", fresh))
        else:
            client.register(prefix + "rebind", "rebind")
        register_py_op(prefix + "look", lambda d: seen.append((d, d.payload)))
        client.register(prefix + "native", "set_key")
        make_pipeline(prefix + "rebind", prefix + "native", prefix + "look").run(data)
        ((arg, payload),) = seen
        assert arg is data and payload is data.payload and payload is not original
        assert payload == {"rebound_by": rebinder, "native": 1}
        assert original == {}
        if rebinder == "python":
            assert payload is fresh


class TestPythonOps:
    @pytest.mark.parametrize("kind", ["function", "bound-method", "callable-object", "builtin"])
    def test_callables_of_every_kind(self, prefix, kind, make_pipeline):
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
        make_pipeline(prefix + "op").run(data)
        assert len(seen) == 1 and seen[0] is data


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
    def test_op_exception_reaches_caller_unchanged(self, ops, error, make_pipeline):
        data = Data()
        pipeline = make_pipeline(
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
    def test_non_callable_op_raises_interpreters_type_error(self, ops, prefix, make_pipeline, obj):
        register_py_op(prefix + "odd", obj)
        with pytest.raises(TypeError) as expected:
            obj(Data())
        data = Data()
        with pytest.raises(TypeError) as excinfo:
            steps = ops.add("set", set_key("set")), prefix + "odd", ops.add("after")
            make_pipeline(*steps).run(data)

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
    def test_failing_native_op_stops_run(
        self, ops, prefix, client, make_pipeline, kind, error, message
    ):
        name = prefix + "native"
        client.register(name, kind)
        data = Data()
        with pytest.raises(error) as excinfo:
            make_pipeline(ops.add("set", set_key("set")), name, ops.add("after")).run(data)
        assert str(excinfo.value) == message.format(name)
        assert data.payload == {"set": True}
        assert ops.log == ["set"]


class TestArguments:
    @pytest.mark.parametrize("name", [None, 3, 1.0, ["x"], "x\udc80"], ids=repr)
    def test_add_step_rejects_non_names(self, ops, name):
        pipeline = Pipeline()  # the native class, with the binding layer's message
        pipeline.add_step(ops.add("only"))
        with pytest.raises(TypeError, match=r"^add_step\(\): incompatible function arguments"):
            pipeline.add_step(name)
        pipeline.run(Data())
        assert ops.log == ["only"]

    @pytest.mark.parametrize(
        "data", [None, {}, Pipeline(), types.SimpleNamespace(payload={})], ids=repr
    )
    def test_run_rejects_non_data(self, ops, data):
        pipeline = Pipeline()
        pipeline.add_step(ops.add("never"))
        with pytest.raises(TypeError, match=r"^run\(\): incompatible function arguments"):
            pipeline.run(data)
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


# Objects made by __new__ alone have no native object behind them. Every use
# must be refused; a regression reads uninitialised memory, hence a subprocess.
HALF_MADE = """
    import korvadyne._backend as b

    class Sub(b.Data):
        pass

    class SubPipeline(b.Pipeline):
        pass

    b.register_py_op("half.op", lambda d: None)
    whole = b.Pipeline()
    whole.add_step("half.op")
    uses = {
        "payload read": lambda d, p: d.payload,
        "payload set": lambda d, p: setattr(d, "payload", {}),
        "run over it": lambda d, p: whole.run(d),
        "add_step on it": lambda d, p: p.add_step("half.op"),
        "run on it": lambda d, p: p.run(b.Data()),
    }
    for data_type, pipeline_type in [(b.Data, b.Pipeline), (Sub, SubPipeline)]:
        for use, call in uses.items():
            d = data_type.__new__(data_type)
            p = pipeline_type.__new__(pipeline_type)
            try:
                call(d, p)
            except TypeError as e:
                expected = (pipeline_type if "on it" in use else data_type).__name__
                assert str(e) == expected + ".__init__() was not called", (use, str(e))
            else:
                raise AssertionError(use + " accepted a half-made object")
    # Once __init__ has run, the same object works.
    d = b.Data.__new__(b.Data)
    d.__init__()
    whole.run(d)
    assert d.payload == {}

    class Skips(b.Data):
        def __init__(self):
            pass

    try:
        Skips()
    except TypeError as e:
        assert "__init__() must be called" in str(e), str(e)
    else:
        raise AssertionError("a subclass skipping __init__ was accepted")
    print("ok")
"""


@pytest.mark.debug_build
def test_objects_whose_init_never_ran_are_refused(assert_python_ok):
    assert assert_python_ok(HALF_MADE, timeout=60).strip() == "ok"


# With several native bases, each part is made by its own __init__: a use of
# one part that was never made is refused however the parts are ordered, and
# the part that was made works. The client's Tagged has Data as a C++ base.
HALF_MADE_PARTS = """
    import gc
    import korvadyne._backend as b
    import korvadyne_test_client as client

    Tagged = client.tagged_data_type()

    class DataFirst(b.Data, b.Pipeline):
        pass

    class PipelineFirst(b.Pipeline, b.Data):
        pass

    class TaggedSub(Tagged):
        pass

    b.register_py_op("parts.op", lambda d: d.payload.__setitem__("ran", True))
    whole = b.Pipeline()
    whole.add_step("parts.op")
    as_data = {
        "payload read": lambda o: o.payload,
        "payload set": lambda o: setattr(o, "payload", {}),
        "run over it": lambda o: whole.run(o),
    }
    as_pipeline = {
        "add_step on it": lambda o: b.Pipeline.add_step(o, "parts.op"),
        "run on it": lambda o: b.Pipeline.run(o, b.Data()),
    }
    # class, the one __init__ that ran, the uses refused, the name in the error
    cases = [
        (DataFirst, b.Data, as_pipeline, "Pipeline"),
        (DataFirst, b.Pipeline, as_data, "Data"),
        (PipelineFirst, b.Data, as_pipeline, "Pipeline"),
        (PipelineFirst, b.Pipeline, as_data, "Data"),
        (Tagged, None, as_data, "TaggedData"),
        (TaggedSub, None, as_data, "TaggedSub"),
    ]
    for cls, ran, refused, name in cases:
        obj = cls.__new__(cls)
        if ran is not None:
            ran.__init__(obj)
        for use, call in refused.items():
            try:
                call(obj)
            except TypeError as e:
                assert str(e) == name + ".__init__() was not called", (cls, use, str(e))
            else:
                raise AssertionError(f"{use} accepted {cls.__name__} without {name}")
        if ran is b.Data:
            whole.run(obj)
            assert obj.payload == {"ran": True}
        if ran is b.Pipeline:
            obj.add_step("parts.op")
            data = b.Data()
            obj.run(data)
            assert data.payload == {"ran": True}
        gc.collect()  # the collector skips the part never made, too
        del obj
    gc.collect()
    print("ok")
"""


@pytest.mark.debug_build
def test_native_parts_whose_init_never_ran_are_refused(assert_python_ok):
    assert assert_python_ok(HALF_MADE_PARTS, timeout=60).strip() == "ok"


class TestKeptResolution:
    """A step remembers the entry its name resolved to, never a failed lookup."""

    def test_unknown_then_registered(self, prefix, make_pipeline):
        name = prefix + "late"
        pipeline = make_pipeline(name)
        for _ in range(2):
            with pytest.raises(RuntimeError, match="Unknown operation: "):
                pipeline.run(Data())
        register_py_op(name, set_key("late"))
        data = Data()
        pipeline.run(data)
        assert data.payload == {"late": True}

    def test_registered_by_an_earlier_step_after_failing_runs(self, prefix, make_pipeline):
        later = prefix + "later"
        first = prefix + "first"
        state = {"register": False}

        def maybe_register(data):
            if state["register"]:
                register_py_op(later, set_key("later"))

        register_py_op(first, maybe_register)
        pipeline = make_pipeline(first, later)
        with pytest.raises(RuntimeError, match="Unknown operation: "):
            pipeline.run(Data())
        state["register"] = True
        data = Data()
        pipeline.run(data)
        assert data.payload == {"later": True}

    def test_one_name_in_many_pipelines(self, prefix, client, make_pipeline):
        py_name, native_name = prefix + "py", prefix + "native"
        pipelines = [make_pipeline(py_name, native_name) for _ in range(20)]
        pipelines[0].add_step(prefix + "missing")
        register_py_op(py_name, lambda d: d.payload.__setitem__("n", d.payload.get("n", 0) + 1))
        client.register(native_name, "set_key")
        data = Data()
        with pytest.raises(RuntimeError, match="missing"):
            pipelines[0].run(data)
        for p in pipelines[1:]:
            p.run(data)
        assert data.payload == {"n": 20, "native": 1}

    def test_steps_appended_after_resolution(self, ops, make_pipeline):
        a = ops.add("a")
        pipeline = make_pipeline(a)
        pipeline.run(Data())
        b = ops.add("b", lambda d: pipeline.add_step(a))
        pipeline.add_step(b)
        ops.log.clear()
        for _ in range(3):
            pipeline.run(Data())
        # Each run appends one more `a`, which only later runs see.
        assert ops.log == ["a", "b"] + ["a", "b", "a"] + ["a", "b", "a", "a"]

    def test_rebinding_still_reaches_later_native_steps(self, prefix, client, make_pipeline):
        rebind, native = prefix + "rebind", prefix + "native"
        register_py_op(rebind, lambda d: setattr(d, "payload", {"fresh": True}))
        client.register(native, "set_key")
        pipeline = make_pipeline(rebind, native)
        for _ in range(3):
            data = Data()
            old = data.payload
            pipeline.run(data)
            assert data.payload == {"fresh": True, "native": 1} and old == {}
