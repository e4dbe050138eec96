"""The native entries in front of the generated bindings: payload access, __init__,
allocation and run serve whole objects and subclasses, and hand the rest over."""

import copy
import ctypes
import pickle

import pytest

import korvadyne
from korvadyne import _backend


class Record(korvadyne.Data):
    __slots__ = ("label",)


class Loose(korvadyne.Data):
    """A subclass with an instance __dict__."""


class NativeChild(_backend.Data):
    pass


class Steps(korvadyne.Pipeline):
    __slots__ = ()


DATA_CLASSES = [_backend.Data, korvadyne.Data, Record, Loose, NativeChild]
PIPELINE_CLASSES = [_backend.Pipeline, korvadyne.Pipeline, Steps]


@pytest.mark.parametrize("cls", DATA_CLASSES, ids=lambda c: c.__qualname__)
def test_payload_of_every_data_class(cls):
    data = cls()
    first = data.payload
    assert type(first) is dict and data.payload is first
    given = {"k": 1}
    data.payload = given
    assert data.payload is given
    # The package's classes speak in the user's words; _backend's keep pybind11's.
    refusal = (
        "^payload must be a dict, not list$"
        if issubclass(cls, korvadyne.Data)
        else "incompatible function arguments"
    )
    with pytest.raises(TypeError, match=refusal):
        data.payload = [("k", 2)]
    assert data.payload is given
    with pytest.raises(AttributeError):
        del data.payload


@pytest.mark.parametrize(
    "call",
    [
        lambda prop, d: prop.fget(),
        lambda prop, d: prop.fget(d, d),
        lambda prop, d: prop.fget(3),
        lambda prop, d: prop.fget(korvadyne.Pipeline()),
        lambda prop, d: prop.fset(d),
        lambda prop, d: prop.fset(d, {}, {}),
        lambda prop, d: prop.fset(None, {}),
    ],
    ids=["get-none", "get-two", "get-int", "get-pipeline", "set-one", "set-three", "set-None"],
)
def test_payload_accessors_leave_wrong_calls_to_the_generated_binding(call):
    data = korvadyne.Data({"k": 1})
    with pytest.raises(TypeError, match="^\\(\\): incompatible function arguments"):
        call(vars(_backend.Data)["payload"], data)
    assert data.payload == {"k": 1}


@pytest.mark.parametrize("pipeline_cls", PIPELINE_CLASSES, ids=lambda c: c.__qualname__)
@pytest.mark.parametrize("data_cls", DATA_CLASSES, ids=lambda c: c.__qualname__)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_run_hands_the_callers_object_to_steps(prefix, pipeline_cls, data_cls, by_keyword):
    seen = []
    korvadyne.register_py_op(prefix + "see", seen.append)
    pipeline = pipeline_cls()
    pipeline.add_step(prefix + "see")
    pipeline.add_step(prefix + "see")
    data = data_cls()
    assert (pipeline.run(data=data) if by_keyword else pipeline.run(data)) is None
    assert len(seen) == 2 and seen[0] is data and seen[1] is data


@pytest.mark.parametrize(
    "call",
    [
        lambda p, d: p.run(),
        lambda p, d: p.run(d, d),
        lambda p, d: p.run(date=d),
        lambda p, d: p.run(d, data=d),
        lambda p, d: p.run(None),
        lambda p, d: p.run({}),
        lambda p, d: _backend.Pipeline.run(3, d),
        lambda p, d: _backend.Pipeline.run(d, d),
    ],
    ids=["none", "two", "wrong-keyword", "twice", "None", "dict", "int-self", "data-self"],
)
def test_run_leaves_wrong_calls_to_the_generated_binding(call):
    with pytest.raises(TypeError, match="^run\\(\\): incompatible function arguments"):
        call(_backend.Pipeline(), korvadyne.Data())


@pytest.mark.parametrize("cls", DATA_CLASSES, ids=lambda c: c.__qualname__)
def test_half_made_data_is_refused_everywhere(prefix, cls):
    korvadyne.register_py_op(prefix + "never", lambda data: pytest.fail("ran"))
    pipeline = korvadyne.Pipeline([prefix + "never"])
    shell = cls.__new__(cls)
    for attempt in (
        lambda: shell.payload,
        lambda: setattr(shell, "payload", {}),
        lambda: pipeline.run(shell),
        lambda: pipeline.run(data=shell),
    ):
        with pytest.raises(TypeError, match=f"^{cls.__name__}.__init__\\(\\) was not called$"):
            attempt()


def test_half_made_pipeline_is_refused():
    shell = korvadyne.Pipeline.__new__(korvadyne.Pipeline)
    with pytest.raises(TypeError, match="^Pipeline.__init__\\(\\) was not called$"):
        _backend.Pipeline.run(shell, korvadyne.Data())


@pytest.mark.parametrize("cls", [_backend.Data, _backend.Pipeline])
def test_a_second_init_changes_nothing(cls):
    obj = cls()
    before = obj.payload if cls is _backend.Data else None
    obj.__init__()
    if cls is _backend.Data:
        assert obj.payload is before
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(1)
    with pytest.raises(TypeError, match="invalid or missing `self` argument"):
        cls.__init__(3)


# A second __init__ of a made object, from the step of a run that holds the
# pipeline's steps and the record's payload, or from another thread while
# that step waits: pybind11 ignores it (it finds the native part registered
# already), and the fast __init__ takes only objects fresh from __new__, so
# nothing is made again under the run. In a fresh interpreter: a native part
# made again would free what the run reads.
SECOND_INIT_DURING_A_RUN = """
    import gc
    import threading
    import korvadyne
    from korvadyne import _backend, _steps

    pipeline, data = {pipeline}(), {data}()
    data.payload = payload = {{"k": 1}}
    seen = []

    def init_again():
        for init, obj in ((_backend.Pipeline.__init__, pipeline), (_backend.Data.__init__, data)):
            for args in [(), ({{"other": 1}},)]:
                try:
                    init(obj, *args)
                except TypeError:
                    pass  # refused is as good as ignored; made again is not

    def first(record):
        if {threaded}:
            thread = threading.Thread(target=init_again)
            thread.start()
            thread.join(60)
            assert not thread.is_alive()
        else:
            init_again()
        gc.collect()

    korvadyne.register_py_op("first", first)
    korvadyne.register_py_op("second", lambda record: seen.append(record.payload))
    pipeline.add_step("first")
    pipeline.add_step("second")
    for _ in range(2):
        pipeline.run(data)
    assert len(seen) == 2 and all(held is payload for held in seen), seen
    assert data.payload is payload and payload == {{"k": 1}}, data.payload
    assert _steps.steps(pipeline) == ("first", "second")
    print("ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize("threaded", [False, True], ids=["from the step", "from another thread"])
@pytest.mark.parametrize(
    "pipeline, data",
    [("_backend.Pipeline", "_backend.Data"), ("korvadyne.Pipeline", "korvadyne.Data")],
    ids=["native classes", "package classes"],
)
def test_a_second_init_during_a_run_changes_nothing(assert_python_ok, pipeline, data, threaded):
    code = SECOND_INIT_DURING_A_RUN.format(pipeline=pipeline, data=data, threaded=threaded)
    assert assert_python_ok(code, timeout=120) == "ok\n"


def test_method_objects_keep_their_surface():
    for cls, name in [(_backend.Pipeline, "run"), (_backend.Data, "__init__")]:
        entry = vars(cls)[name]
        assert type(entry).__name__ == "instancemethod" and type(entry).__module__ == "builtins"
        assert getattr(cls, name) is entry
        assert repr(entry) == f"<instancemethod {name} at {hex(id(entry))}>"
        function = entry.__func__
        assert entry.__name__ == function.__name__ == name
        assert entry.__doc__ == function.__doc__
        assert entry.__text_signature__ is None
    assert (
        _backend.Pipeline.run.__qualname__.split(".")[0]
        == (_backend.Pipeline.add_step.__qualname__.split(".")[0])
    )
    prop = vars(_backend.Data)["payload"]
    assert type(prop) is property and prop.fdel is None
    assert prop.__doc__ == "Generic payload dict shared across ops"


def real_instancemethod(function):
    """CPython's own instancemethod around `function`, as pybind11 makes one."""
    make = ctypes.pythonapi.PyInstanceMethod_New
    make.argtypes, make.restype = [ctypes.py_object], ctypes.py_object
    return make(function)


@pytest.mark.parametrize(
    "cls, name",
    [(_backend.Pipeline, "run"), (_backend.Pipeline, "__init__"), (_backend.Data, "__init__")],
    ids=["run", "Pipeline.__init__", "Data.__init__"],
)
def test_method_objects_show_what_instancemethod_shows(cls, name):
    entry = vars(cls)[name]
    real = real_instancemethod(entry.__func__)
    assert dir(entry) == dir(real)
    # Only instancemethod's own constructor is missing: ours cannot be made from Python.
    assert set(vars(type(entry))) == set(vars(type(real))) - {"__new__"}
    for attribute in dir(real):
        ours, theirs = getattr(entry, attribute), getattr(real, attribute)
        if attribute == "__class__":
            assert ours.__name__ == theirs.__name__ and ours.__module__ == theirs.__module__
        elif callable(theirs):
            assert type(ours) is type(theirs), attribute
        else:  # read through to the function, or the type's own (such as __doc__)
            assert ours == theirs, attribute
    # Nothing readable holds a number: once, the vectorcall slot gave a C function's address.
    assert not [a for a in dir(entry) if isinstance(getattr(entry, a), int)]


# An op that enters the very run it is a step of through C callables alone: no
# Python frame counts the recursion, which must end in RecursionError, not a
# C stack overflow, and leave the interpreter's count as it was.
RUN_ENTERED_AGAIN = """
    import functools
    import korvadyne
    from korvadyne import _backend

    def deepest_repr():
        depth = 0
        while True:
            nested = []
            for _ in range(depth + 50):
                nested = [nested]
            try:
                repr(nested)
            except RecursionError:
                return depth
            depth += 50

    before = deepest_repr()
    pipeline = {cls}()
    korvadyne.register_py_op("again", functools.partial(_backend.Pipeline.run, pipeline))
    pipeline.add_step("again")
    for _ in range(3):
        try:
            pipeline.run(korvadyne.Data())
        except RecursionError as exc:
            assert "maximum recursion depth exceeded" in str(exc), exc
        else:
            raise AssertionError("no RecursionError")
    assert deepest_repr() == before, (deepest_repr(), before)
    print("ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize("cls", ["_backend.Pipeline", "korvadyne.Pipeline"])
def test_a_run_entered_again_by_its_step_ends_in_recursion_error(assert_python_ok, cls):
    assert assert_python_ok(RUN_ENTERED_AGAIN.replace("{cls}", cls), timeout=120) == "ok\n"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([1],), {}, "^payload must be a dict, not list$"),
        ((), {"payload": "text"}, "^payload must be a dict, not str$"),
        (({}, {}), {}, "takes from 1 to 2 positional arguments but 3 were given"),
        (
            ({},),
            {"payload": {}},
            "^Data.__init__\\(\\) got multiple values for argument 'payload'$",
        ),
        ((), {"load": {}}, "unexpected keyword argument 'load'"),
        ((), {"payload": {}, "load": {}}, "unexpected keyword argument 'load'"),
        (({},), {"load": {}}, "unexpected keyword argument 'load'"),
    ],
)
def test_data_constructor_refuses(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        korvadyne.Data(*args, **kwargs)


@pytest.mark.parametrize("cls", [korvadyne.Data, Record, Loose], ids=lambda c: c.__name__)
def test_data_constructor_forms(cls):
    given = {"k": 1}
    for data in (cls(given), cls(payload=given)):
        assert data.payload is given
    for data in (cls(), cls(None)):
        assert data.payload == {} and data.payload is not cls().payload
    data = cls(given)
    other = {"other": 1}
    data.__init__(other)  # a second call only rebinds the payload
    assert data.payload is other


@pytest.mark.parametrize("state", [[1], ({}, None, None), ("text", None)], ids=repr)
def test_set_state_refuses_what_pickle_never_writes(state):
    data = korvadyne.Data.__new__(korvadyne.Data)
    with pytest.raises(TypeError):
        data.__setstate__(state)
    with pytest.raises(TypeError, match="was not called"):
        _ = data.payload


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
def test_subclass_state_survives_pickle_and_copies(protocol):
    record = Record({"a": [1]})
    record.label = "mine"
    loose = Loose({"b": 2})
    loose.note = "kept"
    for original, extra in [(record, ("label", "mine")), (loose, ("note", "kept"))]:
        for twin in (
            pickle.loads(pickle.dumps(original, protocol)),
            copy.copy(original),
            copy.deepcopy(original),
        ):
            assert type(twin) is type(original) and twin.payload == original.payload
            assert getattr(twin, extra[0]) == extra[1]
    assert copy.copy(record).payload is record.payload
    assert copy.deepcopy(record).payload["a"] is not record.payload["a"]


class Tagged(korvadyne.Data):
    """A subclass with a state of its own, kept by its own pair of methods."""

    __slots__ = ("tag",)

    def __getstate__(self):
        return {"tag": self.tag}

    def __setstate__(self, state):
        self.tag = state["tag"]


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
def test_a_subclass_setstate_gets_what_its_getstate_gave(protocol):
    original = Tagged({"a": [1]})
    original.tag = "mine"
    original.payload["self"] = original
    restored = pickle.loads(pickle.dumps(original, protocol))
    assert type(restored) is Tagged and restored.tag == "mine"
    assert restored.payload["a"] == [1] and restored.payload["self"] is restored
    for twin in (copy.copy(original), copy.deepcopy(original)):
        assert type(twin) is Tagged and twin.tag == "mine" and twin.payload["a"] == [1]
    assert copy.copy(original).payload is original.payload


@pytest.mark.parametrize("state", [{"x": 1}, ({"x": 1}, None)], ids=["payload", "with-extra"])
def test_set_state_makes_the_native_part(state):
    data = korvadyne.Data.__new__(korvadyne.Data)
    data.__setstate__(state)
    assert data.payload == {"x": 1}


BOTH_NATIVE_BASES = """
    import korvadyne, pickle

    class Both(korvadyne.Data, korvadyne.Pipeline):
        pass

    class Other(korvadyne.Pipeline, korvadyne.Data):
        pass

    def made(cls):
        try:
            return cls()  # pybind11 refuses a class whose native parts were not all made
        except TypeError:
            return cls.__new__(cls)

    for cls in (Both, Other):
        for obj in (made(cls), cls.__new__(cls)):
            for attempt in (
                lambda: obj.payload,
                lambda: setattr(obj, "payload", {}),
                lambda: korvadyne.Pipeline().run(obj),
                lambda: korvadyne._backend.Pipeline.run(obj, korvadyne.Data()),
                lambda: obj.run(obj),
                lambda: pickle.loads(pickle.dumps(obj)),
            ):
                try:
                    attempt()
                except (TypeError, AttributeError, pickle.PicklingError) as exc:
                    pass
    print("ok")
"""


def test_classes_with_both_native_bases_do_not_crash(run_python):
    result = run_python(BOTH_NATIVE_BASES, timeout=60)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


# A client's native class derived from Data, with a vtable: its Data part does
# not start where the object does, so it is pybind11's to cast.
NATIVE_SUBCLASS = """
    import korvadyne
    import korvadyne_test_client as client

    Tagged = client.tagged_data_type()
    seen = []
    korvadyne.register_py_op("tagged.see", seen.append)
    tagged = Tagged()
    given = {"k": 1}
    tagged.payload = given
    assert tagged.payload is given
    korvadyne.Pipeline(["tagged.see"]).run(tagged)
    korvadyne.Pipeline(["tagged.see"]).run(data=tagged)
    assert seen == [tagged, tagged] and seen[0] is tagged
    assert tagged.tag() == 7 and tagged.payload is given

    # Data's own constructor on it, fresh or made: refused, not an abort.
    class Deeper(Tagged):
        pass

    for obj in (Tagged(), Tagged.__new__(Tagged), Deeper.__new__(Deeper)):
        for args in [(), ({},)]:
            try:
                korvadyne._backend.Data.__init__(obj, *args)
            except TypeError as exc:
                assert "invalid or missing `self` argument" in str(exc), exc
            else:
                raise AssertionError("Data.__init__ took a native subclass")
    assert Tagged().tag() == 7
    print("ok")
"""


def test_a_native_subclass_of_data_is_cast_by_pybind11(run_python, client):
    result = run_python(NATIVE_SUBCLASS, timeout=60)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


# In a fresh interpreter: a second install that went through would leave
# pickling broken for the rest of the process.
INSTALL_AGAIN = """
    import pickle
    import korvadyne
    from korvadyne import _records

    for cls, message in [(int, "takes a subclass"), (korvadyne.Data, "has been called")]:
        try:
            _records.install(cls, print, print)
        except TypeError as exc:
            assert message in str(exc), exc
        else:
            raise AssertionError("installed again")
    data = korvadyne.Data({"still": "pickles"})
    assert pickle.loads(pickle.dumps(data)).payload == {"still": "pickles"}
    print("ok")
"""


def test_the_records_helper_is_installed_once(assert_python_ok):
    assert assert_python_ok(INSTALL_AGAIN, timeout=60) == "ok\n"


# Classes whose instances CPython takes for one layout, though their native
# parts differ. Each case runs in a fresh interpreter: an assignment that went
# through would crash it (the collector reading a Pipeline's steps as a
# payload, pybind11 casting one part as the other).
SWAP_CLASSES = """
    import gc
    import korvadyne
    from korvadyne import _backend

    korvadyne.register_py_op("swap.step", lambda data: None)

    # On the native classes, whose Python layouts are the same.
    class SlottedData(_backend.Data):
        __slots__ = ()

    class SlottedPipeline(_backend.Pipeline):
        __slots__ = ()

    class Both(_backend.Data, _backend.Pipeline):
        __slots__ = ()

    class Watched(_backend.Data):
        __slots__ = ()

        def __setattr__(self, name, value):
            super().__setattr__(name, value)

    class WatchedMeta(type(korvadyne.Data)):
        def __setattr__(cls, name, value):
            super().__setattr__(name, value)

    def with_a_step(pipeline):
        pipeline.add_step("swap.step")
        return pipeline

    def make(data_class):
        data = data_class()
        data.payload = {"k": 1}
        return data

    def refused(assignments, message):
        for route, assign in assignments.items():
            try:
                assign()
            except TypeError as exc:
                assert message is None or message in str(exc), (route, exc)
            else:
                raise AssertionError(f"{route}: the assignment went through")
"""

CLASS_SWAP = """
    obj = {made}
    before = type(obj)
    refused(
        {{
            "setattr": lambda: setattr(obj, "__class__", {target}),
            "object.__setattr__": lambda: object.__setattr__(obj, "__class__", {target}),
            "the descriptor": lambda: object.__dict__["__class__"].__set__(obj, {target}),
        }},
        "__class__ assignment: '{target_name}' object layout differs from '{made_name}'",
    )
    assert type(obj) is before
    gc.collect()
    {use}
    print("ok")
"""

RUNS = "obj.run(korvadyne.Data())"
READS = "assert obj.payload == {'k': 1}"


@pytest.mark.debug_build
@pytest.mark.parametrize(
    "made, made_name, target, target_name, use",
    [
        (
            "with_a_step(_backend.Pipeline())",
            "korvadyne._backend.Pipeline",
            "_backend.Data",
            "korvadyne._backend.Data",
            RUNS,
        ),
        (
            "korvadyne.Data({'k': 1})",
            "Data",
            "_backend.Pipeline",
            "korvadyne._backend.Pipeline",
            READS,
        ),
        ("make(SlottedData)", "SlottedData", "SlottedPipeline", "SlottedPipeline", READS),
        ("with_a_step(SlottedPipeline())", "SlottedPipeline", "SlottedData", "SlottedData", RUNS),
        ("make(SlottedData)", "SlottedData", "Both", "Both", READS),
        ("Both.__new__(Both)", "Both", "SlottedData", "SlottedData", "pass"),
        ("make(Watched)", "Watched", "SlottedPipeline", "SlottedPipeline", READS),
        (
            "make(SlottedData)",
            "SlottedData",
            "__import__('korvadyne_test_client').tagged_data_type()",
            "korvadyne_test_client.TaggedData",
            READS,
        ),
    ],
    ids=[
        "native Pipeline to Data",
        "Data to native Pipeline",
        "slotted Data to slotted Pipeline",
        "slotted Pipeline to slotted Data",
        "Data to both bases",
        "both bases to Data",
        "a subclass's own __setattr__",
        "Data to a client's native subclass",
    ],
)
def test_a_class_swap_that_changes_the_native_part_is_refused(
    assert_python_ok, client, made, made_name, target, target_name, use
):
    code = SWAP_CLASSES + CLASS_SWAP.format(
        made=made, made_name=made_name, target=target, target_name=target_name, use=use
    )
    assert assert_python_ok(code, timeout=120) == "ok\n"


BASES_SWAP = """
    class Swapped({bases}, metaclass={metaclass}):
        __slots__ = ()

    obj = {made}
    {use}  # the verdicts of the fast paths kept for the class
    before = Swapped.__mro__
    refused(
        {{
            "setattr": lambda: setattr({swapped}, "__bases__", {new_bases}),
            "type.__setattr__": lambda: type.__setattr__({swapped}, "__bases__", {new_bases}),
            "the descriptor": lambda: type.__dict__["__bases__"].__set__({swapped}, {new_bases}),
        }},
        None,  # type.__setattr__ is refused by CPython, with its own message
    )
    try:
        {swapped}.__bases__ = {new_bases}
    except TypeError as exc:
        assert str(exc) == "__bases__ assignment: the native parts of '{name}' objects would change"
    assert Swapped.__mro__ == before
    gc.collect()
    {use}
    print("ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize(
    "bases, made, swapped, name, new_bases, use",
    [
        (
            "korvadyne.Data",
            "Swapped({'k': 1})",
            "Swapped",
            "Swapped",
            "(_backend.Pipeline,)",
            READS,
        ),
        (
            "_backend.Data",
            "make(Swapped)",
            "Swapped",
            "Swapped",
            "(_backend.Data, _backend.Pipeline)",
            READS,
        ),
        (
            "_backend.Pipeline",
            "with_a_step(Swapped())",
            "Swapped",
            "Swapped",
            "(SlottedData,)",
            RUNS,
        ),
        (
            "_backend.Pipeline",
            "with_a_step(Swapped())",
            "_backend.Pipeline",
            "korvadyne._backend.Pipeline",
            "(_backend.Data,)",
            RUNS + "; assert not isinstance(obj, _backend.Data)",
        ),
    ],
    ids=[
        "slotted Data to Pipeline",
        "slotted Data to both bases",
        "slotted Pipeline to Data",
        "the native Pipeline to Data",
    ],
)
@pytest.mark.parametrize("metaclass", ["type(korvadyne.Data)", "WatchedMeta"])
def test_a_bases_swap_that_changes_the_native_parts_is_refused(
    assert_python_ok, bases, made, swapped, name, new_bases, use, metaclass
):
    code = SWAP_CLASSES + BASES_SWAP.format(
        bases=bases,
        made=made,
        swapped=swapped,
        name=name,
        new_bases=new_bases,
        use=use,
        metaclass=metaclass,
    )
    assert assert_python_ok(code, timeout=120) == "ok\n"


class Mixin:
    __slots__ = ()


class OtherRecord(korvadyne.Data):
    __slots__ = ("label",)


class Relabelled(korvadyne.Data):
    __slots__ = ("label",)


@pytest.mark.parametrize(
    "obj, target",
    [
        (lambda: OtherRecord({"k": 1}), Relabelled),
        (lambda: korvadyne.Data({"k": 1}), _backend.Data),
        (lambda: _backend.Data(), korvadyne.Data),
        (lambda: korvadyne.Pipeline(), Steps),
    ],
    ids=["slotted Data subclasses", "Data to native", "native to Data", "Pipeline to a subclass"],
)
def test_a_class_swap_that_keeps_the_native_part_goes_on(prefix, obj, target):
    seen = []
    korvadyne.register_py_op(prefix + "see", seen.append)
    made = obj()
    made.__class__ = target
    assert type(made) is target
    if isinstance(made, _backend.Data):
        korvadyne.Pipeline([prefix + "see"]).run(made)
        assert seen == [made] and made.payload == ({"k": 1} if target is not korvadyne.Data else {})
    else:
        made.add_step(prefix + "see")
        made.run(korvadyne.Data())
        assert len(seen) == 1


def test_a_bases_swap_that_keeps_the_native_parts_goes_on(prefix):
    class Swapped(korvadyne.Data):
        __slots__ = ()

    seen = []
    korvadyne.register_py_op(prefix + "see", seen.append)
    data = Swapped({"k": 1})
    korvadyne.Pipeline([prefix + "see"]).run(data)
    Swapped.__bases__ = (Mixin, korvadyne.Data)
    assert Swapped.__mro__[1] is Mixin and data.payload == {"k": 1}
    korvadyne.Pipeline([prefix + "see"]).run(data)
    assert seen == [data, data]


def test_plain_classes_swap_as_before():
    class One:
        pass

    class Other:
        pass

    class Slotted:
        __slots__ = ("a",)

    obj = One()
    obj.__class__ = Other
    assert type(obj) is Other
    with pytest.raises(TypeError, match="^__class__ assignment: 'Slotted' object layout differs"):
        obj.__class__ = Slotted


# Classes whose metaclass's mro() lists native classes they do not derive from,
# or leaves out those they do: CPython checks only that each class listed has a
# layout the class's own extends, which every pybind11 class's does. Their
# objects hold the native part of their bases alone, whatever the MRO says.
# Each case runs in a fresh interpreter: a cast that trusted the MRO would read
# a Data as a Pipeline or the other way round.
LISTED_CLASSES = """
    import gc
    import pickle
    import korvadyne
    from korvadyne import _backend, _steps

    korvadyne.register_py_op("mro.step", lambda data: None)
    pybind11_object = _backend.Data.__mro__[1]

    # A metaclass whose mro() gives the class, `classes`, then pybind11's base:
    # from the class's creation on, or from its MRO's first remake (`later`).
    def listing(*classes, later=False):
        made = []

        class Listing(type(_backend.Data)):
            def mro(cls):
                made.append(cls)
                if later and len(made) == 1:
                    return type.mro(cls)
                return (cls, *classes, pybind11_object, object)

        return Listing

    def make_again(cls):
        cls.__bases__ = cls.__bases__  # the same native parts: the guard lets it through
"""

LISTED_USE = """
    class Listed({base}, metaclass=listing(*{listed}, later={later})):
        __slots__ = ()

    obj = Listed.__new__(Listed)
    {make}
    if {later}:
        make_again(Listed)
    assert {listed}[0] in Listed.__mro__
    try:
        {use}
    except TypeError as exc:
        wanted = "korvadyne._backend.{wanted}"
        assert str(exc) == f"Listed lists {{wanted}} in its MRO but does not derive from it", exc
    else:
        raise AssertionError("used as what its MRO lists")
    {intact}
    del obj
    gc.collect()
    print("ok")
"""

MADE = {
    "_backend.Data": "_backend.Data.__init__(obj); _backend.Data.payload.__set__(obj, {'k': 1})",
    "korvadyne.Data": "korvadyne.Data.__init__(obj, {'k': 1})",
    "_backend.Pipeline": (
        "_backend.Pipeline.__init__(obj); _backend.Pipeline.add_step(obj, 'mro.step')"
    ),
    "korvadyne.Pipeline": "korvadyne.Pipeline.__init__(obj, ['mro.step'])",
}
LISTS_PIPELINE = "(_backend.Pipeline, _backend.Data)"
LISTS_PACKAGE_PIPELINE = "(korvadyne.Pipeline, _backend.Pipeline, korvadyne.Data, _backend.Data)"
LISTS_DATA = "(_backend.Data, _backend.Pipeline)"
LISTS_PACKAGE_DATA = "(korvadyne.Data, _backend.Data, korvadyne.Pipeline, _backend.Pipeline)"


@pytest.mark.debug_build
@pytest.mark.parametrize(
    "base, listed, later, use",
    [
        ("_backend.Data", LISTS_PIPELINE, False, "obj.run(korvadyne.Data())"),
        (
            "_backend.Data",
            "(_backend.Data, _backend.Pipeline)",
            False,
            "_backend.Pipeline.run(obj, data=korvadyne.Data())",
        ),
        ("_backend.Data", LISTS_PIPELINE, False, "obj.add_step('x')"),
        ("_backend.Data", LISTS_PIPELINE, True, "obj.run(korvadyne.Data())"),
        ("korvadyne.Data", LISTS_PACKAGE_PIPELINE, False, "obj.run(korvadyne.Data())"),
        ("korvadyne.Data", LISTS_PACKAGE_PIPELINE, False, "obj.add_step('x')"),
        ("korvadyne.Data", LISTS_PACKAGE_PIPELINE, False, "obj.steps"),
        ("korvadyne.Data", LISTS_PACKAGE_PIPELINE, False, "_steps.run(obj, korvadyne.Data())"),
        ("korvadyne.Data", LISTS_PACKAGE_PIPELINE, False, "list(obj.map([{}]))"),
        ("_backend.Pipeline", LISTS_DATA, False, "obj.payload"),
        ("_backend.Pipeline", LISTS_DATA, False, "obj.payload = {}"),
        ("_backend.Pipeline", LISTS_DATA, False, "korvadyne.Pipeline(['mro.step']).run(obj)"),
        ("_backend.Pipeline", LISTS_DATA, True, "_backend.Pipeline().run(obj)"),
        ("korvadyne.Pipeline", LISTS_PACKAGE_DATA, False, "obj.payload"),
        ("korvadyne.Pipeline", LISTS_PACKAGE_DATA, False, "obj.payload = {}"),
        (
            "korvadyne.Pipeline",
            LISTS_PACKAGE_DATA,
            False,
            "_steps.run(korvadyne.Pipeline(['mro.step']), obj)",
        ),
        (
            "korvadyne.Pipeline",
            LISTS_PACKAGE_DATA,
            False,
            "list(korvadyne.Pipeline(['mro.step']).map([obj]))",
        ),
    ],
    ids=[
        "Data as Pipeline: run",
        "Data as Pipeline: Pipeline.run(data=...)",
        "Data as Pipeline: add_step",
        "Data as Pipeline from a remade MRO: run",
        "package Data as Pipeline: run",
        "package Data as Pipeline: add_step",
        "package Data as Pipeline: steps",
        "package Data as Pipeline: _steps.run",
        "package Data as Pipeline: map",
        "Pipeline as Data: payload",
        "Pipeline as Data: payload =",
        "Pipeline as Data: run over it",
        "Pipeline as Data from a remade MRO: run over it",
        "package Pipeline as Data: payload",
        "package Pipeline as Data: payload =",
        "package Pipeline as Data: _steps.run over it",
        "package Pipeline as Data: map over it",
    ],
)
def test_a_native_class_that_the_mro_lists_without_the_bases_is_refused(
    assert_python_ok, base, listed, later, use
):
    holds_data = base.endswith("Data")
    code = LISTED_CLASSES + LISTED_USE.format(
        base=base,
        listed=listed,
        later=later,
        make=MADE[base],
        use=use,
        wanted="Pipeline" if holds_data else "Data",
        # What the object holds is still read as it was made.
        intact=(
            "assert _backend.Data.payload.__get__(obj) == {'k': 1}"
            if holds_data
            else "assert _steps.steps(obj) == ('mro.step',)"
        ),
    )
    assert assert_python_ok(code, timeout=120) == "ok\n"


# The guard tells a class's native parts by its bases too: two classes whose
# MROs leave their native class out are not taken for plain classes, which
# CPython would let swap.
LEFT_OUT_SWAP = """
    class Held(_backend.Data, metaclass=listing(later=True)):
        __slots__ = ()

    class Other(_backend.Pipeline, metaclass=listing(later=True)):
        __slots__ = ()

    obj, other = Held(), Other()
    obj.payload = {{"k": 1}}
    make_again(Held)
    make_again(Other)
    assert _backend.Data not in Held.__mro__ and _backend.Pipeline not in Other.__mro__
    try:
        {swap}
    except TypeError as exc:
        assert str(exc) == {message!r}, exc
    else:
        raise AssertionError("swapped")
    del obj, other
    gc.collect()
    print("ok")
"""


@pytest.mark.debug_build
@pytest.mark.parametrize(
    "swap, message",
    [
        (
            "obj.__class__ = Other",
            "__class__ assignment: 'Other' object layout differs from 'Held'",
        ),
        (
            "Other.__bases__ = (Held,)",
            "__bases__ assignment: the native parts of 'Other' objects would change",
        ),
    ],
    ids=["__class__", "__bases__"],
)
def test_a_swap_between_classes_whose_mro_leaves_out_their_native_part_is_refused(
    assert_python_ok, swap, message
):
    code = LISTED_CLASSES + LEFT_OUT_SWAP.format(swap=swap, message=message)
    assert assert_python_ok(code, timeout=120) == "ok\n"


# A process whose audit hooks refuse a new one: without its hook, _backend
# refuses to load rather than let such an assignment through.
REFUSED_HOOK = """
    import sys

    def hook(event, args):
        if event == "sys.addaudithook":
            raise {error}("no more hooks")

    sys.addaudithook(hook)
    try:
        import korvadyne._backend
    except ImportError as exc:
        print(exc, repr(exc.__cause__))
"""


@pytest.mark.parametrize(
    "error, printed",
    [
        (
            "RuntimeError",  # a hook's RuntimeError leaves the new hook out silently
            "korvadyne._backend needs an audit hook of its own, which refuses __class__ and "
            "__bases__ assignments that would change an object's native parts, and this "
            "process's audit hooks refused it None\n",
        ),
        ("ValueError", "initialization failed ValueError('no more hooks')\n"),
    ],
)
def test_backend_refuses_to_load_without_its_audit_hook(assert_python_ok, error, printed):
    assert assert_python_ok(REFUSED_HOOK.format(error=error), timeout=60) == printed
