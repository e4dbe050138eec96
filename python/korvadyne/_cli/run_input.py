"""The records of ``python -m korvadyne run``: lines of JSON Lines or text files, read,
parsed, and named in messages by their place in map's input."""

import bisect
import itertools
import time
from collections import deque
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO

from .. import _messages as messages
from .json_lines import ORJSON_AFTER, loads, objects, orjson_pays

# JSON's whitespace: a line of it alone is blank, and skipped.
_JSON_SPACE = b" \t\r\n"
# A line's name is made for every line read: by an f-string of the template's own
# words, 60 ns where str.format takes 170.
_LINE, _, _ = messages.RUN_LINE.partition("{line}")
# Input is read in blocks of at most this size, each as soon as the stream has it (a
# pipe's writer need not fill one), and each block's lines read in one call.
BLOCK_BYTES = 1 << 16


def _line_blocks(stream: BinaryIO) -> Iterator[tuple[bytes, list[bytes], bool]]:
    """The stream's lines a block at a time: the block read, its lines without their
    newlines, and whether the last line has one (only the input's last may not). The
    block holds each line whole but the first, which may have begun in blocks before
    and is joined from its parts."""
    # What the stream holds, up to a block, without waiting for more (a stream that
    # cannot tell reads whole blocks).
    read = getattr(stream, "read1", None) or stream.read
    parts: list[bytes] = []  # of a line not ended yet
    while block := read(BLOCK_BYTES):
        if block.rfind(b"\n") < 0:
            parts.append(block)
            continue
        lines = block.split(b"\n")
        if parts:
            parts.append(lines[0])
            lines[0] = b"".join(parts)
        rest = lines.pop()  # the start of the next line
        parts = [rest] if rest else []
        yield block, lines, True
    if parts:
        line = b"".join(parts)
        yield line, [line], False


def line_problem(raw: bytes, number: int, value: Any) -> str | None:
    """For the line ``number`` whose JSON value is ``value``, not a dict, or the error that
    reading it raised (ValueError, RecursionError): None if it is blank, and skipped,
    else the message that names it bad input."""
    if isinstance(value, ValueError) and not raw.strip(_JSON_SPACE):
        return None  # told only once parsing failed: no blank line costs more
    if isinstance(value, RecursionError):
        return messages.RUN_NESTED_TOO_DEEPLY.format(line=number)
    if isinstance(value, ValueError):
        return messages.RUN_NOT_JSON.format(line=number, error=value)
    return messages.RUN_NOT_AN_OBJECT.format(line=number, type=type(value).__name__)


class Origins:
    """Where each record given to map came from (a line number, or an index into
    --text), kept as the few positions where the origins jump: a record given
    for every line or file reads as a count."""

    def __init__(self) -> None:
        self._given = 0
        self._starts: list[int] = []  # the positions where a jump lands
        self._origins: list[int] = []  # the origin of each of those positions

    def given(self, origin: int, count: int = 1) -> None:
        """The next ``count`` records of map's input come from ``origin`` and the origins
        after it, one each."""
        if not self._starts or self.of(self._given) != origin:
            self._starts.append(self._given)
            self._origins.append(origin)
        self._given += count

    def of(self, position: int) -> int:
        at = bisect.bisect_right(self._starts, position) - 1
        return self._origins[at] + position - self._starts[at]


class Records:
    """The records read: each named for messages by its place in map's input (``line
    3``, ``file PATH``), and, while a bar shows a file's bytes, where its line ends.
    ``bad(message)`` is told of a record that cannot be read: it raises to end the
    run, or returns to skip it. Map gives back or reports every record once, in input
    order."""

    def __init__(self, bad: Callable[[str], None]) -> None:
        self.bad = bad
        self.origins = Origins()
        self.paths: list[str] = []  # of --text, which the origins index
        self.count = 0  # records read, bad ones too; blank lines are none
        self.read_ns = 0
        self.offset = 0  # bytes of JSON Lines read
        self.read_all = False
        self.bar: Any = None  # of the bytes of a file of JSON Lines, as its records are done
        self.ends: deque[int] = deque()  # while there is a bar: where each record's line ends

    def show_bytes_of(self, size: int, file: Any) -> Any:
        """A progress bar on ``file`` of the bytes of the file read (of ``size``): as far as
        its records are done, with its share and the time left."""
        from .._map.progress import progress_bar

        options = {"unit": "B", "unit_scale": True, "unit_divisor": 1024}
        self.bar = progress_bar(size, file, **options)
        return self.bar

    def done(self) -> None:
        """Map has given back or reported the next record: while a bar shows the bytes of
        a file, it moves to that record's line end."""
        if self.bar is not None and self.ends:
            end = self.ends.popleft()
            # Past the last record, the lines after it (blank, bad) are done too.
            if self.read_all and not self.ends:
                end = self.offset
            self.bar.update(end - self.bar.n)

    def name(self, position: int) -> str:
        origin = self.origins.of(position)
        if self.paths:
            return messages.RUN_FILE.format(path=self.paths[origin])
        return f"{_LINE}{origin}"

    def from_json_lines(self, stream: BinaryIO) -> Iterator[dict[str, Any]]:
        """The payloads of the stream's lines, each a JSON object; lines count from 1."""
        return itertools.chain.from_iterable(self._blocks(stream))

    def _blocks(self, stream: BinaryIO) -> Iterator[list[dict[str, Any]]]:
        """The payloads of the stream's lines, a list at a time: each block's, or those
        before a bad line, which is told to bad() once map has the records before it."""
        clock = time.perf_counter_ns
        number = 0  # lines before this block
        short = 0  # lines read that orjson reads faster
        for block, lines, ended in _line_blocks(stream):
            start = clock()
            fast = orjson_pays(block, lines)
            if fast:
                short += len(lines)
                fast = short > ORJSON_AFTER
            payloads = objects(block, lines, fast)
            self.read_ns += clock() - start
            if payloads is None:  # a blank or bad line, or one that orjson cannot read
                yield from self._each_line(number, lines, ended, fast)
            else:
                self.count += len(payloads)
                self.origins.given(number + 1, len(payloads))
                if self.bar is not None:
                    self._ends_of(lines, ended)
                self.offset += sum(map(len, lines)) + len(lines) - (not ended)
                yield payloads
            number += len(lines)
        self.read_all = True
        if self.bar is not None and not self.ends:  # the last record was done already
            self.bar.update(self.offset - self.bar.n)

    def _ends_of(self, lines: list[bytes], ended: bool) -> None:
        """Where each of ``lines`` ends, for the bar (with its newline, if ``ended``)."""
        ends = list(itertools.accumulate((len(line) + 1 for line in lines), initial=self.offset))
        if not ended:
            ends[-1] -= 1
        self.ends.extend(ends[1:])

    def _each_line(
        self, before: int, lines: list[bytes], ended: bool, fast: bool
    ) -> Iterator[list[dict[str, Any]]]:
        """The payloads of ``lines``, numbered from ``before + 1``, read one by one: the
        good ones before each bad line, which is then told to bad()."""
        clock = time.perf_counter_ns
        good: list[dict[str, Any]] = []
        newline = 1 if ended else 0  # the last line of the input may have none
        for number, raw in enumerate(lines, before + 1):
            self.offset += len(raw) + newline
            start = clock()
            try:
                payload = loads(raw, fast)
            except (ValueError, RecursionError) as exc:  # UnicodeDecodeError included
                payload = exc
            self.read_ns += clock() - start
            if isinstance(payload, dict):
                self.count += 1
                self.origins.given(number)
                if self.bar is not None:
                    self.ends.append(self.offset)
                good.append(payload)
                continue
            problem = line_problem(raw, number, payload)
            if problem is None:
                continue  # a blank line
            if good:
                yield good
                good = []
            self.count += 1
            self.bad(problem)
        if good:
            yield good

    def from_text_files(self, paths: list[str]) -> Iterator[dict[str, Any]]:
        """A payload ``{"path", "text"}`` for each UTF-8 file."""
        clock = time.perf_counter_ns
        self.paths = paths
        for index, path in enumerate(paths):
            self.count += 1
            start = clock()
            try:
                with open(path, encoding="utf-8") as file:
                    record = {"path": path, "text": file.read()}
            except OSError as exc:
                reason = exc.strerror or str(exc)
                self.bad(messages.RUN_FILE_UNREADABLE.format(path=path, reason=reason))
                continue
            except UnicodeDecodeError as exc:
                self.bad(messages.RUN_FILE_NOT_UTF8.format(path=path, error=exc))
                continue
            finally:
                self.read_ns += clock() - start
            self.origins.given(index)
            yield record
