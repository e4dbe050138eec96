"""`python -m korvadyne`: its conventions, and the ops listing against hostile or sloppy plugins."""

import json
import os
import shlex
import shutil
import subprocess
import sys

import pytest

USAGE = "usage: python -m korvadyne [-h] [--version] [--includes] [--cmakedir]"
OPS_USAGE = "usage: python -m korvadyne ops [-h] [--json]"


@pytest.mark.parametrize(
    "args, usage, error",
    [
        (
            ["ops", "--jsn"],
            OPS_USAGE,
            "python -m korvadyne ops: error: unrecognized arguments: --jsn",
        ),
        (
            ["ops", "extra"],
            OPS_USAGE,
            "python -m korvadyne ops: error: unrecognized arguments: extra",
        ),
        (
            ["--cmakedir", "ops"],
            USAGE,
            "python -m korvadyne: error: --cmakedir cannot be combined with a command",
        ),
        (
            ["--includes", "--cmakedir", "ops", "--json"],
            USAGE,
            "python -m korvadyne: error:"
            " --includes and --cmakedir cannot be combined with a command",
        ),
        (
            [],
            USAGE,
            "python -m korvadyne: error: the following arguments are required:"
            " COMMAND (or --includes, --cmakedir)",
        ),
    ],
    ids=[
        "ops-unknown-option",
        "ops-extra-argument",
        "flag-and-command",
        "flags-and-command",
        "none",
    ],
)
def test_usage_errors_show_the_usage_of_who_refused(plugin_site, args, usage, error):
    result = plugin_site.run("-m", "korvadyne", *args)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(usage)
    assert result.stderr.splitlines()[-1] == error


@pytest.mark.parametrize("form, printed", [([], "No ops are registered.\n"), (["--json"], "[]\n")])
def test_an_empty_table_says_so(plugin_site, form, printed):
    result = plugin_site.run("-m", "korvadyne", "ops", *form)
    assert (result.returncode, result.stdout, result.stderr) == (0, printed, "")


# Names that would forge a row, drive the terminal or widen every row; a callable
# whose attribute lookup raises; prints to stdout by every road a plugin has.
HOSTILE = r"""
    import ctypes, os, sys
    import korvadyne

    NAMES = [
        "kd.forged\nkd.fake  cpp     /usr/lib/libtrusted.so",
        "kd.nul\0byte",
        "kd.esc\x1b[2J\u202e\t",
        "kd.backslash\\n",
        "kd.caf\u00e9",
        "kd.long" + "L" * 100_000,
    ]

    class Shifty:
        def __call__(self, data):
            pass

        def __getattr__(self, name):
            raise RuntimeError("no attributes here")

    def plain(data):
        pass

    def register():
        print("print() in register")
        sys.stdout.write("sys.stdout in register\n")
        os.write(1, b"fd 1 in register\n")
        ctypes.CDLL(None).printf(b"printf in register\n")  # flushed at exit
        for name in NAMES:
            korvadyne.register_py_op(name, plain)
        korvadyne.register_py_op("kd.shifty", Shifty())
        korvadyne.register_py_op("kd.plain", plain)
"""
PRINTS = ["print() in register", "sys.stdout in register", "fd 1 in register", "printf in register"]


@pytest.fixture
def hostile(plugin_site):
    plugin_site.add("kd-hostile", {"hostile": HOSTILE}, {"hostile": "hostile:register"})
    return plugin_site


def test_json_holds_every_name_whole_and_plugin_prints_go_to_stderr(hostile):
    result = hostile.run("-m", "korvadyne", "ops", "--json")
    assert result.returncode == 0, result.stderr
    rows = {row["name"]: row for row in json.loads(result.stdout)}
    listed = hostile.run("-c", "import hostile; print(len(hostile.NAMES[-1]))")
    assert len(rows) == 8 and len(max(rows, key=len)) == int(listed.stdout)
    assert "kd.forged\nkd.fake  cpp     /usr/lib/libtrusted.so" in rows
    assert rows["kd.nul\0byte"]["origin"] == "hostile:plain"
    assert rows["kd.shifty"] == {"name": "kd.shifty", "impl": "python", "origin": None}
    assert sorted(result.stderr.splitlines()) == sorted(PRINTS)


def test_the_table_escapes_names_and_bounds_the_name_column(hostile):
    result = hostile.run("-m", "korvadyne", "ops")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert all(line.isprintable() for line in lines)
    width = 40  # the cap: the long name does not widen the other rows
    assert lines[0] == f"{'op':<{width}}  impl    origin"
    rows = {line.split("  ")[0].rstrip(): line for line in lines[1:]}
    assert len(rows) == len(lines) - 1 == 8  # one row per op, none forged
    assert rows["kd.plain"] == f"{'kd.plain':<{width}}  python  hostile:plain"
    assert rows["kd.shifty"] == f"{'kd.shifty':<{width}}  python  (unknown)"
    for escaped in [
        r"kd.forged\nkd.fake",
        r"kd.nul\x00byte",
        r"kd.esc\x1b[2J\u202e\t",
        r"kd.backslash\\n",
        "kd.caf\u00e9",
    ]:
        assert any(line.startswith(escaped) for line in lines[1:]), escaped
    (long_row,) = [line for line in lines if line.startswith("kd.long")]
    assert long_row == "kd.long" + "L" * 100_000 + "  python  hostile:plain"  # whole
    assert sorted(result.stderr.splitlines()) == sorted(PRINTS)


def test_a_strict_ascii_stdout_gets_escapes(hostile):
    result = hostile.run("-m", "korvadyne", "ops", env={"PYTHONIOENCODING": "ascii:strict"})
    assert result.returncode == 0, result.stderr
    assert "kd.caf\\xe9" in result.stdout


NOT_UTF8 = """
    import korvadyne
    def register():
        korvadyne.register_py_op("kd.fine", len)
        korvadyne.register_py_op(b"kd.bad\\xff\\n\\x1b[2J", len)
"""


@pytest.mark.parametrize("form", [[], ["--json"]], ids=["table", "json"])
def test_a_name_that_is_not_utf8_is_reported_without_a_traceback(plugin_site, form):
    plugin_site.add("kd-bytes", {"raw": NOT_UTF8}, {"raw": "raw:register"})
    result = plugin_site.run("-m", "korvadyne", "ops", *form)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "python -m korvadyne ops: cannot list the ops:"
        " the op name 'kd.bad\\xff\\n\\x1b[2J' is not UTF-8\n"
    )


FINE = "import korvadyne\ndef register():\n    korvadyne.register_py_op('kd.fine', len)\n"


@pytest.mark.parametrize(
    "body, reported",
    [
        (  # argparse reading the command's own arguments
            "import argparse\ndef register():\n    argparse.ArgumentParser().parse_args()\n",
            "SystemExit: 2",
        ),
        (
            "import sys\n"
            "def register():\n"
            "    sys.stdout = sys.stderr = None\n"
            "    raise RuntimeError('streams gone')\n",
            "RuntimeError: streams gone",
        ),
    ],
    ids=["reads-argv", "rebinds-streams"],
)
def test_a_sloppy_plugin_is_reported_and_the_rest_is_listed(plugin_site, body, reported):
    plugin_site.add("kd-sloppy", {"sloppy": body}, {"sloppy": "sloppy:register"})
    plugin_site.add("kd-fine", {"fine": FINE}, {"fine": "fine:register"})
    result = plugin_site.run("-m", "korvadyne", "ops", "--json")
    assert result.returncode == 1
    assert [row["name"] for row in json.loads(result.stdout)] == ["kd.fine"]
    assert f"sloppy = sloppy:register from kd-sloppy: {reported}\n" in result.stderr
    assert "Traceback" not in result.stderr


# CPython imports no extension from a path that is not UTF-8, but a library that
# an extension links, or that ctypes loads, may lie there: a function of such a
# library registered through the capsule.
NATIVE = """
    import ctypes, os
    import korvadyne._backend as backend
    def register():
        lib = ctypes.CDLL(os.environ["KD_LIBRARY"])  # str: bytes fail on 3.13
        address = ctypes.cast(lib.PyInit_korvadyne_test_client, ctypes.c_void_p).value
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        pointer = get(backend._register_op_capsule, b"korvadyne.register_op_v1")
        ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)(pointer)(b"kd.native", address)
"""


def test_a_native_op_in_a_file_whose_path_is_not_utf8(plugin_site, client, tmp_path):
    folder = os.fsencode(tmp_path) + b"/native\xff"
    os.mkdir(folder)
    library = os.path.join(folder, b"libops.so")
    shutil.copy(client.__file__, library)
    plugin_site.add("kd-native", {"native": NATIVE}, {"native": "native:register"})
    env = {"KD_LIBRARY": os.fsdecode(library), "PYTHONIOENCODING": "utf-8:strict"}
    table = plugin_site.run("-m", "korvadyne", "ops", env=env)
    assert table.returncode == 0, table.stderr
    assert table.stdout.splitlines()[1:] == [
        f"kd.native  cpp     {os.fsdecode(tmp_path)}/native\\xff/libops.so"
    ]
    listed = plugin_site.run("-m", "korvadyne", "ops", "--json", env=env)
    assert json.loads(listed.stdout)[0]["origin"] == os.fsdecode(library)


MANY = """
    import korvadyne
    def register():
        for i in range(5000):
            korvadyne.register_py_op(f"kd.many.{i:05}", len)
        raise RuntimeError("and a failure to report")
"""


# 128 + SIGPIPE, as for a command that SIGPIPE ended; argparse's own printing
# (--help, --version) ignores a failed write and exits with 0.
@pytest.mark.parametrize(
    "args, status",
    [
        (["ops"], 141),
        (["ops", "--json"], 141),
        (["--includes"], 141),
        (["--version"], 0),
        (["--help"], 0),
    ],
    ids=["ops", "ops-json", "includes", "version", "help"],
)
@pytest.mark.parametrize("closed", ["stdout", "stdout-and-stderr"])
def test_a_reader_that_went_away_ends_the_command_quietly(plugin_site, args, status, closed):
    plugin_site.add("kd-many", {"many": MANY}, {"many": "many:register"})
    read, write = os.pipe()
    os.close(read)  # every write to the pipe fails with EPIPE
    stderr = write if closed == "stdout-and-stderr" else subprocess.PIPE
    try:
        result = plugin_site.run("-m", "korvadyne", *args, stdout=write, stderr=stderr)
    finally:
        os.close(write)
    assert result.returncode == status
    said = result.stderr or ""  # the plugin's failure, for ops; nothing of the pipe
    assert not any(word in said for word in ("Traceback", "BrokenPipe", "Exception ignored"))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize(
    "args, prog",
    [(["ops"], "python -m korvadyne ops"), (["--includes"], "python -m korvadyne")],
    ids=["ops", "includes"],
)
def test_a_full_stdout_is_named_without_a_traceback(plugin_site, args, prog):
    plugin_site.add("kd-fine", {"fine": FINE}, {"fine": "fine:register"})
    with open("/dev/full", "wb") as full:
        result = plugin_site.run("-m", "korvadyne", *args, stdout=full, stderr=subprocess.PIPE)
    assert result.returncode == 1
    assert result.stderr == f"{prog}: standard output: cannot write: No space left on device\n"


# As for cat: a listing that went nowhere is no success.
@pytest.mark.parametrize(
    "args, prog",
    [(["ops"], "python -m korvadyne ops"), (["--includes"], "python -m korvadyne")],
    ids=["ops", "includes"],
)
def test_a_closed_stdout_is_an_error(plugin_site, args, prog):
    plugin_site.add("kd-fine", {"fine": FINE}, {"fine": "fine:register"})
    command = shlex.join([sys.executable, "-S", "-m", "korvadyne", *args])
    result = subprocess.run(
        ["bash", "-c", f"{command} >&-"],
        capture_output=True,
        text=True,
        timeout=60,
        env=plugin_site.environ(),
    )
    assert (result.returncode, result.stderr) == (
        1,
        f"{prog}: standard output: cannot write: Bad file descriptor\n",
    )


def test_a_listing_piped_to_head(plugin_site):
    plugin_site.add("kd-many", {"many": MANY}, {"many": "many:register"})
    script = (
        f"{shlex.quote(sys.executable)} -S -m korvadyne ops | head -n 2; echo ${{PIPESTATUS[0]}}"
    )
    result = subprocess.run(
        ["bash", "-c", script],
        capture_output=True,
        text=True,
        timeout=60,
        env=plugin_site.environ(),
    )
    header, first, status = result.stdout.splitlines()
    assert header.split() == ["op", "impl", "origin"]
    assert first.startswith("kd.many.00000") and status == "141"
    assert result.stderr.splitlines() == [
        "python -m korvadyne ops: 1 korvadyne plugin(s) failed to load:",
        "  many = many:register from kd-many: RuntimeError: and a failure to report;"
        " partly loaded, it left kd.many.00000, kd.many.00001, kd.many.00002, kd.many.00003,"
        " kd.many.00004 and 4995 more registered and is not run again",
    ]


@pytest.mark.parametrize(
    "command, says",
    [([], ["run", "ops", "--includes", "--cmakedir"]), (["run"], ["--import", "--traceback"])],
    ids=["top", "run"],
)
def test_help_describes_what_each_does(plugin_site, command, says):
    result = plugin_site.run("-m", "korvadyne", *command, "--help")
    assert (result.returncode, result.stderr) == (0, "")
    # After the usage, a paragraph of prose, before the list of arguments.
    description = result.stdout.split("\n\n")[1]
    assert not description.startswith(("positional arguments", "options"))
    assert all(word in description or word in result.stdout for word in says)
    assert len(description.split()) > 20


WIDTHS = """
import json, shutil
from korvadyne._cli.help_width import help_width
print(json.dumps([help_width(), shutil.get_terminal_size().columns - 2]))
"""


@pytest.mark.parametrize("columns", [None, "50", "0", "-3", "wide"])
@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal of 123"])
def test_help_is_as_wide_as_argparse_makes_it(plugin_site, columns, terminal):
    """The width that argparse would take from shutil, which the commands do not import."""
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    if columns is not None:
        env["COLUMNS"] = columns
    command = [sys.executable, "-c", WIDTHS]
    if terminal:  # util-linux's script gives the child a terminal; stty sizes it
        sized = f"stty cols 123 rows 40; exec {shlex.join(command)}"
        command = ["script", "-qec", sized, "/dev/null"]
        if shutil.which("script") is None:
            pytest.skip("needs script (util-linux)")
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    ours, argparse_s = json.loads(result.stdout.strip().splitlines()[-1])
    assert ours == argparse_s
    if columns is None or not terminal:  # script may set COLUMNS itself
        assert ours == (48 if columns == "50" else 121 if terminal else 78)


def test_a_run_starts_without_the_heavy_modules(plugin_site):
    """What would double the start of a command over a few lines: importlib.metadata
    (the plugins' entry points are cached after the first run), inspect (an op module
    of plain @op functions), shutil (argparse's width), orjson (a few lines read)."""
    (plugin_site.root / "my_ops.py").write_text(
        "from korvadyne import op\n\n@op('kd.plain')\ndef plain(data):\n    pass\n"
    )
    script = """
import sys
from korvadyne._cli.main import main
status = main(["run", "kd.plain", "--import", sys.argv[1], "-o", "/dev/null"])
heavy = {"importlib.metadata", "inspect", "shutil", "orjson"}
print(status, sorted(heavy & set(sys.modules)), file=sys.stderr)
"""
    for _ in range(2):  # the first fills the cache
        result = plugin_site.run("-c", script, str(plugin_site.root / "my_ops.py"), input="{}\n")
    assert result.stderr == "0 []\n"
