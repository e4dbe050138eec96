"""Where ``Pipeline.map`` sends its batches: what a pool offers, and a dask cluster."""

from typing import Any, Protocol

from . import workers as _workers


class Executor(Protocol):
    """Runs ``_workers.run_batch`` remotely; ``workers`` is how many run at once;
    ``grows_batches``, whether batches may start small and grow to a size in bytes;
    ``texts_apart``, the length from which a batch's strs may travel beside its
    pickle data (``_workers.Apart``), or None."""

    workers: int
    grows_batches: bool
    texts_apart: int | None

    def submit(self, steps: Any, batch: bytes, *args: Any) -> Any: ...
    def result(self, future: Any) -> bytes | bytearray: ...
    def close(self, finished: bool) -> None: ...


# Batches of this size and more travel to dask workers by Client.scatter.
SCATTER_BYTES = 1 << 20


class DaskCluster:
    """A dask.distributed client's workers, each set up by a worker plugin."""

    def __init__(self, client: Any, initializer: bytes | None) -> None:
        from .dask_plugin import SetUp

        self._client = client
        self.grows_batches = False
        self.texts_apart: int | None = None  # dask pickles what it sends itself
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
