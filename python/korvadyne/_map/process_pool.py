"""``Pipeline.map``'s pool of spawned worker processes, each fed through pipes of its own.

A worker has one pipe for its batches and one for its results. The parent
writes and reads them without blocking, from the thread that iterates the map:
no thread of its own competes with that one for the interpreter, and no batch
waits behind another worker's. bench_map.py's processes=4 over the example
corpus: ProcessPoolExecutor, whose shared queue carried the batches at a third
of a pipe's speed, 1.4x to 1.6x the in-process speed; this pool, 1.7x to 2.1x.
"""

import atexit
import contextlib
import os
import pickle
import selectors
import signal
import threading
import time
import weakref
from collections import deque
from typing import Any

from .._failures import RemoteTraceback
from .._plugins import Listed, installed
from . import pipes as _pipes
from . import worker_lifetime
from . import workers as _workers
from .stop_byte import StopByte

try:
    import fcntl
except ImportError:  # not on Windows, where pipes keep their size
    fcntl = None  # type: ignore[assignment]

# How long workers asked to stop may take to finish their record.
STOP_SECONDS = 1.0
# A pipe's buffer, where the system allows it: a batch of about this size then
# waits in the pipe whole, and a worker finds its next one there (bench_map.py,
# processes=4, fused op: 1.28 s against 1.53 s with the system's 64 KiB). A
# pool widens its pipes by POOL_PIPE_BYTES in all at most: past a per-user
# limit (pipe-user-pages-soft, 64 MiB by default), Linux gives every new pipe
# of the user a single page.
PIPE_BYTES = 1 << 20
POOL_PIPE_BYTES = 16 << 20
# Batches sent to a worker and not done: one running, two waiting in its pipe
# (the growing batches' size, BATCH_BYTES, is half a pipe).
QUEUED = 3
# Strs of this many characters and more go to a worker beside the pickle data,
# written to the pipe from the str itself (korvadyne._transport's text parts).
TEXTS_APART = 1024


class _Task:
    """A batch given to the pool: waiting for a worker, sent to one, or done."""

    __slots__ = ("header", "batch", "worker", "result", "error", "failed")

    def __init__(self, header: bytes, batch: "bytes | _workers.Apart") -> None:
        self.header = header
        self.batch = batch if isinstance(batch, _workers.Apart) else _workers.Apart(batch, b"", [])
        self.worker: _Worker | None = None
        self.result: bytearray | None = None
        self.error: tuple[BaseException, str] | None = None  # raised outside its records
        self.failed = False  # its result said that the error follows


class _Worker:
    """One worker process and the parent's ends of its two pipes."""

    def __init__(self, spawn: Any, stop: Any, initializer: bytes | None, pipe_bytes: int) -> None:
        batches, batches_end = os.pipe()
        try:
            results_end, results = os.pipe()
        except BaseException:
            os.close(batches)
            os.close(batches_end)
            raise
        self._ends = [batches_end, results_end]
        try:
            for end in self._ends:
                _widen(end, pipe_bytes)
                os.set_blocking(end, False)
            self.process = spawn.Process(
                target=serve,
                args=(
                    _pipes.ChildEnd(batches),
                    _pipes.ChildEnd(results),
                    stop,
                    initializer,
                    os.getpid(),
                ),
                name="korvadyne map",
            )
            worker_lifetime.start(self.process)
        except BaseException:
            self.close()
            raise
        finally:  # the worker's own ends: its exit must read as the end of the pipe here
            os.close(batches)
            os.close(results)
        self.batches = _pipes.Outgoing(batches_end)
        self.results = _pipes.Incoming(results_end)
        self.tasks: deque[_Task] = deque()  # sent to it, oldest first, without a result
        self.sent = 0
        self.ended = False  # its results pipe has ended: it exited

    def take(self, task: _Task) -> None:
        task.worker = self
        self.tasks.append(task)
        self.sent += 1
        batch = task.batch
        for message in (task.header, batch.table, batch.data):
            self.batches.put(message)
        self.batches.put_parts(batch.parts, batch.parts_size)
        task.batch = _NOTHING  # in the pipe's queue now: not kept twice

    def deliver(self) -> None:
        """Gives each message that has come to the oldest batch still waiting for one."""
        while self.results.done:
            message = self.results.done.popleft()
            task = self.tasks[0]
            if task.failed:
                task.error = pickle.loads(message)
            elif not message:  # the batch raised outside its records: the error follows
                task.failed = True
                continue
            else:
                task.result = message
            self.tasks.popleft()

    def close(self) -> None:
        while self._ends:
            os.close(self._ends.pop())


class ProcessPool:
    """Spawned processes, each set up once before its first batch. Each worker
    holds QUEUED batches at most, one running and the next ones in its pipe; the
    others wait here and go to the first worker with room, so that a slow batch
    holds up no batch behind it (bench_map.py, processes=4, fused op: with the
    window's 32 batches spread over the workers from the start, the workers
    finished up to 0.4 s apart; so, within 0.15 s)."""

    def __init__(self, processes: int, initializer: bytes | None) -> None:
        import multiprocessing

        _close_at_exit()
        spawn = multiprocessing.get_context("spawn")
        self.workers = processes
        self.grows_batches = True
        self.texts_apart: int | None = TEXTS_APART
        self._pid = os.getpid()
        self._closed = False
        # Raised when the map stops early: each worker then drops its batch at
        # the next check, and the pool winds down within a record or so.
        self._stop = StopByte(spawn)
        self._workers: list[_Worker] = []
        self._waiting: deque[_Task] = deque()  # not sent to a worker yet
        self._header: tuple[Any, bytes] = (None, b"")  # the last batch's call, pickled
        self._selector = selectors.DefaultSelector()
        pipe_bytes = min(PIPE_BYTES, POOL_PIPE_BYTES // (2 * processes))
        try:
            for _ in range(processes):
                worker = _Worker(spawn, self._stop.for_worker(), initializer, pipe_bytes)
                self._workers.append(worker)
                self._selector.register(worker.results.fd, selectors.EVENT_READ, worker)
            self._stop.started()
            # The installed plugins, read here while the workers start, rather
            # than by each of them: the reading and its import were a third of a
            # worker's start. Each worker's first message.
            plugins = pickle.dumps(_installed(), pickle.HIGHEST_PROTOCOL)
            for worker in self._workers:
                worker.batches.put(plugins)
                self._write(worker)
        except BaseException:
            self.close(False)
            raise
        _open.add(self)

    def submit(self, steps: Any, batch: "bytes | _workers.Apart", *args: Any) -> _Task:
        """A map's batch, for run_batch in a worker."""
        return self.call(_workers.run_pool_batch, batch, steps, *args)

    def call(self, function: Any, batch: "bytes | _workers.Apart", *arguments: Any) -> _Task:
        """Has a worker call ``function(batch, buffers, *arguments)`` (a function that
        pickles, by its name) and send back the bytes it returns; ``buffers`` are the
        views text_buffers gives of an Apart's parts, or None."""
        # A map gives every batch the same steps and flags, but for a batch that the
        # pickle module wrote, which keeps no texts: pickled again when they change.
        call = (function, arguments)
        if self._header[0] != call:
            self._header = (call, pickle.dumps(call, pickle.HIGHEST_PROTOCOL))
        task = _Task(self._header[1], batch)
        self._waiting.append(task)
        self._serve(0)
        return task

    def result(self, future: _Task) -> bytearray:
        task = future
        while task.result is None and task.error is None:
            worker = task.worker
            if worker is not None and worker.ended:
                raise _broken(worker.process)
            if worker is None and all(w.ended for w in self._workers):
                raise _broken(self._workers[0].process)
            self._serve(None)
        if task.error is not None:
            error, text = task.error
            error.__cause__ = RemoteTraceback(text)
            raise error
        assert task.result is not None
        return task.result

    def _serve(self, timeout: float | None) -> None:
        """Sends waiting batches to workers with room, reads every result that has
        come and writes what the pipes take, waiting up to ``timeout`` for one."""
        self._send()
        for key, events in self._selector.select(timeout):
            worker = key.data
            if key.fd == worker.results.fd:
                if not worker.results.read():
                    worker.ended = True
                    self._selector.unregister(key.fd)
                worker.deliver()
            elif events & selectors.EVENT_WRITE:
                self._write(worker)
        self._send()

    def _send(self) -> None:
        while self._waiting:
            live = [w for w in self._workers if not w.ended]
            if not live:
                return
            # Of the workers with room, the one given the fewest batches so far.
            worker = min(live, key=lambda w: (len(w.tasks), w.sent))
            if len(worker.tasks) >= QUEUED:
                return
            worker.take(self._waiting.popleft())
            self._write(worker)

    def _write(self, worker: _Worker) -> None:
        """Writes what fits; waits for the pipe to take more while something is left."""
        had = worker.batches.fd in self._selector.get_map()
        try:
            worker.batches.flush()
        except BrokenPipeError:  # it exited: its results pipe tells how
            worker.batches.clear()
        if worker.batches.pending() and not had:
            self._selector.register(worker.batches.fd, selectors.EVENT_WRITE, worker)
        elif had and not worker.batches.pending():
            self._selector.unregister(worker.batches.fd)

    def close(self, finished: bool) -> None:
        if self._closed:
            return
        self._closed = True
        self._stop.started()  # if a worker failed to start
        if os.getpid() != self._pid:  # a forked child's copy owns nothing but its descriptors
            for worker in self._workers:
                worker.close()
            return
        _open.discard(self)
        if not finished:
            # Stopped early (Ctrl-C, a failure, the caller leaving the loop): the
            # batches in flight are not wanted. Each worker is asked to stop,
            # finds its pipes closed, and only one still running a record after
            # STOP_SECONDS is killed.
            self._stop.set()
        self._selector.close()
        self._waiting.clear()
        for worker in self._workers:
            worker.tasks.clear()  # each refers back to it: freed now, with its process's pipe
            worker.close()
        if finished:
            # Each worker, idle, finds its pipe ended and exits: the map does not
            # wait for that (its tail, bench_map.py's processes=4: 0.05-0.08 s
            # of 1.3-2.0). A thread reaps them, or else multiprocessing as it
            # starts the next process, and at exit.
            with contextlib.suppress(RuntimeError):  # no thread to be had
                processes = [worker.process for worker in self._workers]
                threading.Thread(target=_reap, args=(processes,), daemon=True).start()
            return
        deadline = time.monotonic() + STOP_SECONDS
        for worker in self._workers:
            worker.process.join(max(0.0, deadline - time.monotonic()))
        for worker in self._workers:
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()


_NOTHING = _workers.Apart(b"", b"", [])


def _reap(processes: list[Any]) -> None:
    for process in processes:
        process.join()


def _installed() -> Listed | None:
    try:
        return installed()
    except Exception:  # the workers read the metadata themselves, and tell what fails
        return None


def _widen(end: int, size: int) -> None:
    if fcntl is not None and hasattr(fcntl, "F_SETPIPE_SZ"):
        # Over the system's limit, the pipe keeps its size.
        with contextlib.suppress(OSError):
            if fcntl.fcntl(end, fcntl.F_GETPIPE_SZ) < size:
                fcntl.fcntl(end, fcntl.F_SETPIPE_SZ, size)


def worker_ended(error: BaseException) -> bool:
    """Whether ``error`` says that a worker died (a crash, a kill, os._exit)."""
    # Imported once something failed: concurrent.futures is 12 ms of a start, a
    # worker's or the parent's.
    from concurrent.futures.process import BrokenProcessPool

    return isinstance(error, BrokenProcessPool)


def _broken(process: Any) -> Exception:
    from concurrent.futures.process import BrokenProcessPool  # as worker_ended says

    process.join(STOP_SECONDS)
    code = process.exitcode
    how = "still running" if code is None else f"exit code {code}"
    if code is not None and code < 0:
        how = f"killed by signal {-code}"
    return BrokenProcessPool(f"a worker process ended while it ran a batch ({how})")


# Pools still open at exit are stopped first, or the interpreter would wait for
# workers that wait for batches.
_open: "weakref.WeakSet[ProcessPool]" = weakref.WeakSet()
_closing_at_exit: list[bool] = []


def _close_at_exit() -> None:
    """Has the pools still open stopped at exit, before multiprocessing joins their
    workers: registered after multiprocessing.util registers the handler that joins
    them, as exit handlers run last registered first."""
    if not _closing_at_exit:
        import multiprocessing.util  # noqa: F401 (which registers its handler)

        atexit.register(_close_open_pools)
        _closing_at_exit.append(True)


def _close_open_pools() -> None:
    for pool in list(_open):
        pool.close(False)


def serve(source: int, sink: int, stop: Any, initializer: bytes | None, parent: int) -> None:
    """A worker's life: set up, then run each batch that comes from ``source``,
    its results to ``sink``, until the pipe ends or ``parent`` dies."""
    if not worker_lifetime.end_with_parent(parent):
        return  # it died while this worker started: its batches are not wanted
    # Ctrl-C, SIGTERM and a terminal's hangup are the parent's (a shell or `timeout`
    # sends them to the whole group): it stops the pool, and the kernel kills this
    # worker if the parent dies of one.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    # Reused: memory touched once, not for every batch.
    buffer, texts_buffer = bytearray(), bytearray()
    try:
        plugins, _ = _pipes.receive(source, bytearray())
        if plugins is None:
            return
        _workers.start_pool_process(initializer, stop, pickle.loads(plugins))
        while True:
            header, _ = _pipes.receive(source, bytearray())
            if header is None:
                return
            table, _ = _pipes.receive(source, bytearray())
            batch, buffer = _pipes.receive(source, buffer)
            parts, texts_buffer = _pipes.receive(source, texts_buffer)
            if table is None or batch is None or parts is None:
                return
            try:
                function, arguments = pickle.loads(header)
                buffers = _workers.text_buffers(table, parts) if table else None
                blob = function(batch, buffers, *arguments)
            except _workers.Stopped:
                return
            except BaseException as exc:  # SystemExit of an op too: the parent raises it
                error = (_workers.portable(exc), _workers.formatted(exc))
                _pipes.send(sink, b"")
                blob = pickle.dumps(error, pickle.HIGHEST_PROTOCOL)
            finally:
                batch.release()
                parts.release()
            _pipes.send(sink, blob)
    except (OSError, EOFError):  # the parent closed its ends, amid a batch maybe: no more
        return
