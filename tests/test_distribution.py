"""What PyPI users see of korvadyne: its metadata, the licence in the wheel and the sdist,
an sdist that holds the repository's files and nothing else, and twine's checks."""

import importlib.metadata
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

import korvadyne
from build_tools import copy_repository, git_environ, repository_files

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
PROJECT, BUILD_SYSTEM = PYPROJECT["project"], PYPROJECT["build-system"]
METADATA = importlib.metadata.metadata("korvadyne")


def test_one_version_everywhere():
    assert METADATA["Version"] == PROJECT["version"] == korvadyne.__version__


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        ("License-Expression", ["MIT"]),
        ("License-File", ["LICENSE"]),
        ("Provides-Extra", ["dask", "native"]),
        ("Description-Content-Type", ["text/markdown"]),
        ("License", []),  # the expression replaces the free text
    ],
)
def test_metadata_field(field, expected):
    assert sorted(METADATA.get_all(field) or []) == expected


def test_classifiers_say_what_users_look_for():
    classifiers = METADATA.get_all("Classifier")
    for wanted in ("Operating System :: POSIX :: Linux", "Typing :: Typed"):
        assert wanted in classifiers
    assert [c for c in classifiers if c.startswith("Development Status :: ")]
    # PyPI refuses a licence classifier beside a licence expression.
    assert not [c for c in classifiers if c.startswith("License ::")]


# What builds, venvs, tools and releases leave in a working tree, tracked by no one:
# some ignored by .gitignore, some not.
LEFTOVERS = [
    "korvadyne-0.1.0-cp312-cp312-linux_x86_64.whl",
    "perf.data",
    "scratch/notes.md",
    "wheelhouse/korvadyne-0.1.0-cp312-cp312-manylinux_2_34_x86_64.whl",
    "dist/korvadyne-0.1.0.tar.gz",
    "build/cp312-cp312-linux_x86_64-Release/CMakeCache.txt",
    ".venv/bin/python",
    "python/korvadyne/_backend.cpython-312-x86_64-linux-gnu.so",
    "python/korvadyne/_version.py",
    "python/korvadyne/__pycache__/_pipeline.cpython-312.pyc",
    "tests/native/build/cp312-cp312-linux_x86_64-Release/test_client.o",
    "examples/native_ops/korvadyne_text_ops.egg-info/PKG-INFO",
    "examples/native_ops/korvadyne_text_ops/_native.cpython-312-x86_64-linux-gnu.so",
    ".hypothesis/examples/abc",
    ".pytest_cache/v/cache/lastfailed",
    ".mypy_cache/3.12/korvadyne/__init__.data.json",
]
# Untracked files inside the repository's own folders, which no rule of pyproject.toml
# can tell from tracked ones: only git's list of its files leaves them out.
UNTRACKED = [
    "src/x.cpp",
    "src/core/x.hpp",
    "docs/x.md",
    "python/korvadyne/x.py",
    "python/korvadyne/_cli/x.py",
    "tests/test_x.py",
    "examples/native_ops/src/x.cpp",
    "include/pipeline/x.hpp",
    "backend/x.py",
    "x.txt",
]


def build(tree: Path, command: str, out: Path) -> Path:
    """Runs scikit-build-core's `build_sdist` or `build_wheel` in `tree`; returns the file."""
    # The backend that pyproject.toml names, found on its backend-path, as pip finds it.
    code = (
        f"import sys; sys.path[:0] = {BUILD_SYSTEM.get('backend-path', [])!r}; "
        f"from {BUILD_SYSTEM['build-backend']} import {command}; print({command}({str(out)!r}))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tree,
        capture_output=True,
        text=True,
        timeout=600,
        env=git_environ(),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return out / result.stdout.splitlines()[-1]


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """Built from a git checkout that has every kind of leftover in it."""
    tree = copy_repository(tmp_path_factory.mktemp("sdist-tree"), LEFTOVERS + UNTRACKED, True)
    return build(tree, "build_sdist", tmp_path_factory.mktemp("sdist"))


@pytest.fixture(scope="module")
def sdist_of_copy(tmp_path_factory):
    """Built from a tree that is no git checkout (an unpacked sdist, say), with the
    leftovers that pyproject.toml's rules know."""
    tree = copy_repository(tmp_path_factory.mktemp("copy-tree"), LEFTOVERS)
    return build(tree, "build_sdist", tmp_path_factory.mktemp("sdist-of-copy"))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    tree = copy_repository(tmp_path_factory.mktemp("wheel-tree"))
    return build(tree, "build_wheel", tmp_path_factory.mktemp("wheel"))


@pytest.mark.builds
@pytest.mark.parametrize("built", ["sdist", "sdist_of_copy"])
def test_sdist_holds_the_repository_and_nothing_else(request, built):
    with tarfile.open(request.getfixturevalue(built)) as archive:
        members = [m.name.split("/", 1)[1] for m in archive.getmembers() if m.isfile()]
    assert sorted(members) == sorted([*repository_files(), "PKG-INFO"])


# The README and the licence reach only the metadata, so an installed korvadyne may
# hold older copies of them (editing them rebuilds nothing): a fresh wheel shows them.
@pytest.mark.builds
def test_wheel_carries_the_licence_and_the_readme(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (licence,) = [n for n in names if n.endswith(".dist-info/licenses/LICENSE")]
        assert archive.read(licence).decode() == (ROOT / "LICENSE").read_text()
        (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        # Headers, a blank line, then the long description as it is.
        description = archive.read(metadata).decode().split("\n\n", 1)[1]
    assert description.strip() == (ROOT / "README.md").read_text().strip()


@pytest.mark.builds
def test_sdist_carries_the_licence(sdist):
    with tarfile.open(sdist) as archive:
        (licence,) = [m for m in archive.getmembers() if m.name.endswith("/LICENSE")]
        assert archive.extractfile(licence).read().decode() == (ROOT / "LICENSE").read_text()


@pytest.mark.builds
def test_twine_accepts_the_wheel_and_the_sdist(wheel, sdist):
    result = subprocess.run(
        [sys.executable, "-m", "twine", "check", "--strict", wheel, sdist],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.count("PASSED") == 2, result.stdout


def make_dry_run(*arguments: str) -> str:
    """What `make demo` would run in this test venv, nothing run."""
    python = f"{sys.version_info.major}.{sys.version_info.minor}"
    if Path(sys.prefix) != ROOT / (".venv" if python == "3.12" else f".venv-{python}"):
        pytest.skip("runs in a venv of the Makefile's own")
    result = subprocess.run(
        ["make", "--no-print-directory", "-n", f"PYTHON={python}", *arguments, "demo"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize(
    ("edited", "rebuilds"),
    [
        ("README.md", False),
        ("LICENSE", False),
        ("docs/development.md", False),
        ("src/core/op_table.cpp", True),
        ("pyproject.toml", True),
    ],
)
def test_what_an_edit_rebuilds(edited, rebuilds):
    if " install " in make_dry_run():
        pytest.skip("the venv is not up to date: run make demo first")
    # -W: as if the file had just been edited.
    assert (" install " in make_dry_run("-W", edited)) == rebuilds
