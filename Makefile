# Set-up, tests and demo. Every target does its own set-up on a fresh machine.

# Python 3.12: pyenv's install when there is one, else python3.12 on PATH.
PYTHON312 ?= $(shell p=$$(pyenv prefix 3.12 2>/dev/null) && [ -x "$$p/bin/python3.12" ] \
	&& echo "$$p/bin/python3.12" || command -v python3.12)

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q

.PHONY: test demo install test-client clean

$(PY):
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (pyenv or python3.12 on PATH)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PIP) install --upgrade pip

install: $(PY)
	$(PIP) install ".[test]"

# Built against the installed korvadyne, as any client module would be.
test-client: install
	$(PIP) install --no-build-isolation ./tests/native

test: test-client
	$(PY) -m pytest

# Benchmark of the hot paths; its native helper is a client module like the test client.
.PHONY: bench bench-smoke bench-client
bench-client: install
	$(PIP) install --no-build-isolation ./benchmarks/native

bench: bench-client
	$(PY) benchmarks/bench.py --json build/bench.json

# Small sizes, for CI: checks that the benchmark still runs.
bench-smoke: bench-client
	$(PY) benchmarks/bench.py --quick

demo: install
	$(PY) examples/demo.py

clean:
	rm -rf $(VENV) build tests/native/build
