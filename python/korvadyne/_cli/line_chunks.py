"""What a worker of ``python -m korvadyne run --processes`` does with a chunk of JSON
Lines: reads each line as the command reads it in process, runs its record, and
writes its output line, so that the parent only cuts the input and writes bytes."""

import itertools
import pickle
import time
from typing import Any

from .. import _messages as messages
from .. import _steps
from .._data import Data
from .._failures import describe
from .._map.profile import StepClock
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
    failure at its place among them. ``failures`` are (line number, the length of
    ``output`` before the record, what failed): the message that names a bad line
    (not read, or not JSON after the run), or the Failure of a step."""

    def __init__(self) -> None:
        super().__init__([], [], plugin_failures=take_plugin_failures())
        self.output = b""
        self.records = 0  # of the chunk's lines, blank ones aside
        self.line_failures: list[tuple[int, int, str | Failure]] = []
        self.read_ns = 0
        self.write_ns = 0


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
    clock = StepClock(steps) if profiled else None
    run = _steps.run if clock is None else clock.run
    result = ChunkResult()
    now = time.perf_counter_ns
    start = now()
    lines, payloads = _read(bytes(chunk))
    result.read_ns = now() - start
    # As in process, the loop reads no clock unless the run is profiled.
    encode = json_line if clock is None else timed(json_line, result)
    failures = result.line_failures
    output: list[bytes] = []
    written = records = 0
    for number, raw, payload in zip(itertools.count(first_line), lines, payloads):
        if not number & 15 and stopped():
            raise Stopped
        failed: str | Failure
        if type(payload) is dict:
            records += 1
            data = Data(payload)
            stopped_at = run(pipeline, data)
            if stopped_at is None:
                line: bytes | str | None = encode(data.payload)
                if line is None:  # not a tree of plain JSON types: the stdlib's, or an error
                    line = _stdlib_line(data.payload, number, result)
                if isinstance(line, bytes):
                    output.append(line)
                    written += len(line)
                    continue
                failed = line
            else:
                step, error = stopped_at
                failed = Failure(number, step, steps[step], portable(error), formatted(error))
        else:
            problem = line_problem(raw, number, payload)
            if problem is None:
                continue  # a blank line
            records += 1
            failed = problem
        failures.append((number, written, failed))
        if stop:
            break
    result.output = b"".join(output)
    result.records = records
    if clock is not None:
        result.calls, result.nanoseconds = clock.calls, clock.nanoseconds
    return pickle.dumps(result, pickle.HIGHEST_PROTOCOL)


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
