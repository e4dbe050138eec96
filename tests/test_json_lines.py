"""The JSON Lines reader of `python -m korvadyne run`: orjson where it reads as the stdlib
does, the stdlib (the oracle here) everywhere else, every value and every error as
json.loads gives them; and the records of a stream read a block at a time, named by
their lines wherever the blocks end."""

import codecs
import json
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvadyne import _messages as messages
from korvadyne._cli import run_input
from korvadyne._cli.json_lines import loads, objects
from korvadyne._cli.run_input import BLOCK_BYTES, Records


def _refuse_constant(constant):
    raise ValueError(messages.RUN_NOT_A_JSON_NUMBER.format(constant=constant))


_decode = json.JSONDecoder(parse_constant=_refuse_constant).decode


def stdlib_loads(raw: bytes):
    """How the command read each line before it had orjson: the oracle."""
    return _decode(raw.decode(json.detect_encoding(raw), "surrogatepass"))


def outcome(read, raw: bytes):
    """What reading gives, comparable exactly: repr tells 1 from 1.0 and -0.0 from 0.0,
    and keeps the keys' order."""
    try:
        return ("value", repr(read(raw)))
    except (ValueError, RecursionError) as exc:  # UnicodeDecodeError included
        return ("error", type(exc).__name__, str(exc))


def assert_read_as_the_stdlib_reads(raw: bytes):
    assert outcome(loads, raw) == outcome(stdlib_loads, raw)


texts = st.text(st.characters(exclude_categories=()))  # lone surrogates included
numbers = st.one_of(
    st.integers(),  # past 64 bits too
    st.sampled_from([2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**30]),
    st.floats(allow_nan=False, allow_infinity=False),
)
values = st.recursive(
    st.one_of(st.none(), st.booleans(), numbers, texts),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(texts, inner, max_size=4)),
    max_leaves=20,
)
# JSON's number grammar, as any writer may spell a number.
number_tokens = st.from_regex(r"\A-?(0|[1-9][0-9]{0,25})(\.[0-9]{1,25})?([eE][-+]?[0-9]{1,4})?\Z")


def as_line(value, ascii_only: bool) -> bytes:
    return json.dumps(value, ensure_ascii=ascii_only).encode("utf-8", "surrogatepass")


SETTINGS = settings(max_examples=1000, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(values, st.booleans())
def test_any_json_text_is_read_as_the_stdlib_reads_it(value, ascii_only):
    assert_read_as_the_stdlib_reads(as_line(value, ascii_only))
    assert_read_as_the_stdlib_reads(as_line({"v": value}, ascii_only))


@SETTINGS
@given(number_tokens, st.sampled_from(["{}", '{{"n": {}}}', "[1, {}, 2]", " {} \r"]))
def test_any_number_is_read_as_the_stdlib_reads_it(token, shape):
    assert_read_as_the_stdlib_reads(shape.format(token).encode())


@SETTINGS
@given(st.lists(st.tuples(st.sampled_from(["a", "b", "\\u0061"]), numbers), max_size=6))
def test_repeated_keys_are_read_as_the_stdlib_reads_them(pairs):
    line = "{" + ", ".join(f'"{key}": {json.dumps(value)}' for key, value in pairs) + "}"
    assert_read_as_the_stdlib_reads(line.encode())


@SETTINGS
@given(
    st.dictionaries(st.text(max_size=3), numbers, max_size=3),
    st.integers(0, 60),
    st.binary(max_size=3),
    st.integers(0, 3),
)
def test_a_damaged_line_fails_or_reads_as_the_stdlib_says(value, at, inserted, removed):
    line = as_line(value, ascii_only=False)
    assert_read_as_the_stdlib_reads(line[:at] + inserted + line[at + removed :])


@SETTINGS
@given(st.binary(max_size=40))
def test_any_bytes_fail_or_read_as_the_stdlib_says(raw):
    assert_read_as_the_stdlib_reads(raw)


def nested(depth: int) -> bytes:
    return b'{"v": ' + b"[" * depth + b"]" * depth + b"}"


# Where orjson alone reads otherwise than the stdlib, or refuses what it reads.
EDGES = {
    "2**64, read as a float by orjson": b'{"v": 18446744073709551616}',
    "-2**63 - 1": b'{"v": -9223372036854775809}',
    "2**64 - 1, the last orjson reads as an int": b'{"v": 18446744073709551615}',
    "-2**63": b'{"v": -9223372036854775808}',
    "30 digits": b'{"v": 123456789012345678901234567890}',
    "a long int among others": b'{"a": 1, "v": [2, 18446744073709551616, 3.5]}',
    "digits in a string": b'{"v": "123456789012345678901234567890"}',
    "lone surrogate": b'{"v": "\\ud800"}',
    "lone low surrogate": b'{"v": "\\udfff x"}',
    "surrogates the wrong way round": b'{"v": "\\udc00\\ud800"}',
    "a surrogate's UTF-8 bytes": b'{"v": "\xed\xa0\x80"}',
    "a pair": b'{"v": "\\ud83d\\ude00"}',
    "UTF-8 BOM": codecs.BOM_UTF8 + b'{"v": 1}',
    "UTF-16": '{"v": "\u20ac"}'.encode("utf-16"),
    "UTF-16-LE": '{"v": 1}'.encode("utf-16-le"),
    "UTF-32-BE": '{"v": 1}'.encode("utf-32-be"),
    "past a float's range": b'{"v": 1e400}',
    "past it below": b'{"v": -1e400}',
    "under the smallest float": b'{"v": 1e-400, "w": -1e-400}',
    "the smallest float": b'{"v": 5e-324}',
    "-0": b'{"v": -0, "w": -0.0, "x": 0e5}',
    "repeated key": b'{"a": 1, "b": 2, "a": 3}',
    "NaN": b'{"v": NaN}',
    "-Infinity": b'{"v": -Infinity}',
    "not UTF-8": b'{"v": "\xff"}',
    "NUL": b'{"v": "\x00"}',
    "nested 1,023 deep": nested(1023),
    "nested 1,025 deep, past orjson's limit": nested(1025),
    "nested past the stdlib's limit": nested(100_000),
    "leading zero": b'{"v": 01}',
    "form feed after": b'{"v": 1}\x0c',
    "trailing comma": b'{"v": 1,}',
    "blank": b" \t\r",
    "empty": b"",
}


@pytest.mark.parametrize("line", EDGES.values(), ids=EDGES.keys())
@pytest.mark.parametrize("fast", [True, False], ids=["orjson first", "the stdlib alone"])
def test_edges_are_read_as_the_stdlib_reads_them(line, fast):
    assert outcome(lambda raw: loads(raw, fast), line) == outcome(stdlib_loads, line)
    read = objects(line, [line], fast)
    if read is not None:  # else loads() reads it
        assert repr(read) == repr([stdlib_loads(line)])


@SETTINGS
@given(st.lists(st.one_of(values, st.dictionaries(texts, values)), min_size=1, max_size=8))
def test_a_block_is_read_at_once_as_line_by_line(items):
    lines = [as_line(item, ascii_only=False) for item in items]
    read = objects(b"\n".join(lines) + b"\n", lines)
    if read is not None:  # else each line is read with loads
        assert all(isinstance(payload, dict) for payload in read)
        assert repr(read) == repr([stdlib_loads(line) for line in lines])


def test_plain_lines_are_read_at_once():
    lines = [f'{{"id": {i}, "name": "user{i}", "score": {i % 97}}}'.encode() for i in range(100)]
    assert objects(b"\n".join(lines), lines) == [json.loads(line) for line in lines]


class Chunks:
    """A stream whose read1 gives the data in the pieces given, as a pipe may."""

    def __init__(self, data: bytes, sizes: list[int]):
        self.data, self.sizes = data, sizes

    def read1(self, size: int) -> bytes:
        cut = min(size, self.sizes.pop(0) if self.sizes else size)
        piece, self.data = self.data[:cut], self.data[cut:]
        return piece


# Lines of every kind the reader tells apart.
KINDS = {
    "record": lambda n: json.dumps({"n": n}).encode(),
    "long int": lambda n: json.dumps({"n": n, "big": 2**70}).encode(),
    "surrogate": lambda n: b'{"n": %d, "s": "\\ud800"}' % n,
    "blank": lambda n: b" \r",
    "not JSON": lambda n: b'{"n": ',
    "not an object": lambda n: b"[%d]" % n,
    "long line": lambda n: json.dumps({"n": n, "text": "x" * (BLOCK_BYTES + 10)}).encode(),
}


def reference_events(lines: list[bytes]) -> list[tuple]:
    """What reading line by line gives: each record with its line, each bad line's message."""
    events = []
    for number, raw in enumerate(lines, 1):
        try:
            payload = stdlib_loads(raw)
        except ValueError as exc:
            if raw.strip(b" \t\r\n"):
                events.append(("bad", messages.RUN_NOT_JSON.format(line=number, error=exc)))
            continue
        if isinstance(payload, dict):
            events.append(("record", repr(payload), f"line {number}"))
        else:
            message = messages.RUN_NOT_AN_OBJECT.format(line=number, type=type(payload).__name__)
            events.append(("bad", message))
    return events


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(st.sampled_from(sorted(KINDS)), max_size=30),
    st.lists(st.integers(1, 100), max_size=30),
    st.booleans(),
    st.sampled_from([0, 3, 1 << 40]),  # orjson from the start, after a few lines, never
)
def test_records_and_bad_lines_come_in_order_wherever_the_blocks_end(kinds, sizes, ended, fast):
    lines = [KINDS[kind](number) for number, kind in enumerate(kinds, 1)]
    data = b"\n".join(lines) + (b"\n" if ended and lines else b"")
    events: list[tuple] = []
    records = Records(lambda message: events.append(("bad", message)))
    with mock.patch.object(run_input, "ORJSON_AFTER", fast):
        for position, payload in enumerate(records.from_json_lines(Chunks(data, sizes))):
            events.append(("record", repr(payload), records.name(position)))
    assert events == reference_events(lines)
    assert records.count == len(events)
    assert records.offset == len(data)
