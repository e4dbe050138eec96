"""Shared fixtures: unique op names, the native test client, pipelines, fresh interpreters."""

import itertools
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from korvadyne import Pipeline, register_py_op
from process_checks import assert_exited

_counter = itertools.count()


@pytest.fixture
def prefix(request: pytest.FixtureRequest) -> str:
    """A name prefix no other test uses: the op table only ever grows."""
    return f"{request.node.name}#{next(_counter)}."


def _make_pipeline(*names):
    pipeline = Pipeline()
    for name in names:
        pipeline.add_step(name)
    return pipeline


@pytest.fixture(scope="session")
def make_pipeline():
    """`make_pipeline(*names)`: a Pipeline with those steps, in order."""
    return _make_pipeline


@pytest.fixture
def ops(prefix):
    """Registers Python ops under prefixed names; `ops.log` records every call in order."""

    class Ops:
        log = []

        def add(self, name, body=None):
            full = prefix + name

            def op(data):
                self.log.append(name)
                if body is not None:
                    return body(data)

            register_py_op(full, op)
            return full

    return Ops()


@pytest.fixture(scope="session")
def client():
    """The native test client, a korvadyne client module built by `make test`."""
    try:
        import korvadyne_test_client
    except ImportError as exc:
        pytest.fail(f"native test client not built (run `make test-client`): {exc}")
    return korvadyne_test_client


@pytest.fixture(scope="session")
def text_ops():
    """The example's ops, registered once: their names are fixed, not per test."""
    try:
        import korvadyne_text_ops
    except ImportError as exc:
        pytest.fail(f"example not built (run `make example`): {exc}")
    korvadyne_text_ops.register()
    return korvadyne_text_ops


def _run_python(code: str, *, executable: str = sys.executable, timeout: float = 120):
    return subprocess.run(
        [executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )


@pytest.fixture(scope="session")
def run_python():
    """Runs code in a fresh interpreter (cases that poison or end the process)."""
    return _run_python


@pytest.fixture(scope="session")
def assert_python_ok():
    """`assert_python_ok(code, *, stderr=None, **run_options) -> stdout`: runs code as
    `run_python` does and fails, showing the child's command and both its streams,
    unless it exits 0 and, where `stderr` is given, writes exactly that to stderr."""

    def run(code: str, *, stderr: str | None = None, **run_options) -> str:
        return assert_exited(_run_python(code, **run_options), stderr=stderr)

    return run


# A venv of its own for tests that install something ----------------------------


@pytest.fixture(scope="session")
def fresh_venv(tmp_path_factory):
    """Makes a new venv that also sees the test venv's packages, pip included.

    A .pth file puts the test venv's site-packages after the new venv's own, so
    that nothing needs a download, while what a test installs stays in the new
    venv. Its `pip` is the test venv's pip run by the new venv's python, which
    installs into the new venv (and never removes what lies outside it): much
    cheaper than installing pip again. Returns a function that makes a venv and
    returns its python.
    """

    def make() -> Path:
        venv = tmp_path_factory.mktemp("venv")
        subprocess.run(
            [sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=120
        )
        python = venv / "bin" / "python"
        query = "import sysconfig; print(sysconfig.get_path('purelib'))"
        site = subprocess.run(
            [python, "-c", query], check=True, capture_output=True, text=True, timeout=60
        ).stdout.strip()
        ours = dict.fromkeys(sysconfig.get_path(key) for key in ("purelib", "platlib"))
        Path(site, "test-venv.pth").write_text("".join(f"{path}\n" for path in ours))
        pip = venv / "bin" / "pip"
        pip.write_text('#!/bin/sh\nexec "$(dirname "$0")/python" -m pip "$@"\n')
        pip.chmod(0o755)
        return python

    return make


# Fixtures whose tests build or install packages, or run mypy: they exercise
# pip, CMake and the type checker rather than korvadyne's native code, and the
# sanitizer run leaves them out (their subprocesses would all run under ASan).
_BUILDING_FIXTURES = {"fresh_venv", "plugin_venv", "mypy"}


def pytest_collection_modifyitems(items):
    for item in items:
        if _BUILDING_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.builds)


# Plugins written as files, found without pip ---------------------------------


class PluginSite:
    """A search path of its own: korvadyne and orjson, which its command line reads JSON
    with, linked from the test venv, and the plugins a test writes there. Each plugin
    distribution is its modules and a ``*.dist-info`` declaring its entry points,
    which importlib.metadata finds on sys.path as an installed one: no pip, no venv.
    Python runs there with -S (no site-packages), so that no installed plugin, the
    example's included, loads."""

    def __init__(self, root: Path):
        self.root = root
        self.paths: list[Path] = []
        self.base = root / "korvadyne-only"
        self.base.mkdir()
        import orjson

        import korvadyne

        for package in (korvadyne, orjson):
            (self.base / package.__name__).symlink_to(Path(package.__file__).parent)

    def add(self, dist: str, modules: dict[str, str], entry_points: dict[str, str]) -> None:
        """A distribution `dist` with these modules (name -> source) and entry points in
        the group korvadyne.ops (name -> "module:function"), in that order. The search
        path holds distributions in the order they were added."""
        site = self.root / dist
        info = site / f"{dist.replace('-', '_')}-1.0.dist-info"
        info.mkdir(parents=True)
        for module, source in modules.items():
            (site / f"{module}.py").write_text(textwrap.dedent(source))
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {dist}\nVersion: 1.0\n")
        points = "".join(f"{name} = {target}\n" for name, target in entry_points.items())
        (info / "entry_points.txt").write_text(f"[korvadyne.ops]\n{points}")
        self.paths.append(site)

    def environ(self) -> dict[str, str]:
        """The environment in which ``python -S`` finds korvadyne and these plugins, with a
        cache of the plugins' entry points of its own."""
        search = os.pathsep.join(str(path) for path in [*self.paths, self.base])
        cache = str(self.root / "cache")
        return {
            **os.environ,
            "PYTHONPATH": search,
            "PYTHONDONTWRITEBYTECODE": "1",
            "XDG_CACHE_HOME": cache,
        }

    def run(self, *args: str, env: dict[str, str] | None = None, timeout: float = 60, **kwargs):
        """Runs ``python -S *args`` there; stdout and stderr as text, unless redirected."""
        kwargs.setdefault("capture_output", "stdout" not in kwargs)
        return subprocess.run(
            [sys.executable, "-S", *args],
            text=True,
            errors="backslashreplace",
            timeout=timeout,
            env={**self.environ(), **(env or {})},
            **kwargs,
        )


@pytest.fixture
def plugin_site(tmp_path) -> PluginSite:
    """Plugins written as files, and Python run where they are the only ones installed."""
    return PluginSite(tmp_path)
