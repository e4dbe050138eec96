"""Plugins found by their entry points; hostile, sloppy, threaded and forked plugins; op
origins; `python -m korvadyne ops` over installed plugins."""

import functools
import json
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import korvadyne
from korvadyne import describe_ops, op_origin, register_py_op
from process_checks import assert_exited

# Two distributions of pure-Python plugins. The good one counts the calls of
# each register function and has one plugin that loads plugins itself.
GOOD = {
    "kd_good": """
        import korvadyne

        calls = {"shout": 0, "nested": 0}
        inner = []  # what the nested load_plugins() loaded

        def shout(data):
            data.payload["text"] = data.payload["text"].upper()

        def register():
            calls["shout"] += 1
            korvadyne.op("kd.good.shout")(shout)

        def register_nested():
            calls["nested"] += 1
            inner.extend(korvadyne.load_plugins())
            korvadyne.register_py_op("kd.good.nested", shout)
    """,
}
GOOD_ENTRY_POINTS = {"shout": "kd_good:register", "nested": "kd_good:register_nested"}
BAD = {
    "kd_bad": """
        def register():
            raise RuntimeError("kd_bad is broken")
    """,
}
BAD_ENTRY_POINTS = {"bad": "kd_bad:register", "missing": "kd_no_such_module:register"}


def install_distribution(python: Path, root: Path, name: str, packages, entry_points, *target):
    """Writes a distribution of pure-Python packages and pip-installs it with ``python``."""
    points = "".join(f'{key} = "{value}"\n' for key, value in entry_points.items())
    for package, source in packages.items():
        (root / package).mkdir(parents=True)
        (root / package / "__init__.py").write_text(textwrap.dedent(source))
    (root / "pyproject.toml").write_text(
        "[build-system]\n"
        'requires = ["scikit-build-core>=0.10"]\n'
        'build-backend = "scikit_build_core.build"\n'
        f'[project]\nname = "{name}"\nversion = "1.0"\n'
        f'[project.entry-points."korvadyne.ops"]\n{points}'
        f"[tool.scikit-build]\nwheel.cmake = false\nwheel.packages = {list(packages)!r}\n"
    )
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", *target, root],
        check=True,
        timeout=300,
    )


@pytest.fixture(scope="module")
def plugin_venv(fresh_venv, tmp_path_factory):
    """A fresh venv with the good plugins installed, and a directory holding the bad
    ones: on PYTHONPATH, they come first, so that the good ones load after them."""
    python = fresh_venv()
    work = tmp_path_factory.mktemp("plugins")
    install_distribution(python, work / "good", "kd-good", GOOD, GOOD_ENTRY_POINTS)
    bad = work / "bad-site"
    target = ("--target", str(bad))
    install_distribution(python, work / "bad", "kd-bad", BAD, BAD_ENTRY_POINTS, *target)
    return python, bad


def run_in(plugin_venv, *args, with_bad=False):
    python, bad = plugin_venv
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if with_bad:
        env["PYTHONPATH"] = str(bad)
    return subprocess.run([python, *args], capture_output=True, text=True, timeout=120, env=env)


LOAD_TWICE = """
import json, korvadyne, kd_good
from korvadyne._plugins import installed, load_listed
report = {}
for call in ("first", "second"):
    try:
        report[call] = LOAD
    except korvadyne.PluginError as err:
        report[call] = {
            "message": err.message,
            "causes": [[type(e).__name__, str(e), e.__notes__] for e in err.exceptions],
        }
report["calls"] = kd_good.calls
report["inner"] = kd_good.inner
report["ops"] = sorted(n for n in korvadyne.list_ops() if n.startswith(("kd.", "text.")))
data = korvadyne.Data({"text": "shout it"})
korvadyne.Pipeline(["kd.good.shout", "text.tokenize"]).run(data)
report["tokens"] = data.payload["tokens"]
print(json.dumps(report))
"""

ALL_OPS = [
    "kd.good.nested",
    "kd.good.shout",
    "text.count",
    "text.lowercase",
    "text.tokenize",
    "text.word_counts",
]


# A map's worker process loads the plugins that its parent listed: as
# load_plugins() would, without reading the metadata itself.
LOADERS = {"load_plugins": "korvadyne.load_plugins()", "listed": "load_listed(installed())"}


def load_twice(plugin_venv, loader, **options):
    script = LOAD_TWICE.replace("LOAD", LOADERS[loader])
    return json.loads(assert_exited(run_in(plugin_venv, "-c", script, **options)))


@pytest.mark.parametrize("loader", sorted(LOADERS))
def test_load_plugins_loads_each_plugin_once(plugin_venv, loader):
    report = load_twice(plugin_venv, loader)
    # The example module, seen through the test venv, is a plugin too; the
    # nested call loads what the outer one has not started yet.
    assert sorted(report["first"] + report["inner"]) == ["nested", "shout", "text_ops"]
    assert report["second"] == []
    assert report["calls"] == {"shout": 1, "nested": 1}
    assert report["ops"] == ALL_OPS
    assert report["tokens"] == ["SHOUT", "IT"]


@pytest.mark.parametrize("loader", sorted(LOADERS))
def test_failing_plugins_are_named_after_all_were_tried(plugin_venv, loader):
    report = load_twice(plugin_venv, loader, with_bad=True)
    first, second = report["first"], report["second"]
    lines = first["message"].splitlines()
    assert lines[0] == "2 korvadyne plugin(s) failed to load:"
    assert lines[1] == "  bad = kd_bad:register from kd-bad: RuntimeError: kd_bad is broken"
    assert lines[2].startswith(
        "  missing = kd_no_such_module:register from kd-bad: ModuleNotFoundError"
    )
    assert [cause[:2] for cause in first["causes"]] == [
        ["RuntimeError", "kd_bad is broken"],
        ["ModuleNotFoundError", "No module named 'kd_no_such_module'"],
    ]
    assert first["causes"][0][2] == [
        "while loading korvadyne plugin bad = kd_bad:register from kd-bad"
    ]
    # Tried again, failing again; what loaded stays loaded and is not run twice.
    assert [cause[:2] for cause in second["causes"]] == [cause[:2] for cause in first["causes"]]
    assert report["calls"] == {"shout": 1, "nested": 1}
    assert report["ops"] == ALL_OPS
    assert report["tokens"] == ["SHOUT", "IT"]


def parse_table(stdout: str) -> list[dict[str, str]]:
    header, *rows = stdout.splitlines()
    assert header.split() == ["op", "impl", "origin"]
    return [dict(zip(("name", "impl", "origin"), row.split(None, 2), strict=False)) for row in rows]


@pytest.mark.parametrize("with_bad", [False, True], ids=["all-load", "two-fail"])
@pytest.mark.parametrize("form", ["--json", "table"])
def test_ops_command_lists_every_op_with_its_origin(plugin_venv, with_bad, form):
    args = ["-m", "korvadyne", "ops", *([form] if form == "--json" else [])]
    result = run_in(plugin_venv, *args, with_bad=with_bad)
    if with_bad:
        assert_exited(result, 1)
        assert "bad = kd_bad:register from kd-bad: RuntimeError: kd_bad is broken" in result.stderr
        assert "missing = kd_no_such_module:register" in result.stderr
    else:
        assert_exited(result, stderr="")
    rows = json.loads(result.stdout) if form == "--json" else parse_table(result.stdout)
    by_name = {row["name"]: row for row in rows}
    assert sorted(by_name) == ALL_OPS
    assert by_name["kd.good.shout"] == {
        "name": "kd.good.shout",
        "impl": "python",
        "origin": "kd_good:shout",
    }
    native = Path(by_name["text.count"]["origin"])
    assert by_name["text.count"]["impl"] == "cpp"
    assert native.name.startswith("_native.") and native.parent.name == "korvadyne_text_ops"
    assert native.is_file()


def test_importing_korvadyne_stays_light(assert_python_ok):
    out = assert_python_ok(
        """
        import sys
        import korvadyne
        print(sorted({"importlib.metadata", "datetime", "ctypes"} & set(sys.modules)))
        """
    )
    assert out == "[]\n"


def record_for(name: str) -> dict:
    (record,) = [r for r in describe_ops() if r["name"] == name]
    return record


class Shouter:
    def __call__(self, data):
        pass

    def method(self, data):
        pass


def nested_op():
    def inner(data):
        pass

    return inner


class Loud(str):
    """Text whose own conversions raise: an origin takes its plain characters."""

    def __str__(self):
        raise RuntimeError("str")

    def __format__(self, spec):
        raise RuntimeError("format")


def loudly_named(data):
    pass


loudly_named.__module__ = Loud("loud_module")
loudly_named.__qualname__ = Loud("loud.name")


@pytest.mark.parametrize(
    "fn, origin",
    [
        (nested_op, "test_plugins:nested_op"),
        (nested_op(), "test_plugins:nested_op.<locals>.inner"),
        (Shouter.method, "test_plugins:Shouter.method"),
        (Shouter().method, "test_plugins:Shouter.method"),
        (Shouter(), "test_plugins:Shouter object"),
        (functools.partial(print), "functools:partial object"),
        (len, "builtins:len"),
        (42, "builtins:int object"),
        (loudly_named, "loud_module:loud.name"),
    ],
    ids=[
        "function",
        "nested",
        "method",
        "bound",
        "instance",
        "partial",
        "builtin",
        "number",
        "str-subclass-names",
    ],
)
def test_origin_of_python_ops(prefix, fn, origin):
    register_py_op(prefix + "op", fn)
    assert op_origin(record_for(prefix + "op")) == origin


def test_origin_of_native_ops_is_their_shared_object(client, prefix):
    client.register(prefix + "set", "set_key")
    client.register(prefix + "null", "null")
    assert Path(op_origin(record_for(prefix + "set"))).samefile(client.__file__)
    assert op_origin(record_for(prefix + "null")) == "null function pointer"
    # An address that no loaded object holds.
    assert op_origin({"impl": "cpp", "cpp_fn_ptr": 1}) == "no shared object holds 0x1"


def test_origin_of_an_op_from_the_example_plugin():
    korvadyne.load_plugins()
    import korvadyne_text_ops._native as native

    assert Path(op_origin(record_for("text.count"))).samefile(native.__file__)


# load_plugins against hostile or sloppy plugins, each run where the plugins a test
# writes are the only ones installed (the plugin_site fixture).

# Loads the plugins and prints what came of it as JSON: the names loaded, or the
# PluginError's lines and causes; then the ops of the plugins under test.
ATTEMPT = """
import json, korvadyne

def attempt():
    try:
        return {"loaded": korvadyne.load_plugins()}
    except korvadyne.PluginError as err:
        causes = [[type(e).__name__, repr(e.__cause__)] for e in err.exceptions]
        return {"lines": err.message.splitlines(), "causes": causes}

def ops():
    return sorted(n for n in korvadyne.list_ops() if n.startswith("kd."))
"""

AFTER = {
    "after": "import korvadyne\ndef register():\n    korvadyne.register_py_op('kd.after', len)\n"
}


def attempt(plugin_site, script: str) -> dict:
    result = plugin_site.run("-c", ATTEMPT + textwrap.dedent(script))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "body, line, cause",
    [
        (
            """
            class Unprintable(Exception):
                def __str__(self):
                    raise AttributeError("no text")
            def register():
                raise Unprintable()
            """,
            "Unprintable: <str() failed: AttributeError>",
            "Unprintable",
        ),
        (
            """
            def register():
                err = RuntimeError("noted")
                err.__notes__ = "not a list"
                raise err
            """,
            "RuntimeError: noted",
            "RuntimeError",
        ),
        (  # argparse reading arguments meant for someone else
            """
            import argparse
            def register():
                argparse.ArgumentParser(prog="hostile").parse_args(["--no-such-flag"])
            """,
            "SystemExit: 2",
            "RuntimeError",
        ),
        (
            """
            class Cancelled(BaseException):
                pass
            def register():
                raise Cancelled("stop")
            """,
            "Cancelled: stop",
            "RuntimeError",
        ),
        (  # text that would forge a second line and colour the terminal
            """
            Forged = type("Err\\nok = ok:register from kd-ok", (Exception,), {})
            def register():
                raise Forged("one\\ntwo\\x1b[31m\\u202e\\\\n")
            """,
            "Err\\nok = ok:register from kd-ok: one\\ntwo\\x1b[31m\\u202e\\\\n",
            "Err\nok = ok:register from kd-ok",
        ),
    ],
    ids=["str-fails", "notes-not-a-list", "system-exit", "base-exception", "forged-text"],
)
def test_a_hostile_failure_is_one_line_and_the_others_still_load(plugin_site, body, line, cause):
    plugin_site.add("kd-hostile", {"hostile": body}, {"bad": "hostile:register"})
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    report = attempt(plugin_site, "print(json.dumps([attempt(), ops()]))")
    outcome, ops = report
    assert outcome["lines"] == [
        "1 korvadyne plugin(s) failed to load:",
        f"  bad = hostile:register from kd-hostile: {line}",
    ]
    ((kind, wrapped),) = outcome["causes"]
    assert kind == cause
    if cause == "RuntimeError" and "noted" not in line:  # a BaseException, held as the cause
        assert wrapped.startswith(line.split(":")[0] + "(")
    assert ops == ["kd.after"]


def test_keyboard_interrupt_goes_through_and_the_plugin_is_tried_again(plugin_site):
    body = """
        import korvadyne
        calls = []
        def register():
            calls.append(1)
            if len(calls) == 1:
                raise KeyboardInterrupt
            korvadyne.register_py_op("kd.interrupted", len)
    """
    plugin_site.add("kd-ctrl-c", {"ctrl_c": body}, {"ctrl_c": "ctrl_c:register"})
    report = attempt(
        plugin_site,
        """
        try:
            korvadyne.load_plugins()
            first = "returned"
        except KeyboardInterrupt:
            first = "KeyboardInterrupt"
        print(json.dumps([first, attempt(), ops()]))
        """,
    )
    assert report == ["KeyboardInterrupt", {"loaded": ["ctrl_c"]}, ["kd.interrupted"]]


# The cache of the installed entry points: what loads, and how failures read, is what
# importlib.metadata reading the installation now gives, whatever the cache holds.

REPORT = """
import json, sys, korvadyne
try:
    outcome = {"loaded": korvadyne.load_plugins()}
except korvadyne.PluginError as err:
    outcome = {"lines": err.message.splitlines()}
ops = sorted(n for n in korvadyne.list_ops() if n.startswith("kd."))
print(json.dumps([outcome, ops, "importlib.metadata" in sys.modules]))
"""
NO_CACHE = {"XDG_CACHE_HOME": "/dev/null/no cache"}  # a folder that cannot be made


def report(plugin_site, **env) -> tuple[list, bool]:
    """What loading the plugins gave, and whether importlib.metadata read them."""
    result = plugin_site.run("-c", REPORT, env=env)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    *seen, read = json.loads(result.stdout)
    return seen, read


def info(plugin_site, dist: str) -> Path:
    (found,) = [p for p in plugin_site.paths if p.name == dist]
    return found / f"{dist.replace('-', '_')}-1.0.dist-info"


def overwrite_in_place(path: Path, old: str, new: str) -> None:
    """The same file (its inode) and size, its modification time put back."""
    assert len(old) == len(new)
    before = path.stat()
    text = path.read_text()
    assert old in text
    with open(path, "r+") as file:
        file.write(text.replace(old, new))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def add_distribution_beside(plugin_site, dist: str) -> None:
    """Another distribution in the folder of ``dist``, on the same search path."""
    folder = info(plugin_site, dist).parent
    (folder / "beside.py").write_text(AFTER["after"].replace("kd.after", "kd.beside"))
    extra = folder / "kd_beside-1.0.dist-info"
    extra.mkdir()
    (extra / "METADATA").write_text("Metadata-Version: 2.1\nName: kd-beside\nVersion: 1.0\n")
    (extra / "entry_points.txt").write_text("[korvadyne.ops]\nbeside = beside:register\n")


# Each changes the installation after a first command has cached its entry points.
CHANGES = {
    "a distribution on a new path": lambda site: site.add(
        "kd-new", {"new": AFTER["after"].replace("kd.after", "kd.new")}, {"new": "new:register"}
    ),
    "a distribution beside another": lambda site: add_distribution_beside(site, "kd-after"),
    "a distribution removed": lambda site: shutil.rmtree(info(site, "kd-bad")),
    "its entry points removed": lambda site: (info(site, "kd-bad") / "entry_points.txt").unlink(),
    "entry points edited in place": lambda site: overwrite_in_place(
        info(site, "kd-after") / "entry_points.txt", "after = after", "later = after"
    ),
    "a name edited in place": lambda site: overwrite_in_place(
        info(site, "kd-bad") / "METADATA", "Name: kd-bad", "Name: kd-bat"
    ),
    "a distribution renamed": lambda site: info(site, "kd-after").rename(
        info(site, "kd-after").with_name("kd_later-1.0.dist-info")
    ),
}


@pytest.fixture
def cached_site(plugin_site):
    """Two plugins, one failing, whose entry points a first command has cached."""
    plugin_site.add("kd-bad", {"bad_plugin": "def register():\n    raise ValueError('no')\n"},
                    {"bad": "bad_plugin:register"})  # fmt: skip
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    first, read = report(plugin_site)
    assert read  # nothing cached yet
    assert first == report(plugin_site, **NO_CACHE)[0]
    return plugin_site


def test_a_cached_reading_loads_and_reports_as_importlib_metadata_does(cached_site):
    again, read = report(cached_site)
    assert not read  # the cache had them
    assert (
        again
        == report(cached_site, **NO_CACHE)[0]
        == [
            {
                "lines": [
                    "1 korvadyne plugin(s) failed to load:",
                    "  bad = bad_plugin:register from kd-bad: ValueError: no",
                ]
            },
            ["kd.after"],
        ]
    )


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_changed_installation_is_read_again(cached_site, change):
    change(cached_site)
    now, _ = report(cached_site, **NO_CACHE)
    assert report(cached_site) == (now, True)
    assert report(cached_site) == (now, False)  # and cached again


def fifo(path: Path) -> None:
    os.mkfifo(path)


# A cache file that is not what the cache writes: each is read past, never trusted.
DAMAGE = {
    "garbage": lambda path: path.write_bytes(b"\x00not marshal data"),
    "truncated": lambda path: path.write_bytes(path.read_bytes()[:-7]),
    "empty": lambda path: path.write_bytes(b""),
    "a folder": lambda path: (path.unlink(), path.mkdir()),
    "a FIFO": lambda path: (path.unlink(), fifo(path)),
    "another owner's": lambda path: os.chown(path, 65534, 65534),
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_cache_changes_nothing(cached_site, damage):
    (kept,) = (cached_site.root / "cache" / "korvadyne").iterdir()
    if damage is DAMAGE["another owner's"] and os.geteuid() != 0:
        pytest.skip("only root can give a file away")
    damage(kept)
    assert report(cached_site) == (report(cached_site, **NO_CACHE)[0], True)


def test_an_unwritable_cache_changes_nothing(plugin_site, tmp_path):
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    (tmp_path / "a file").write_text("")
    unwritable = {"XDG_CACHE_HOME": str(tmp_path / "a file")}
    for _ in range(2):
        assert report(plugin_site, **unwritable) == ([{"loaded": ["after"]}, ["kd.after"]], True)


FINDER = """
import sys
from importlib.metadata import DistributionFinder, PathDistribution
from pathlib import Path

class Finder(DistributionFinder):
    def find_spec(self, *args):
        return None

    def find_distributions(self, context=DistributionFinder.Context()):
        return [PathDistribution(Path({info!r}))]

sys.meta_path.append(Finder())
"""


def test_another_finder_of_distributions_bypasses_the_cache(cached_site, tmp_path):
    """Distributions that a finder on sys.meta_path gives are no files the key can see."""
    hidden = tmp_path / "hidden"  # on the search path, without a distribution
    hidden.mkdir()
    (hidden / "hidden_plugin.py").write_text(AFTER["after"].replace("kd.after", "kd.hidden"))
    extra = tmp_path / "elsewhere" / "kd_hidden-1.0.dist-info"
    extra.mkdir(parents=True)
    (extra / "METADATA").write_text("Metadata-Version: 2.1\nName: kd-hidden\nVersion: 1.0\n")
    (extra / "entry_points.txt").write_text("[korvadyne.ops]\nhidden = hidden_plugin:register\n")
    script = f"import sys\nsys.path.append({str(hidden)!r})\n{FINDER.format(info=str(extra))}"
    result = cached_site.run("-c", script + REPORT)
    assert result.returncode == 0, result.stderr
    outcome, ops, read = json.loads(result.stdout)
    assert "kd.hidden" in ops and read


PARTLY = """
    import korvadyne
    calls = []
    def register():
        calls.append(1)
        for i in range({count}):
            korvadyne.register_py_op(f"kd.half.{{i}}", len)
        raise ValueError("half broken")
"""


@pytest.mark.parametrize(
    "count, left",
    [(1, "kd.half.0"), (7, "kd.half.0, kd.half.1, kd.half.2, kd.half.3, kd.half.4 and 2 more")],
    ids=["one-op", "many-ops"],
)
def test_a_partly_loaded_plugin_is_reported_with_its_cause_and_not_run_again(
    plugin_site, count, left
):
    plugin_site.add("kd-half", {"half": PARTLY.format(count=count)}, {"half": "half:register"})
    report = attempt(
        plugin_site,
        "import half\nprint(json.dumps([attempt(), attempt(), half.calls, len(ops())]))",
    )
    first, second, calls, registered = report
    expected = (
        "  half = half:register from kd-half: ValueError: half broken;"
        f" partly loaded, it left {left} registered and is not run again"
    )
    assert first["lines"][1:] == [expected]
    assert second == first  # the same cause again, not "Operation already registered"
    assert (calls, registered) == ([1], count)


TAKES = "import korvadyne\ndef register():\n    korvadyne.register_py_op('kd.shared', len)\n"


@pytest.mark.parametrize(
    "holder, setup, held_by",
    [
        ("plugin", "", "held by plugin first = first:register from kd-first"),
        (
            "code",
            "def mine(data): pass\nkorvadyne.register_py_op('kd.shared', mine)",
            "held by __main__:mine",
        ),
        ("itself", "", "registered by this plugin itself before"),
    ],
    ids=["plugin", "code", "itself"],
)
def test_a_taken_name_is_reported_with_who_holds_it(plugin_site, holder, setup, held_by):
    if holder == "plugin":
        plugin_site.add("kd-first", {"first": TAKES}, {"first": "first:register"})
    second = TAKES + (
        "    korvadyne.register_py_op('kd.shared', len)\n" if holder == "itself" else ""
    )
    plugin_site.add("kd-second", {"second": second}, {"second": "second:register"})
    outcome, _ = attempt(plugin_site, f"{setup}\nprint(json.dumps([attempt(), ops()]))")
    (line,) = [line for line in outcome["lines"] if "second = " in line]
    prefix = "  second = second:register from kd-second: RuntimeError:"
    assert line.startswith(f"{prefix} Operation already registered: kd.shared ({held_by})")


# Threads and fork: each case in a subprocess with a timeout, since the faults
# they catch are hangs.

JOINER = """
    import threading, korvadyne
    inner = {}
    def register():
        def load():
            try:
                inner["loaded"] = korvadyne.load_plugins()
            except BaseException as exc:
                inner["error"] = repr(exc)
        worker = threading.Thread(target=load)
        worker.start()
        worker.join()
        korvadyne.register_py_op("kd.joiner", len)
"""


def test_a_plugin_may_join_a_thread_that_loads_plugins(plugin_site):
    plugin_site.add("kd-joiner", {"joiner": JOINER}, {"joiner": "joiner:register"})
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    report = attempt(
        plugin_site, "import joiner\nprint(json.dumps([attempt(), joiner.inner, ops()]))"
    )
    # The thread does not wait for the plugin that waits for it; it loads the rest.
    assert report == [{"loaded": ["joiner"]}, {"loaded": ["after"]}, ["kd.after", "kd.joiner"]]


SLOW = """
    import threading, korvadyne
    started, go = threading.Event(), threading.Event()
    def register():
        korvadyne.register_py_op("kd.slow.first", len)
        started.set()
        assert go.wait(60)
        korvadyne.register_py_op("kd.slow.second", len)
"""


def test_a_thread_waits_for_a_plugin_another_thread_is_loading(plugin_site):
    plugin_site.add("kd-slow", {"slow": SLOW}, {"slow": "slow:register"})
    report = attempt(
        plugin_site,
        """
        import threading, slow
        seen = {}
        def second():
            ready.wait(60)
            seen["loaded"] = korvadyne.load_plugins()
            seen["ops"] = ops()  # what it finds once load_plugins returned
        ready = threading.Event()
        waiter = threading.Thread(target=second)
        waiter.start()  # before the plugin starts: it waits for it
        loader = threading.Thread(target=korvadyne.load_plugins)
        loader.start()
        assert slow.started.wait(60)
        ready.set()
        waiter.join(0.5)  # long enough for a waiter that does not wait to be done
        slow.go.set()
        loader.join(60)
        waiter.join(60)
        print(json.dumps(seen))
        """,
    )
    assert report == {"loaded": [], "ops": ["kd.slow.first", "kd.slow.second"]}


def test_a_child_forked_while_a_plugin_loads_loads_the_others(plugin_site):
    plugin_site.add("kd-slow", {"slow": SLOW}, {"slow": "slow:register"})
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    report = attempt(
        plugin_site,
        """
        import os, signal, threading, warnings, slow
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
        loader = threading.Thread(target=attempt)
        loader.start()
        assert slow.started.wait(60)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: the slow plugin's thread is gone
            signal.alarm(30)  # a child that hangs ends
            os.write(write, json.dumps([attempt(), attempt(), ops()]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            child = json.loads(pipe.read() or "null")
        os.waitpid(pid, 0)
        slow.go.set()
        loader.join(60)
        print(json.dumps([child, attempt(), ops()]))
        """,
    )
    child, parent, parent_ops = report
    first, second, child_ops = child
    assert first["lines"] == [
        "1 korvadyne plugin(s) failed to load:",
        "  slow = slow:register from kd-slow: RuntimeError: the process forked while another"
        " thread was loading this plugin; partly loaded, it left kd.slow.first registered"
        " and is not run again",
    ]
    assert second == first
    assert child_ops == ["kd.after", "kd.slow.first"]
    assert parent == {"loaded": []}  # the parent's thread loaded both
    assert parent_ops == ["kd.after", "kd.slow.first", "kd.slow.second"]


def test_a_child_forked_while_a_thread_first_reads_the_entry_points_loads_plugins(
    plugin_site,
):
    # The fork comes while another thread's load_plugins() is importing
    # importlib.metadata for the first time in the process, held at the import
    # of one of its submodules; the hook runs at the fork, before korvadyne's.
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    report = attempt(
        plugin_site,
        """
        import os, signal, sys, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
        assert "importlib.metadata" not in sys.modules
        paused, go = threading.Event(), threading.Event()

        class Pause:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("importlib.metadata.") and not paused.is_set():
                    paused.set()
                    assert go.wait(60)
                return None

        sys.meta_path.insert(0, Pause())
        loader = threading.Thread(target=attempt)
        loader.start()
        assert paused.wait(60)
        os.register_at_fork(before=go.set)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)  # a child that hangs ends
            os.write(write, json.dumps([attempt(), ops()]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            child = json.loads(pipe.read() or "null")
        os.waitpid(pid, 0)
        loader.join(60)
        print(json.dumps(child))
        """,
    )
    assert report is not None, "the child hung"
    outcome, child_ops = report
    # The child loads the plugin; or the thread, let go at the fork, loaded it
    # whole before the fork took the plugin lock, and the child has it already;
    # or the child reports it cut off by the fork if the thread was inside it.
    whole = [({"loaded": ["after"]}, ["kd.after"]), ({"loaded": []}, ["kd.after"])]
    if (outcome, child_ops) not in whole:
        assert "the process forked while another thread" in outcome["lines"][1], outcome


FORKER = """
    import os, korvadyne
    child = []
    def register():
        pid = os.fork()
        if pid == 0:
            child.append(os.getpid())
        else:
            os.waitpid(pid, 0)
        korvadyne.register_py_op("kd.forker", len)
"""


def test_a_plugin_that_forks_goes_on_loading_in_the_child(plugin_site):
    plugin_site.add("kd-forker", {"forker": FORKER}, {"forker": "forker:register"})
    plugin_site.add("kd-after", AFTER, {"after": "after:register"})
    script = """
        import os, signal, forker
        signal.alarm(30)  # a child that hangs ends
        first = attempt()
        print(json.dumps([bool(forker.child), first, attempt(), ops()]), flush=True)
        if forker.child:
            os._exit(0)
    """
    result = plugin_site.run("-c", ATTEMPT + textwrap.dedent(script))
    assert result.returncode == 0, result.stderr
    reports = sorted(json.loads(line) for line in result.stdout.splitlines())
    loaded = [{"loaded": ["forker", "after"]}, {"loaded": []}, ["kd.after", "kd.forker"]]
    assert reports == [[False, *loaded], [True, *loaded]]


# A broken plugin stops nothing else: run and map's workers say so once, and go on.
BROKEN = {"broken": "def register():\n    raise RuntimeError('broken plugin')\n"}
FINE_OP = {
    "fine": """
        import korvadyne
        def fine(data):
            data.payload["fine"] = True
        def register():
            korvadyne.register_py_op("kd.fine", fine)
    """
}
BROKEN_LINE = "  broken = broken:register from kd-broken: RuntimeError: broken plugin"


@pytest.fixture
def broken_site(plugin_site):
    plugin_site.add("kd-broken", BROKEN, {"broken": "broken:register"})
    plugin_site.add("kd-fine", FINE_OP, {"fine": "fine:register"})
    return plugin_site


@pytest.mark.parametrize("engine", [[], ["--processes", "2"]], ids=["in process", "processes"])
def test_run_reports_a_broken_plugin_once_and_goes_on(broken_site, engine):
    lines = "".join(f'{{"n": {i}}}\n' for i in range(40))
    result = broken_site.run("-m", "korvadyne", "run", "kd.fine", *engine, input=lines)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == [
        {"n": i, "fine": True} for i in range(40)
    ]
    assert result.stderr.splitlines() == [
        "python -m korvadyne run: 1 korvadyne plugin(s) failed to load:",
        BROKEN_LINE,
    ]


def test_an_unknown_step_names_the_plugins_that_failed(broken_site):
    result = broken_site.run("-m", "korvadyne", "run", "kd.fine", "kd.missing", input="{}\n")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines()[-1] == (
        "python -m korvadyne run: unknown step 'kd.missing' (python -m korvadyne ops lists the"
        " registered ops); a plugin that failed to load may provide it:"
        " broken = broken:register from kd-broken"
    )


# Three maps of two workers each; then a step that only the broken plugin could have had.
MAP_PAST_BROKEN = """
import json
from korvadyne import Pipeline, PluginError, load_plugins

if __name__ == "__main__":
    if {load_here}:
        try:
            load_plugins()
        except PluginError:
            pass
    records = [{{"n": i}} for i in range(40)]
    for _ in range(3):
        done = Pipeline(["kd.fine"]).map(records, processes=2, batch_size=4)
        assert [d.payload for d in done] == [{{"n": i, "fine": True}} for i in range(40)]
    try:
        list(Pipeline(["kd.broken.op"]).map([{{"n": 1}}], processes=2))
    except RuntimeError as exc:
        print(json.dumps([str(exc), exc.__notes__]))
"""


@pytest.mark.parametrize("load_here", [False, True], ids=["workers only", "loaded here too"])
def test_map_workers_go_on_past_a_broken_plugin_and_say_so_once(broken_site, load_here):
    result = broken_site.run("-c", MAP_PAST_BROKEN.format(load_here=load_here), timeout=120)
    assert result.returncode == 0, result.stderr
    # Said once for all the workers of all the maps; not at all when this process's own
    # load_plugins() raised it already.
    said = [
        "korvadyne map: in a worker process, 1 korvadyne plugin(s) failed to load;"
        " the map goes on without them:",
        BROKEN_LINE,
    ]
    assert result.stderr.splitlines() == ([] if load_here else said)
    error, notes = json.loads(result.stdout)
    assert error == "Unknown operation: kd.broken.op"
    assert notes[0] == (
        "a plugin that failed to load in a worker process may provide it:"
        " broken = broken:register from kd-broken"
    )
