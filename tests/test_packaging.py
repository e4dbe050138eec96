"""Packaging and typing: the package's names, what a client's build sees (the CMake
package, the paths, the command line), the exported symbols, the type stubs, the demo."""

import ast
import importlib.metadata
import inspect
import json
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import korvadyne
import korvadyne._backend as backend
import korvadyne._records as records
import korvadyne._transport as transport
from build_tools import CMAKE, CMAKE_HINTS
from process_checks import assert_exited

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("name", ["register_cpp_op", "register_py_op", "list_ops", "describe_ops"])
def test_package_reexports_the_module(name):
    assert getattr(korvadyne, name) is getattr(backend, name)


@pytest.mark.parametrize("name", ["Data", "Pipeline"])
def test_classes_extend_the_native_ones(name):
    assert issubclass(getattr(korvadyne, name), getattr(backend, name))


# What `import korvadyne` alone leaves in the namespace, in a fresh interpreter:
# its attributes, and those it makes on first use.
PUBLIC_NAMES = """\
import json, korvadyne
print(json.dumps({"all": korvadyne.__all__,
                  "public": sorted(n for n in dir(korvadyne) if not n.startswith("_"))}))
"""


def test_all_is_exactly_the_public_namespace(run_python):
    result = run_python(PUBLIC_NAMES)
    assert result.returncode == 0, result.stderr
    names = json.loads(result.stdout)
    assert len(set(names["all"])) == len(names["all"])
    assert sorted(names["all"]) == names["public"]


NATIVE_FUNCTIONS = ["register_cpp_op", "register_py_op", "list_ops", "describe_ops"]


@pytest.mark.parametrize("name", korvadyne.__all__)
def test_help_describes_every_public_name(name):
    # The package's overview names each one; pydoc shows it first.
    assert f"``{name}(" in korvadyne.__doc__ or f"``{name}``" in korvadyne.__doc__
    documented = inspect.getdoc(getattr(korvadyne, name))
    if name in NATIVE_FUNCTIONS:
        # pybind11's docstring is the frozen signature line; the stub carries the prose.
        assert documented.splitlines() == [documented.splitlines()[0]]
        assert ast.get_docstring(_stub_functions()[name])
    else:
        assert documented and documented != inspect.getdoc(type(getattr(korvadyne, name)))


def _stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(Path(backend.__file__).with_name("_backend.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


PROBE = """\
cmake_minimum_required(VERSION 3.19)
project(probe LANGUAGES CXX)
find_package(Python 3.12...<3.14 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(korvadyne {version} CONFIG)
message(STATUS "found=${{korvadyne_FOUND}}")
if(korvadyne_FOUND)
  get_target_property(includes korvadyne::headers INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(links korvadyne::headers INTERFACE_LINK_LIBRARIES)
  message(STATUS "version=${{korvadyne_VERSION}}")
  message(STATUS "includes=${{includes}}")
  message(STATUS "links=${{links}}")
endif()
"""


def configure(tmp_path: Path, *defines: str, version: str = "") -> dict[str, str]:
    """Configures a probe project and returns what it printed as key=value."""
    tmp_path.mkdir(exist_ok=True)
    (tmp_path / "CMakeLists.txt").write_text(PROBE.format(version=version))
    result = subprocess.run(
        [
            CMAKE,
            "-S",
            tmp_path,
            "-B",
            tmp_path / "build",
            f"-DPython_EXECUTABLE={sys.executable}",
            *defines,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env={k: v for k, v in os.environ.items() if not k.startswith(CMAKE_HINTS)},
    )
    lines = [line.removeprefix("-- ") for line in assert_exited(result).splitlines()]
    printed = dict(line.split("=", 1) for line in lines if "=" in line and " " not in line)
    printed["stderr"] = result.stderr
    return printed


PACKAGE_DIR = Path(korvadyne.__file__).parent


@pytest.mark.builds
@pytest.mark.parametrize(
    "define",
    [
        f"-Dkorvadyne_DIR={korvadyne.get_cmake_dir()}",
        f"-Dkorvadyne_ROOT={PACKAGE_DIR}",  # what the cmake.root entry point gives
        f"-DCMAKE_PREFIX_PATH={sysconfig.get_path('platlib')}",
    ],
    ids=["korvadyne_DIR", "korvadyne_ROOT", "CMAKE_PREFIX_PATH"],
)
def test_find_package_gives_the_headers_target(tmp_path, define):
    printed = configure(tmp_path, define)
    assert printed["found"] == "1"
    assert printed["version"] == korvadyne.__version__
    assert Path(printed["includes"]).resolve() == Path(korvadyne.get_include()).resolve()
    assert printed["links"] == "pybind11::headers"


def _version_requests() -> list[tuple[str, str]]:
    """Versions a client may ask for, with whether this korvadyne answers each:
    within one major version a newer korvadyne serves older clients."""
    major, minor = (int(part) for part in korvadyne.__version__.split(".")[:2])
    requests = [(f"{major}.{minor}", "1"), (f"{major}.{minor + 1}", "0"), (f"{major + 1}.0", "0")]
    return requests + ([(f"{major}.{minor - 1}", "1")] if minor else [])


@pytest.mark.builds
@pytest.mark.parametrize(("version", "found"), _version_requests())
def test_version_request(tmp_path, version, found):
    printed = configure(tmp_path, f"-Dkorvadyne_DIR={korvadyne.get_cmake_dir()}", version=version)
    assert printed["found"] == found


def test_cmake_root_entry_point_names_the_package():
    (entry,) = importlib.metadata.entry_points(group="cmake.root", name="korvadyne")
    assert entry.load() is korvadyne


@pytest.mark.parametrize(
    ("flag", "expected"),
    [
        ("--includes", f"-I{korvadyne.get_include()}"),
        ("--cmakedir", korvadyne.get_cmake_dir()),
        ("--version", importlib.metadata.version("korvadyne")),
    ],
)
def test_command_line(flag, expected):
    result = subprocess.run(
        [sys.executable, "-m", "korvadyne", flag], capture_output=True, text=True, timeout=60
    )
    assert assert_exited(result).strip() == expected


# Each installed extension exports its PyInit_ and nothing else of its own.
def defined_dynamic_symbols(path: str) -> set[str]:
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True, timeout=60
    ).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.strip()}


@pytest.mark.parametrize("module", [backend, records, transport], ids=lambda m: m.__name__)
def test_only_the_entry_point_is_exported(module):
    name = module.__name__.rpartition(".")[2]
    assert defined_dynamic_symbols(module.__file__) == {f"PyInit_{name}"}


# The type stubs: stubtest and mypy --strict agree with them and with the module.
STUB = Path(backend.__file__).with_name("_backend.pyi")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs a mypy module with one cache for the whole file, outside the source tree."""
    work = tmp_path_factory.mktemp("mypy")

    def run(module: str, *args: str) -> subprocess.CompletedProcess[str]:
        if module == "mypy":
            args = ("--cache-dir", str(work / "cache"), *args)
        return subprocess.run(
            [sys.executable, "-m", module, *args],
            cwd=work,
            capture_output=True,
            text=True,
            timeout=240,
        )

    return run


def test_stubtest_is_clean(mypy):
    # One run for the three: each run spends most of its 20 s loading mypy.
    assert_exited(
        mypy("mypy.stubtest", "korvadyne._backend", "korvadyne._records", "korvadyne._transport")
    )


def test_demo_passes_strict_mypy(mypy):
    assert_exited(mypy("mypy", "--strict", str(ROOT / "examples" / "demo.py")))


MISUSES = """\
from korvadyne import Data, Pipeline, describe_ops, list_ops, register_py_op
import korvadyne_text_ops
Data().payload = [1]
Pipeline().add_step(3)
Pipeline().run({})
register_py_op("op", 42)
name: int = list_ops()[0]
record: int = describe_ops()[0]
korvadyne_text_ops.register("op")
"""


def test_stubs_catch_misuse(mypy, tmp_path):
    """Each line after the imports is one wrong use that mypy must report."""
    source = tmp_path / "misuse.py"
    source.write_text(MISUSES)
    result = mypy("mypy", "--strict", str(source))
    flagged = {int(m) for m in re.findall(r"misuse\.py:(\d+): error", result.stdout)}
    assert flagged == set(range(3, len(MISUSES.splitlines()) + 1)), result.stdout


def _stub_parameters() -> dict[str, list[str]]:
    """Parameter names of every function in the stub, keyed by dotted name."""
    found: dict[str, list[str]] = {}
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        scopes = [(node.name + ".", node.body)] if isinstance(node, ast.ClassDef) else []
        for scope, body in [("", [node]), *scopes]:
            for item in body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    args = item.args.posonlyargs + item.args.args
                    found[scope + item.name] = [a.arg for a in args]
    return found


def _runtime_parameters(name: str) -> list[str]:
    """Parameter names from the signature line pybind11 writes as the docstring."""
    target = backend
    for part in name.split("."):
        target = getattr(target, part)
    signature = inspect.getdoc(target).splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    return [p.split(":")[0].strip() for p in inside.split(", ") if p]


@pytest.mark.parametrize("name", sorted(_stub_parameters()))
def test_stub_parameters_match_the_bindings(name):
    assert _stub_parameters()[name] == _runtime_parameters(name)


# examples/demo.py end to end: native and Python ops in one pipeline.
DEMO = ROOT / "examples" / "demo.py"


def test_demo_runs_mixed_pipeline():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60)
    out = assert_exited(result)
    # Native lower-casing and counting, Python stop-word removal and ranking.
    assert "Lincoln, Gettysburg Address: 30 words kept, 26 distinct" in out
    assert "top: nation 3, conceived 2, dedicated 2, ago 1, brought 1" in out
    assert "top: seinem 2, bauch 1, bett 1, bogenförmigen 1, braunen 1" in out
    table = dict(re.findall(r"^((?:text|demo)\.\w+)\s+(cpp|python)\s", out, re.MULTILINE))
    assert table == {
        "demo.drop_stopwords": "python",
        "demo.top_words": "python",
        "text.count": "cpp",
        "text.lowercase": "cpp",
        "text.tokenize": "cpp",
        "text.word_counts": "cpp",
    }


def test_demo_shows_steps_and_origins():
    import korvadyne_text_ops._native as native

    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60)
    out = assert_exited(result)
    # The example module is loaded through its entry point, not imported by the demo.
    assert out.startswith("plugins loaded: text_ops\n")
    steps = re.findall(r"^  \d\. (\S+)\s+(native|Python)$", out, re.MULTILINE)
    assert steps == [
        ("text.tokenize", "native"),
        ("text.lowercase", "native"),
        ("demo.drop_stopwords", "Python"),
        ("text.count", "native"),
        ("demo.top_words", "Python"),
    ]
    origins = dict(re.findall(r"^((?:text|demo)\.\w+)\s+(?:cpp|python)\s+(.+)$", out, re.MULTILINE))
    assert origins.pop("demo.drop_stopwords") == "__main__:drop_stopwords"
    assert origins.pop("demo.top_words") == "__main__:top_words"
    assert sorted(origins) == ["text.count", "text.lowercase", "text.tokenize", "text.word_counts"]
    for origin in origins.values():
        assert Path(origin).samefile(native.__file__)


@pytest.mark.parametrize(
    "target",
    [["-p", "korvadyne"], [str(ROOT / "examples" / "scale_out.py")]],
    ids=["package", "scale_out"],
)
def test_package_and_scale_out_pass_strict_mypy(mypy, target):
    if "scale_out" in target[0]:
        pytest.importorskip("distributed", reason="needs the dask extra: korvadyne[dask]")
    assert_exited(mypy("mypy", "--strict", *target))


LAYER_MISUSES = """\
from korvadyne import Data, Pipeline, op
from korvadyne import op_origin, load_plugins, PluginError
Data([1])
Pipeline("a").steps.append("b")
Pipeline([3])
op("a")(42)
@op("b")
def two(a: int, b: int) -> None: ...
op_origin(["impl"])
name: int = load_plugins()[0]
"""


def test_stubs_catch_misuse_of_the_layer(mypy, tmp_path):
    """Each line after the imports, but for the decorated function, is a wrong use."""
    source = tmp_path / "layer_misuse.py"
    source.write_text(LAYER_MISUSES)
    result = mypy("mypy", "--strict", str(source))
    flagged = {int(m) for m in re.findall(r"layer_misuse\.py:(\d+): error", result.stdout)}
    assert flagged == {3, 4, 5, 6, 7, 9, 10}, result.stdout
