"""korvadyne and its client modules build only against pybind11 3.0.2 <= version < 3.1,
whatever else CMake's search path holds; every place that pins pybind11 says the same."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pybind11
import pytest
from packaging.version import Version

import korvadyne
from build_tools import CMAKE, CMAKE_HINTS

ROOT = Path(__file__).resolve().parent.parent
REQUIREMENT = "pybind11>=3.0.2,<3.1"
REAL_DIR = Path(
    subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.strip()
)
# The site-packages folder that holds pybind11: a CMake prefix that finds it.
REAL_PREFIX = REAL_DIR.parents[3]

# What CMake prints last about the pybind11 it took or the reason it refused.
CLIENT_PROBE = """\
cmake_minimum_required(VERSION 3.19)
project(probe LANGUAGES CXX)
find_package(Python 3.12...<3.14 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(korvadyne CONFIG REQUIRED)
message(STATUS "korvadyne builds against pybind11 ${pybind11_VERSION} at ${pybind11_DIR}")
"""


def fake_pybind11(prefix: Path, version: str, *, honours_ranges: bool) -> Path:
    """A pybind11 CMake package of `version` under `prefix`. Its version file is
    pybind11's own with the version changed, or one that accepts any request."""
    directory = prefix / "share" / "cmake" / "pybind11"
    directory.mkdir(parents=True)
    (directory / "pybind11Config.cmake").write_text(
        "add_library(pybind11::headers INTERFACE IMPORTED)\n"
    )
    if honours_ranges:
        real = (REAL_DIR / "pybind11ConfigVersion.cmake").read_text()
        checks = re.sub(
            r'set\(PACKAGE_VERSION "[^"]+"\)', f'set(PACKAGE_VERSION "{version}")', real
        )
    else:
        checks = f'set(PACKAGE_VERSION "{version}")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n'
    (directory / "pybind11ConfigVersion.cmake").write_text(checks)
    return directory


def configure(source: Path, build: Path, *defines: str) -> tuple[int, str]:
    """Configures `source`; returns the exit status and the output, each line unwrapped."""
    result = subprocess.run(
        [CMAKE, "-S", source, "-B", build, f"-DPython_EXECUTABLE={sys.executable}", *defines],
        capture_output=True,
        text=True,
        timeout=120,
        env={k: v for k, v in os.environ.items() if not k.startswith(CMAKE_HINTS)},
    )
    return result.returncode, " ".join((result.stdout + result.stderr).split())


def configure_core(tmp_path: Path, *defines: str) -> tuple[int, str]:
    """korvadyne's own build, configured as scikit-build-core would (no compiling)."""
    return configure(
        ROOT,
        tmp_path / "build",
        "-DSKBUILD_PROJECT_NAME=korvadyne",
        f"-DSKBUILD_PROJECT_VERSION={korvadyne.__version__}",
        *defines,
    )


def configure_client(tmp_path: Path, *defines: str) -> tuple[int, str]:
    """A client module that finds the installed korvadyne, as the example does."""
    source = tmp_path / "client"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(CLIENT_PROBE)
    return configure(
        source, tmp_path / "build", f"-Dkorvadyne_DIR={korvadyne.get_cmake_dir()}", *defines
    )


BUILDS = pytest.mark.parametrize(
    "configure_build", [configure_core, configure_client], ids=["core", "client"]
)


@pytest.mark.builds
@BUILDS
@pytest.mark.parametrize("version", ["3.1.0", "4.0.0"])
def test_a_newer_pybind11_found_first_is_passed_over(tmp_path, configure_build, version):
    # A venv's site-packages that comes before the build environment's and holds a newer pybind11.
    newer = tmp_path / "venv-site"
    fake_pybind11(newer, version, honours_ranges=True)
    status, output = configure_build(tmp_path, f"-DCMAKE_PREFIX_PATH={newer};{REAL_PREFIX}")
    assert status == 0, output
    taken = re.search(r"korvadyne builds against pybind11 (\S+) at (\S+)", output)
    assert taken is not None, output
    assert Path(taken[2]).resolve() == REAL_DIR.resolve()
    assert Version("3.0.2") <= Version(taken[1]) < Version("3.1")


@pytest.mark.builds
@BUILDS
@pytest.mark.parametrize(
    ("version", "honours_ranges"),
    [("3.1.0", True), ("3.0.1", True), ("3.1.0", False), ("3.0.1", False), ("2.13.6", False)],
)
def test_only_pybind11_outside_the_range_is_refused(
    tmp_path, configure_build, version, honours_ranges
):
    # pybind11_DIR names the only candidate: the interpreter's own pybind11 is not asked.
    fake = fake_pybind11(tmp_path / "other", version, honours_ranges=honours_ranges)
    status, output = configure_build(tmp_path, f"-Dpybind11_DIR={fake}")
    assert status != 0
    assert f"korvadyne needs {REQUIREMENT}, found {version} at {fake}" in output
    assert "korvadyne builds against" not in output


@pytest.mark.builds
@BUILDS
def test_a_refused_pybind11_is_named_once(tmp_path, configure_build):
    # Reached twice: as pybind11_DIR and through the prefix path, as a venv's often is.
    fake = fake_pybind11(tmp_path / "venv-site", "3.1.0", honours_ranges=True)
    status, output = configure_build(
        tmp_path, f"-Dpybind11_DIR={fake}", f"-DCMAKE_PREFIX_PATH={tmp_path / 'venv-site'}"
    )
    assert status != 0
    assert output.count("found 3.1.0 at") == 1, output


def test_every_pin_is_the_same():
    """The build requirements, the native extra, the example's and the README recipe's
    requirements, and the CMake range."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    example = tomllib.loads((ROOT / "examples" / "native_ops" / "pyproject.toml").read_text())
    pins = [
        *project["build-system"]["requires"],
        *project["project"]["optional-dependencies"]["native"],
        *example["build-system"]["requires"],
        *re.findall(r'"(pybind11[^"]*)"', (ROOT / "README.md").read_text()),
    ]
    assert {pin for pin in pins if pin.startswith("pybind11")} == {REQUIREMENT}
    cmake = (ROOT / "cmake" / "KorvadynePybind11.cmake").read_text()
    low = re.search(r"set\(KORVADYNE_PYBIND11_MIN (\S+)\)", cmake)[1]
    high = re.search(r"set\(KORVADYNE_PYBIND11_BELOW (\S+)\)", cmake)[1]
    assert f"pybind11>={low},<{high}" == REQUIREMENT


# Files that use pybind11's detail API (an instance's fields, its lists of
# parts), and those that say they do what one of pybind11's functions does:
# each stops a build against another pybind11 series or internals version,
# naming what to check again in its own #error.
DETAIL_USE = re.compile(
    r'\b(?:py|pybind11)::detail::|^namespace detail\b|^#include "binding/pybind11_copies.hpp"',
    re.MULTILINE,
)
COPYING_FILES = sorted(
    str(path.relative_to(ROOT))
    for folder in ("src/binding", "src/core", "src/module", "src/records")
    for path in (ROOT / folder).glob("*.[ch]pp")
    if DETAIL_USE.search(path.read_text()) and path.name != "pybind11_copies.hpp"
)
COMPILER = shutil.which("c++") or shutil.which("g++")


@pytest.fixture(scope="session")
def pybind11_3_1(tmp_path_factory) -> Path:
    """The installed pybind11's headers, saying they are 3.1.0."""
    include = tmp_path_factory.mktemp("pybind11-3.1")
    shutil.copytree(Path(pybind11.get_include()) / "pybind11", include / "pybind11")
    common = include / "pybind11" / "detail" / "common.h"
    text = common.read_text()
    assert "#define PYBIND11_VERSION_MINOR 0\n" in text
    common.write_text(
        text.replace("#define PYBIND11_VERSION_MINOR 0\n", "#define PYBIND11_VERSION_MINOR 1\n")
    )
    return include


def preprocess(source: str, pybind11_include: Path, *defines: str) -> subprocess.CompletedProcess:
    """Runs the preprocessor alone over one of our files, as korvadyne's build includes it."""
    return subprocess.run(
        [
            COMPILER,
            "-std=c++17",
            "-x",
            "c++",
            "-E",
            "-o",
            os.devnull,
            *defines,
            f"-I{ROOT / 'include'}",
            f"-I{ROOT / 'src'}",
            "-isystem",
            str(pybind11_include),
            "-isystem",
            sysconfig.get_paths()["include"],
            str(ROOT / source),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        # Not under the sanitizer run's preloaded runtime.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )


def test_the_files_that_copy_pybind11_internals_are_found():
    assert {"src/binding/native_instance.hpp", "src/module/data_gc.cpp"} <= set(COPYING_FILES)


@pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("source", COPYING_FILES)
def test_a_copy_of_pybind11_internals_stops_another_series(source, pybind11_3_1):
    assert preprocess(source, Path(pybind11.get_include())).returncode == 0
    for include, defines in [
        (pybind11_3_1, ()),
        (Path(pybind11.get_include()), ("-DPYBIND11_INTERNALS_VERSION=12",)),
    ]:
        result = preprocess(source, include, *defines)
        assert result.returncode != 0, (include, defines)
        # The file's own, beside those of the files it includes.
        errors = [line for line in result.stderr.splitlines() if ": error: #error" in line]
        assert any(line.startswith(f"{ROOT / source}:") for line in errors), result.stderr
        for line in errors:
            assert "checked against pybind11 3.0 (internals 11); re-check" in line, line
