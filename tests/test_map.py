"""Pipeline.map: order, identity, laziness, failures named by record and step, skipping,
progress and profiles; in worker processes and on dask as in this process."""

import functools
import itertools
import json
import pickle
import traceback
from pathlib import Path

import pytest

from korvadyne import Data, Pipeline, RecordFailure, op
from korvadyne._map import workers as _workers
from korvadyne._map.batches import SPLIT_BYTES, in_workers

TESTS = Path(__file__).resolve().parent


def counting(records, seen):
    """The records, counting in `seen[0]` how many were read."""
    for record in records:
        seen[0] += 1
        yield record


@pytest.fixture
def numbered(prefix):
    """A pipeline of two Python ops: n -> n + 1 -> its square."""
    op(prefix + "inc")(lambda data: data.payload.__setitem__("n", data.payload["n"] + 1))
    op(prefix + "square")(lambda data: data.payload.__setitem__("sq", data.payload["n"] ** 2))
    return Pipeline([prefix + "inc", prefix + "square"])


class TestInProcess:
    def test_yields_the_very_records_it_ran_in_input_order(self, numbered):
        given = [Data({"n": 1}), {"n": 2}, Data({"n": 3}), {"n": 4}]
        out = list(numbered.map(given))
        assert [d.payload for d in out] == [{"n": n + 1, "sq": (n + 1) ** 2} for n in (1, 2, 3, 4)]
        assert out[0] is given[0] and out[2] is given[2]
        # A dict becomes the payload of a new Data, itself and not a copy.
        assert out[1].payload is given[1] and out[3].payload is given[3]
        assert all(type(d) is Data for d in out)

    @pytest.mark.parametrize("first", [Data, dict], ids=["Data first", "dict first"])
    def test_reads_the_input_only_as_far_as_it_yields(self, numbered, first):
        seen = [0]
        records = counting(
            (first({"n": i}) if first is dict else Data({"n": i}) for i in itertools.count()), seen
        )
        mapped = numbered.map(records)
        assert seen == [0]  # nothing read before the first record is asked for
        taken = list(itertools.islice(mapped, 5))
        assert [d.payload["n"] for d in taken] == [1, 2, 3, 4, 5]
        assert seen == [5]

    @pytest.mark.parametrize("records", [None, 3, Data({"n": 1})])
    def test_an_input_that_is_not_iterable_is_refused_at_the_call(self, numbered, records):
        with pytest.raises(TypeError, match="not iterable"):
            numbered.map(records)

    def test_an_empty_input_yields_nothing(self, numbered):
        assert list(numbered.map([])) == []

    def test_a_failing_step_was_run_in_place_and_nothing_after_it(self, numbered, prefix):
        pipeline = Pipeline([*numbered.steps, prefix + "missing"])
        record = Data({"n": 1})
        with pytest.raises(RuntimeError):
            list(pipeline.map([record]))
        assert record.payload == {"n": 2, "sq": 4}


def raise_when(error, key):
    """An op that raises `error` for records whose payload holds `key`."""

    def op(data):
        if key in data.payload:
            raise error

    return op


def _raise_when(error, key, data):
    if key in data.payload:
        raise error


class RaiseWhen:
    def __init__(self, error, key):
        self.error, self.key = error, key

    def __call__(self, data):
        if self.key in data.payload:
            raise self.error

    def op(self, data):
        if self.key in data.payload:
            raise self.error


def _spoil(data):
    if "spoil" in data.payload:
        data.payload["tokens"] = 3  # not a list of words: text.count raises


def _register(prefix, name, fn):
    op(prefix + name)(fn)
    return prefix + name


# Python ops of each shape. The pipeline runs a twin first, of the same shape
# and code but another closure, object or argument, which raises nothing: the
# failing step must be told apart by its own closure, object or arguments.
PYTHON_SHAPES = {
    "function": raise_when,
    "callable object": RaiseWhen,
    "bound method": lambda error, key: RaiseWhen(error, key).op,
    "functools.partial": lambda error, key: functools.partial(_raise_when, error, key),
}


def _started(iterator):
    """``iterator`` after its first item was taken, as a caller may give it."""
    next(iterator)
    return iterator


class TestFailures:
    @pytest.mark.parametrize("shape", sorted(PYTHON_SHAPES))
    def test_a_python_op_raises_its_own_exception_with_record_and_step(self, prefix, shape):
        error = ValueError("bad record")
        make = PYTHON_SHAPES[shape]
        steps = [
            _register(prefix, "twin", make(KeyError("never raised"), "absent")),
            _register(prefix, "fails", make(error, "bad")),
        ]
        with pytest.raises(ValueError) as caught:
            list(Pipeline(steps).map([{"fine": 1}, {"fine": 2}, {"bad": 3}]))
        assert caught.value is error
        assert caught.value.__notes__ == [
            f"in Pipeline.map: record at index 2 of the input, step 1 ({steps[1]!r})"
        ]

    def test_position_and_step_among_others(self, prefix):
        error = ZeroDivisionError("n is 0")

        def divide(data):
            data.payload["inverse"] = 1 / data.payload["n"] if data.payload["n"] else _raise(error)

        steps = [_register(prefix, "keep", lambda d: None), _register(prefix, "divide", divide)]
        records = [{"n": 1}, {"n": 2}, {"n": 0}, {"n": 4}]
        with pytest.raises(ZeroDivisionError) as caught:
            list(Pipeline(steps).map(records))
        assert caught.value is error
        assert caught.value.__notes__ == [
            f"in Pipeline.map: record at index 2 of the input, step 1 ({steps[1]!r})"
        ]
        # The op's own frame is in the traceback: the exception is not a wrapper.
        frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
        assert "divide" in frames

    @pytest.mark.parametrize(
        "given",
        [
            list,
            tuple,
            lambda records: (record for record in records),
            lambda records: itertools.islice(iter([Data({"n": 0}), *records]), 1, None),
            lambda records: _started(iter([Data({"n": 0}), *records])),
            lambda records: _started(iter((Data({"n": 0}), *records))),
        ],
        ids=["list", "tuple", "generator", "islice", "started list iterator", "started tuple"],
    )
    def test_data_records_fail_at_their_position_in_the_input(self, numbered, given):
        # Data records first, then failures among Data and dicts: each failure's
        # position counts from the first record map was given.
        records = [Data({"n": 1}), Data({"n": "x"}), {"n": 2}, Data({"n": None}), 5, {"n": 3}]
        failures: list[RecordFailure] = []
        out = list(numbered.map(given(records), on_error=failures.append))
        assert [d.payload["n"] for d in out] == [2, 3, 4]
        assert out[0] is records[0]
        assert [(f.position, f.step) for f in failures] == [(1, 0), (3, 0), (4, None)]
        with pytest.raises(TypeError) as caught:
            list(numbered.map(given(records)))
        assert caught.value.__notes__ == [
            f"in Pipeline.map: record at index 1 of the input, step 0 ({numbered.steps[0]!r})"
        ]

    @pytest.mark.parametrize(
        "steps, record, step",
        [
            (["fails", "fails"], {"bad": 1}, 0),
            (["keep", "fails", "fails"], {"bad": 1}, 1),
            (["text.tokenize", "text.count"], {"text": 7}, 0),
            (["text.tokenize", "spoil", "text.count"], {"text": "a b", "spoil": 1}, 2),
        ],
        ids=["one op at two steps", "the second of two", "native", "native after native"],
    )
    def test_the_step_that_raised_is_named(self, prefix, text_ops, steps, record, step):
        ops = {
            "fails": _register(prefix, "fails", raise_when(ValueError("x"), "bad")),
            "keep": _register(prefix, "keep", lambda data: None),
            "spoil": _register(prefix, "spoil", _spoil),
        }
        names = [ops.get(name, name) for name in steps]
        pipeline = Pipeline(names)
        with pytest.raises(Exception) as caught:
            list(pipeline.map([{"text": "fine"}, record]))
        assert caught.value.__notes__ == [
            f"in Pipeline.map: record at index 1 of the input, step {step} ({names[step]!r})"
        ]
        failures: list[RecordFailure] = []
        list(pipeline.map([record], on_error=failures.append))
        assert [(f.step, f.step_name) for f in failures] == [(step, names[step])]

    def test_an_unknown_step_is_named_by_its_message(self, numbered, prefix):
        pipeline = Pipeline([numbered.steps[0], prefix + "nowhere", numbered.steps[1]])
        with pytest.raises(RuntimeError, match="Unknown operation") as caught:
            list(pipeline.map([{"n": 1}]))
        assert caught.value.__notes__ == [
            f"in Pipeline.map: record at index 0 of the input, step 1 ({prefix + 'nowhere'!r})"
        ]

    @pytest.mark.parametrize("bad", [None, 3, "text", ["a"], Pipeline()])
    def test_a_record_that_is_neither_data_nor_dict(self, numbered, bad):
        with pytest.raises(
            TypeError, match=r"record at index 1 of the input is \w+, not a Data or a dict"
        ) as caught:
            list(numbered.map([{"n": 0}, bad]))
        assert caught.value.__notes__ == [
            "in Pipeline.map: record at index 1 of the input, not run: neither a Data nor a dict"
        ]
        failures = []
        out = list(numbered.map([{"n": 0}, bad, {"n": 1}], on_error=failures.append))
        assert [d.payload["n"] for d in out] == [1, 2]
        assert [(f.position, f.step) for f in failures] == [(1, None)]

    def test_skip_reports_each_failure_and_keeps_the_rest(self, numbered, capsys):
        records = [{"n": 1}, {"n": "two"}, {"n": 3}, {"n": None}, {"n": 5}]
        out = list(numbered.map(records, on_error="skip"))
        assert [d.payload["n"] for d in out] == [2, 4, 6]
        lines = capsys.readouterr().err.splitlines()
        assert len(lines) == 2
        assert lines[0].startswith(
            f"korvadyne map: skipped record at index 1, step 0 ({numbered.steps[0]!r}): TypeError"
        )
        assert lines[1].startswith("korvadyne map: skipped record at index 3, step 0")

    def test_a_callable_gets_each_failure(self, numbered):
        failures: list[RecordFailure] = []
        records = [{"n": "x"}, {"n": 1}, {"n": []}]
        out = list(numbered.map(records, on_error=failures.append))
        assert [d.payload for d in out] == [{"n": 2, "sq": 4}]
        assert [(f.position, f.step, f.step_name) for f in failures] == [
            (0, 0, numbered.steps[0]),
            (2, 0, numbered.steps[0]),
        ]
        assert all(
            isinstance(f.error, TypeError) and not getattr(f.error, "__notes__", None)
            for f in failures
        )

    def test_a_callable_that_raises_stops_the_map(self, numbered):
        def stop(failure):
            raise LookupError(failure.position)

        with pytest.raises(LookupError, match="1"):
            list(numbered.map([{"n": 1}, {"n": "x"}, {"n": 2}], on_error=stop))

    def test_an_error_of_the_input_itself_is_left_alone(self, numbered):
        def broken():
            yield {"n": 1}
            raise OSError("disk gone")

        out = []
        with pytest.raises(OSError, match="disk gone") as caught:
            for data in numbered.map(broken()):
                out.append(data.payload["n"])
        assert out == [2]
        assert not getattr(caught.value, "__notes__", None)


def _raise(error):
    raise error


ARGUMENT_ERRORS = [
    ({"processes": 0}, ValueError, "processes must be a positive int"),
    ({"processes": True}, ValueError, "processes must be a positive int"),
    ({"processes": 2.0}, ValueError, "processes must be a positive int"),
    ({"processes": 2, "client": object()}, ValueError, "not both"),
    ({"batch_size": 0}, ValueError, "batch_size must be a positive int"),
    ({"on_error": "ignore"}, ValueError, "on_error must be"),
    ({"initializer": 3}, TypeError, "initializer must be callable"),
    ({"processes": 1, "initializer": lambda: None}, TypeError, "initializer must pickle"),
]


@pytest.mark.parametrize(("arguments", "error", "message"), ARGUMENT_ERRORS)
def test_bad_arguments_are_refused_at_the_call_before_any_record(
    numbered, arguments, error, message
):
    seen = [0]
    with pytest.raises(error, match=message):
        numbered.map(counting([{"n": 1}], seen), **arguments)
    assert seen == [0]


class TestProgress:
    @pytest.mark.parametrize("sized", [True, False], ids=["a list", "a generator"])
    def test_a_bar_on_stderr_with_the_total_when_known(self, numbered, capsys, sized):
        records = ({"n": i} for i in range(3))
        assert len(list(numbered.map(list(records) if sized else records, progress=True))) == 3
        captured = capsys.readouterr()
        assert captured.out == ""
        # tqdm shows "3/3 [" with a total, "3 records [" without one (the rate
        # comes after the bracket: "33.3 records/s" must not match).
        assert ("3/3 [" in captured.err) == sized
        assert ("\r3 records [" in captured.err) == (not sized)

    def test_skipped_records_count_as_done(self, numbered, capsys):
        records = [{"n": 1}, {"n": "x"}, {"n": 2}]
        failures = []
        assert len(list(numbered.map(records, progress=True, on_error=failures.append))) == 2
        assert len(failures) == 1
        assert "3/3" in capsys.readouterr().err

    def test_no_bar_unless_asked(self, numbered, capsys):
        list(numbered.map([{"n": 1}]))
        assert capsys.readouterr().err == ""


class TestProfile:
    def test_rows_count_every_call_of_every_step(self, prefix, text_ops):
        op(prefix + "mark")(lambda data: data.payload.__setitem__("mark", True))
        pipeline = Pipeline(["text.tokenize", prefix + "mark", "text.count"])
        records = [{"text": f"w{i} w{i}"} for i in range(20)]
        expected = [d.payload for d in Pipeline(pipeline.steps).map([dict(r) for r in records])]
        with pipeline.profile() as profile:
            out = [d.payload for d in pipeline.map(records)]
            out += [d.payload for d in pipeline.map([{"text": "more"}])]
        list(pipeline.map([{"text": "after the block"}]))  # not counted
        assert out[:20] == expected
        assert [(r.index, r.name, r.calls) for r in profile.rows] == [
            (0, "text.tokenize", 21),
            (1, prefix + "mark", 21),
            (2, "text.count", 21),
        ]
        assert all(r.seconds > 0 for r in profile.rows)
        assert sum(r.share for r in profile.rows) == pytest.approx(1)
        table = str(profile).splitlines()
        assert table[0].split() == ["step", "name", "calls", "total", "s", "share"]
        assert [line.split()[1] for line in table[1:4]] == list(pipeline.steps)
        assert table[-1].split()[:2] == ["all", "steps"]

    def test_a_profiled_map_names_a_failing_native_step(self, text_ops):
        # Step by step, the failing step is known even for a native op in place.
        pipeline = Pipeline(["text.tokenize", "text.lowercase", "text.count"])
        with pipeline.profile() as profile, pytest.raises(TypeError) as caught:
            list(pipeline.map([{"text": "a"}, {"text": 1}]))
        assert caught.value.__notes__ == [
            "in Pipeline.map: record at index 1 of the input, step 0 ('text.tokenize')"
        ]
        assert [r.calls for r in profile.rows] == [2, 1, 1]


# In a fresh interpreter: a spawn pool or a dask cluster. The initializer comes
# from tests/map_workers.py, importable in the workers.
WORKERS = """
import json, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Data, Pipeline, load_plugins

def engine():
    if {engine!r} == "processes":
        return {{"processes": 2}}
    from distributed import Client, LocalCluster
    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    )
    return {{"client": Client(cluster)}}

if __name__ == "__main__":
    where = engine()
    load_plugins(); map_workers.register()
    pipeline = Pipeline(["text.tokenize", "text.count", "workers.square", "workers.pid"])
    def records():
        return [
            Data({{"text": f"w{{i}} x", "n": i}}) if i % 2 else {{"text": "y", "n": i}}
            for i in range(60)
        ]
    expected = [d.payload for d in pipeline.map(records())]
    given = records()
    before = [dict(r.payload if isinstance(r, Data) else r) for r in given]
    got = list(pipeline.map(given, initializer=map_workers.register, batch_size=7, **where))
    # Batches of the default sizes too: from a few records, growing.
    grown = list(pipeline.map(records(), initializer=map_workers.register, **where))
    report = {{
        "same": [d.payload for d in got]
        == [{{**e, "pid": d.payload["pid"]}} for e, d in zip(expected, got, strict=True)],
        "same_grown": [d.payload for d in grown]
        == [{{**e, "pid": d.payload["pid"]}} for e, d in zip(expected, grown, strict=True)],
        "untouched": [dict(r.payload if isinstance(r, Data) else r) for r in given] == before,
        "new": all(type(d) is Data and d is not g for d, g in zip(got, given)),
        "pids": sorted({{d.payload["pid"] for d in got}} - {{os.getpid()}}),
        "in_parent": any(d.payload["pid"] == os.getpid() for d in got),
    }}
    bad = [{{"text": t, "n": n}} for t, n in [("a", 1), ("b", "x"), (3, 1), ("c", 2)]]
    try:
        list(pipeline.map(bad, initializer=map_workers.register, batch_size=3, **where))
    except TypeError as exc:
        report["raised"] = [type(exc).__name__, exc.__notes__, "square" in str(exc.__cause__)]
    failures = []
    kept = pipeline.map(bad, initializer=map_workers.register, on_error=failures.append, **where)
    report["kept"] = [d.payload["n"] for d in kept]
    report["failures"] = [[f.position, f.step, f.step_name] for f in failures]
    seen = [0]
    def endless():
        while True:
            seen[0] += 1
            yield {{"text": "z", "n": seen[0]}}
    mapped = pipeline.map(endless(), initializer=map_workers.register, batch_size=5, **where)
    first = [next(mapped).payload["n"] for _ in range(3)]
    mapped.close()
    report["lazy"] = [first, seen[0]]
    print(json.dumps(report))
"""


@pytest.mark.parametrize("engine", ["processes", "dask"])
def test_workers_give_the_in_process_payloads(run_python, engine):
    if engine == "dask":
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    result = run_python(WORKERS.format(tests=str(TESTS), engine=engine), timeout=240)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["same"] and report["same_grown"] and report["untouched"] and report["new"]
    assert 1 <= len(report["pids"]) <= 2 and not report["in_parent"]
    # The step is told in the worker, a native one too, by the run itself.
    assert report["raised"] == [
        "TypeError",
        ["in Pipeline.map: record at index 1 of the input, step 2 ('workers.square')"],
        True,
    ]
    assert report["kept"] == [1, 2]
    assert report["failures"] == [[1, 2, "workers.square"], [2, 0, "text.tokenize"]]
    first, read = report["lazy"]
    assert first == [1, 2, 3]
    # A window of batches (two per worker, of 5), never the whole endless input.
    assert read <= 2 * 2 * 5 + 5


# Each op runs once per record per run, a failing record's earlier ops too:
# the failing step comes from the run itself, never from running it again.
ONCE_EACH = """
import json, os, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline, load_plugins

if __name__ == "__main__":
    load_plugins(); map_workers.register()
    where = {{"in process": {{}}, "processes=1": {{"processes": 1}},
              "processes=2": {{"processes": 2}}}}[{engine!r}] if {engine!r} != "dask" else None
    if where is None:
        from distributed import Client, LocalCluster
        cluster = LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        )
        where = {{"client": Client(cluster)}}
    marks = {marks!r}
    pipeline = Pipeline(["workers.mark", "text.tokenize", "text.count"])
    records = [{{"n": n, "marks": marks, "text": 7 if n % 4 == 1 else "a b"}} for n in range(12)]
    failures = []
    out = list(pipeline.map(
        records, initializer=map_workers.register, on_error=failures.append, batch_size=5, **where
    ))
    with open(marks) as file:
        marked = sorted(int(line) for line in file)
    print(json.dumps({{
        "marked": marked,
        "out": [d.payload["n"] for d in out],
        "failures": [[f.position, f.step, f.step_name, type(f.error).__name__] for f in failures],
    }}))
"""


@pytest.mark.parametrize("engine", ["in process", "processes=1", "processes=2", "dask"])
def test_a_failing_records_earlier_ops_run_once(run_python, tmp_path, engine):
    if engine == "dask":
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    marks = str(tmp_path / "marks")
    script = ONCE_EACH.format(tests=str(TESTS), engine=engine, marks=marks)
    result = run_python(script, timeout=240)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["marked"] == list(range(12))
    assert report["out"] == [n for n in range(12) if n % 4 != 1]
    assert report["failures"] == [
        [n, 1, "text.tokenize", "TypeError"] for n in range(12) if n % 4 == 1
    ]


# Workers send back no str or bytes that the run left as it came; the parent
# puts in what it sent. A record whose input changes after it was sent, one
# that does not pickle and one whose key is not a str must not upset that.
UNCHANGED_VALUES = """
import json, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Data, Pipeline, load_plugins

HOWS = ["keep", "shout", "same text, new object", "drop", "new payload", "subclass"]

def records(late_change):
    given = []
    for i in range(40):
        text = f"word{{i}} Text" + {filler!r}
        record = {{"text": text, "bytes": b"b%d" % i, "how": HOWS[i % 6], 7: "seven"}}
        if i == 13:
            record["callback"] = lambda: None  # does not pickle
        if late_change and i > 4:
            given[i - 5]["text"] = "changed after it was sent"
        given.append(record)
        yield Data(record) if i % 2 else record

if __name__ == "__main__":
    load_plugins(); map_workers.register()
    pipeline = Pipeline(["text.tokenize", "workers.rewrite"])
    def plain(data):
        payload = dict(data.payload, type=type(data.payload).__name__)
        for key in ("text", "bytes"):
            if isinstance(payload.get(key), bytes):
                payload[key] = payload[key].decode()
        return payload
    expected = [plain(d) for d in pipeline.map(records(False))]
    del expected[13]  # it does not pickle, so it fails on its way to a worker
    failures = []
    got = pipeline.map(
        records(True), processes=1, batch_size=3, initializer=map_workers.register,
        on_error=failures.append,
    )
    got = [plain(d) for d in got]
    positions = [f.position for f in failures]
    print(json.dumps({{"expected": expected, "got": got, "failed": positions}}))
"""


# Long texts travel to the pool apart from the rest of the batch: of each width.
FILLERS = [
    ("short", ""),
    ("long ASCII", " plain" * 400),
    ("long, one byte a character", " café" * 400),
    ("long, two bytes", " naïve–“quoted”" * 200),
    ("long, four bytes", " 😀x" * 400),
]


@pytest.mark.parametrize("filler", [f for _, f in FILLERS], ids=[n for n, _ in FILLERS])
def test_workers_send_back_only_what_the_run_changed(assert_python_ok, filler):
    script = UNCHANGED_VALUES.format(tests=str(TESTS), filler=filler)
    report = json.loads(assert_python_ok(script, timeout=120))
    assert report["failed"] == [13]
    assert len(report["expected"]) == 39
    assert report["got"] == report["expected"]
    first = report["got"][0]
    assert (first["how"], first["text"], first["tokens"][:2]) == (
        "keep",
        "word0 Text" + filler,
        ["word0", "Text"],
    )


# The keyword arguments of map for each engine, in a script's fresh interpreter.
ENGINES = ["in process", "processes=1", "processes=2", "dask"]
ENGINE = """
def engine(name):
    if name == "in process":
        return {}
    if name.startswith("processes="):
        return {"processes": int(name.removeprefix("processes="))}
    from distributed import Client, LocalCluster
    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    )
    return {"client": Client(cluster)}
"""


def _engine_script(engine, script):
    if engine == "dask":
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    return ENGINE + script.format(tests=str(TESTS), engine=engine)


# Records whose payload cannot be read, a Data made by __new__ alone and a
# subclass whose payload raises, in batches of two: second in its batch,
# first, and a batch of them alone.
UNREADABLE = """
import json, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Data, Pipeline


class Unreadable(Data):
    __slots__ = ()

    @property
    def payload(self):
        raise LookupError("this payload cannot be read")


def records():
    return [
        {{"n": 0}}, Data.__new__(Data), {{"n": 2}}, {{"n": 3}},
        Unreadable({{"n": 4}}), Unreadable({{"n": 5}}), {{"n": 6}},
    ]


if __name__ == "__main__":
    map_workers.register()
    pipeline = Pipeline(["workers.square"])
    options = dict(initializer=map_workers.register, batch_size=2, **engine({engine!r}))
    failures = []
    kept = pipeline.map(records(), on_error=failures.append, **options)
    report = {{
        "kept": [d.payload["n"] for d in kept],
        "failures": [[f.position, type(f.error).__name__, str(f.error)] for f in failures],
        "raised": [],
    }}
    for start in (0, 2):
        yielded = []
        try:
            for data in pipeline.map(records()[start:], **options):
                yielded.append(data.payload["n"])
        except Exception as exc:
            report["raised"].append([yielded, type(exc).__name__, exc.__notes__[0]])
    print(json.dumps(report))
"""


@pytest.mark.parametrize("engine", ENGINES)
def test_a_payload_that_cannot_be_read_fails_its_record_alone(assert_python_ok, engine):
    report = json.loads(assert_python_ok(_engine_script(engine, UNREADABLE), timeout=240))
    assert report["kept"] == [0, 2, 3, 6]
    assert report["failures"] == [
        [1, "TypeError", "Data.__init__() was not called"],
        [4, "LookupError", "this payload cannot be read"],
        [5, "LookupError", "this payload cannot be read"],
    ]
    # Under "raise", the records before the failing one come first.
    (first, first_error, first_note), (second, second_error, second_note) = report["raised"]
    assert (first, first_error, second, second_error) == ([0], "TypeError", [2, 3], "LookupError")
    assert first_note.startswith("in Pipeline.map: record at index 1 of the input, ")
    assert second_note.startswith("in Pipeline.map: record at index 2 of the input, ")


# Payloads whose containers are shared or cyclic, each in a batch of three of
# its shape: their keys made anew for each record, as an op's would be (equal
# strs, not one object), with a set (which only the pickle module writes) in
# none of them or in the record at one place of the batch, and the text short
# or long enough to travel to the pool apart from the pickle data. The step
# keeps the structure it received and leaves the text as it came.
SHAPES = """
import json, pickle, sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Data, Pipeline


def key(name):
    return "".join(list(name))  # a new str each time (not of one character: cached)


def shared_dict(payload):
    inner = {{key("xs"): 1}}
    payload.update(a=inner, b=inner)


def dict_holding_itself(payload):
    inner = {{key("xs"): [1]}}
    inner[key("self")] = inner
    payload["inner"] = inner


def payload_holding_itself(payload):
    payload[key("me")] = payload


def shared_lists(payload):
    items = [key("word"), 2]
    payload.update(a=items, b=[items, items], t=(items, items))


def payload_of_its_own_data(payload):
    payload["data"] = Data(payload)


def payload_read_as_it_pickles(payload):
    payload["length"] = map_workers.TextLength(payload)


SHAPES = [shared_dict, dict_holding_itself, payload_holding_itself, shared_lists,
          payload_of_its_own_data, payload_read_as_it_pickles]
TEXTS = {{"short": "a text", "long": "a long text " * 200}}
SET_AT = [None, 0, 1, 2]


def records():
    for shape in SHAPES:
        for text_kind, text in TEXTS.items():
            for set_at in SET_AT:
                for place in range(3):
                    payload = {{key("text"): text + str(place), key("n"): place}}
                    shape(payload)
                    if place == set_at:
                        payload["tags"] = {{"t"}}
                    case = [shape.__name__, text_kind, set_at, place]
                    yield case, (Data(payload) if place % 2 else payload)


if __name__ == "__main__":
    map_workers.register()
    where = engine({engine!r})
    pipeline = Pipeline(["workers.structure"])
    cases, given = zip(*records())
    expected = []
    for record in given:
        # What a worker is sent and what it sends back: a pickle's trip each.
        payload = record.payload if isinstance(record, Data) else record
        data = Data(pickle.loads(pickle.dumps(payload)))
        pipeline.run(data)
        expected.append(map_workers.structure(pickle.loads(pickle.dumps(data.payload))))
    got = pipeline.map(given, batch_size=3, initializer=map_workers.register, **where)
    structures = [map_workers.structure(data.payload) for data in got]
    assert len(structures) == len(expected)
    print(json.dumps([c for c, e, g in zip(cases, expected, structures) if e != g]))
"""


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_workers_keep_which_containers_are_one_object(assert_python_ok, engine):
    # Each payload is as a pickle's round trip gives it, there and back.
    assert json.loads(assert_python_ok(_engine_script(engine, SHAPES), timeout=240)) == []


class _BatchesHere:
    """An executor that runs each batch in this process and keeps its size: what
    the parent cuts, without workers."""

    workers, grows_batches, texts_apart = 2, True, None

    def __init__(self):
        self.sizes = []  # (records, bytes) per batch

    def submit(self, steps, batch, *args):
        self.sizes.append((len(pickle.loads(batch)), len(batch)))
        return _workers.run_batch(steps, batch, *args)

    def result(self, future):
        return future

    def close(self, finished):
        pass


def test_large_records_after_small_ones_do_not_make_one_large_batch(prefix):
    # Small records make the next batch take many; a run of large ones among
    # them would make it one long batch that holds up every batch behind it.
    op(prefix + "size")(lambda data: data.payload.__setitem__("size", len(data.payload["t"])))
    sizes = [12] * 40 + [700_000] * 9 + [12] * 40
    records = [{"t": f"{n:4}" * (size // 4), "n": n} for n, size in enumerate(sizes)]
    executor = _BatchesHere()
    out = in_workers(lambda: executor, (prefix + "size",), records, None, None, [], None, None)
    got = [(d.payload["n"], d.payload["size"]) for d in out]
    assert got == list(enumerate(sizes))
    assert sum(count for count, _ in executor.sizes) == len(sizes)
    assert all(size <= SPLIT_BYTES for count, size in executor.sizes if count > 1)


@pytest.mark.parametrize("good", [0, 1, 7, 8, 9, 40])
def test_records_read_before_an_error_of_the_input_come_out_first(prefix, good):
    # Batches start at 8 records and grow: the error comes before the first
    # record, inside a batch, at a batch's edge and past it.
    op(prefix + "mark")(lambda data: data.payload.__setitem__("marked", True))

    def broken():
        for n in range(good):
            yield {"n": n}
        raise OSError("disk gone")

    out = []
    mapped = in_workers(_BatchesHere, (prefix + "mark",), broken(), None, None, [], None, None)
    with pytest.raises(OSError, match="disk gone") as caught:
        for data in mapped:
            out.append(data.payload)
    assert out == [{"n": n, "marked": True} for n in range(good)]
    assert not getattr(caught.value, "__notes__", None)


SETUP_FAILURES = """
import sys
sys.path.insert(0, {tests!r})
import map_workers
from korvadyne import Pipeline, op

if __name__ == "__main__":
    op("parent.only")(lambda data: None)
    cases = {{
        "initializer": (map_workers.refuse, ["text.tokenize"]),
        "unknown": (None, ["parent.only"]),
        "crash": (map_workers.register, ["workers.crash"]),
    }}
    for case, (initializer, steps) in cases.items():
        try:
            list(Pipeline(steps).map([{{"text": "a"}}], processes=1, initializer=initializer))
        except Exception as exc:
            print(case, type(exc).__name__, exc, exc.__notes__)
    # Payloads that cannot travel, there or back: failures of their records.
    failures = []
    records = [{{"n": 1}}, {{"n": 2, "callback": lambda: None}}, {{"n": 3}}]
    pipeline = Pipeline(["workers.square"])
    for _ in pipeline.map(
        records, processes=1, initializer=map_workers.register, on_error=failures.append
    ):
        pass
    unpicklable = Pipeline(["workers.unpicklable"])
    for _ in unpicklable.map(
        [{{"n": 4, "text": "left as it came"}}], processes=1, initializer=map_workers.register,
        on_error=failures.append,
    ):
        pass
    print("travel", [(f.position, f.where()) for f in failures])
"""


def test_what_a_worker_cannot_do_is_named(run_python):
    result = run_python(SETUP_FAILURES.format(tests=str(TESTS)), timeout=120)
    assert result.returncode == 0, result.stderr
    refused, unknown, crash, travel = result.stdout.splitlines()
    assert refused.startswith("initializer LookupError this worker cannot be set up")
    assert "while setting up a worker process" in refused
    assert unknown.startswith("unknown RuntimeError Unknown operation: parent.only")
    assert "this process has that op, but a worker process does not" in unknown
    assert crash.startswith("crash BrokenProcessPool")
    assert (
        "a worker process ended while running the records at indexes 0 to 0 of the input" in crash
    )
    assert travel == (
        "travel [(1, 'not run: its payload does not pickle'), "
        "(0, 'after its steps: its payload does not pickle to come back')]"
    )
