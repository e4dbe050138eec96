"""For tests that build: the CMake to run, the repository's own files, and copies of them
for builds that must not touch the tree."""

import os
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


def committed_versions(path: str) -> list[str]:
    """The text of the file at `path` in each commit that changed it, newest first."""
    if not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    log = ["git", "log", "--format=%H", "--", path]
    commits = subprocess.run(
        log, cwd=ROOT, capture_output=True, text=True, check=True, timeout=60, env=git_environ()
    ).stdout.split()
    texts = []
    for commit in commits:
        shown = subprocess.run(
            ["git", "show", f"{commit}:{path}"],
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=60,
            env=git_environ(),
        )
        if shown.returncode == 0:  # else the commit removed it
            texts.append(shown.stdout)
    return texts


def copy_repository(into: Path, leftovers: Sequence[str] = (), checkout: bool = False) -> Path:
    """The repository's files copied to `into`/korvadyne, with `leftovers` beside them;
    with `checkout`, a git checkout that tracks the files and not the leftovers."""
    tree = into / "korvadyne"
    files = repository_files()
    for name in files:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    if checkout:
        git(tree, "init", "-q")
        git(
            tree,
            "add",
            "-f",
            "--pathspec-from-file=-",
            "--pathspec-file-nul",
            stdin="\0".join(files),
        )
    for name in leftovers:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("left over\n")
    return tree


def git_environ() -> dict[str, str]:
    """The environment without git's own variables, which would point git at another
    repository (a hook sets GIT_DIR, say)."""
    return {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}


def git(tree: Path, *args: str, stdin: str = "") -> None:
    subprocess.run(
        ["git", *args], cwd=tree, input=stdin, text=True, check=True, timeout=60, env=git_environ()
    )
