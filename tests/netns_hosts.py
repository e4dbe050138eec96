"""Hosts on one machine for tests: network namespaces on a bridge, made and removed with
iproute2, and the processes started in them."""

import contextlib
import os
import shutil
import signal
import subprocess
import uuid
from pathlib import Path

SUBNET = "10.201.0"  # the hosts' addresses, seen by no namespace but theirs
BRIDGE = "bridge0"


class Unavailable(Exception):
    """Network namespaces cannot be made here; the message says why."""


def _ip(*args: str) -> str:
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout


class Network:
    """Hosts, each a network namespace with one address on a bridge. The bridge lies
    in a namespace of its own, the switch, so that this machine's own network does not
    change and runs at once never meet: every name holds the run's own token.
    `close()` kills what was started here and removes every namespace made, also
    after a failure half way."""

    def __init__(self, logs: Path):
        self.logs = logs
        self._token = uuid.uuid4().hex[:8]
        self._namespaces: list[str] = []
        self._hosts: dict[str, tuple[str, str]] = {}  # name -> (namespace, address)
        self._processes: list[subprocess.Popen] = []
        self._switch = ""

    def open(self) -> None:
        """Makes the switch; raises Unavailable where no namespace can be made."""
        if os.geteuid() != 0:
            raise Unavailable("needs root to make network namespaces")
        if shutil.which("ip") is None:
            raise Unavailable("needs iproute2's ip to make network namespaces")
        try:
            self._switch = self._namespace("switch")
        except RuntimeError as exc:
            raise Unavailable(f"cannot make a network namespace: {exc}") from exc
        _ip("-n", self._switch, "link", "add", BRIDGE, "type", "bridge")
        _ip("-n", self._switch, "link", "set", BRIDGE, "up")

    def _namespace(self, name: str) -> str:
        namespace = f"korvadyne-{self._token}-{name}"
        _ip("netns", "add", namespace)
        self._namespaces.append(namespace)
        return namespace

    def add_host(self, name: str) -> str:
        """A host named `name`, joined to the bridge by a veth pair; returns its address."""
        namespace = self._namespace(name)
        address = f"{SUBNET}.{len(self._hosts) + 1}"
        port = f"port{len(self._hosts) + 1}"
        _ip(
            "-n",
            self._switch,
            "link",
            "add",
            port,
            "type",
            "veth",
            "peer",
            "name",
            "eth0",
            "netns",
            namespace,
        )
        _ip("-n", self._switch, "link", "set", port, "master", BRIDGE, "up")
        _ip("-n", namespace, "addr", "add", f"{address}/24", "dev", "eth0")
        _ip("-n", namespace, "link", "set", "eth0", "up")
        _ip("-n", namespace, "link", "set", "lo", "up")
        self._hosts[name] = (namespace, address)
        return address

    def address(self, host: str) -> str:
        return self._hosts[host][1]

    def _in(self, host: str, argv: tuple[str, ...]) -> list[str]:
        # ip netns exec runs the command in place of itself: the process is the command.
        return ["ip", "netns", "exec", self._hosts[host][0], *argv]

    def start(self, host: str, *argv: str, **popen) -> subprocess.Popen:
        """Starts `argv` on the host in a session of its own, by default with its
        output appended to the log `<host>.log` (see `log`)."""
        with open(self.logs / f"{host}.log", "ab") as log:
            options = {"stdin": subprocess.DEVNULL, "stdout": log, "stderr": log, **popen}
            process = subprocess.Popen(self._in(host, argv), start_new_session=True, **options)
        self._processes.append(process)
        return process

    def run(self, host: str, *argv: str, timeout: float = 60, **options):
        """Runs `argv` on the host to its end, its streams captured as text."""
        return subprocess.run(
            self._in(host, argv), capture_output=True, text=True, timeout=timeout, **options
        )

    def log(self, host: str) -> str:
        path = self.logs / f"{host}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    @staticmethod
    def kill(process: subprocess.Popen) -> None:
        """Kills a process started here and its session (SIGKILL), and waits for it."""
        if process.poll() is None:
            with contextlib.suppress(ProcessLookupError):  # it ended in between
                os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=30)

    def close(self) -> None:
        """Kills every process started here, then removes every namespace: each is
        tried whatever the others raise, and the errors are raised together."""
        errors = []
        for process in self._processes:
            try:
                self.kill(process)
            except Exception as exc:
                errors.append(exc)
        self._processes.clear()
        for namespace in reversed(self._namespaces):
            try:
                # Whatever is left in a namespace of ours, a process of ours started.
                for pid in _ip("netns", "pids", namespace).split():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(pid), signal.SIGKILL)
                _ip("netns", "del", namespace)
            except Exception as exc:
                errors.append(exc)
        self._namespaces.clear()
        if errors:
            raise ExceptionGroup("cleaning up the hosts' namespaces", errors)
