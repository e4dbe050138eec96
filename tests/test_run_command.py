"""`python -m korvadyne run`: JSON Lines through a pipeline as a shell filter, its bad
input named by line and step, skip and stop, Ctrl-C, progress, profiles and workers."""

import fcntl
import json
import os
import pty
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
    "not JSON after the run": (
        b'{"text": "a", "x": NaN}\n',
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


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["no.such.op"], "unknown step 'no.such.op' (python -m korvadyne ops lists"),
        (["text.count", "-i", "/nonexistent/in.jsonl"], "/nonexistent/in.jsonl: No such file"),
        (["text.count", "--text", "/nonexistent.txt"], "file /nonexistent.txt: No such file"),
    ],
)
def test_refused_before_any_output(text_ops, arguments, message):
    result = korvadyne_run(*arguments, stdin=jsonl(*GOOD))
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().startswith(f"python -m korvadyne run: {message}")
    assert b"Traceback" not in result.stderr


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


def test_the_profile_has_a_row_per_step(text_ops):
    result = korvadyne_run(*STEPS, "--profile", stdin=jsonl(*GOOD, *AFTER))
    assert result.returncode == 0
    rows = [line.split() for line in result.stderr.decode().splitlines()]
    assert rows[0] == ["step", "name", "calls", "total", "s", "share"]
    assert [(row[0], row[1], row[2]) for row in rows[1:4]] == [
        (str(index), step, "3") for index, step in enumerate(STEPS)
    ]
    assert rows[4][:2] == ["all", "steps"] and rows[4][-1] == "100.0%"
    assert [row[:2] for row in rows[5:]] == [["reading", "JSON"], ["writing", "JSON"]]


@pytest.mark.parametrize(
    ("terminal", "flag", "shown"),
    [
        (True, [], True),
        (True, ["--no-progress"], False),
        (False, [], False),
        (False, ["--progress"], True),
    ],
)
def test_progress_shows_on_a_terminal_or_when_asked(text_ops, terminal, flag, shown):
    lines = jsonl(*GOOD)
    if not terminal:
        result = korvadyne_run(*STEPS, *flag, stdin=lines)
        assert result.returncode == 0
        err = result.stderr.decode()
    else:
        leader, follower = pty.openpty()
        # A terminal of 80 columns: a new pty has none, and a bar fits in none.
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        try:
            result = korvadyne_run(*STEPS, *flag, stdin=lines, stderr=follower)
            os.close(follower)
            follower = -1
            err = _read_all(leader)
        finally:
            os.close(leader)
            if follower != -1:
                os.close(follower)
        assert result.returncode == 0
    assert parsed(result.stdout) == [d.payload for d in Pipeline(STEPS).map(map(dict, GOOD))]
    if shown:
        assert "2 records [" in err, err  # the count, not a rate: "12 records/s"
    else:
        assert err == ""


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
        command = ["-m", "korvadyne", "run", *{steps!r}, "--dask", cluster.scheduler_address]
        result = subprocess.run(
            [sys.executable, *command], input={lines!r}, capture_output=True, timeout=120
        )
    sys.stdout.buffer.write(result.stdout)
    sys.stderr.buffer.write(result.stderr)
    sys.exit(result.returncode)
"""


def test_on_a_dask_scheduler(run_python, expected):
    pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    lines = jsonl(*({"text": t} for t in TEXTS))
    result = run_python(textwrap.dedent(DASK).format(steps=STEPS, lines=lines), timeout=240)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == expected
