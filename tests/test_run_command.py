"""`python -m korvadyne run`: JSON Lines through a pipeline as a shell filter, its bad
input named by line and step, skip and stop, Ctrl-C, progress, profiles and workers."""

import codecs
import fcntl
import json
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest

from korvadyne import Pipeline
from korvadyne._cli.json_lines import ORJSON_AFTER
from korvadyne._cli.run_input import BLOCK_BYTES

STEPS = ["text.tokenize", "text.lowercase", "text.count"]
TEXTS = [
    "The cat and The Hat",
    "a b a",
    "",
    "Ünïcode wörds, wörds",
    # What the JSON writer escapes, in the text and in its tokens.
    'Tab\there "quoted" back\\slash, line\nbreaks\r\nand\x0cform\x08feed',
    "ctrl \x01\x1f del \x7f and\x7fjoined latin-1 \xe9\xff",
    "emoji \U0001f600 and 漢字 and café, \u20ac" + " wide" * 20,
    "a" * 40 + " " + "É" * 9 + " 12345678 1234567",
]
# The line that the stdlib's encoder writes for a payload, as the command did before it
# had a writer of its own.
STDLIB_LINE = json.JSONEncoder(allow_nan=False, separators=(",", ":")).encode


ENGINES = {"in process": [], "processes": ["--processes", "2"]}


def korvadyne_run(*args, stdin=b"", timeout=120, stderr=subprocess.PIPE, **options):
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(
        [sys.executable, "-m", "korvadyne", "run", *args],
        input=stdin,
        stderr=stderr,
        timeout=timeout,
        **options,
    )


def jsonl(*payloads):
    return b"".join(json.dumps(p).encode() + b"\n" for p in payloads)


def parsed(output: bytes):
    return [json.loads(line) for line in output.splitlines()]


@pytest.fixture
def expected(text_ops):
    """The payloads that a run in this process gives for TEXTS."""
    pipeline = Pipeline(STEPS)
    return [d.payload for d in pipeline.map({"text": t} for t in TEXTS)]


@pytest.mark.parametrize("engine", [[], ["--processes", "2"]], ids=["in process", "processes"])
@pytest.mark.parametrize("files", [False, True], ids=["pipes", "-i and -o"])
def test_each_line_through_the_steps_in_order(expected, tmp_path, engine, files):
    lines = jsonl(*({"text": t} for t in TEXTS))
    if files:
        (tmp_path / "in.jsonl").write_bytes(lines)
        where = ["-i", str(tmp_path / "in.jsonl"), "-o", str(tmp_path / "out.jsonl")]
        result = korvadyne_run(*STEPS, *where, *engine)
        output = (tmp_path / "out.jsonl").read_bytes()
        assert result.stdout == b""
    else:
        result = korvadyne_run(*STEPS, *engine, stdin=lines)
        output = result.stdout
    assert (result.returncode, result.stderr) == (0, b"")
    assert parsed(output) == expected
    assert output.endswith(b"\n") and len(output.splitlines()) == len(TEXTS)
    assert output == "".join(STDLIB_LINE(p) + "\n" for p in expected).encode()


def test_text_files_are_one_record_each(text_ops, tmp_path):
    paths = []
    for index, text in enumerate(["One two two", "Three"]):
        paths.append(tmp_path / f"{index}.txt")
        paths[-1].write_text(text)
    result = korvadyne_run(*STEPS, "--text", *map(str, paths))
    assert (result.returncode, result.stderr) == (0, b"")
    assert parsed(result.stdout) == [
        {"path": str(paths[0]), "text": "One two two", "tokens": ["one", "two", "two"],
         "counts": {"one": 1, "two": 2}},
        {"path": str(paths[1]), "text": "Three", "tokens": ["three"], "counts": {"three": 1}},
    ]  # fmt: skip


GOOD = [{"text": "first line"}, {"text": "second"}]
AFTER = [{"text": "after"}]
# A bad line between GOOD and AFTER (line 3), the steps, and what stderr says of it.
BAD_LINES = {
    "not JSON": (b'{"text": "a"\n', STEPS, "line 3: not JSON: "),
    "not an object": (b"[1, 2]\n", STEPS, "line 3: not a JSON object but list"),
    "not UTF-8": (b'{"text": "\xff"}\n', STEPS, "line 3: not JSON: 'utf-8' codec can't decode"),
    "nested too deeply": (b"[" * 100_000 + b"]" * 100_000 + b"\n", STEPS, "line 3: nested too"),
    "first native step fails": (
        jsonl({"text": 5}),
        STEPS,
        "line 3, step 0 ('text.tokenize'): TypeError: ",
    ),
    "later native step fails": (
        jsonl({"tokens": ["a", 1]}),
        ["text.count", "text.lowercase"],
        "line 3, step 1 ('text.lowercase'): ",
    ),
    # JSON has no NaN and no Infinity, which the standard library reads.
    "NaN": (b'{"text": "a", "x": NaN}\n', STEPS, "line 3: not JSON: NaN is not a JSON number"),
    "Infinity": (b'{"x": [Infinity]}\n', STEPS, "line 3: not JSON: Infinity is not a JSON number"),
    "-Infinity": (b'{"x": -Infinity}\n', STEPS, "line 3: not JSON: -Infinity is not a JSON number"),
    # A number past a float's range is JSON, read as inf: it fails once written.
    "not JSON after the run": (
        b'{"text": "a", "x": 1e999}\n',
        STEPS,
        "line 3: the payload after the run is not JSON: ValueError: Out of range float",
    ),
}


@pytest.mark.parametrize("case", sorted(BAD_LINES))
@pytest.mark.parametrize("engine", [[], ["--processes", "1"]], ids=["in process", "processes"])
def test_a_bad_line_is_named_and_nothing_is_lost(text_ops, case, engine):
    bad, steps, message = BAD_LINES[case]
    if case == "later native step fails":
        good, after = [{"tokens": ["x"]}] * 2, [{"tokens": ["y"]}]
    else:
        good, after = GOOD, AFTER
    lines = jsonl(*good) + bad + jsonl(*after)
    want = [d.payload for d in Pipeline(steps).map([dict(p) for p in good + after])]

    stop = korvadyne_run(*steps, *engine, stdin=lines)
    assert stop.returncode == 1
    assert parsed(stop.stdout) == want[:2]  # every line before it, whole
    (said,) = stop.stderr.decode().splitlines()
    assert said.startswith(f"python -m korvadyne run: {message}")

    skip = korvadyne_run(*steps, *engine, "--on-error", "skip", stdin=lines)
    assert skip.returncode == 1
    assert parsed(skip.stdout) == want
    assert skip.stderr.decode().splitlines() == [
        said,
        "python -m korvadyne run: 1 of 4 records failed and were skipped",
    ]


# Lines that orjson alone would read otherwise, or refuse, among many plain ones, and a
# bad line past the first block that the input is read in.
ODD_LINES = [
    b'{"text": "a", "big": 18446744073709551616, "low": -9223372036854775809}',
    b'{"text": "b", "lone": "\\ud800", "bytes": "\xed\xa0\x80"}',
    codecs.BOM_UTF8 + b'{"text": "c"}',
    b'{"text": "d", "text": "e", "tiny": -1e-400}',
]


@pytest.mark.parametrize("source", ["-i", "stdin"])
def test_each_value_comes_out_as_json_loads_reads_it(text_ops, tmp_path, source):
    plain = [json.dumps({"text": f"w {i}", "n": i}).encode() for i in range(10000)]
    lines = [*ODD_LINES, *plain, b'{"text": ]', ODD_LINES[0]]
    assert len(plain) > ORJSON_AFTER and sum(map(len, lines)) > BLOCK_BYTES  # orjson reads the end
    data = b"\n".join(lines) + b"\n"
    (tmp_path / "in.jsonl").write_bytes(data)
    where = ["-i", str(tmp_path / "in.jsonl")] if source == "-i" else []
    result = korvadyne_run(*STEPS, *where, "--on-error", "skip", stdin=data)
    good = [json.loads(line) for line in lines if line != b'{"text": ]']
    want = [d.payload for d in Pipeline(STEPS).map(good)]
    assert result.stdout == "".join(STDLIB_LINE(p) + "\n" for p in want).encode()
    assert result.stderr.decode().splitlines() == [
        "python -m korvadyne run: line 10005: not JSON: Expecting value: line 1 column 10 (char 9)",
        "python -m korvadyne run: 1 of 10006 records failed and were skipped",
    ]


def test_without_orjson_the_stdlib_reads_every_line(plugin_site):
    """korvadyne installed without its dependencies reads as it does with them."""
    (plugin_site.base / "orjson").unlink()
    (plugin_site.root / "none_ops.py").write_text(
        "import korvadyne\nkorvadyne.register_py_op('kd.none', lambda data: None)\n"
    )
    lines = [f'{{"n": {i}, "big": {2**64 + i}}}' for i in range(3000)]
    command = ["-m", "korvadyne", "run", "kd.none", "--import"]
    result = plugin_site.run(
        *command, str(plugin_site.root / "none_ops.py"), input="\n".join(lines)
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "".join(STDLIB_LINE(json.loads(line)) + "\n" for line in lines)
    assert plugin_site.run("-c", "import orjson").returncode == 1  # it was not there


def test_lines_from_a_pipe_come_out_as_they_go_in(text_ops):
    """Each line that the writer of a pipe sends is run and written before the next one
    comes: the reader takes what the pipe holds, not a whole block."""
    command = [sys.executable, "-m", "korvadyne", "run", *STEPS]
    with subprocess.Popen(
        command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as child:
        try:
            for text in ("one line", "and then another"):
                child.stdin.write(jsonl({"text": text}))
                child.stdin.flush()
                assert select.select([child.stdout], [], [], 60)[0], "no line came out"
                assert parsed(child.stdout.readline())[0]["tokens"] == text.split()
            child.stdin.close()
            assert child.wait(60) == 0
            assert child.stderr.read() == b""
        finally:
            child.kill()


# Workers read, run and write chunks of whole lines, which grow from 8 KiB: input of
# every kind of line, long and short, so that chunks end at each kind, and enough
# plain lines between them that each worker reads with orjson too, must give what the
# command gives in process, byte for byte on both streams.
def _mixed_lines():
    plain = b"".join(jsonl({"text": f"w {i}", "n": i}) for i in range(3 * ORJSON_AFTER))
    kinds = [
        plain,
        *(line + b"\n" for line in ODD_LINES),
        jsonl({"text": "some words"}),
        b"\n",
        b"  \r\n",
        b'{"text": "a"\n',  # not JSON
        b"[1]\n",  # not an object
        jsonl({"text": 7}),  # fails at its first step
        b'{"text": "a", "x": NaN}\n',
        b'{"text": "x", "n": 1e999}\n',  # not JSON after the run
        jsonl({"text": "long " * 3000}),  # a chunk of its own
        b'{"text": "crlf"}\r\n',
        b'{"text": "cr"}\r{"text": "in one line"}\n',  # not JSON: a line ends at \n alone
        b'{"text": "\xff"}\n',  # not UTF-8
    ]
    return b"".join(kinds[(i * 7) % len(kinds)] for i in range(400)) + b'{"text": "no newline"}'


@pytest.mark.parametrize("on_error", ["skip", "stop"])
def test_workers_give_the_bytes_of_a_run_in_process(text_ops, tmp_path, on_error):
    source = tmp_path / "in.jsonl"
    source.write_bytes(_mixed_lines())
    runs = {}
    for engine in ("in process", "processes"):
        options = ["-i", str(source), "--on-error", on_error]
        processes = ["--processes", "3"] if engine == "processes" else []
        runs[engine] = korvadyne_run(*STEPS, *options, *processes)
    alone, pooled = runs["in process"], runs["processes"]
    assert alone.returncode == pooled.returncode == 1
    assert pooled.stdout == alone.stdout and pooled.stderr == alone.stderr
    assert len(alone.stderr.splitlines()) > (100 if on_error == "skip" else 0)


def test_lines_from_a_stream_come_out_as_they_are_done_in_workers(text_ops):
    # A producer that waits for each output line before it writes the next.
    command = [sys.executable, "-m", "korvadyne", "run", *STEPS, "--processes", "2"]
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE) as child:
        try:
            for n in range(3):
                child.stdin.write(jsonl({"text": f"line {n}"}))
                child.stdin.flush()
                assert select.select([child.stdout], [], [], 120)[0], "no line came"
                assert json.loads(child.stdout.readline())["tokens"] == ["line", str(n)]
            child.stdin.close()
            assert child.wait(120) == 0
        finally:
            child.kill()


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_each_failure_is_named_by_its_own_line(text_ops, engine):
    lines = (
        jsonl({"text": 5}, {"text": "fine"})
        + b'\n{"text": "a", "x": 1e999}\n'
        + jsonl({"text": 6}, {"text": "b"})
        + b'{"text": "c", "x": -1e999}\n'
    )
    result = korvadyne_run(*STEPS, *ENGINES[engine], "--on-error", "skip", stdin=lines)
    assert [payload["text"] for payload in parsed(result.stdout)] == ["fine", "b"]
    said = [line.split(": ")[1] for line in result.stderr.decode().splitlines()]
    assert said == [
        "line 1, step 0 ('text.tokenize')",
        "line 4",
        "line 5, step 0 ('text.tokenize')",
        "line 7",
        "4 of 6 records failed and were skipped",
    ]


def test_a_worker_that_dies_names_the_lines_it_ran(tmp_path):
    (tmp_path / "dying.py").write_text(
        "import os\nimport korvadyne\n"
        "korvadyne.register_py_op('my.die', lambda data: os._exit(3))\n"
    )
    args = ["my.die", "--import", "dying", "--processes", "1"]
    result = run_in(tmp_path, *args, stdin=jsonl(*GOOD) + b"\n" + jsonl(*AFTER))
    assert (result.returncode, result.stdout) == (1, b"")
    *_, error, note = result.stderr.decode().splitlines()
    assert error == (
        "concurrent.futures.process.BrokenProcessPool: a worker process ended while it ran "
        "a batch (exit code 3)"
    )
    assert note == (
        "in python -m korvadyne run: a worker process ended while running lines 1 to 4 of the input"
    )


# An op's own sys.exit() or KeyboardInterrupt ends the run with its status, and the
# records done before it are written, whether they ran here or in a worker's chunk.
@pytest.mark.parametrize(
    ("ending", "status"),
    [("sys.exit(3)", 3), ("raise KeyboardInterrupt", 130)],
    ids=["exit", "interrupt"],
)
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_an_op_that_ends_the_run_leaves_the_lines_done_before_it(tmp_path, engine, ending, status):
    (tmp_path / "ending.py").write_text(
        "import sys\nimport korvadyne\n\n\ndef end(data):\n"
        f"    if data.payload['n'] == 2:\n        {ending}\n\n\n"
        "korvadyne.register_py_op('my.end', end)\n"
    )
    (tmp_path / "in.jsonl").write_bytes(jsonl(*({"n": n} for n in range(5))))
    args = ["my.end", "--import", "ending", *ENGINES[engine], "-i", "in.jsonl", "-o", "out.jsonl"]
    result = run_in(tmp_path, *args)
    assert result.returncode == status, result.stderr
    assert parsed((tmp_path / "out.jsonl").read_bytes()) == [{"n": 0}, {"n": 1}]


# Blank lines, of JSON's whitespace, go unread but count: the failing line is named by
# the number an editor shows.
@pytest.mark.parametrize(
    "blank", [b"\n", b"  \t \r\n", b"\r\n"], ids=["empty", "whitespace", "CRLF"]
)
@pytest.mark.parametrize("engine", [[], ["--processes", "1"]], ids=["in process", "processes"])
def test_blank_lines_are_skipped_and_counted(text_ops, blank, engine):
    lines = blank + jsonl(GOOD[0]) + blank * 2 + jsonl(GOOD[1]) + blank
    result = korvadyne_run(*STEPS, *engine, stdin=lines)
    assert (result.returncode, result.stderr) == (0, b"")
    assert parsed(result.stdout) == [d.payload for d in Pipeline(STEPS).map(map(dict, GOOD))]
    skip = korvadyne_run(*STEPS, *engine, "--on-error", "skip", stdin=lines + jsonl({"text": 5}))
    assert skip.stderr.decode().splitlines() == [
        "python -m korvadyne run: line 7, step 0 ('text.tokenize'): TypeError: "
        "text.tokenize needs payload['text'] to be a str",
        "python -m korvadyne run: 1 of 3 records failed and were skipped",
    ]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["no.such.op"], "unknown step 'no.such.op' (python -m korvadyne ops lists"),
        (  # every one, each once
            ["no.such.op", "text.count", "other.op", "no.such.op"],
            "unknown steps 'no.such.op', 'other.op' (python -m korvadyne ops lists",
        ),
        (["text.count", "-i", "/nonexistent/in.jsonl"], "/nonexistent/in.jsonl: No such file"),
        (["text.count", "--text", "/nonexistent.txt"], "file /nonexistent.txt: No such file"),
    ],
)
def test_refused_before_any_output(text_ops, arguments, message):
    result = korvadyne_run(*arguments, stdin=jsonl(*GOOD))
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().startswith(f"python -m korvadyne run: {message}")
    assert b"Traceback" not in result.stderr


# Steps given after --text, which takes every word after it for a file: a usage
# error that says the steps come first.
@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        (
            ["--text", "a.txt", "text.count"],
            "the following arguments are required: STEP (the steps come first:"
            " python -m korvadyne run STEP ... --text FILE ...)",
        ),
        (
            ["text.tokenize", "--text", "a.txt", "text.count"],
            "--text text.count: no such file, but an op of that name is registered:"
            " the steps come first, then --text FILE ...",
        ),
    ],
    ids=["no step before", "a step after"],
)
def test_a_step_after_text_is_a_usage_error_that_says_steps_come_first(
    text_ops, tmp_path, arguments, error
):
    (tmp_path / "a.txt").write_text("some words")
    result = subprocess.run(
        [sys.executable, "-m", "korvadyne", "run", *arguments],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert (result.returncode, result.stdout) == (2, "")
    usage, *_, said = result.stderr.splitlines()
    assert usage.startswith("usage: python -m korvadyne run ")
    assert said == f"python -m korvadyne run: error: {error}"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("to", ["-o", "stdout"])
def test_an_output_that_cannot_be_written_is_named(text_ops, to):
    args = [*STEPS, "-o", "/dev/full"] if to == "-o" else STEPS
    with open("/dev/full", "wb") as full:
        result = subprocess.run(
            [sys.executable, "-m", "korvadyne", "run", *args],
            input=jsonl(*GOOD),
            stdout=full if to == "stdout" else subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=120,
        )
    name = "/dev/full" if to == "-o" else "standard output"
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"python -m korvadyne run: {name}: cannot write: No space left on device\n"
    )


# Records whose lines are a few KiB each, from a file: written in chunks of 64 KiB.
LONG_TEXT = "many words of a longer text " * 40


def long_records(path, count):
    path.write_bytes(jsonl(*({"text": f"{LONG_TEXT} {i}"} for i in range(count))))
    return path


def _file_size_limit(size):
    """A preexec_fn after which a write past ``size`` bytes fails with EFBIG (rather
    than SIGXFSZ, which Python ignores too) once what fits is written."""

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return limit


@pytest.mark.parametrize("engine", sorted(ENGINES))
@pytest.mark.parametrize("to", ["-o", "stdout"])
def test_a_write_that_fails_part_way_is_cut_back_to_its_last_whole_line(
    text_ops, tmp_path, engine, to
):
    limit = 200_000  # inside the fourth chunk
    source = long_records(tmp_path / "in.jsonl", 200)
    out = tmp_path / "out.jsonl"
    with open(out, "ab") as appended:  # stdout as `>> out.jsonl` leaves it
        result = korvadyne_run(
            *STEPS,
            "-i",
            str(source),
            *(["-o", str(out)] if to == "-o" else []),
            *ENGINES[engine],
            stdout=appended if to == "stdout" else subprocess.DEVNULL,
            preexec_fn=_file_size_limit(limit),
        )
    name = str(out) if to == "-o" else "standard output"
    assert (result.returncode, result.stderr.decode()) == (
        1,
        f"python -m korvadyne run: {name}: cannot write: File too large\n",
    )
    output = out.read_bytes()
    assert output.endswith(b"\n")
    records = parsed(output)
    assert 0 < len(records) < 200
    assert all(r["counts"]["words"] == 40 for r in records)
    # Only the torn line is gone: every whole line that fit stays.
    assert limit - len(output) < max(map(len, output.splitlines(keepends=True)))


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_a_closed_stdout_is_an_error(text_ops, tmp_path, engine):
    source = long_records(tmp_path / "in.jsonl", 3)
    result = korvadyne_run(
        *STEPS, "-i", str(source), *ENGINES[engine], stdout=None, preexec_fn=lambda: os.close(1)
    )
    assert (result.returncode, result.stderr.decode()) == (
        1,
        "python -m korvadyne run: standard output: cannot write: Bad file descriptor\n",
    )


# An op that prints to fd 1, as a native op's printf would.
STRAY_PRINT = """
import os, sys
import korvadyne
korvadyne.register_py_op("stray", lambda data: os.write(1, b"printed by an op\\n"))
sys.argv = ["python -m korvadyne", "run", *sys.argv[1:]]
from korvadyne._cli.main import main
sys.exit(main())
"""


def test_with_stdout_closed_an_output_file_holds_the_results_alone(tmp_path):
    out = tmp_path / "out.jsonl"
    result = subprocess.run(
        [sys.executable, "-c", STRAY_PRINT, "stray", "-o", str(out)],
        input=jsonl(*GOOD),
        stderr=subprocess.PIPE,
        timeout=60,
        preexec_fn=lambda: os.close(1),
    )
    assert (result.returncode, result.stderr) == (0, b"")
    assert parsed(out.read_bytes()) == GOOD


@pytest.mark.parametrize("flag", ["-i", "--text"])
def test_the_output_never_overwrites_the_input(text_ops, tmp_path, flag):
    source = tmp_path / "data.jsonl"
    source.write_bytes(jsonl(*GOOD))
    other = tmp_path / "other.txt"
    other.write_text("more")
    inputs = [str(source)] if flag == "-i" else [str(other), str(source)]
    result = korvadyne_run(*STEPS, flag, *inputs, "-o", str(source))
    assert result.returncode == 1
    assert b"the output would overwrite the input" in result.stderr
    assert source.read_bytes() == jsonl(*GOOD)


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_the_profile_has_a_row_per_step(text_ops, engine):
    result = korvadyne_run(*STEPS, "--profile", *ENGINES[engine], stdin=jsonl(*GOOD, *AFTER))
    assert result.returncode == 0
    rows = [line.split() for line in result.stderr.decode().splitlines()]
    assert rows[0] == ["step", "name", "calls", "total", "s", "share"]
    assert [(row[0], row[1], row[2]) for row in rows[1:4]] == [
        (str(index), step, "3") for index, step in enumerate(STEPS)
    ]
    assert rows[4][:2] == ["all", "steps"] and rows[4][-1] == "100.0%"
    assert [row[:2] for row in rows[5:]] == [["reading", "JSON"], ["writing", "JSON"]]


def on_a_terminal(*args, stdin=b"", columns=80, rows=24):
    """Runs the command with stderr on a pty of that size; the result, and its stderr."""
    leader, follower = pty.openpty()
    # A new pty has no size: set it (0 columns and rows is what `script` and some CI
    # runners report).
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    try:
        result = korvadyne_run(*args, stdin=stdin, stderr=follower)
        os.close(follower)
        follower = -1
        return result, _read_all(leader)
    finally:
        os.close(leader)
        if follower != -1:
            os.close(follower)


@pytest.mark.parametrize(
    ("terminal", "flag", "shown"),
    [
        (80, [], True),
        (0, [], True),  # a terminal of no size: a bar of a fixed width
        (80, ["--no-progress"], False),
        (None, [], False),
        (None, ["--progress"], True),
    ],
)
def test_progress_shows_on_a_terminal_or_when_asked(text_ops, terminal, flag, shown):
    lines = jsonl(*GOOD)
    if terminal is None:
        result = korvadyne_run(*STEPS, *flag, stdin=lines)
        err = result.stderr.decode()
    else:
        result, err = on_a_terminal(*STEPS, *flag, stdin=lines, columns=terminal, rows=terminal)
    assert result.returncode == 0
    assert parsed(result.stdout) == [d.payload for d in Pipeline(STEPS).map(map(dict, GOOD))]
    if shown:
        assert "2 records [" in err, err  # the count, not a rate: "12 records/s"
    else:
        assert err == ""


@pytest.mark.parametrize("engine", [[], ["--processes", "2"]], ids=["in process", "processes"])
@pytest.mark.parametrize("columns", [80, 0], ids=["80 columns", "no size"])
def test_progress_through_a_file_shows_its_bytes_and_the_time_left(
    text_ops, tmp_path, engine, columns
):
    source = tmp_path / "in.jsonl"
    # Blank and bad lines at the end: done once the last record is.
    lines = jsonl(*({"text": f"words of line {i}"} for i in range(500))) + b"\n[1]\n\n"
    source.write_bytes(lines)
    args = [*STEPS, "-i", str(source), "-o", str(tmp_path / "out.jsonl"), "--on-error", "skip"]
    result, err = on_a_terminal(*args, *engine, columns=columns, rows=columns // 3)
    assert result.returncode == 1  # the bad line
    final = err.replace("\r", "\n").splitlines()
    *_, bar = [line for line in final if line.startswith("100%")]  # drawn again after a message
    size = f"{len(lines) / 1024:.1f}k"
    # Its share, the bytes done of the file's size (in KiB), the time taken and left.
    assert re.fullmatch(rf"100%\|█+\| {size}/{size} \[00:\d\d<00:00, .+B/s\]", bar.strip()), bar
    assert len(bar.strip()) <= (columns or 80)


def _read_all(fd: int) -> str:
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO once the writer is gone, on Linux
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace")


# The child makes each stopping signal end it again (CI may start it with some
# ignored), then runs the command as `python -m korvadyne run` would.
CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
sys.argv = ["python -m korvadyne", "run", *sys.argv[1:]]
from korvadyne._cli.main import main
sys.exit(main())
"""
# The exit status a shell reports for a command that the signal ended.
STOPPING_SIGNALS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


@pytest.mark.parametrize("engine", sorted(ENGINES))
@pytest.mark.parametrize("to", ["stdout", "-o FIFO"])
@pytest.mark.parametrize("signum", sorted(STOPPING_SIGNALS), ids=lambda s: signal.Signals(s).name)
def test_a_signal_amid_a_write_stops_soon_with_whole_lines(text_ops, tmp_path, engine, to, signum):
    source = long_records(tmp_path / "many.jsonl", 2000)
    if to == "stdout":
        reader, writer = os.pipe()
        where = []
    else:  # read and written here too, so that neither side's open waits for the other
        fifo = tmp_path / "out.fifo"
        os.mkfifo(fifo)
        reader, writer = os.open(fifo, os.O_RDWR), None
        where = ["-o", str(fifo)]
    # A pipe of one page: the first chunk, of 64 KiB, cannot fit, so that when its
    # first bytes arrive the command is in the middle of writing it.
    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    command = [sys.executable, "-c", CHILD, *STEPS, "-i", str(source), *where, *ENGINES[engine]]
    try:
        with subprocess.Popen(
            command, stdout=writer or subprocess.DEVNULL, stderr=subprocess.PIPE
        ) as child:
            if writer is not None:
                os.close(writer)
                writer = None
            try:
                assert select.select([reader], [], [], 120)[0], "no output came"
                first = os.read(reader, 1)
                child.send_signal(signum)
                rest = _read_until_exit(reader, child, seconds=30)
                err = child.stderr.read()
            finally:
                child.kill()
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)
    assert child.returncode == STOPPING_SIGNALS[signum], err.decode()
    assert b"Traceback" not in err
    output = first + rest
    assert output.endswith(b"\n")
    records = parsed(output)
    assert 0 < len(records) < 2000
    assert all(r["counts"]["words"] == 40 for r in records)


def _read_until_exit(fd, child, seconds):
    """All that ``child`` writes to ``fd`` until it exits (``seconds`` at most)."""
    os.set_blocking(fd, False)
    chunks = []
    deadline = time.monotonic() + seconds
    while True:
        exited = child.poll() is not None  # then all it wrote is in the pipe now
        try:
            while chunk := os.read(fd, 65536):
                chunks.append(chunk)
            ended = True  # no writer left
        except BlockingIOError:
            ended = False
        if exited:
            return b"".join(chunks)
        left = deadline - time.monotonic()
        assert left > 0, "the command did not stop"
        if ended:
            child.wait(left)
        else:
            select.select([fd], [], [], min(left, 0.1))


DASK = """
import subprocess, sys
from distributed import LocalCluster

if __name__ == "__main__":
    with LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        address = cluster.scheduler_address
        command = ["-m", "korvadyne", "run", *{steps!r}, "--dask", address, *{more!r}]
        result = subprocess.run(
            [sys.executable, *command], input={lines!r}, capture_output=True, timeout=120
        )
    sys.stdout.buffer.write(result.stdout)
    sys.stderr.buffer.write(result.stderr)
    sys.exit(result.returncode)
"""


def test_on_a_dask_scheduler(run_python, expected, tmp_path):
    pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    # An op of a module of --import too, which each dask worker imports.
    for name, source in MARKING_FILES.items():
        (tmp_path / name).write_text(source)
    more = ["--import", str(tmp_path / "marking.py")]
    lines = jsonl(*({"text": t} for t in TEXTS))
    script = textwrap.dedent(DASK).format(steps=[*STEPS, "my.mark"], lines=lines, more=more)
    result = run_python(script, timeout=240)
    assert result.returncode == 0, result.stderr
    got = [json.loads(line) for line in result.stdout.splitlines()]
    assert got == [{**payload, "marked": True} for payload in expected]


FAILING_OP = """
    import korvadyne

    def explode(data):
        raise ValueError("exploded at " + data.payload["text"])

    def register():
        korvadyne.register_py_op("kd.explode", explode)
"""


@pytest.mark.parametrize("engine", [[], ["--processes", "1"]], ids=["in process", "processes"])
def test_traceback_shows_where_a_python_op_failed(plugin_site, engine):
    plugin_site.add("kd-explode", {"explode": FAILING_OP}, {"explode": "explode:register"})
    command = ["-m", "korvadyne", "run", "kd.explode", *engine]
    said = "python -m korvadyne run: line 1, step 0 ('kd.explode'): ValueError: exploded at x"
    plain = plugin_site.run(*command, input='{"text": "x"}\n')
    assert (plain.returncode, plain.stderr) == (1, said + "\n")
    shown = plugin_site.run(*command, "--traceback", input='{"text": "x"}\n')
    assert shown.returncode == 1
    first, *traceback = shown.stderr.splitlines()
    assert first == said
    assert "Traceback (most recent call last):" in traceback
    assert '    raise ValueError("exploded at " + data.payload["text"])' in traceback
    assert traceback[-1] == "ValueError: exploded at x"


# Your own Python ops on the command line: modules of --import, by name from the
# working directory or as .py files, here and in every worker.
SHOUTING = """
import korvadyne

@korvadyne.op("my.shout")
def shout(data):
    data.payload["text"] = data.payload["text"].upper()
"""
# A file that imports a module beside it, as `python marking.py` would find it.
MARKING = "import marks\nimport korvadyne\nkorvadyne.register_py_op('my.mark', marks.mark)\n"
MARKS = "def mark(data):\n    data.payload['marked'] = True\n"
MARKING_FILES = {"marking.py": MARKING, "marks.py": MARKS}


def run_in(folder, *args, stdin=b""):
    return subprocess.run(
        [sys.executable, "-m", "korvadyne", "run", *args],
        input=stdin,
        capture_output=True,
        cwd=folder,
        timeout=120,
    )


@pytest.fixture
def own_ops(tmp_path):
    """A working directory with a module of ops, and a folder elsewhere with a file of
    ops that imports a module beside it."""
    (tmp_path / "work").mkdir()
    (tmp_path / "work" / "shouting.py").write_text(SHOUTING)
    (tmp_path / "lib").mkdir()
    for name, source in MARKING_FILES.items():
        (tmp_path / "lib" / name).write_text(source)
    return tmp_path


@pytest.mark.parametrize("engine", [[], ["--processes", "2"]], ids=["in process", "processes"])
def test_import_brings_your_own_ops_to_the_command_line(text_ops, own_ops, engine):
    lines = jsonl(*({"text": f"word {i}"} for i in range(30)))
    imports = ["--import", "shouting", "--import", "../lib/marking.py"]
    result = run_in(own_ops / "work", "my.shout", "my.mark", *imports, *engine, stdin=lines)
    assert (result.returncode, result.stderr) == (0, b"")
    assert parsed(result.stdout) == [{"text": f"WORD {i}", "marked": True} for i in range(30)]


BAD_MODULES = {
    "raising.py": "1 / 0\n",
    "exiting.py": "import sys\nsys.exit(3)\n",
    "taking.py": "import korvadyne\nkorvadyne.register_py_op('text.count', len)\n",
    "printing.py": "print('on stdout at import')\nraise ImportError('and broken')\n",
}


@pytest.mark.parametrize(
    ("module", "error"),
    [
        ("no_such_module", "ModuleNotFoundError: No module named 'no_such_module'"),
        ("raising", "ZeroDivisionError: division by zero"),
        ("exiting", "SystemExit: 3"),
        ("taking", "RuntimeError: Operation already registered: text.count"),
        ("printing", "ImportError: and broken"),
        ("nowhere.py", "FileNotFoundError: no such file: {folder}/nowhere.py"),
        ("README", None),  # found in the folder, but not as a module: by name, not a file
    ],
)
def test_a_module_that_cannot_be_imported_is_a_usage_error(text_ops, tmp_path, module, error):
    for name, source in BAD_MODULES.items():
        (tmp_path / name).write_text(source)
    (tmp_path / "README").write_text("not Python")
    result = run_in(tmp_path, "text.count", "--import", module, stdin=jsonl(*GOOD))
    # What the module prints goes to stderr, before the usage: stdout holds results alone.
    assert (result.returncode, result.stdout) == (2, b"")
    printed = ["on stdout at import"] if module == "printing" else []
    lines = result.stderr.decode().splitlines()
    usage = [
        i for i, line in enumerate(lines) if line.startswith("usage: python -m korvadyne run ")
    ]
    assert usage and lines[: usage[0]] == printed
    said = lines[-1]
    error = error or f"ModuleNotFoundError: No module named '{module}'"
    assert said == (
        f"python -m korvadyne run: error: cannot import {module}: {error.format(folder=tmp_path)}"
    )


PARENT_ONLY = """
import multiprocessing
if multiprocessing.parent_process() is not None:
    raise ImportError("only in the parent")
import korvadyne
korvadyne.register_py_op("parent.op", lambda data: None)
"""


def test_a_worker_that_cannot_import_a_module_fails_the_run_naming_it(tmp_path):
    (tmp_path / "parent_only.py").write_text(PARENT_ONLY)
    args = ["parent.op", "--import", "parent_only", "--processes", "2"]
    result = run_in(tmp_path, *args, stdin=jsonl(*GOOD))
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        "python -m korvadyne run: a worker process cannot import parent_only:"
        " ImportError: only in the parent\n"
    )


REBINDING = """
import sys
import korvadyne
sys.stdout = sys.stderr = None
korvadyne.register_py_op("my.fail", lambda data: 1 / 0)
"""


@pytest.mark.parametrize("progress", [[], ["--progress"]], ids=["no bar", "bar"])
def test_a_module_that_rebinds_the_streams_leaves_the_commands_own(tmp_path, progress):
    (tmp_path / "rebinding.py").write_text(REBINDING)
    (tmp_path / "in.jsonl").write_bytes(jsonl(*GOOD))
    args = ["my.fail", "--import", "rebinding", "-i", "in.jsonl", "--on-error", "skip"]
    result = run_in(tmp_path, *args, *progress)
    assert (result.returncode, result.stdout) == (1, b"")
    said = [line for line in result.stderr.decode().splitlines() if "korvadyne run:" in line]
    assert said == [
        "python -m korvadyne run: line 1, step 0 ('my.fail'): ZeroDivisionError: division by zero",
        "python -m korvadyne run: line 2, step 0 ('my.fail'): ZeroDivisionError: division by zero",
        "python -m korvadyne run: 2 of 2 records failed and were skipped",
    ]
    assert ("100%" in result.stderr.decode()) == bool(progress)
