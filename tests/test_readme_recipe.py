"""The README as a user follows it: its native-op recipe, and every other shell and Python
block in order, taken from README.md itself, build and run as written."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from build_tools import ROOT, copy_repository
from process_checks import assert_exited

README = Path(__file__).resolve().parent.parent / "README.md"
SECTION = "## Writing a native op module"

# A fenced block, with the file it holds when the line before it names one: `my_ops/x.cpp`:
BLOCK = re.compile(
    r"(?:^`(?P<file>[\w./-]+)`:\n\n)?^```(?P<lang>\w+)\n(?P<body>.*?)^```$", re.M | re.S
)


def recipe() -> tuple[dict[str, str], str, str]:
    """The files of the recipe, its shell commands and its Python use, from the README."""
    text = README.read_text()
    section = text[text.index(SECTION) :]
    section = section[: section.find("\n## ", len(SECTION))]
    files, shell, python = {}, [], []
    for block in BLOCK.finditer(section):
        if block["file"]:
            files[block["file"]] = block["body"]
        elif block["lang"] == "sh":
            shell.append(block["body"])
        elif block["lang"] == "python":
            python.append(block["body"])
    assert len(shell) == 1 and len(python) == 1, "one block of commands, one of Python use"
    return files, shell[0], python[0]


def test_recipe_is_complete():
    files, shell, _ = recipe()
    assert sorted(files) == ["my_ops/CMakeLists.txt", "my_ops/my_ops.cpp", "my_ops/pyproject.toml"]
    assert "pip install --no-build-isolation ./my_ops" in shell
    assert 'entry-points."korvadyne.ops"' in files["my_ops/pyproject.toml"]
    # The Python versions the package builds for.
    assert "find_package(Python 3.12...<3.14 " in files["my_ops/CMakeLists.txt"]


def test_recipe_builds_and_runs_as_written(fresh_venv, tmp_path):
    files, shell, python_use = recipe()
    for name, body in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(body)
    python = fresh_venv()
    env = {**os.environ, "PATH": f"{python.parent}{os.pathsep}{os.environ['PATH']}"}
    env.pop("PYTHONPATH", None)

    commands = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", shell],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    # The last command, `python -m korvadyne ops`, shows the op and its shared object.
    (row,) = [line.split() for line in assert_exited(commands).splitlines() if "my_ops." in line]
    assert row[:2] == ["my_ops.count_chars", "cpp"]
    assert Path(row[2]).is_file() and Path(row[2]).name.startswith("my_ops.")
    assert Path(row[2]).is_relative_to(python.parent.parent)

    used = subprocess.run(
        [python, "-c", python_use],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    # Each print of the block says in its comment what it prints.
    promised = re.findall(r"^print\(.*\)\s+#\s*(.*)$", python_use, re.M)
    assert promised and assert_exited(used).splitlines() == promised


# The rest of the README: its shell and Python blocks, run in order ---------------------


def user_blocks() -> list[tuple[str, str]]:
    """(language, body) of every sh and python block outside the recipe, in order."""
    text = README.read_text()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    rest = text[:start] + (text[end:] if end != -1 else "")
    return [(b["lang"], b["body"]) for b in BLOCK.finditer(rest) if b["lang"] in ("sh", "python")]


def test_the_install_block_comes_first():
    (language, body), *later = user_blocks()
    assert language == "sh" and later
    # It installs korvadyne with both extras and the example plugin, from the clone.
    assert 'pip install ".[native,dask]"' in body
    assert "pip install --no-build-isolation ./examples/native_ops" in body


def test_ci_runs_the_readme_test_command():
    assert "`make test` runs the tests" in README.read_text()
    ci = (ROOT / ".ci" / "run").read_text()
    # As a command of its own, with no arguments: a line of it, or a step of a chain.
    assert re.search(r"(^|&&|[;{])\s*make test\s*(&&|;|$)", ci, re.MULTILINE), ci


@pytest.fixture
def clean_venv(fresh_venv, tmp_path):
    """A fresh venv that sees the test venv's packages, but for korvadyne's own: neither
    korvadyne nor any of its client modules is installed there until a block installs it."""
    python = fresh_venv()
    (pth,) = python.parent.parent.glob("lib/python*/site-packages/test-venv.pth")
    mirror = tmp_path / "site-packages"
    mirror.mkdir()
    for site in dict.fromkeys(pth.read_text().split()):
        for entry in Path(site).iterdir():
            theirs = entry.name.lower().startswith(("korvadyne", "my_ops", "my-ops"))
            if (
                not theirs
                and not entry.name.endswith(".pth")
                and not (mirror / entry.name).exists()
            ):
                (mirror / entry.name).symlink_to(entry)
    pth.write_text(f"{mirror}\n")
    return python


def test_the_readme_blocks_work_in_order_as_written(clean_venv, tmp_path):
    tree = copy_repository(tmp_path / "clone")
    env = {
        **os.environ,
        "PATH": f"{clean_venv.parent}{os.pathsep}{os.environ['PATH']}",
        # The build tools come from the test venv: no download. (Zero means off.)
        "PIP_NO_BUILD_ISOLATION": "0",
    }
    env.pop("PYTHONPATH", None)
    for number, (language, body) in enumerate(user_blocks()):
        if language == "sh":
            command = ["bash", "-euo", "pipefail", "-c", body]
        else:
            script = tmp_path / f"block_{number}.py"
            script.write_text(body)
            command = [clean_venv, script]
        result = subprocess.run(
            command, cwd=tree, env=env, capture_output=True, text=True, timeout=600
        )
        assert_exited(result)
        # Each print whose comment says what it prints prints just that.
        promised = re.findall(r"^\s*print\(.*\)\s+#\s*(.*)$", body, re.M)
        printed = result.stdout.splitlines()
        assert [line for line in printed if line in promised] == promised, body
