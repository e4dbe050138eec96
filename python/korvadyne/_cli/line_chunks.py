"""What a worker of ``python -m korvadyne run --processes`` does with a chunk of JSON
Lines: reads each line as the command reads it in process, runs its record, and
writes its output line, so that the parent only cuts the input and writes bytes."""

import itertools
import operator
import pickle
import time
from collections.abc import Sequence
from typing import Any

from .. import _messages as messages
from .. import _steps
from .._data import Data
from .._failures import describe
from .._map.entry import profiled_runs
from .._map.workers import (
    BatchResult,
    Failure,
    Stopped,
    formatted,
    pipeline_of,
    portable,
    set_up_failure,
    stopped,
    take_plugin_failures,
)
from .._step_names import Name
from .._transport import json_line
from .json_lines import ORJSON_AFTER, loads, objects, orjson_pays
from .run_input import line_problem
from .run_output import stdlib_line, timed


class ChunkResult(BatchResult):
    """A chunk's outcome: the output lines of its records that ran, in order, and each
    failure at its place among them. ``line_failures`` are (line number, the length
    of ``output`` before the record, what failed): the message that names a bad line
    (not read, or not JSON after the run), or the Failure of a step."""

    def __init__(self) -> None:
        super().__init__([], [], plugin_failures=take_plugin_failures())
        self.output = b""
        self.records = 0  # of the chunk's lines, blank ones aside
        self.line_failures: list[tuple[int, int, str | Failure]] = []
        self.read_ns = 0
        self.write_ns = 0
        self.raised: BaseException | None = None  # what ended the chunk short of its end

    def add(self, steps: Sequence[Name], calls: Sequence[int], nanoseconds: Sequence[int]) -> None:
        """Takes the counts of a profiled chunk's clock, as a Profile would."""
        self.calls, self.nanoseconds = list(calls), list(nanoseconds)


def run_chunk(
    chunk: memoryview,
    buffers: None,
    steps: tuple[Name, ...],
    first_line: int,
    stop: bool,
    profiled: bool,
    initializer: bytes | None,
) -> bytes:
    """The pickled ChunkResult of ``chunk``, whole lines of JSON Lines whose first is
    the input's line ``first_line``; with ``stop`` it ends at its first failure."""
    failed_set_up = set_up_failure(initializer)
    if failed_set_up is not None:
        return failed_set_up
    pipeline = pipeline_of(steps)
    result = ChunkResult()
    now = time.perf_counter_ns
    start = now()
    lines, payloads = _read(bytes(chunk))
    result.read_ns = now() - start
    told = _Told(lines, first_line, steps, stop)
    given = iter(payloads)
    if not profiled:
        # Natively, as an in-process map runs its records: each dict made a Data and
        # run, each other value (a line that is no JSON object) told to other()
        # (bench_run.py's run --processes 4: a worker's 50,000 small lines in
        # chunks, 55 -> 49 ms against a loop calling _steps.run for each).
        runs = _steps.each(pipeline, given, Data, told, told.other)
        encode = json_line  # as in process, no clock is read unless profiled
    else:
        runs = profiled_runs(pipeline, steps, given, told, [result])
        encode = timed(json_line, result)
    output = told.output
    append = output.append
    try:
        for data in runs:
            if not len(output) & 15 and stopped():
                raise Stopped
            line = encode(data.payload)
            if line is None:  # not a tree of plain JSON types: the stdlib's, or an error
                position = len(payloads) - operator.length_hint(given) - 1
                stdlib = _stdlib_line(data.payload, first_line + position, result)
                if isinstance(stdlib, str):
                    told.fail(position, stdlib)
                    continue
                line = stdlib
            append(line)
    except _ChunkStopped:  # its first failure, under stop
        pass
    except (KeyboardInterrupt, SystemExit) as exc:  # an op's own: raised by the command
        # once it has written the lines before, as it does in process.
        result.raised = _ending(exc)
    result.output = b"".join(output)
    result.records = len(lines) - told.blank
    result.line_failures = told.at_bytes()
    return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)


def _ending(exc: BaseException) -> BaseException:
    """The KeyboardInterrupt or SystemExit itself if it pickles, else one of its kind."""
    if portable(exc) is exc:
        return exc
    if isinstance(exc, SystemExit):
        return SystemExit(describe(exc))  # as sys.exit() says a code that is no int
    return KeyboardInterrupt(describe(exc))


class _ChunkStopped(Exception):
    """Ends a chunk at its first failure, under --on-error stop."""


class _Told:
    """The failures of a chunk's lines as they run, each at its place among the output
    lines of those that ran."""

    def __init__(self, lines: list[bytes], first_line: int, steps: tuple[Name, ...], stop: bool):
        self.lines = lines
        self.first_line = first_line
        self.steps = steps
        self.stop = stop
        self.output: list[bytes] = []
        self.blank = 0  # lines
        # (line number, output lines before it, what failed)
        self.failures: list[tuple[int, int, str | Failure]] = []

    def __call__(self, stopped_at: tuple[int, Exception], position: int) -> None:
        """The record of line ``position`` of the chunk failed at a step."""
        step, error = stopped_at
        number = self.first_line + position
        self.fail(
            position, Failure(number, step, self.steps[step], portable(error), formatted(error))
        )

    def other(self, value: Any, position: int, run: Any = None) -> None:
        """The line ``position`` of the chunk, whose value is no JSON object: blank, or bad."""
        problem = line_problem(self.lines[position], self.first_line + position, value)
        if problem is None:
            self.blank += 1
        else:
            self.fail(position, problem)

    def refused(self, error: Exception, position: int) -> None:
        """Never told here: each record is a Data made from its dict."""
        raise AssertionError(f"a Data made here was refused: {error!r}")

    def fail(self, position: int, failed: str | Failure) -> None:
        self.failures.append((self.first_line + position, len(self.output), failed))
        if self.stop:
            raise _ChunkStopped

    def at_bytes(self) -> list[tuple[int, int, str | Failure]]:
        """The failures, each at the length of the output bytes before it."""
        if not self.failures:
            return []
        ends = list(itertools.accumulate(map(len, self.output), initial=0))
        return [(number, ends[before], failed) for number, before, failed in self.failures]


def _stdlib_line(payload: Any, number: int, result: ChunkResult) -> bytes | str:
    """The line of a payload that json_line leaves to the stdlib's encoder, or the
    message that names the record of line ``number`` bad: not JSON after the run."""
    try:
        return stdlib_line(payload, result)
    except (TypeError, ValueError, RecursionError) as exc:
        record = messages.RUN_LINE.format(line=number)
        return messages.RUN_NOT_JSON_AFTER.format(record=record, error=describe(exc))


# Lines read here that orjson reads faster: as in process, orjson is imported and
# reads them once there are more than ORJSON_AFTER.
_short_lines = [0]


def _read(chunk: bytes) -> tuple[list[bytes], list[Any]]:
    """The lines of ``chunk``, and the value of each as the command reads it in process,
    or the ValueError or RecursionError that reading it raised."""
    lines = chunk.split(b"\n")
    if not lines[-1]:  # the newline of the last line
        lines.pop()
    fast = orjson_pays(chunk, lines)
    if fast:
        _short_lines[0] += len(lines)
        fast = _short_lines[0] > ORJSON_AFTER
    payloads: list[Any] | None = objects(chunk, lines, fast)
    if payloads is None:
        payloads = []
        for raw in lines:
            try:
                payloads.append(loads(raw, fast))
            except (ValueError, RecursionError) as exc:  # UnicodeDecodeError included
                payloads.append(exc)
    return lines, payloads
