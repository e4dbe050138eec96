"""How long a pool's worker lives: started from a thread that lasts as long as the
parent, and killed by the kernel when the parent dies, whatever it is doing then."""

import contextlib
import os
import threading
from typing import Any

from .._transport import end_with_parent as _end_with_parent


def start(process: Any) -> None:
    """Starts ``process`` (a multiprocessing Process) from a thread that lasts as long
    as this process: the main thread, else a thread kept for this alone.

    The kernel sends a worker its parent's death signal when the *thread* that
    started it ends, not only its process: a worker started from a thread that then
    ended would be killed with its map still running.
    """
    if threading.current_thread() is threading.main_thread():
        process.start()
    else:
        _starter().submit(process.start).result()


def end_with_parent(parent: int) -> bool:
    """In a worker: asks the kernel to kill it when ``parent``, the process that
    started it, dies. False if ``parent`` has died already, before the request took
    hold: the worker must then end by itself."""
    # Where the system refuses (a sandbox, say), the worker still ends when it
    # next reads its pipe, which ends with the parent: that is no reason to fail.
    with contextlib.suppress(OSError):
        _end_with_parent()
    return os.getppid() == parent


class _Starter:
    """A daemon thread that runs what it is given, one at a time, for as long as the
    process lasts."""

    def __init__(self) -> None:
        import queue

        self._requests: Any = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="korvadyne worker starter", daemon=True).start()

    def submit(self, function: Any) -> Any:
        from concurrent.futures import Future

        future: Future[None] = Future()
        self._requests.put((function, future))
        return future

    def _serve(self) -> None:
        while True:
            function, future = self._requests.get()
            try:
                function()
            except BaseException as exc:  # the caller's to raise
                future.set_exception(exc)
            else:
                future.set_result(None)
            del function, future  # the process and its error are not kept here


_lock = threading.Lock()
_the_starter: _Starter | None = None


def _starter() -> _Starter:
    global _the_starter
    with _lock:
        if _the_starter is None:
            _the_starter = _Starter()
        return _the_starter


def _after_fork_in_child() -> None:
    # The child has no starter thread, and the lock may have been held at the fork.
    global _lock, _the_starter
    _lock = threading.Lock()
    _the_starter = None


os.register_at_fork(after_in_child=_after_fork_in_child)
