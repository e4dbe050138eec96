"""Plugins found by their entry points, op origins, and `python -m korvadyne ops`."""

import functools
import json
import os
import subprocess
import textwrap
from pathlib import Path

import pytest

import korvadyne
from korvadyne import describe_ops, op_origin, register_py_op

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
report = {}
for call in ("first", "second"):
    try:
        report[call] = korvadyne.load_plugins()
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


def test_load_plugins_loads_each_plugin_once(plugin_venv):
    result = run_in(plugin_venv, "-c", LOAD_TWICE)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    # The example module, seen through the test venv, is a plugin too; the
    # nested call loads what the outer one has not started yet.
    assert sorted(report["first"] + report["inner"]) == ["nested", "shout", "text_ops"]
    assert report["second"] == []
    assert report["calls"] == {"shout": 1, "nested": 1}
    assert report["ops"] == ALL_OPS
    assert report["tokens"] == ["SHOUT", "IT"]


def test_failing_plugins_are_named_after_all_were_tried(plugin_venv):
    result = run_in(plugin_venv, "-c", LOAD_TWICE, with_bad=True)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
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
        assert result.returncode == 1
        assert "bad = kd_bad:register from kd-bad: RuntimeError: kd_bad is broken" in result.stderr
        assert "missing = kd_no_such_module:register" in result.stderr
    else:
        assert (result.returncode, result.stderr) == (0, "")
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


def test_importing_korvadyne_stays_light(run_python):
    result = run_python(
        """
        import sys
        import korvadyne
        print(sorted({"importlib.metadata", "datetime", "ctypes"} & set(sys.modules)))
        """
    )
    assert (result.returncode, result.stdout) == (0, "[]\n"), result.stderr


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
    ],
    ids=["function", "nested", "method", "bound", "instance", "partial", "builtin", "number"],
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
