"""Shared fixtures: unique op names, the native test client, pipelines, fresh interpreters."""

import itertools
import os
import subprocess
import sys
import textwrap

import pytest

from korvadyne import Pipeline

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


@pytest.fixture(scope="session")
def client():
    """The native test client, a korvadyne client module built by `make test`."""
    try:
        import korvadyne_test_client
    except ImportError as exc:
        pytest.fail(f"native test client not built (run `make test-client`): {exc}")
    return korvadyne_test_client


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
