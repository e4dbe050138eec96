"""The installed extension exports PyInit__backend and nothing else of its own."""

import subprocess

import korvadyne._backend as backend


def defined_dynamic_symbols(path: str) -> set[str]:
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True, timeout=60
    ).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.strip()}


def test_only_the_entry_point_is_exported():
    assert defined_dynamic_symbols(backend.__file__) == {"PyInit__backend"}
