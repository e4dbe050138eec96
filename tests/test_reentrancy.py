"""Re-entrancy: ops, steps and runs added while a run is going on."""

import faulthandler
import re
import sys

import pytest

from korvadyne import register_py_op
from korvadyne._backend import Data, Pipeline
from op_helpers import raises, set_key


@pytest.fixture
def deadlock_guard():
    """Ends the process with a traceback instead of hanging on a lock taken twice."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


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

    @pytest.mark.parametrize("via", ["python", "capsule"])
    def test_op_registered_during_the_run_is_found_by_a_later_step(
        self, prefix, client, make_pipeline, via
    ):
        data = Data()
        late = prefix + "late"

        def register_late(d):
            if via == "python":
                register_py_op(late, lambda d2: d2.payload.__setitem__("native", 2))
            else:
                client.register(late, "set_key")
            taken = "^" + re.escape("Operation already registered: " + late) + "$"
            with pytest.raises(RuntimeError, match=taken):
                client.register(late, "noop")

        register_py_op(prefix + "register", register_late)
        make_pipeline(prefix + "register", late).run(data)
        assert data.payload == {"native": 2 if via == "python" else 1}

    def test_nested_runs_share_one_data(self, ops, make_pipeline):
        fresh = {"fresh": True}
        inner = make_pipeline(
            ops.add("inner-set", set_key("inner")),
            ops.add("rebind", lambda d: setattr(d, "payload", fresh)),
        )
        seen = []
        outer = make_pipeline(
            ops.add("outer-set", set_key("outer")),
            ops.add("nest", inner.run),
            ops.add("look", lambda d: seen.append(d.payload)),
        )
        data = Data()
        outer.run(data)

        assert ops.log == ["outer-set", "nest", "inner-set", "rebind", "look"]
        assert data.payload is fresh and seen == [fresh]

    def test_nested_runs_over_one_data_and_another(self, prefix, client, make_pipeline):
        outer_data, other = Data(), Data()
        seen = []
        inner_same = make_pipeline(prefix + "rec", prefix + "native", prefix + "rec")
        inner_other = make_pipeline(prefix + "rec")

        def nest(d):
            seen.append(("nest", id(d)))
            inner_same.run(d)
            inner_other.run(other)
            seen.append(("after", id(d)))

        register_py_op(prefix + "rec", lambda d: seen.append(("rec", id(d))))
        register_py_op(prefix + "nest", nest)
        client.register(prefix + "native", "set_key")
        before = sys.getrefcount(outer_data), sys.getrefcount(other)
        make_pipeline(prefix + "nest", prefix + "rec", prefix + "nest").run(outer_data)
        o, x = id(outer_data), id(other)
        once = [("nest", o), ("rec", o), ("rec", o), ("rec", x), ("after", o)]
        assert seen == once + [("rec", o)] + once
        assert (sys.getrefcount(outer_data), sys.getrefcount(other)) == before
        assert outer_data.payload == {"native": 1} and other.payload == {}

    def test_nested_failure_stops_both_runs(self, ops, make_pipeline):
        error = ValueError("inner")
        inner = make_pipeline(ops.add("fail", raises(error)))
        outer = make_pipeline(ops.add("nest", inner.run), ops.add("after"))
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

    def test_unbounded_recursion_is_a_recursion_error(self, assert_python_ok):
        out = assert_python_ok(
            """
            from korvadyne import Data, Pipeline, register_py_op
            pipeline = Pipeline()
            register_py_op("again", lambda data: pipeline.run(data))
            pipeline.add_step("again")
            try:
                pipeline.run(Data())
            except RecursionError:
                print("RecursionError")
            """,
            stderr="",
        )
        assert out == "RecursionError\n"
