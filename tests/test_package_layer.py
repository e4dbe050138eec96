"""The package's own layer: the op decorator, Data and Pipeline with their steps, reprs
and pickling."""

import collections
import copy
import functools
import importlib.util
import inspect
import pickle
import sys
import textwrap
import threading
import types

import pytest

import korvadyne._backend as backend
import korvadyne._op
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


class _Bytearray(bytearray):
    """A name whose __bytes__ tells another name."""

    def __init__(self, data: bytes, other: bytes) -> None:
        super().__init__(data)
        self.other = other

    def __bytes__(self) -> bytes:
        return self.other


class _Buffered(_Bytearray):
    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self.other)


class _Bytes(bytes):
    def __new__(cls, data: bytes, other: bytes) -> "_Bytes":
        self = super().__new__(cls, data)
        self.other = other
        return self

    def __bytes__(self) -> bytes:
        return self.other


class _Text(str):
    """A name that prints, compares and hashes as another name."""

    def __new__(cls, text: str, other: str = "") -> "_Text":
        self = super().__new__(cls, text)
        self.other = other
        return self

    def __str__(self) -> str:
        return self.other

    def __eq__(self, other: object) -> bool:
        return other == self.other

    def __hash__(self) -> int:
        return hash(self.other)


@pytest.fixture
def log(prefix):
    return Log(prefix)


async def _async_op(data):
    data.payload["ran"] = True


async def _async_generator_op(data):
    data.payload["ran"] = True
    yield


def _generator_op(data):
    data.payload["ran"] = True
    yield


class _Deferred:
    async def __call__(self, data):
        data.payload["ran"] = True

    async def _async_method(self, data):
        data.payload["ran"] = True


def _mark(data):
    data.payload["ran"] = True


class _Marker:
    def __call__(self, data):
        data.payload["ran"] = True


class _MarkedOnInit:
    """Called as an op, the class makes an instance: its __call__ plays no part."""

    def __init__(self, data):
        data.payload["ran"] = True

    async def __call__(self):
        pass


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

    @pytest.mark.parametrize(
        "make, kind",
        [
            (lambda: _async_op, "an async def function"),
            (lambda: _async_generator_op, "an async generator function"),
            (lambda: _generator_op, "a generator function"),
            (lambda: functools.partial(_async_op), "an async def function"),
            (lambda: functools.partial(functools.partial(_generator_op)), "a generator function"),
            (lambda: _Deferred()._async_method, "an async def function"),
            (lambda: _Deferred(), "an async def function"),
            (lambda: functools.partial(_Deferred()), "an async def function"),
            (lambda: inspect.markcoroutinefunction(lambda data: None), "an async def function"),
            (lambda: types.coroutine(_generator_op), "a generator function"),
        ],
        ids=[
            "async def",
            "async generator",
            "generator",
            "partial",
            "nested partial",
            "bound method",
            "__call__",
            "partial of __call__",
            "marked",
            "types.coroutine",
        ],
    )
    def test_refuses_what_would_do_nothing_when_called(self, prefix, make, kind):
        with pytest.raises(TypeError) as excinfo:
            op(prefix + "x")(make())
        verb = "awaits" if kind == "an async def function" else "iterates"
        assert str(excinfo.value) == (
            f"op {prefix + 'x'!r}: {kind} cannot be an op; a run calls each op and never "
            f"{verb} what it returns"
        )
        assert prefix + "x" not in list_ops()

    def test_a_plain_function_is_checked_without_importing_inspect(self, assert_python_ok):
        out = assert_python_ok(
            """
            import sys, korvadyne
            korvadyne.op("plain")(lambda data: None)
            print("inspect" in sys.modules)
            """
        )
        assert out == "False\n"
        # The flags that the check reads are those that inspect tests.
        flags = inspect.CO_COROUTINE | inspect.CO_GENERATOR | inspect.CO_ASYNC_GENERATOR
        assert flags == korvadyne._op._DEFERRED_FLAGS

    @pytest.mark.parametrize(
        "fn",
        [functools.partial(_mark), _Marker(), _MarkedOnInit],
        ids=["partial", "callable object", "class with an async __call__"],
    )
    def test_accepts_callables_that_do_their_work_when_called(self, prefix, fn):
        op(prefix + "x")(fn)
        data = Data()
        Pipeline([prefix + "x"]).run(data)
        assert data.payload == {"ran": True}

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


class TestInTheUsersWords:
    """What the package's classes answer a wrong call with, and what help() shows."""

    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda p: p.run({"text": "a"}),
                "Pipeline.run() takes a korvadyne.Data, not a dict: give it "
                "korvadyne.Data(payload), or give dicts to map()",
            ),
            (lambda p: p.run(None), "Pipeline.run() takes a korvadyne.Data, not NoneType"),
            (
                lambda p: p.run(backend.Pipeline()),
                "Pipeline.run() takes a korvadyne.Data, not korvadyne._backend.Pipeline",
            ),
            (
                lambda p: p.run(),
                "Pipeline.run() missing its argument 'data': the korvadyne.Data to run over",
            ),
            (
                lambda p: p.run(Data(), Data()),
                "Pipeline.run() takes 1 argument, a korvadyne.Data, but 2 were given",
            ),
            (
                lambda p: p.run(date=Data()),
                "Pipeline.run() got an unexpected keyword argument 'date'",
            ),
            (
                lambda p: p.run(Data(), data=Data()),
                "Pipeline.run() got multiple values for argument 'data'",
            ),
            (lambda p: setattr(Data(), "payload", [1]), "payload must be a dict, not list"),
            (lambda p: setattr(Data(), "payload", None), "payload must be a dict, not NoneType"),
        ],
        ids=[
            "dict",
            "None",
            "pipeline",
            "nothing",
            "two",
            "keyword",
            "twice",
            "list",
            "None payload",
        ],
    )
    def test_a_wrong_type_is_told_and_runs_nothing(self, log, call, message):
        pipeline = Pipeline([log.add("never")])
        with pytest.raises(TypeError) as caught:
            call(pipeline)
        assert str(caught.value) == message
        assert log.calls == []

    def test_payload_cannot_be_deleted(self):
        data = Data({"k": 1})
        with pytest.raises(AttributeError, match="payload cannot be deleted"):
            del data.payload
        assert data.payload == {"k": 1}

    @pytest.mark.parametrize("cls, signature", [(Pipeline, "(steps=())"), (Data, "(payload=None)")])
    def test_each_class_shows_the_signature_users_call(self, cls, signature):
        assert str(inspect.signature(cls)) == signature

    @pytest.mark.parametrize(
        "cls, name",
        [
            (Pipeline, "run"),
            (Pipeline, "add_step"),
            (Pipeline, "map"),
            (Pipeline, "profile"),
            (Pipeline, "steps"),
            (Pipeline, "__init__"),
            (Data, "payload"),
            (Data, "__init__"),
        ],
    )
    def test_each_public_method_is_described(self, cls, name):
        doc = inspect.getdoc(getattr(cls, name))
        # A description, not the generated signature line of the native class.
        assert doc and "korvadyne._backend" not in doc and len(doc.split()) >= 8, doc

    def test_run_in_the_packages_words_is_the_native_run(self, log):
        a = log.add("a")
        data = Data()
        Pipeline([a]).run(data=data)
        Pipeline([a]).run(data)
        assert log.calls == [a, a]


class TestSteps:
    def test_names_as_given_in_order(self):
        names = ["b", "a", "b", "", b"raw", bytearray(b"ba")]
        pipeline = Pipeline(iter(names))
        assert pipeline.steps == ("b", "a", "b", "", b"raw", b"ba")
        assert len(pipeline) == 6
        assert len(Pipeline()) == 0 and Pipeline().steps == ()

    @pytest.mark.parametrize(
        "append",
        [
            lambda pipeline, name: backend.Pipeline.add_step(pipeline, name),
            lambda pipeline, name: super(Pipeline, pipeline).add_step(name),
            lambda pipeline, name: backend.Pipeline.add_step(pipeline, name=name),
        ],
        ids=["native method", "super()", "native, by keyword"],
    )
    def test_a_step_added_natively_is_read_back_as_it_runs(self, log, append):
        a, b = log.add("a"), log.add("b")
        pipeline = Tagged([a])
        append(pipeline, b)
        append(pipeline, b.encode())
        append(pipeline, bytearray(b.encode()))
        assert pipeline.steps == (a, b, b.encode(), b.encode())
        assert len(pipeline) == 4
        assert repr(pipeline) == f"Tagged({[a, b, b.encode(), b.encode()]!r})"
        assert copy.deepcopy(pipeline).steps == pickle.loads(pickle.dumps(pipeline)).steps
        pipeline.run(Data())
        assert log.calls == [a, b, b, b]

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

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: Pipeline([1]), "step 0 must be str, bytes or bytearray, not int"),
            (lambda: Pipeline(["a", None]), "step 1 must be str, bytes or bytearray, not NoneType"),
            (
                lambda: Pipeline(["a", b"b", "c\udc80"]),
                "step 2 cannot be encoded as UTF-8: surrogates not allowed at index 1",
            ),
            (
                lambda: Pipeline().add_step(1.5),
                "step name must be str, bytes or bytearray, not float",
            ),
            (
                lambda: Pipeline().add_step(memoryview(b"a")),
                "step name must be str, bytes or bytearray, not memoryview",
            ),
            (
                lambda: Pipeline().add_step(_Text("\udc80")),
                "step name cannot be encoded as UTF-8: surrogates not allowed at index 0",
            ),
        ],
    )
    def test_a_refused_name_is_told_in_the_packages_words(self, call, message):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert str(excinfo.value) == message

    @pytest.mark.parametrize(
        "make, expected",
        [
            (lambda real, other: _Bytearray(real.encode(), other.encode()), bytes),
            (lambda real, other: _Buffered(real.encode(), other.encode()), bytes),
            (lambda real, other: _Bytes(real.encode(), other.encode()), bytes),
            (lambda real, other: _Text(real, other), str),
        ],
        ids=["bytearray __bytes__", "bytearray __buffer__", "bytes __bytes__", "str __str__"],
    )
    def test_a_subclass_is_recorded_by_its_data_as_it_runs(self, log, make, expected):
        real, other = log.add("real"), log.add("other")
        name = make(real, other)
        pipeline = Pipeline([name])
        pipeline.add_step(name)
        want = real if expected is str else real.encode()
        assert [(step, type(step)) for step in pipeline.steps] == [(want, expected)] * 2
        pipeline.run(Data())
        assert log.calls == [real, real]

    def test_a_bytearray_changed_by_another_thread_is_recorded_as_run(self, log):
        zero = log.add("0")
        log.add("1")  # the name with its last byte flipped: "0" ^ 1 is "1"
        name = bytearray(zero.encode())
        stop = threading.Event()

        def flip() -> None:
            while not stop.is_set():
                name[-1] ^= 1

        pipeline = Pipeline()
        thread = threading.Thread(target=flip)
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            thread.start()
            for _ in range(20_000):
                pipeline.add_step(name)
        finally:
            stop.set()
            sys.setswitchinterval(old)
            thread.join(timeout=60)
        assert not thread.is_alive()
        pipeline.run(Data())
        assert log.calls == [step.decode() for step in pipeline.steps]

    def test_a_second_init_is_refused_and_changes_nothing(self, log):
        a, b = log.add("a"), log.add("b")
        pipeline = Pipeline([a])
        message = r"^Pipeline\.__init__\(\) was called already; make a new Pipeline instead$"
        for steps in ([b], ()):
            with pytest.raises(TypeError, match=message):
                pipeline.__init__(steps)
        assert pipeline.steps == (a,) and len(pipeline) == 1
        pipeline.run(Data())
        pickle.loads(pickle.dumps(pipeline)).run(Data())
        assert log.calls == [a, a]

    def test_an_init_called_again_by_its_own_steps_is_refused(self, log):
        a, b = log.add("a"), log.add("b")
        pipeline = Pipeline.__new__(Pipeline)

        def names():
            yield a
            pipeline.__init__([b])

        with pytest.raises(TypeError, match="was called already"):
            pipeline.__init__(names())
        assert pipeline.steps == (b,)
        pipeline.run(Data())
        assert log.calls == [b]

    def test_a_subclass_new_that_skips_the_packages_own(self, log):
        class Own(Pipeline):
            __slots__ = ()

            def __new__(cls, *args):
                return backend.Pipeline.__new__(cls)

        a = log.add("a")
        pipeline = Own([a])
        with pytest.raises(TypeError, match="was called already"):
            pipeline.__init__([a])
        pipeline.run(Data())
        assert pipeline.steps == (a,) and log.calls == [a]

    def test_made_by_new_alone_it_refuses_until_init(self, log):
        a = log.add("a")
        pipeline = Pipeline.__new__(Pipeline)
        uses = [
            lambda: pipeline.steps,
            lambda: len(pipeline),
            lambda: repr(pipeline),
            lambda: pickle.dumps(pipeline),
            lambda: copy.copy(pipeline),
            lambda: pipeline.add_step(a),
            lambda: pipeline.run(Data()),
        ]
        for use in uses:
            with pytest.raises(TypeError, match=r"^Pipeline\.__init__\(\) was not called$"):
                use()
        with pytest.raises(TypeError, match="^step 1 must be"):
            pipeline.__init__([a, 1])  # refused whole: still not made
        with pytest.raises(TypeError, match="was not called"):
            len(pipeline)
        pipeline.__init__([a])
        pipeline.run(Data())
        assert pipeline.steps == (a,) and log.calls == [a]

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


class Tagged(Pipeline):
    """A user's subclass with a slot of its own and no instance dict."""

    __slots__ = ("tag",)


class Noted(Pipeline):
    """A user's subclass with an instance dict."""


class TaggedAndNoted(Tagged):
    """Both: a slot of its own and an instance dict."""


class Owned(Pipeline):
    """A user's subclass whose __init__ takes other arguments."""

    __slots__ = ("owner",)

    def __init__(self, owner: str, steps: list[str]) -> None:
        super().__init__(steps)
        self.owner = owner


class Stated(Pipeline):
    """A user's subclass with its own __getstate__ and __setstate__."""

    __slots__ = ("value",)

    def __getstate__(self) -> object:
        return {"stored": self.value}

    def __setstate__(self, state: dict) -> None:
        self.value = ("restored", state["stored"])


PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


# Pickles written by the release before the package kept no record of its own
# steps: protocols 5 and 2, of the package's classes and of slotted subclasses.
EARLIER_PICKLES = {
    "pipeline, 5": (
        b"\x80\x05\x957\x00\x00\x00\x00\x00\x00\x00\x8c\x13korvadyne._pipeline\x94"
        b"\x8c\x08Pipeline\x94\x93\x94\x8c\x01a\x94C\x01b\x94\x8c\x02\xc3\xa9\x94"
        b"\x87\x94\x85\x94R\x94."
    ),
    "pipeline, 2": (
        b"\x80\x02ckorvadyne._pipeline\nPipeline\nq\x00X\x01\x00\x00\x00aq\x01c_co"
        b"decs\nencode\nq\x02X\x01\x00\x00\x00bq\x03X\x06\x00\x00\x00latin1q\x04"
        b"\x86q\x05Rq\x06X\x02\x00\x00\x00\xc3\xa9q\x07\x87q\x08\x85q\tRq\n."
    ),
    "tagged, 5": (
        b"\x80\x05\x95q\x00\x00\x00\x00\x00\x00\x00\x8c\x13korvadyne._pipeline\x94"
        b"\x8c\x11_restore_pipeline\x94\x93\x94\x8c\x0fpickled_classes\x94\x8c\x0e"
        b"TaggedPipeline\x94\x93\x94\x8c\x01x\x94\x85\x94\x86\x94R\x94N}\x94\x8c"
        b"\x03tag\x94]\x94(K\x01K\x02es\x86\x94b."
    ),
    "tagged, 2": (
        b"\x80\x02ckorvadyne._pipeline\n_restore_pipeline\nq\x00cpickled_classes\n"
        b"TaggedPipeline\nq\x01X\x01\x00\x00\x00xq\x02\x85q\x03\x86q\x04Rq\x05N}q"
        b"\x06X\x03\x00\x00\x00tagq\x07]q\x08(K\x01K\x02es\x86q\tb."
    ),
    "data, 5": (
        b"\x80\x05\x95B\x00\x00\x00\x00\x00\x00\x00\x8c\x13korvadyne._pipeline\x94"
        b"\x8c\x04Data\x94\x93\x94)\x81\x94}\x94(\x8c\x01k\x94K\x01\x8c\x06nested"
        b"\x94}\x94\x8c\x01s\x94\x8c\x01x\x94sub."
    ),
    "data, 2": (
        b"\x80\x02ckorvadyne._pipeline\nData\nq\x00)\x81q\x01}q\x02(X\x01\x00\x00"
        b"\x00kq\x03K\x01X\x06\x00\x00\x00nestedq\x04}q\x05X\x01\x00\x00\x00sq\x06"
        b"X\x01\x00\x00\x00xq\x07sub."
    ),
    "labelled, 5": (
        b"\x80\x05\x95E\x00\x00\x00\x00\x00\x00\x00\x8c\x0fpickled_classes\x94\x8c"
        b"\x0cLabelledData\x94\x93\x94)\x81\x94}\x94\x8c\x01n\x94K\x02sN}\x94\x8c"
        b"\x05label\x94\x8c\x01L\x94s\x86\x94\x86\x94b."
    ),
    "labelled, 2": (
        b"\x80\x02cpickled_classes\nLabelledData\nq\x00)\x81q\x01}q\x02X\x01\x00"
        b"\x00\x00nq\x03K\x02sN}q\x04X\x05\x00\x00\x00labelq\x05X\x01\x00\x00\x00L"
        b"q\x06s\x86q\x07\x86q\x08b."
    ),
}


def _earlier(kind):
    """What each earlier pickle of ``kind`` must load as, as (class, what it holds)."""
    import pickled_classes

    return {
        "pipeline": (Pipeline, lambda p: p.steps == ("a", b"b", "\u00e9")),
        "tagged": (pickled_classes.TaggedPipeline, lambda p: (p.steps, p.tag) == (("x",), [1, 2])),
        "data": (Data, lambda d: d.payload == {"k": 1, "nested": {"s": "x"}}),
        "labelled": (
            pickled_classes.LabelledData,
            lambda d: (d.payload, d.label) == ({"n": 2}, "L"),
        ),
    }[kind]


@pytest.mark.parametrize("name", sorted(EARLIER_PICKLES))
def test_pickles_of_the_earlier_release_still_load(log, name):
    loaded = pickle.loads(EARLIER_PICKLES[name])
    cls, holds = _earlier(name.split(",")[0])
    assert type(loaded) is cls and holds(loaded)
    if isinstance(loaded, Pipeline):  # a whole pipeline: it grows and runs
        step = log.add("after")
        loaded.add_step(step)
        assert loaded.steps[-1] == step and len(loaded) == len(loaded.steps)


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

    @pytest.mark.parametrize(
        "copier",
        [
            *(
                functools.partial(lambda p, x: pickle.loads(pickle.dumps(x, p)), p)
                for p in PROTOCOLS
            ),
            copy.copy,
            copy.deepcopy,
        ],
        ids=[*(f"pickle {p}" for p in PROTOCOLS), "copy", "deepcopy"],
    )
    @pytest.mark.parametrize(
        "cls, state",
        [
            (Tagged, {"tag": [1]}),
            (Noted, {"note": [2], "more": "x"}),
            (TaggedAndNoted, {"tag": [1], "note": [2]}),
            (Owned, {"owner": ["me"]}),
        ],
    )
    def test_subclass_state_and_steps_go_along(self, log, copier, cls, state):
        a, b = log.add("a"), log.add("b")
        original = cls("me", [a]) if cls is Owned else cls([a])
        for key, value in state.items():
            setattr(original, key, value)
        restored = copier(original)
        assert type(restored) is cls
        assert {key: getattr(restored, key) for key in state} == state
        shared = all(getattr(restored, key) is value for key, value in state.items())
        assert shared == (copier is copy.copy)  # only copy.copy shares the values
        # Each has its own steps from now on.
        restored.add_step(b)
        assert original.steps == (a,) and restored.steps == (a, b)
        restored.run(Data())
        assert log.calls == [a, b]

    @pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
    def test_a_subclass_refers_to_itself(self, copier):
        original = Noted(["a"])
        original.me = original
        restored = pickle.loads(copier(original)) if copier is pickle.dumps else copier(original)
        # A shallow copy shares the value, which is the original.
        assert restored.me is (original if copier is copy.copy else restored)
        assert restored.steps == ("a",)

    @pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
    def test_a_subclass_state_of_its_own_making(self, copier):
        original = Stated(["a"])
        original.value = 7
        restored = pickle.loads(copier(original)) if copier is pickle.dumps else copier(original)
        assert restored.value == ("restored", 7) and restored.steps == ("a",)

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


# Each case runs in a fresh interpreter with a timeout: the faults they guard
# against hang the process. Each child ends by running its pipeline with an op
# that counts its calls, against what the pipeline says it holds.
CONSISTENT = """
shared.run(Data())
assert type(shared) is Pipeline, "marked though both records were appended"
assert calls[0] == len(shared) == len(shared.steps), (calls[0], len(shared))
print("consistent", len(shared))
"""
COUNTING = """
import gc, os, pickle, signal, sys, threading, time
from korvadyne import Data, Pipeline, op
calls = [0]
op("n")(lambda data: calls.__setitem__(0, calls[0] + 1))
shared = Pipeline()
"""


class TestInterruptions:
    def run(self, run_python, code: str) -> str:
        result = run_python(COUNTING + textwrap.dedent(code) + CONSISTENT, timeout=90)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("consistent"), result.stdout
        return result.stdout

    def test_a_finaliser_run_by_the_collector_inside_add_step(self, run_python):
        self.run(
            run_python,
            """
            finalised = [0]
            class Cycle:
                def __init__(self):
                    self.me = self
                def __del__(self):
                    finalised[0] += 1
                    Pipeline(["n"]).add_step("n")
                    shared.add_step("n")
            gc.set_threshold(1)  # a collection at nearly every chance
            while finalised[0] < 500:
                Cycle()
                shared.add_step("n")
            gc.set_threshold(700)
            """,
        )

    def test_a_signal_handler_that_adds_steps(self, run_python):
        self.run(
            run_python,
            """
            handled = [0]
            def handler(signum, frame):
                handled[0] += 1
                shared.add_step("n")
                pickle.loads(pickle.dumps(Pipeline(["n", b"n"])))
                # The next signal once this handler is done: a slow build
                # would otherwise nest handlers without end.
                signal.setitimer(signal.ITIMER_REAL, 1e-4)
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 1e-4)
            while handled[0] < 500:
                shared.add_step("n")
            signal.setitimer(signal.ITIMER_REAL, 0)
            """,
        )

    def test_an_interrupt_anywhere_in_add_step(self, run_python):
        # The handler raises only while the main loop is inside its try, so
        # that every interrupt lands in add_step or just around it.
        self.run(
            run_python,
            """
            armed = [False]
            def handler(signum, frame):
                if armed[0]:
                    armed[0] = False
                    raise KeyboardInterrupt
            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
            interrupted = 0
            while interrupted < 2000:
                armed[0] = True
                try:
                    shared.add_step("n")
                except KeyboardInterrupt:
                    interrupted += 1
                armed[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            """,
        )

    def test_forks_while_another_thread_adds_steps(self, run_python):
        # Every child builds, unpickles and extends pipelines, and finds the
        # inherited one whole; a child that hangs is killed and counted.
        self.run(
            run_python,
            """
            import warnings
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread
            blob = pickle.dumps(Pipeline(["n", b"n"]))
            started, stop = threading.Event(), threading.Event()
            def append():
                while not stop.is_set():
                    shared.add_step("n")
                    Pipeline(["n"]).add_step(b"n")
                    started.set()
            thread = threading.Thread(target=append)
            thread.start()
            assert started.wait(60)
            sys.setswitchinterval(1e-5)
            outcomes = []
            for _ in range(20):
                pid = os.fork()
                if pid == 0:
                    ok = pickle.loads(blob).steps == ("n", b"n")
                    extended = Pipeline(["n"])
                    extended.add_step("n")
                    ok = ok and extended.steps == ("n", "n")
                    shared.run(Data())
                    ok = ok and calls[0] == len(shared)
                    os._exit(0 if ok else 1)
                deadline = time.monotonic() + 30
                while not os.waitpid(pid, os.WNOHANG)[0]:
                    if time.monotonic() > deadline:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                        outcomes.append("hung")
                        break
                    time.sleep(0.005)
                else:
                    outcomes.append("ended")
            stop.set()
            thread.join(60)
            assert not thread.is_alive()
            assert outcomes == ["ended"] * 20, outcomes
            """,
        )

    @pytest.mark.skipif(
        importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi"
    )
    def test_memory_running_out_at_each_allocation(self, run_python):
        # One allocation fails at a time, at every place in turn: the pipeline
        # holds what it runs, whether the append or the constructor failed or
        # not, and a constructor that failed leaves nothing made.
        result = run_python(
            COUNTING
            + textwrap.dedent(
                """
                import _testcapi, copy

                class Tagged(Pipeline):
                    __slots__ = ("tag",)

                class Noted(Pipeline):
                    pass

                def add_one(cls, filled):
                    pipeline = cls(["n"] * filled)
                    return pipeline, lambda: pipeline.add_step("n")

                def build(cls, filled):
                    pipeline = cls.__new__(cls)
                    return pipeline, lambda: pipeline.__init__(["n"] * filled)

                refused = {}
                for cls in (Pipeline, Tagged, Noted):
                    for make in (add_one, build):
                        for filled in range(1, 10):
                            for failing in range(40):
                                pipeline, act = make(cls, filled)
                                tag = [cls]
                                if cls is not Pipeline:
                                    pipeline.tag = tag
                                gc.disable()
                                _testcapi.set_nomemory(failing, failing + 1)
                                try:
                                    act()
                                except MemoryError:
                                    refused[cls.__name__, make.__name__] = True
                                finally:
                                    _testcapi.remove_mem_hooks()
                                    gc.enable()
                                try:
                                    steps = pipeline.steps
                                except TypeError as exc:  # __init__ undone: nothing made
                                    assert make is build and "was not called" in str(exc)
                                    continue
                                assert cls is Pipeline or pipeline.tag is tag
                                assert len(steps) in (filled, filled + 1), (steps, filled)
                                assert copy.copy(pipeline).steps == steps
                                assert pickle.loads(pickle.dumps(pipeline)).steps == steps
                                calls[0] = 0
                                pipeline.run(Data())
                                assert calls[0] == len(pipeline) == len(steps)
                # add_step allocates through C++ alone, which these hooks do not reach.
                assert {key for key in refused if key[1] == "build"} == {
                    (cls.__name__, "build") for cls in (Pipeline, Tagged, Noted)
                }, refused
                print("ok")
                """
            ),
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "ok\n"
