"""The op table, pipelines and payloads against a plain Python model of them."""

import collections
import itertools
import os
import types

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    invariant,
    rule,
    run_state_machine_as_test,
)

import korvadyne._backend as backend
import korvadyne_test_client

NATIVE_KINDS = ["set_key", "count", "rebind", "throw", "noop", "null"]
KEYS = ["k", "native", "rebound_by"]
# A small pool, so that names collide: the empty suffix, case variants, a
# trailing blank, NUL bytes inside and at the end, non-ASCII text composed
# and decomposed. A tag in front keeps the table from filling up after a dozen
# registrations.
TEXT_SUFFIXES = st.builds(
    str.__add__,
    st.sampled_from(["", "1", "2"]),
    st.sampled_from(["", "a", "A", "a ", "a\x00", "a\x00b", "\x00", "é", "e\u0301", "\U0001f600"]),
)
# Bytes that are not UTF-8: a stray continuation, a cut sequence.
RAW_SUFFIXES = st.sampled_from([b"\xff", b"\xc3", b"a\xa9", b"\xc3\x00"])
UNENCODABLE = "\udcff"

_example_numbers = itertools.count()


def spellings(suffixes):
    """(form, suffix): a str suffix for the form "str" (possibly one that cannot
    be encoded), else the suffix's bytes, to be spelled as bytes or bytearray."""

    def spell(draw_args):
        suffix, form = draw_args
        raw = suffix if isinstance(suffix, bytes) else suffix.encode()
        if form == "bytes":
            return ("bytes", raw)
        if form == "bytearray":
            return ("bytearray", raw)
        if isinstance(suffix, bytes):
            if not is_utf8(suffix):
                return ("bytes", raw)
            suffix = suffix.decode()
        if form == "unencodable":
            return ("str", suffix + UNENCODABLE)
        return ("str", suffix)

    return st.tuples(suffixes, st.sampled_from(["str", "bytes", "bytearray", "unencodable"])).map(
        spell
    )


def error(text, name):
    """What Python sees for a runtime error about `name`: the whole name, NUL
    bytes kept, and bytes that are not UTF-8 as backslash escapes."""
    return (RuntimeError, (text.encode() + name).decode(errors="backslashreplace"))


def outcome(call):
    """None, or the type and message of what `call` raised."""
    try:
        call()
    except Exception as exc:  # compared with the model's prediction
        return (type(exc), str(exc))
    return None


def matches(got, want):
    """A predicted message of None stands for any message."""
    if got is None or want is None:
        return got == want
    return got[0] is want[0] and (want[1] is None or got[1] == want[1])


ANY_TYPE_ERROR = (TypeError, None)


def is_utf8(name):
    try:
        name.decode()
    except UnicodeDecodeError:
        return False
    return True


def machine(suffixes, first_prefix=None):
    """A state machine whose names are a fresh prefix followed by `suffixes`."""

    class OpTableModel(RuleBasedStateMachine):
        def __init__(self):
            super().__init__()
            self.client = korvadyne_test_client
            number = next(_example_numbers)
            self.prefix = (
                first_prefix if number == 0 and first_prefix is not None else f"model#{number}."
            )
            # name bytes -> ("cpp", kind) or ("python", object, behaviour)
            self.table = {}
            self.poisoned = outcome(backend.list_ops) is not None
            self.pipelines = [(backend.Pipeline(), []) for _ in range(3)]
            self.datas = []
            self.dicts = []  # contents of each payload dict the model knows
            self.bind = []  # data index -> dict index
            self.seen = []  # (expected Data, received object) per Python op call
            self.calls = 0
            self.calls_start = self.client.calls()
            for _ in range(2):
                self.new_data()

        # --- names -------------------------------------------------------
        def spelled(self, spelling):
            form, suffix = spelling
            if form == "str":
                return self.prefix + suffix
            raw = self.prefix.encode() + suffix
            return raw if form == "bytes" else bytearray(raw)

        def name_bytes(self, value):
            if isinstance(value, str):
                try:
                    return value.encode()
                except UnicodeEncodeError:
                    return None
            return bytes(value)

        # --- model operations ---------------------------------------------
        def model_register(self, name, entry):
            if name in self.table:
                return error("Operation already registered: ", name)
            self.table[name] = entry
            self.poisoned = self.poisoned or not is_utf8(name)
            return None

        def new_dict(self, content):
            self.dicts.append(dict(content))
            return len(self.dicts) - 1

        def make_op(self, behaviour):
            kind = behaviour[0]
            if kind == "not callable":
                return behaviour[1]
            if kind == "register":
                inner = self.make_op(("set", "late", 1))
                target = behaviour[1]

            def op(data):
                self.seen.append((self.running, data))
                if kind == "set":
                    data.payload[behaviour[1]] = behaviour[2]
                elif kind == "rebind":
                    data.payload = {behaviour[1]: behaviour[2]}
                elif kind == "raise":
                    raise ValueError(behaviour[1])
                elif kind == "register":
                    backend.register_py_op(target, inner)
                elif kind == "append":
                    self.pipelines[behaviour[1]][0].add_step(behaviour[2])
                return {"ignored": True}

            if kind == "register":
                op.inner = inner
            return op

        def simulate(self, steps, d):
            """Runs `steps` over data `d` in the model; the predicted failure."""
            for name in steps:
                entry = self.table.get(name)
                if entry is None:
                    return error("Unknown operation: ", name)
                if entry[0] == "cpp":
                    kind = entry[1]
                    if kind == "null":
                        return error("Null cpp function pointer for op: ", name)
                    if kind == "throw":
                        return (RuntimeError, "native op failed")
                    if kind == "set_key":
                        self.dicts[self.bind[d]]["native"] = 1
                    elif kind == "count":
                        self.calls += 1
                    elif kind == "rebind":
                        self.bind[d] = self.new_dict({"rebound_by": "native"})
                    continue
                behaviour = entry[2]
                if behaviour[0] == "not callable":
                    return (TypeError, f"'{type(behaviour[1]).__name__}' object is not callable")
                self.expected_calls += 1
                if behaviour[0] == "set":
                    self.dicts[self.bind[d]][behaviour[1]] = behaviour[2]
                elif behaviour[0] == "rebind":
                    self.bind[d] = self.new_dict({behaviour[1]: behaviour[2]})
                elif behaviour[0] == "raise":
                    return (ValueError, behaviour[1])
                elif behaviour[0] == "append":
                    # Runs in progress keep their extent: `steps` was copied.
                    name = self.name_bytes(behaviour[2])
                    if name is None:
                        return ANY_TYPE_ERROR
                    self.pipelines[behaviour[1]][1].append(name)
                elif behaviour[0] == "register":
                    target = self.name_bytes(behaviour[1])
                    if target is None:
                        return ANY_TYPE_ERROR
                    inner_entry = ("python", entry[1].inner, ("set", "late", 1))
                    failure = self.model_register(target, inner_entry)
                    if failure:
                        return failure
            return None

        # --- rules ----------------------------------------------------------
        # Spellings registered so far, drawn again to reach existing names.
        names = Bundle("names")
        spelling_or_known = st.one_of(names, spellings(suffixes))
        behaviours = st.one_of(
            st.tuples(st.just("set"), st.sampled_from(KEYS), st.integers(0, 3)),
            st.tuples(st.just("rebind"), st.sampled_from(KEYS), st.integers(0, 3)),
            st.tuples(st.just("raise"), st.sampled_from(["bad", "worse"])),
            st.tuples(st.just("return")),
            st.tuples(st.just("not callable"), st.sampled_from([None, 42, "text", (1,)])),
            st.tuples(st.just("register"), spellings(suffixes)),
            st.tuples(st.just("append"), st.integers(0, 2), spellings(suffixes)),
        )

        @rule(target=names, spelling=spelling_or_known, behaviour=behaviours)
        def register_py_op(self, spelling, behaviour):
            if behaviour[0] == "register":
                behaviour = ("register", self.spelled(behaviour[1]))
            elif behaviour[0] == "append":
                behaviour = ("append", behaviour[1], self.spelled(behaviour[2]))
            value = self.spelled(spelling)
            name = self.name_bytes(value)
            fn = self.make_op(behaviour)
            got = outcome(lambda: backend.register_py_op(value, fn))
            if name is None:
                assert matches(got, ANY_TYPE_ERROR)
                return spelling
            assert matches(got, self.model_register(name, ("python", fn, behaviour)))
            return spelling

        @rule(
            target=names,
            spelling=spelling_or_known,
            kind=st.sampled_from(NATIVE_KINDS),
            null_name=st.sampled_from([False, False, False, True]),
        )
        def register_through_capsule(self, spelling, kind, null_name):
            if null_name:
                failure = self.client.try_register_null_name(kind)
                assert failure is not None and failure[0] == "std::logic_error"
            value = self.spelled(spelling)
            name = self.name_bytes(value)
            returned = []
            got = outcome(lambda: returned.append(self.client.try_register(value, kind)))
            if name is None:
                assert matches(got, ANY_TYPE_ERROR)
                return spelling
            # The capsule reads the name up to its first NUL.
            registered = name.split(b"\0")[0]
            failure = self.model_register(registered, ("cpp", kind))
            if failure is not None and not is_utf8(registered):
                # The client cannot hand back a message that is not UTF-8.
                assert matches(got, (UnicodeDecodeError, None))
            else:
                expected = failure and ("std::runtime_error", failure[1])
                assert got is None and returned == [expected]
            return spelling

        step_lists = st.lists(st.one_of(names, names, spellings(suffixes)), min_size=1, max_size=3)

        # A pipeline that holds an unknown name fails at it on every run, so
        # now and then a pipeline starts afresh.
        @rule(
            p=st.integers(0, 2), spellings=step_lists, fresh=st.sampled_from([False] * 3 + [True])
        )
        def add_steps(self, p, spellings, fresh=False):
            if fresh:
                self.pipelines[p] = (backend.Pipeline(), [])
            pipeline, steps = self.pipelines[p]
            for spelling in spellings:
                value = self.spelled(spelling)
                name = self.name_bytes(value)
                got = outcome(lambda value=value: pipeline.add_step(value))
                if name is None:
                    assert matches(got, ANY_TYPE_ERROR)
                else:
                    assert got is None
                    steps.append(name)

        # Steps are appended first as well: rules that a run needs may be left
        # out of an example altogether.
        @rule(
            p=st.integers(0, 2),
            d=st.integers(0, 9),
            extra=step_lists,
            fresh=st.booleans(),
            bad=st.sampled_from([None, None, None, {}, 3]),
        )
        def run(self, p, d, extra, fresh, bad):
            self.add_steps(p, extra, fresh)
            pipeline, steps = self.pipelines[p]
            if bad is not None:
                assert matches(outcome(lambda: pipeline.run(bad)), ANY_TYPE_ERROR)
                return
            d %= len(self.datas)
            self.running = self.datas[d]
            self.expected_calls = 0
            self.seen.clear()
            got = outcome(lambda: pipeline.run(self.datas[d]))
            assert matches(got, self.simulate(list(steps), d))
            assert len(self.seen) == self.expected_calls
            assert all(received is expected for expected, received in self.seen)

        def new_data(self):
            self.datas.append(backend.Data())
            self.bind.append(self.new_dict({}))

        payload_changes = st.one_of(
            st.tuples(st.just("new data")),
            st.tuples(st.just("write"), st.sampled_from(KEYS), st.integers(0, 3)),
            st.tuples(
                st.just("new dict"),
                st.dictionaries(st.sampled_from(KEYS), st.integers(0, 3)),
                st.booleans(),
            ),
            st.tuples(st.just("share"), st.integers(0, 9)),
            st.tuples(
                st.just("not a dict"),
                st.sampled_from([None, [], "text", types.MappingProxyType({})]),
            ),
        )

        @rule(d=st.integers(0, 9), change=payload_changes)
        def change_payload(self, d, change):
            d %= len(self.datas)
            data = self.datas[d]
            if change[0] == "new data":
                self.new_data()
            elif change[0] == "write":
                data.payload[change[1]] = change[2]
                self.dicts[self.bind[d]][change[1]] = change[2]
            elif change[0] == "new dict":
                fresh = collections.OrderedDict(change[1]) if change[2] else dict(change[1])
                data.payload = fresh
                assert data.payload is fresh
                self.bind[d] = self.new_dict(change[1])
            elif change[0] == "share":
                source = change[1] % len(self.datas)
                data.payload = self.datas[source].payload
                self.bind[d] = self.bind[source]
            else:
                got = outcome(lambda: setattr(data, "payload", change[1]))
                assert matches(got, ANY_TYPE_ERROR)

        @rule()
        def introspect(self):
            if self.poisoned:
                for query in (backend.list_ops, backend.describe_ops):
                    assert matches(outcome(query), (UnicodeDecodeError, None))
                return
            listing = backend.list_ops()
            records = backend.describe_ops()
            assert [record["name"] for record in records] == listing
            described = {}
            for record in records:
                if record["name"].startswith(self.prefix):
                    assert record["name"] not in described
                    described[record["name"]] = record
            assert set(described) == {name.decode() for name in self.table}
            for name, entry in self.table.items():
                record = described[name.decode()]
                if entry[0] == "cpp":
                    assert list(record) == ["name", "impl", "cpp_fn_ptr"]
                    assert record["impl"] == "cpp"
                    assert record["cpp_fn_ptr"] == self.client.op_address(entry[1])
                else:
                    assert list(record) == ["name", "impl", "callable"]
                    assert record["impl"] == "python"
                    assert record["callable"] is entry[1]

        # --- after every step ------------------------------------------------
        @invariant()
        def payloads_match(self):
            for i, data in enumerate(self.datas):
                assert dict(data.payload) == self.dicts[self.bind[i]]
                for j in range(i):
                    assert (data.payload is self.datas[j].payload) == (self.bind[i] == self.bind[j])

        @invariant()
        def native_calls_match(self):
            assert self.client.calls() - self.calls_start == self.calls

    return OpTableModel


MODEL_SETTINGS = settings(
    max_examples=100,
    stateful_step_count=50,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)

# Both runs go to fresh interpreters. Names that are not UTF-8 break listing
# for the rest of the process; and in this one the table already holds every
# other test's ops, which each listing would walk again.
SUFFIXES = {
    "utf8": TEXT_SUFFIXES,
    "not utf8": st.one_of(TEXT_SUFFIXES.map(str.encode), RAW_SUFFIXES),
}


def run_model(names):
    """Entry point of the subprocess runs; the first example has no prefix at
    all, so that the bare empty name is registered too."""
    run_state_machine_as_test(machine(SUFFIXES[names], first_prefix=""), settings=MODEL_SETTINGS)


@pytest.mark.parametrize("names", SUFFIXES)
def test_model(assert_python_ok, names):
    here = os.path.dirname(__file__)
    code = f"import sys\nsys.path.insert(0, {here!r})\nimport test_model\n"
    code += f"test_model.run_model({names!r})"
    assert_python_ok(code, timeout=600)
