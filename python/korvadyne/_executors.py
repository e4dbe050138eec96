"""Where ``Pipeline.map`` sends its batches: a spawned process pool or a dask cluster."""

import multiprocessing
import time
from concurrent.futures import Future, ProcessPoolExecutor
from typing import Any, Protocol

from . import _workers


class Executor(Protocol):
    """Runs ``_workers.run_batch`` remotely; ``workers`` is how many run at once."""

    workers: int

    def submit(self, steps: Any, batch: bytes, *args: Any) -> Any: ...
    def result(self, future: Any) -> bytes: ...
    def close(self, finished: bool) -> None: ...


# How long workers asked to stop may take to finish their record.
STOP_SECONDS = 1.0


class ProcessPool:
    """A pool of spawned processes, each set up once before its first batch."""

    def __init__(self, processes: int, initializer: bytes | None) -> None:
        self.workers = processes
        spawn = multiprocessing.get_context("spawn")
        # Raised when the map stops early: each worker then drops its batch at
        # the next check, and the pool winds down within a record or so.
        self._stop = spawn.RawValue("b", 0)
        self._pool = ProcessPoolExecutor(
            processes,
            mp_context=spawn,
            initializer=_workers.start_pool_process,
            initargs=(initializer, self._stop),
        )

    def submit(self, steps: Any, batch: bytes, *args: Any) -> "Future[bytes]":
        return self._pool.submit(_workers.run_batch, steps, batch, *args)

    def result(self, future: "Future[bytes]") -> bytes:
        return future.result()

    def close(self, finished: bool) -> None:
        if finished:
            self._pool.shutdown(wait=True)
            return
        # Stopped early (Ctrl-C, a failure, the caller leaving the loop): the
        # batches in flight are not wanted. Killing a worker at once could cut
        # a result it is sending in half, and the executor's thread would then
        # wait for the rest for ever (and the interpreter's exit with it); so
        # the workers are asked to stop, and only one still running a record
        # after STOP_SECONDS is killed. The executor has no public list of its
        # processes before Python 3.14, hence _processes.
        self._stop.value = 1
        processes = list((getattr(self._pool, "_processes", None) or {}).values())
        self._pool.shutdown(wait=False, cancel_futures=True)
        deadline = time.monotonic() + STOP_SECONDS
        for process in processes:
            process.join(timeout=max(0.0, deadline - time.monotonic()))
        for process in processes:
            if process.is_alive():
                process.kill()


# Batches of this size and more travel to dask workers by Client.scatter.
SCATTER_BYTES = 1 << 20


class DaskCluster:
    """A dask.distributed client's workers, each set up by a worker plugin."""

    def __init__(self, client: Any, initializer: bytes | None) -> None:
        from ._dask_plugin import SetUp

        self._client = client
        plugin = SetUp(initializer)
        client.register_plugin(plugin, name=plugin.name)
        self.workers = max(1, sum(client.nthreads().values()))
        self._futures: set[Any] = set()

    def submit(self, steps: Any, batch: bytes, *args: Any) -> Any:
        # A large batch goes ahead as data of its own: inside the task it would
        # make the scheduler warn of a large graph for every batch.
        sent: Any = batch
        if len(batch) >= SCATTER_BYTES:
            sent = self._client.scatter(batch, hash=False)
        future = self._client.submit(_workers.run_batch, steps, sent, *args, pure=False)
        self._futures.add(future)
        return future

    def result(self, future: Any) -> bytes:
        result: bytes = future.result()
        self._futures.discard(future)
        return result

    def close(self, finished: bool) -> None:
        if self._futures:
            self._client.cancel(list(self._futures))
            self._futures.clear()
