"""For tests that build: the CMake to run, the repository's own files, and copies of them
for builds that must not touch the tree."""

import shutil
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")

# Environment variables that would point CMake to some other package.
CMAKE_HINTS = ("korvadyne_", "pybind11_", "CMAKE_PREFIX_PATH")


def repository_files() -> list[str]:
    """The files git tracks, as a fresh clone holds them."""
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    listed = subprocess.run(
        ["git", "ls-files", "--cached"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.splitlines()
    return sorted(name for name in listed if (ROOT / name).is_file())


def copy_repository(into: Path, leftovers: Sequence[str] = ()) -> Path:
    """The repository's files copied to `into`/korvadyne, with `leftovers` beside them."""
    tree = into / "korvadyne"
    for name in repository_files():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    for name in leftovers:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("left over\n")
    return tree
