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

demo: install
	$(PY) examples/demo.py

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

$(PY_ASAN):
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (pyenv or python3.12 on PATH)"; exit 1; }
	$(PYTHON312) -m venv $(VENV_ASAN)
	$(PIP_ASAN) install --upgrade pip

.PHONY: sanitize

# The client finds the installed header by path: importing korvadyne here
# would load the instrumented _backend without the runtime preloaded.
sanitize: $(PY_ASAN)
	$(PIP_ASAN) install $(SANITIZE_BUILD) -Cbuild-dir=build/asan ".[test]"
	$(PIP_ASAN) install --no-build-isolation $(SANITIZE_BUILD) -Cbuild-dir=build/asan \
		-Ccmake.define.KORVADYNE_INCLUDE="$$($(PY_ASAN) -c 'import sysconfig; print(sysconfig.get_path("platlib"))')/korvadyne/include" \
		./tests/native
	$(SANITIZE_ENV) $(PY_ASAN) -m pytest

clean:
	rm -rf $(VENV) build tests/native/build
