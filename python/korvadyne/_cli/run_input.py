"""The records of ``python -m korvadyne run``: lines of JSON Lines or text files, read,
parsed and named, each kept until it is done to be read again."""

import json
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from .. import _messages as messages

# JSON's whitespace: a line of it alone is blank, and skipped.
_JSON_SPACE = b" \t\r\n"
# A line's name is made for every line read: by an f-string of the template's own
# words, 60 ns where str.format takes 170.
_LINE, _, _ = messages.RUN_LINE.partition("{line}")


def _refuse_constant(constant: str) -> Any:
    raise ValueError(messages.RUN_NOT_A_JSON_NUMBER.format(constant=constant))


# The standard library's decoder, but for NaN and Infinity: JSON has neither, and a
# payload read with one only failed once it was written, after the run.
_decode = json.JSONDecoder(parse_constant=_refuse_constant).decode


def loads(raw: bytes) -> Any:
    """A line of bytes as json.loads reads it (its encoding told from its first bytes,
    surrogates let through), with NaN and Infinity refused. Without json.loads's own
    checks it takes 1.8 µs for a line of 800 bytes, where json.loads takes 2.1 µs and
    json.loads(raw, parse_constant=...), a new decoder each call, 3.0 µs."""
    return _decode(raw.decode(json.detect_encoding(raw), "surrogatepass"))


class Records:
    """The records read and not yet done, oldest first: a name for messages (``line 3``,
    ``file PATH``), what to make the record again from (its line, or the file's path
    and text) and how far into its file it ends. ``bad(message)`` is told of a record
    that cannot be read: it raises to end the run, or returns to skip it."""

    def __init__(self, bad: Callable[[str], None]) -> None:
        self.bad = bad
        self.in_flight: deque[tuple[str, Any, int]] = deque()
        self.count = 0  # records read, bad ones too; blank lines are none
        self.read_ns = 0
        self.offset = 0  # bytes of JSON Lines read
        self.read_all = False
        self.bar: Any = None  # of the bytes of a file of JSON Lines, as its records are done

    def show_bytes_of(self, size: int, file: Any) -> Any:
        """A progress bar on ``file`` of the bytes of the file read (of ``size``): as far as
        its records are done, with its share and the time left."""
        from .._map.progress import progress_bar

        options = {"unit": "B", "unit_scale": True, "unit_divisor": 1024}
        self.bar = progress_bar(size, file, **options)
        return self.bar

    def done(self) -> str:
        """The name of the oldest record in flight, which map has given back."""
        label, _, end = self.in_flight.popleft()
        if self.bar is not None:
            # Past the last record, the lines after it (blank, bad) are done too.
            if self.read_all and not self.in_flight:
                end = self.offset
            self.bar.update(end - self.bar.n)
        return label

    def pristine(self) -> Any:
        """The oldest record in flight made again from its source, as it came."""
        from .. import Data

        _, source, _ = self.in_flight[0]
        if isinstance(source, bytes):
            return Data(loads(source))
        path, text = source
        return Data({"path": path, "text": text})

    def from_json_lines(self, stream: Iterable[bytes]) -> Iterator[dict[str, Any]]:
        """The payloads of the stream's lines, each a JSON object; lines count from 1."""
        clock = time.perf_counter_ns
        for number, raw in enumerate(stream, 1):
            self.offset += len(raw)
            start = clock()
            try:
                payload = loads(raw)
            except (ValueError, RecursionError) as exc:  # UnicodeDecodeError included
                payload = exc
            self.read_ns += clock() - start
            if isinstance(payload, dict):
                self.count += 1
                self.in_flight.append((f"{_LINE}{number}", raw, self.offset))
                yield payload
                continue
            if isinstance(payload, ValueError) and not raw.strip(_JSON_SPACE):
                continue  # a blank line, told only once parsing failed: none costs more
            self.count += 1
            if isinstance(payload, RecursionError):
                self.bad(messages.RUN_NESTED_TOO_DEEPLY.format(line=number))
            elif isinstance(payload, ValueError):
                self.bad(messages.RUN_NOT_JSON.format(line=number, error=payload))
            else:
                self.bad(
                    messages.RUN_NOT_AN_OBJECT.format(line=number, type=type(payload).__name__)
                )
        self.read_all = True
        if self.bar is not None and not self.in_flight:  # the last record was done already
            self.bar.update(self.offset - self.bar.n)

    def from_text_files(self, paths: list[str]) -> Iterator[dict[str, Any]]:
        """A payload ``{"path", "text"}`` for each UTF-8 file."""
        clock = time.perf_counter_ns
        for path in paths:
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
            self.in_flight.append((messages.RUN_FILE.format(path=path), (path, record["text"]), 0))
            yield record
