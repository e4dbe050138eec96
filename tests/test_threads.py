"""Threads: pipelines run from several threads while ops are registered."""

import threading

import pytest

from korvadyne import Data, Pipeline, register_py_op

TIMEOUT = 60


def test_many_threads_share_one_pipeline_while_its_op_arrives(prefix, client):
    """Runs fail until the op is registered, then every thread's runs succeed."""
    late, native = prefix + "late", prefix + "native"
    client.register(native, "set_key")
    pipeline = Pipeline()
    for step in (native, late, native):
        pipeline.add_step(step)
    go, registered = threading.Barrier(5, timeout=TIMEOUT), threading.Event()
    results = []

    def worker():
        go.wait()
        failures_after = 0
        for _ in range(2000):
            was_registered = registered.is_set()
            data = Data()
            try:
                pipeline.run(data)
            except RuntimeError as e:
                assert str(e) == "Unknown operation: " + late
                failures_after += was_registered
                continue
            assert data.payload == {"native": 1, "late": True}
        results.append(failures_after)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    go.wait()
    register_py_op(late, lambda d: d.payload.__setitem__("late", True))
    registered.set()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert results == [0, 0, 0, 0]
