# The two commands of the README:
#   make demo   converts a model
#   make test   builds everything and runs every test
# Both install the Debian packages they need first (scripts/install-deps.sh).

PYTHON ?= /usr/bin/python3
BUILD ?= build
BUILD_SAN ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD)/python PYTHONDONTWRITEBYTECODE=1

.PHONY: all deps configure build test test-cpp test-python test-sanitize demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python

# The core and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOXA_SANITIZE=ON -DOXA_PYTHON=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

demo: build
	$(PYENV) $(PYTHON) scripts/demo.py

# Conversion times and peak memory against the copy floor, and the graph operation cases
# (Google Benchmark, built with OXA_BENCH=ON in the same build directory). BENCH_RUNS=n sets the
# number of timed conversions per model.
BENCH_RUNS ?= 9
bench: build
	cmake -S . -B $(BUILD) -DOXA_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target graph_bench
	$(PYENV) $(PYTHON) bench/run.py --runs $(BENCH_RUNS) --work-dir $(BUILD)/bench-models --graph-bench $(BUILD)/bench/graph_bench

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
