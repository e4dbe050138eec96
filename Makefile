# Set-up, tests and demo. Every target does its own set-up on a fresh machine.

# Python 3.12: pyenv's install when there is one, else python3.12 on PATH.
PYTHON312 ?= $(shell p=$$(pyenv prefix 3.12 2>/dev/null) && [ -x "$$p/bin/python3.12" ] \
	&& echo "$$p/bin/python3.12" || command -v python3.12)

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q

.PHONY: test demo install test-client example test-debug package-test clean

# Every venv of ours: .venv, .venv-debug, .venv-asan.
%/bin/python:
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (pyenv or python3.12 on PATH)"; exit 1; }
	$(PYTHON312) -m venv $*
	$@ -m pip --disable-pip-version-check -q install --upgrade pip

install: $(PY)
	$(PIP) install ".[test,dask]"

# Built against the installed korvadyne, as any client module would be.
test-client: install
	$(PIP) install --no-build-isolation ./tests/native

# The example client, found by its CMake through korvadyne's entry point.
example: install
	$(PIP) install --no-build-isolation ./examples/native_ops

test: test-client example
	$(PY) -m pytest

# Debug build (no NDEBUG): pybind11 then refuses any reference-count change made
# without the interpreter lock, which the threaded cases would reveal.
VENV_DEBUG := .venv-debug
PY_DEBUG := $(VENV_DEBUG)/bin/python
PIP_DEBUG := $(PY_DEBUG) -m pip --disable-pip-version-check -q
DEBUG_BUILD := -Ccmake.build-type=Debug

test-debug: $(PY_DEBUG)
	$(PIP_DEBUG) install $(DEBUG_BUILD) ".[test]"
	$(PIP_DEBUG) install --no-build-isolation $(DEBUG_BUILD) ./tests/native
	$(PY_DEBUG) -m pytest -m threads

# Benchmark of the hot paths; its native helper is a client module like the test client.
.PHONY: bench bench-smoke bench-client
bench-client: install
	$(PIP) install --no-build-isolation ./benchmarks/native

bench: bench-client
	$(PY) benchmarks/bench.py --json build/bench.json

# Small sizes, for CI: checks that the benchmark still runs.
bench-smoke: bench-client
	$(PY) benchmarks/bench.py --quick

demo: example
	$(PY) examples/demo.py

# The wheel in a fresh venv (its test extras bring the build tools), the example
# built against that install alone, and the demo run there. With site-packages
# off CMake's search path, only the cmake.root entry point can find korvadyne.
PKG := build/package-test
package-test: $(PY)
	rm -rf $(PKG)
	$(PIP) wheel . --no-deps -w $(PKG)/dist -Cbuild-dir=$(PKG)/build
	$(PYTHON312) -m venv $(PKG)/venv
	$(PKG)/venv/bin/python -m pip --disable-pip-version-check -q install \
		"$$(ls $(PKG)/dist/korvadyne-*.whl)[test]"
	$(PKG)/venv/bin/python -m pip --disable-pip-version-check -q install --no-build-isolation \
		-Csearch.site-packages=false -Cbuild-dir=$(CURDIR)/$(PKG)/example-build ./examples/native_ops
	cd $(PKG) && venv/bin/python $(CURDIR)/examples/demo.py

# Debug build of _backend and the test client with ASan and UBSan, in a venv of
# its own, and the whole suite run with the sanitizer runtime preloaded: the
# interpreter itself is not instrumented, so ASan must come first in the
# process. libstdc++ is preloaded too so that ASan can intercept C++ throws.
# The interpreter's own allocations are never freed at exit: no leak check.
VENV_ASAN := .venv-asan
PY_ASAN := $(VENV_ASAN)/bin/python
PIP_ASAN := $(PY_ASAN) -m pip --disable-pip-version-check -q
SANITIZE_BUILD := -Ccmake.build-type=Debug -Ccmake.define.KORVADYNE_SANITIZE=address,undefined
SANITIZE_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: sanitize

# The clients' builds import the installed, instrumented korvadyne (its CMake
# entry point), so they run with the runtime preloaded too. The example module
# is built as it is, without sanitizers: a client as any other.
sanitize: $(PY_ASAN)
	$(PIP_ASAN) install $(SANITIZE_BUILD) -Cbuild-dir=build/asan ".[test]"
	$(SANITIZE_ENV) $(PIP_ASAN) install --no-build-isolation $(SANITIZE_BUILD) \
		-Cbuild-dir=build/asan ./tests/native
	$(SANITIZE_ENV) $(PIP_ASAN) install --no-build-isolation -Ccmake.build-type=Debug \
		-Cbuild-dir=build/asan ./examples/native_ops
	$(SANITIZE_ENV) $(PY_ASAN) -m pytest

clean:
	rm -rf $(VENV) $(VENV_DEBUG) $(VENV_ASAN) build tests/native/build examples/native_ops/build
