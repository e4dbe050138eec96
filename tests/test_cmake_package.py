"""What a client's build sees: the CMake package, the paths and the command line."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import korvadyne

CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")

# Environment variables that would point CMake to some other package.
CMAKE_HINTS = ("korvadyne_", "pybind11_", "CMAKE_PREFIX_PATH")

PROBE = """\
cmake_minimum_required(VERSION 3.18)
project(probe LANGUAGES CXX)
find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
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
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line.removeprefix("-- ") for line in result.stdout.splitlines()]
    printed = dict(line.split("=", 1) for line in lines if "=" in line and " " not in line)
    printed["stderr"] = result.stderr
    return printed


PACKAGE_DIR = Path(korvadyne.__file__).parent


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


@pytest.mark.parametrize(("version", "found"), [("0.1", "1"), ("0.2", "0"), ("1.0", "0")])
def test_version_request(tmp_path, version, found):
    printed = configure(tmp_path, f"-Dkorvadyne_DIR={korvadyne.get_cmake_dir()}", version=version)
    assert printed["found"] == found


def test_refuses_pybind11_beyond_the_3_0_series(tmp_path):
    fake = tmp_path / "fake-pybind11"
    fake.mkdir()
    (fake / "pybind11Config.cmake").write_text(
        "add_library(pybind11::headers INTERFACE IMPORTED)\n"
    )
    (fake / "pybind11ConfigVersion.cmake").write_text(
        'set(PACKAGE_VERSION "3.1.0")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n'
    )
    printed = configure(
        tmp_path / "probe", f"-Dkorvadyne_DIR={korvadyne.get_cmake_dir()}", f"-Dpybind11_DIR={fake}"
    )
    assert printed["found"] == "0"
    assert "korvadyne needs pybind11 3.0.x, found 3.1.0" in printed["stderr"]


def test_cmake_root_entry_point_names_the_package():
    (entry,) = importlib.metadata.entry_points(group="cmake.root", name="korvadyne")
    assert entry.load() is korvadyne


def test_public_header_is_installed():
    header = Path(korvadyne.get_include()) / "pipeline" / "pipeline.hpp"
    assert "import_register_op" in header.read_text()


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
    assert (result.returncode, result.stdout.strip()) == (0, expected)
