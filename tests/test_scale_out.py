"""examples/scale_out.py: one pipeline over many records in worker processes, as in-process."""

import json
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

RUN = """
import json, os, sys
sys.path.insert(0, {examples!r})
import scale_out
from korvadyne import Pipeline

pipeline = Pipeline(scale_out.STEPS)
expected, here = scale_out.in_process(pipeline, scale_out.make_records(1000))
records, per_process = scale_out.{engine}(pipeline, scale_out.make_records(1000))
print(json.dumps({{
    "expected": [d.payload for d in expected],
    "got": [d.payload for d in records],
    "here": {{str(pid): n for pid, n in here.items()}},
    "per_process": {{str(pid): n for pid, n in per_process.items()}},
    "pid": str(os.getpid()),
}}))
"""


@pytest.mark.parametrize("engine", ["with_process_pool", "with_dask"])
def test_workers_give_the_in_process_result(assert_python_ok, engine):
    if engine == "with_dask":
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    report = json.loads(
        assert_python_ok(RUN.format(examples=str(EXAMPLES), engine=engine), timeout=240)
    )
    assert report["here"] == {report["pid"]: 1000}
    assert len(report["expected"]) == 1000
    assert {"tokens", "counts", "most_frequent"} <= set(report["expected"][0])
    assert report["got"] == report["expected"]
    # Every record ran in one of the two workers, none in the parent.
    assert sum(report["per_process"].values()) == 1000
    assert 1 <= len(report["per_process"]) <= 2
    assert report["pid"] not in report["per_process"]
