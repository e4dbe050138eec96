"""The package's own layer: the op decorator, Data and Pipeline with their steps, reprs
and pickling."""

import collections
import copy
import pickle
import sys
import threading

import pytest

import korvadyne._backend as backend
from korvadyne import Data, Pipeline, describe_ops, list_ops, op


class Log:
    """Ops that record their own name, registered under one test's prefix."""

    def __init__(self, prefix: str) -> None:
        self.prefix = prefix
        self.calls: list[str] = []

    def add(self, name: str) -> str:
        full = self.prefix + name
        op(full)(lambda data: self.calls.append(full))
        return full


@pytest.fixture
def log(prefix):
    return Log(prefix)


class TestOpDecorator:
    def test_registers_and_returns_the_callable_itself(self, prefix):
        def shout(data):
            data.payload["text"] = data.payload["text"].upper()

        assert op(prefix + "shout")(shout) is shout
        (record,) = [r for r in describe_ops() if r["name"] == prefix + "shout"]
        assert record["callable"] is shout
        data = Data({"text": "hi"})
        Pipeline([prefix + "shout"]).run(data)
        assert data.payload == {"text": "HI"}

    @pytest.mark.parametrize("thing", [42, None, "shout", b"op"])
    def test_refuses_a_non_callable_before_registering(self, prefix, thing):
        with pytest.raises(TypeError, match="is not callable"):
            op(prefix + "x")(thing)
        assert prefix + "x" not in list_ops()

    def test_a_bare_decorator_is_refused(self):
        def shout(data):
            pass

        with pytest.raises(
            TypeError, match="^op name must be str, bytes or bytearray, not function$"
        ):
            op(shout)

    def test_a_taken_name_raises_and_keeps_the_first(self, prefix):
        first = op(prefix + "x")(print)
        with pytest.raises(RuntimeError, match="^Operation already registered: "):
            op(prefix + "x")(len)
        (record,) = [r for r in describe_ops() if r["name"] == prefix + "x"]
        assert record["callable"] is first


class TestClasses:
    @pytest.mark.parametrize("cls", [Data, Pipeline])
    def test_extend_the_native_classes_without_instance_dict(self, cls):
        obj = cls()
        assert isinstance(obj, getattr(backend, cls.__name__))
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.anything = 1

    def test_ops_receive_the_callers_very_object(self, prefix):
        seen = []
        op(prefix + "see")(seen.append)
        data = Data()
        Pipeline([prefix + "see"]).run(data)
        assert seen == [data] and seen[0] is data

    def test_data_takes_the_dict_itself(self):
        payload = collections.OrderedDict(a=1)
        data = Data(payload)
        assert data.payload is payload
        assert Data(payload=payload).payload is payload

    def test_data_without_payload_gets_a_new_dict(self):
        first, second = Data(), Data(None)
        assert first.payload == {} and second.payload == {}
        assert first.payload is not second.payload

    @pytest.mark.parametrize("payload", [[], "text", 0, collections.UserDict()])
    def test_data_refuses_a_non_dict(self, payload):
        with pytest.raises(TypeError):
            Data(payload)


class TestSteps:
    def test_names_as_given_in_order(self):
        names = ["b", "a", "b", "", b"raw", bytearray(b"ba")]
        pipeline = Pipeline(iter(names))
        assert pipeline.steps == ("b", "a", "b", "", b"raw", b"ba")
        assert len(pipeline) == 6
        assert len(Pipeline()) == 0 and Pipeline().steps == ()

    def test_steps_are_read_only(self):
        pipeline = Pipeline(["a"])
        with pytest.raises(AttributeError):
            pipeline.steps = ("b",)
        name = bytearray(b"c")
        pipeline.add_step(name)
        name[0] = ord("X")
        assert pipeline.steps == ("a", b"c")

    @pytest.mark.parametrize("steps", ["abc", b"abc", bytearray(b"abc")])
    def test_one_name_is_not_a_list_of_steps(self, steps):
        with pytest.raises(TypeError, match="iterable of names"):
            Pipeline(steps)

    @pytest.mark.parametrize("bad", [3, None, "\udc80"])
    def test_a_refused_name_is_not_recorded(self, bad):
        pipeline = Pipeline(["a"])
        with pytest.raises(TypeError):
            pipeline.add_step(bad)
        with pytest.raises(TypeError):
            Pipeline(["b", bad])
        assert pipeline.steps == ("a",)

    def test_a_step_added_during_a_run_is_recorded_and_runs_next_time(self, log):
        pipeline = Pipeline()
        late = log.add("late")
        grower = log.add("grow")
        op(log.prefix + "append")(lambda data: pipeline.add_step(late))
        for name in (grower, log.prefix + "append"):
            pipeline.add_step(name)
        pipeline.run(Data())
        assert log.calls == [grower]
        assert pipeline.steps == (grower, log.prefix + "append", late)
        log.calls.clear()
        pipeline.run(Data())
        # What steps says is what the native pipeline runs.
        assert log.calls == [grower, late]

    def test_threads_appending_at_once_keep_the_native_order(self, log):
        names = [log.add(str(i)) for i in range(400)]
        pipeline = Pipeline()
        start = threading.Barrier(4, timeout=30)

        def append(part: list[str]) -> None:
            start.wait()
            for name in part:
                pipeline.add_step(name)

        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)  # switch threads as often as possible
        try:
            threads = [threading.Thread(target=append, args=(names[i::4],)) for i in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=60)
                assert not thread.is_alive()
        finally:
            sys.setswitchinterval(old)
        assert sorted(pipeline.steps) == sorted(names)
        pipeline.run(Data())
        assert log.calls == list(pipeline.steps)


class TestRepr:
    @pytest.mark.parametrize(
        "obj, text",
        [
            (Data(), "Data(payload={})"),
            (Data({"text": "hi", "n": [1]}), "Data(payload={'text': 'hi', 'n': [1]})"),
            (Pipeline(), "Pipeline([])"),
            (Pipeline(["a", b"b"]), "Pipeline(['a', b'b'])"),
        ],
    )
    def test_reads_as_the_call_that_makes_it(self, obj, text):
        assert repr(obj) == text
        assert repr(eval(text)) == text

    def test_a_data_inside_its_own_payload(self):
        data = Data()
        data.payload["me"] = data
        assert repr(data) == "Data(payload={'me': ...})"

    def test_subclasses_show_their_own_name(self):
        class Record(Data):
            __slots__ = ()

        assert repr(Record({"a": 1})) == "Record(payload={'a': 1})"


class Record(Data):
    """A user's subclass, importable by pickle."""

    __slots__ = ()


PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


class TestPickle:
    @pytest.mark.parametrize("protocol", PROTOCOLS)
    @pytest.mark.parametrize("cls", [Data, Record])
    def test_data_by_value(self, log, cls, protocol):
        original = cls({"text": "hi", "nested": {"n": [1, 2]}})
        restored = pickle.loads(pickle.dumps(original, protocol))
        assert type(restored) is cls
        assert restored.payload == original.payload
        assert restored.payload is not original.payload
        Pipeline([log.add("run")]).run(restored)  # a whole native object, not a shell
        assert log.calls == [log.prefix + "run"]

    @pytest.mark.parametrize("protocol", PROTOCOLS)
    def test_a_data_inside_its_own_payload(self, protocol):
        data = Data()
        data.payload["me"] = data
        restored = pickle.loads(pickle.dumps(data, protocol))
        assert restored.payload["me"] is restored

    @pytest.mark.parametrize("protocol", PROTOCOLS)
    def test_pipeline_steps_by_name(self, log, protocol):
        a, b = log.add("a"), log.add("b")
        steps = [a, b.encode(), a]
        restored = pickle.loads(pickle.dumps(Pipeline(steps), protocol))
        assert type(restored) is Pipeline
        assert restored.steps == tuple(steps)
        restored.run(Data())
        assert log.calls == [a, b, a]

    @pytest.mark.parametrize("protocol", PROTOCOLS)
    def test_pickles_of_earlier_releases_still_load(self, protocol):
        class Earlier:
            # What Data.__reduce__ returned before its state was the payload.
            def __reduce__(self):
                return Data, (), (None, {"payload": {"kept": [1]}})

        restored = pickle.loads(pickle.dumps(Earlier(), protocol))
        assert type(restored) is Data and restored.payload == {"kept": [1]}

    def test_copies_follow_the_native_copy(self):
        data = Data({"a": [1]})
        assert copy.copy(data).payload is data.payload
        deep = copy.deepcopy(data)
        assert deep.payload == data.payload and deep.payload["a"] is not data.payload["a"]
        pipeline = Pipeline(["x"])
        assert copy.copy(pipeline).steps == ("x",)

    def test_native_classes_still_refuse(self):
        for obj in (backend.Data(), backend.Pipeline()):
            with pytest.raises(TypeError, match="cannot pickle"):
                pickle.dumps(obj)
