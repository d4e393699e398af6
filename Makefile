# Two commands do everything on a fresh machine: `make demo` and `make test`.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
APT_PACKAGES := libeigen3-dev libgtest-dev
# Only the loader fuzzing needs clang (16: the first with std::source_location
# over libstdc++) and its libFuzzer runtime.
FUZZ_APT_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_SECONDS := 5
JOBS := $(shell nproc)
CMAKE := $(VENV)/bin/cmake

.PHONY: demo test deps build cpp-test asan-test fuzz-build fuzz-test py-test bench clean

demo: build
	$(PY) examples/quickstart.py

test: cpp-test asan-test fuzz-test py-test

# System packages (only when missing) and a virtual environment with the
# Python tools; both steps are no-ops once done.
deps: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml Makefile
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade "numpy>=1.26" "scipy" "pytest" "scikit-build-core>=0.10" "cmake>=3.25" "ninja" "scipy-openblas32>=0.3.28"
	touch $@

build: deps
	$(PY) -m pip install -q --no-build-isolation .

cpp-test: deps
	$(CMAKE) -S . -B build/test -G Ninja -DQUARN_BUILD_PYTHON=OFF -DQUARN_BUILD_TESTS=ON -DQUARN_BUILD_BENCH=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

asan-test: deps
	$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_BUILD_PYTHON=OFF -DQUARN_BUILD_TESTS=ON -DQUARN_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# The two model loaders under libFuzzer with ASan/UBSan (leaks included), a
# few seconds each from the committed saved models; fuzz/run_fuzz.sh runs longer.
fuzz-build: deps
	@missing=""; for p in $(FUZZ_APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	$(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARN_BUILD_PYTHON=OFF -DQUARN_SANITIZE=ON -DQUARN_BUILD_FUZZ=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS) --target fuzz_load_bytes fuzz_load_json

fuzz-test: fuzz-build
	fuzz/run_fuzz.sh $(FUZZ_SECONDS)

py-test: build
	$(PY) -m pytest -q tests/python

bench: build
	$(PY) bench/bench_fit.py
	$(PY) bench/bench_concurrency.py
	$(PY) bench/bench_gamlss.py
	$(PY) bench/bench_memory.py

clean:
	rm -rf build
