"""Pipeline.map and `python -m korvadyne run --dask` on a dask cluster across hosts: the
scheduler, two workers and the caller each in a network namespace of their own, joined
by a bridge; and a worker killed in the middle of a map, whose records the other runs.

Needs root and iproute2: skipped, naming the reason, where no network namespace can be
made, unless KORVADYNE_REQUIRE_NETNS=1 (CI) turns that into a failure."""

import itertools
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from netns_hosts import Network, Unavailable

pytestmark = pytest.mark.netns

TESTS = Path(__file__).resolve().parent
WORKERS = ("worker-1", "worker-2")
# The example's native ops and a Python op of tests/map_workers.py; workers.pid tells
# where each record ran.
STEPS = ["text.tokenize", "text.lowercase", "text.count", "workers.square", "workers.pid"]
WAIT = 60  # seconds, the bound of every wait
_ports = itertools.count(8786)  # one scheduler port per cluster


def cannot_run(reason: str):
    if os.environ.get("KORVADYNE_REQUIRE_NETNS") == "1":
        pytest.fail(f"{reason}; KORVADYNE_REQUIRE_NETNS=1 asks for this test to run")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    """The hosts: scheduler, worker-1, worker-2 and client."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        cannot_run("needs the dask extra: korvadyne[dask]")
    hosts = Network(tmp_path_factory.mktemp("host-logs"))
    try:
        try:
            hosts.open()
        except Unavailable as exc:
            cannot_run(str(exc))
        for name in ("scheduler", *WORKERS, "client"):
            hosts.add_host(name)
        yield hosts
    finally:
        hosts.close()


@pytest.fixture(scope="module")
def host_env(tmp_path_factory):
    """The environment of every process on the hosts, as if the same packages were
    installed on each: this venv's, and a plugin whose register() is
    map_workers.register (a dist-info on the search path), so that the workers and
    the command have its Python ops."""
    site = tmp_path_factory.mktemp("host-site")
    info = site / "korvadyne_host_ops-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: korvadyne-host-ops\nVersion: 1.0\n"
    )
    (info / "entry_points.txt").write_text("[korvadyne.ops]\nhost_ops = map_workers:register\n")
    search = os.pathsep.join([str(TESTS), str(site)])
    return {**os.environ, "PYTHONPATH": search, "PYTHONDONTWRITEBYTECODE": "1"}


READY = """
import sys
from distributed import Client

with Client(sys.argv[1], timeout="{wait}s") as client:
    client.wait_for_workers(2, timeout={wait})
"""


class Cluster:
    """A scheduler and two workers of one thread each, without a nanny: a worker
    killed stays dead, as on a lost host. Each is this venv's python."""

    def __init__(self, network: Network, env: dict, scratch: Path):
        self.network = network
        host, port = network.address("scheduler"), str(next(_ports))
        self.address = f"tcp://{host}:{port}"
        python = (sys.executable, "-m")
        scheduler = ("distributed.cli.dask_scheduler", "--host", host, "--port", port)
        # The scheduler serves HTTP (health, metrics) even without a dashboard: on a port
        # of its choice, not 8787, which the next cluster's scheduler may take.
        http = ("--no-dashboard", "--dashboard-address", ":0")
        self.processes = [network.start("scheduler", *python, *scheduler, *http, env=env)]
        self.workers = [
            network.start(
                name,
                *python,
                "distributed.cli.dask_worker",
                self.address,
                *("--host", network.address(name), "--name", name, "--nthreads", "1"),
                *("--no-nanny", "--no-dashboard", "--death-timeout", str(WAIT)),
                *("--local-directory", str(scratch / name)),
                env=env,
            )
            for name in WORKERS
        ]
        self.processes += self.workers
        ready = network.run(
            "client",
            sys.executable,
            "-c",
            READY.format(wait=WAIT),
            self.address,
            env=env,
            timeout=2 * WAIT,
        )
        assert ready.returncode == 0, f"the cluster did not start:\n{ready.stderr}{self.logs()}"

    def logs(self) -> str:
        return "".join(
            f"\n---- {host}\n{self.network.log(host)}" for host in ("scheduler", *WORKERS)
        )

    def stop(self) -> None:
        for process in reversed(self.processes):
            self.network.kill(process)


@pytest.fixture
def cluster(network, host_env, tmp_path):
    """A cluster of its own for each test, its workers connected; killed afterwards."""
    started = Cluster(network, host_env, tmp_path)
    try:
        yield started
    finally:
        started.stop()


# Runs on the client host: the records mapped in this process, then on the cluster
# once per batch size (None: map's default), each in input order.
MAP = """
import json, os
from distributed import Client
from korvadyne import Pipeline, load_plugins

load_plugins()
steps = {steps!r}
records = [
    {{"text": f"Word{{i}} the THE w{{i % 7}} café", "n": i, **{extra!r}}} for i in range({count})
]
# workers.hold changes nothing: the run here leaves it out, so as not to wait.
here = Pipeline([step for step in steps if step != "workers.hold"])
expected = [d.payload for d in here.map([dict(record) for record in records])]
runs = []
with Client({address!r}, timeout="{wait}s") as client:
    for batch_size in {batch_sizes!r}:
        mapped = Pipeline(steps).map(records, client=client, batch_size=batch_size)
        runs.append([d.payload for d in mapped])
print(json.dumps({{"pid": os.getpid(), "expected": expected, "runs": runs}}))
"""


def map_script(cluster, *, steps=STEPS, count, batch_sizes, extra=None):
    return MAP.format(
        steps=steps,
        count=count,
        extra=extra or {},
        address=cluster.address,
        batch_sizes=batch_sizes,
        wait=WAIT,
    )


def where_ran(payloads):
    """The payloads without the process id that each ran in, and the ids."""
    return [{k: v for k, v in p.items() if k != "pid"} for p in payloads], {
        p["pid"] for p in payloads
    }


def test_map_on_workers_across_hosts_gives_the_in_process_payloads(network, cluster, host_env):
    script = map_script(cluster, count=300, batch_sizes=[3, None])
    result = network.run("client", sys.executable, "-c", script, env=host_env, timeout=2 * WAIT)
    assert result.returncode == 0, result.stderr + cluster.logs()
    report = json.loads(result.stdout)
    expected, (here,) = where_ran(report["expected"])
    assert here == report["pid"] and len(expected) == 300
    assert {"tokens", "counts", "square"} <= set(expected[0])
    workers = {worker.pid for worker in cluster.workers}
    small, default = report["runs"]
    assert where_ran(small) == (expected, workers)  # 100 batches: both workers had some
    payloads, pids = where_ran(default)
    assert payloads == expected and pids <= workers  # one batch of 300


def test_run_command_on_workers_across_hosts_writes_the_in_process_lines(
    network, cluster, host_env
):
    lines = "".join(
        json.dumps({"text": f"Fish{i} fish, {i % 5}", "n": i}) + "\n" for i in range(300)
    )
    command = [sys.executable, "-m", "korvadyne", "run", *STEPS]
    here = network.run("client", *command, input=lines, env=host_env)
    there = network.run("client", *command, "--dask", cluster.address, input=lines, env=host_env)
    assert (here.returncode, here.stderr) == (0, "")
    assert (there.returncode, there.stderr) == (0, ""), cluster.logs()
    expected, _ = where_ran([json.loads(line) for line in here.stdout.splitlines()])
    payloads, pids = where_ran([json.loads(line) for line in there.stdout.splitlines()])
    assert len(expected) == 300 and payloads == expected
    assert pids <= {worker.pid for worker in cluster.workers}


def wait_for_files(folder: Path, prefix: str, client: subprocess.Popen) -> list[Path]:
    """The files of `folder` named from `prefix`, once there is one: at most WAIT
    seconds, and no longer than the client runs."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and client.poll() is None:
        found = [path for path in folder.iterdir() if path.name.startswith(prefix)]
        if found:
            return found
        time.sleep(0.02)
    pytest.fail(f"no file {prefix}* in {folder} within {WAIT} s (client status {client.poll()})")


def test_a_worker_killed_in_a_map_leaves_every_record_to_the_other(
    network, cluster, host_env, tmp_path
):
    # Each worker holds its first record until the file "go" exists, leaving a file
    # named by its process and the record: worker-1 dies inside a record, with the
    # map under way, whatever the timing.
    hold = tmp_path / "hold"
    hold.mkdir()
    script = map_script(
        cluster,
        steps=["workers.hold", *STEPS],
        count=40,
        batch_sizes=[2],
        extra={"hold": str(hold)},
    )
    with open(tmp_path / "client.log", "wb") as log:
        client = network.start(
            "client", sys.executable, "-c", script, env=host_env, stdout=subprocess.PIPE, stderr=log
        )
    killed, survivor = cluster.workers
    try:
        started = wait_for_files(hold, f"{killed.pid}-", client)
        network.kill(killed)
        (hold / "go").touch()
        out, _ = client.communicate(timeout=2 * WAIT)
    finally:
        network.kill(client)
    assert client.returncode == 0, (tmp_path / "client.log").read_text() + cluster.logs()
    report = json.loads(out)
    expected, _ = where_ran(report["expected"])
    (run,) = report["runs"]
    # Every record once, in order, all from the survivor.
    assert where_ran(run) == (expected, {survivor.pid})
    assert [payload["n"] for payload in run] == list(range(40))
    # The record that worker-1 held ran again on the survivor: its op ran twice.
    held = [int(path.name.split("-")[1]) for path in started]
    assert all((hold / f"{survivor.pid}-{n}").exists() for n in held)
