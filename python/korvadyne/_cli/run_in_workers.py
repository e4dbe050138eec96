"""``python -m korvadyne run --processes N`` over JSON Lines: the input cut into chunks
of whole lines, each read, run and written by a worker (line_chunks.py), and what
comes back given in input order. This process parses no line and makes no record:
bench_run.py, 200,000 small lines, --processes 4 took 1.3 of the time in process
while this process parsed each line, and takes 0.59 so (this machine's bound, the
command's start with 4 workers and a quarter of the rest: 0.52)."""

import os
import pickle
import select
import stat
from collections import deque
from collections.abc import Generator, Iterator
from typing import Any, BinaryIO

from .. import _messages as messages
from .. import _steps
from .._failures import RemoteTraceback
from .._map.batches import explain_unknown, take_report
from .._map.plugin_report import WorkerPlugins
from .._map.process_pool import ProcessPool, worker_ended
from .._map.profile import Profile
from .._map.workers import Failure
from .line_chunks import ChunkResult, run_chunk

# The first chunks are small, so that every worker starts at once, and grow to
# CHUNK_BYTES: of 200,000 small lines, about 50 chunks, a dozen a worker.
FIRST_BYTES = 1 << 13
GROWTH = 4
CHUNK_BYTES = 1 << 18
# Chunks in flight per worker: one running, and the pool's queue behind it.
CHUNKS_PER_WORKER = 4


def lines_in_workers(
    stream: BinaryIO,
    pipeline: Any,  # a korvadyne.Pipeline
    processes: int,
    initializer: Any,
    stop: bool,
    profiles: list[Profile],
) -> Generator[tuple[int, ChunkResult], None, None]:
    """Each chunk of the stream's lines, once its worker is done, in input order: its
    size in bytes, and its ChunkResult, whose failures' errors are ready to report.
    With ``stop`` each worker ends its chunk at its first failure."""
    steps = _steps.steps(pipeline)
    blob = None if initializer is None else pickle.dumps(initializer, pickle.HIGHEST_PROTOCOL)
    plugins = WorkerPlugins()
    pool = ProcessPool(processes, blob)
    window: deque[tuple[int, int, int, Any]] = deque()  # size, first and last line, task
    # From a stream (a pipe, a terminal), the lines done are given while no more come,
    # as they are in process, rather than once the window is full.
    waits = not stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    finished = False
    try:
        for first, last, chunk in whole_lines(stream):
            task = pool.call(run_chunk, chunk, steps, first, stop, bool(profiles), blob)
            window.append((len(chunk), first, last, task))
            while window and (
                len(window) >= processes * CHUNKS_PER_WORKER or (waits and _idle(stream))
            ):
                yield _received(pool, *window.popleft(), steps, plugins, profiles)
        while window:
            yield _received(pool, *window.popleft(), steps, plugins, profiles)
        finished = True
    finally:
        pool.close(finished)


def _idle(stream: BinaryIO) -> bool:
    """Whether the stream has nothing to read now, what its buffer holds aside: a read
    would wait for more, so the chunks in flight are waited for first."""
    return not select.select([stream], [], [], 0)[0]


def _received(
    pool: ProcessPool,
    size: int,
    first: int,
    last: int,
    task: Any,
    steps: tuple[Any, ...],
    plugins: WorkerPlugins,
    profiles: list[Profile],
) -> tuple[int, ChunkResult]:
    try:
        blob = pool.result(task)
    except Exception as exc:
        if worker_ended(exc):
            exc.add_note(messages.RUN_WORKER_ENDED.format(first=first, last=last))
        raise
    result = pickle.loads(blob)
    take_report(result, steps, plugins, profiles)
    for _, _, failed in result.line_failures:
        if isinstance(failed, Failure):
            if failed.traceback:
                failed.error.__cause__ = RemoteTraceback(failed.traceback)
            explain_unknown(failed.error, plugins)
    return size, result


def whole_lines(stream: BinaryIO) -> Iterator[tuple[int, int, bytes]]:
    """The stream's bytes in chunks of whole lines (the last may lack its newline), each
    with the numbers of its first and last lines, from 1. A chunk holds what one read gives, so
    that lines from a slow stream go on as they come, and grows from FIRST_BYTES to
    CHUNK_BYTES; a line longer than that is one chunk."""
    size = FIRST_BYTES
    first_line = 1
    pieces: list[bytes] = []  # of a line not ended yet
    read = getattr(stream, "read1", stream.read)
    while True:
        data = read(size)
        if not data:
            if pieces:  # the input's last line, which has no newline
                yield first_line, first_line, b"".join(pieces)
            return
        end = data.rfind(b"\n") + 1
        if not end:  # no line ends here yet: joined once one does, not read after read
            pieces.append(data)
            continue
        pieces.append(data[:end])
        chunk = b"".join(pieces)
        pieces = [data[end:]] if end < len(data) else []
        lines = chunk.count(b"\n")  # each ends with one
        yield first_line, first_line + lines - 1, chunk
        first_line += lines
        size = min(CHUNK_BYTES, size * GROWTH)
