"""Lines of JSON read as json.loads reads them: by orjson where it reads the same, else by
the standard library, whose values and errors are the command's."""

from typing import Any

from .. import _messages as messages

# orjson's import takes 9 ms of a command's start (dataclasses, inspect and uuid come
# with it), as long as the stdlib takes to read 6,000 small lines more than orjson
# does: it is imported once the stdlib has read this many lines that orjson reads
# faster (orjson_pays), and reads them from then on. An input of a few lines, or of
# long ones, never imports it (bench_run.py: the command over one line, 41 to 32
# ms; bench_map.py's run over the licence texts, reading 0.038 to 0.026 s); one of
# many small lines loses at most 2.6 ms (bench_run.py's 200,000 lines: 1 %).
ORJSON_AFTER = 2000

# orjson reads every JSON text as the stdlib does (tests/test_json_lines.py holds it to
# that), but for integers past 64 bits, which it reads as floats: only those from
# -2**63 to 2**64 - 1 come out as ints. It refuses what the stdlib reads otherwise
# (lone surrogates, a BOM, encodings told by NUL bytes, numbers past a float's range,
# nesting past 1,024) and what no reader takes, and the stdlib then reads the line
# again, as it reads every line for which orjson cannot be trusted: one holding a
# run of 20 digits or of 19 after a minus sign, a digit of an integer (or of a
# string, or a float, which the stdlib reads as orjson does) possibly past 64 bits.
# Found in one pass of translate and find over bytes where each digit is a "0".
_AS_DIGITS = bytearray(b" " * 256)
_AS_DIGITS[ord("0") : ord("9") + 1] = b"0" * 10
_AS_DIGITS[ord("-")] = ord("-")
_LONG = b"0" * 20
_LONG_NEGATIVE = b"-" + b"0" * 19
_orjson: list[Any] = []  # its loads once imported, or None if it cannot be


def _orjson_loads() -> Any:
    """orjson.loads, or None where orjson is not installed (korvadyne installed without
    its dependencies): the stdlib then reads every line."""
    if not _orjson:
        try:
            import orjson
        except ImportError:
            _orjson.append(None)
        else:
            _orjson.append(orjson.loads)
    return _orjson[0]


def orjson_pays(block: bytes, lines: list[bytes]) -> bool:
    """Whether orjson reads ``lines`` (of ``block``) faster than the stdlib does: lines
    of 4 KiB or less on average. The stdlib's scanner reads a long str as fast, and
    orjson's lines are searched for digit runs first: over lines of 500 bytes of
    text orjson takes 0.44 of the stdlib's time, of 2 KB 0.81, of 8 KB 1.34; over
    lines of many short values about 0.5 whatever their length, which past 4 KiB
    the stdlib reads as before. bench_map.py's run reads its licence texts (25 KB a
    line) in 0.025 s so, 0.038 with orjson; bench_run.py's small lines in 0.06 s,
    0.32 with the stdlib."""
    return len(block) <= _LONG_LINE * len(lines)


_LONG_LINE = 4096


def fast_enough(data: bytes) -> bool:
    """Whether orjson reads every line of ``data`` (if it reads them) as the stdlib does."""
    marked = data.translate(_AS_DIGITS)
    return _LONG not in marked and _LONG_NEGATIVE not in marked


def loads(raw: bytes, fast: bool = True) -> Any:
    """A line of bytes as json.loads reads it (its encoding told from its first bytes,
    surrogates let through), with NaN and Infinity refused: ValueError (or
    RecursionError) as the stdlib raises it. ``fast``: by orjson where it can."""
    fast_loads = _orjson_loads() if fast else None
    if fast_loads is not None and fast_enough(raw):
        try:
            return fast_loads(raw)
        except ValueError:  # orjson.JSONDecodeError: the stdlib reads it, or says why not
            pass
    return _stdlib_loads(raw)


def objects(block: bytes, lines: list[bytes], fast: bool = True) -> list[dict[str, Any]] | None:
    """The JSON object of each of ``lines`` read in one go (``fast``: by orjson); None
    when one of them needs loads() (a blank line, a line that is no object or not for
    orjson, or bad input). ``block`` holds each of the lines whole but the first."""
    fast_loads = _orjson_loads() if fast else None
    if fast_loads is not None and not (fast_enough(block) and fast_enough(lines[0])):
        return None
    try:
        read = list(map(fast_loads or _stdlib_loads, lines))
    except (ValueError, RecursionError):
        return None
    return read if set(map(type, read)) == _OBJECTS_ALONE else None


_OBJECTS_ALONE = {dict}


def _refuse_constant(constant: str) -> Any:
    raise ValueError(messages.RUN_NOT_A_JSON_NUMBER.format(constant=constant))


_stdlib: list[Any] = []


def _stdlib_loads(raw: bytes) -> Any:
    """The line as the stdlib reads it, but for NaN and Infinity: JSON has neither, and a
    payload read with one only failed once it was written, after the run. Its decoder
    is made at the first line read: json is no import of `ops`, nor of a run of
    --text, whose parsers come with this module (0.9 ms of their start)."""
    if not _stdlib:
        import json

        decode = json.JSONDecoder(parse_constant=_refuse_constant).decode
        _stdlib.append((decode, json.detect_encoding))
    decode, detect_encoding = _stdlib[0]
    return decode(raw.decode(detect_encoding(raw), "surrogatepass"))
