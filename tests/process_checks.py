"""Checks on a finished child process that show all it printed when they fail."""

import shlex
import subprocess


def assert_exited(
    result: subprocess.CompletedProcess, status: int = 0, *, stderr: str | None = None
) -> str:
    """Fails unless the child exited with `status` and, where `stderr` is given,
    wrote exactly that to stderr; the failure shows the command and both of the
    child's streams. Returns the child's stdout."""
    assert result.returncode == status, (
        f"exit status {result.returncode}, expected {status}{_report(result)}"
    )
    if stderr is not None:
        assert result.stderr == stderr, f"stderr is not {stderr!r}{_report(result)}"
    return result.stdout


def _report(result: subprocess.CompletedProcess) -> str:
    args = result.args
    command = args if isinstance(args, str) else shlex.join(str(arg) for arg in args)
    return f"\ncommand: {command}\n---- stdout\n{result.stdout}\n---- stderr\n{result.stderr}\n----"
