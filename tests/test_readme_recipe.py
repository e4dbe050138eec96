"""The README's native-op recipe, taken from README.md itself, builds and runs as written."""

import os
import re
import subprocess
from pathlib import Path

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
