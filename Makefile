# The commands of the README:
#   make demo     builds the Python package only, converts two models (ResNet-18 via ONNX, a TFLite
#                 model) and checks their values
#   make test     builds everything and runs every test
#   make verify   converts N generated models and checks them against outside references
# Both install the Debian packages they need first (scripts/install-deps.sh).

PYTHON ?= /usr/bin/python3
BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD)/python PYTHONDONTWRITEBYTECODE=1

.PHONY: all deps configure build test test-cpp test-python sanitize-build test-sanitize test-python-sanitize \
	fuzz-build fuzz fuzz-smoke demo demo-notice bench verify mutate clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# ctest shows a skipped test as "(Skipped)" alone: the reasons, from its JUnit file, are listed after.
CTEST_SKIPS = $(PYTHON) scripts/ctest_skips.py
test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) --output-junit $(CURDIR)/$(BUILD)/Testing/ctest-results.xml
	@$(CTEST_SKIPS) $(BUILD)/Testing/ctest-results.xml

# pytest-xdist spreads the Python tests over every core (PYTEST_JOBS=1 runs them in one process);
# the tests of one xdist_group run in one worker (the verify sample: its models are converted once,
# by a pool of its own, not once in every worker that runs one of its tests). PYTEST_JOBS reaches
# the tests too: the verify sample's pool has that many workers (none of its own at 1).
PYTEST_JOBS ?= auto
PYTEST_DIST = $(if $(filter 1 0,$(PYTEST_JOBS)),-n 0,-n $(PYTEST_JOBS) --dist loadgroup)
PYTEST_ENV = PYTEST_JOBS=$(PYTEST_JOBS)
test-python: build
	$(PYTEST_ENV) $(PYENV) $(PYTHON) -m pytest -q -rs -p no:cacheprovider $(PYTEST_DIST) tests/python

test: test-cpp test-python

# The core and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer. The same
# build tree also holds the extension modules for test-python-sanitize, so the core is compiled
# once for both.
sanitize-build: deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOXA_SANITIZE=ON -DOXA_PYTHON=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)

test-sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_SAN) --output-on-failure --no-tests=error -j $(JOBS) --output-junit $(CURDIR)/$(BUILD_SAN)/Testing/ctest-results.xml
	@$(CTEST_SKIPS) $(BUILD_SAN)/Testing/ctest-results.xml

# The Python tests against the sanitized core. /usr/bin/python3 itself is not instrumented, so the
# compiler's ASan runtime is preloaded (it must come before every other library), and the C++
# runtime with it: the interpreter does not link it, and ASan resolves the exception throw it
# intercepts only at start-up (without it every C++ exception aborts). Leak checking
# is off for this run only: the interpreter deliberately leaves its own objects (interned strings,
# module state, type objects) to the OS at exit, and those reports would bury any real one; the
# core's leaks are checked by test-sanitize and the fuzz targets.
SAN_CXX = $$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(BUILD_SAN)/CMakeCache.txt)
test-python-sanitize: sanitize-build
	LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(BUILD_SAN)/python PYTHONDONTWRITEBYTECODE=1 \
	$(PYTHON) -m pytest -q -p no:cacheprovider $(PYTEST_DIST) tests/python

# The libFuzzer targets (clang, with ASan and UBSan), each run for FUZZ_SECONDS from seeds made
# in the fuzz build tree; FUZZ_JOBS targets at a time. fuzz-smoke is the short run of CI.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOXA_FUZZ=ON -DOXA_PYTHON=OFF -DOXA_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

fuzz: fuzz-build
	$(PYTHON) tests/fuzz/run.py --build $(BUILD_FUZZ) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	$(PYTHON) tests/fuzz/run.py --build $(BUILD_FUZZ) --seconds 10 --jobs $(JOBS)

# The demo builds only liboxa and the Python package (target oxa_python), not the C++ tests. What
# the first build costs is said before it starts (demo-notice comes first).
demo: demo-notice deps configure
	cmake --build $(BUILD) -j $(JOBS) --target oxa_python
	$(PYENV) $(PYTHON) scripts/demo.py --out $(BUILD)/demo

demo-notice:
	@echo "make demo: the first run compiles the library and the Python package (about 140 C++ files,"
	@echo "several minutes on a machine of a few cores) into $(BUILD); later runs build only what changed."

# N generated models (tests/python/verify), shared over the routes from seed SEED, each converted
# under every pipeline variant (every pass on, each skip key, several at once) and option draw
# (quant_channel, input_type, output_type, activation_datatype, transpose_conv_filter_datatype,
# panel_shuffle, subgraph_names, default_shape; each alone and two to four at once) and checked by
# value, at the exact shapes docs/usage.md gives, against torch, Arm NN or numpy. Every failing model goes to VERIFY_OUT (new/ and known/, with its inputs and reference
# outputs); the counts per route and per failure kind are printed, and the output ends with the
# coverage lines: per translator table the translators drawn and those never drawn, then the same
# for the optimizer's options, then the named steps fired and, per step, the models where it
# declined. Exits non-zero on a failure verify/known.py does not explain, or when a step or
# condition in reach of the routes run has not shown in N models and up to MORE more (default
# 30000): where the N models do not show every step and condition, verify draws more models from
# the same seed, 1000 at a time per route, so a small N still converts a thousand models or more
# (the progress line counts them). MORE=0 draws none: the run is the N models alone, and what they
# did not show is listed ("coverage not checked"), not a failure.
# ROUTES=tflite,mmdnn shares the N models out over those routes only (default: every route).
# MUTANTS=1 also checks mutants of every converted file (a filter or bias off by 1 %, an output's
# zero point or scale off by a step, an activation or relu left out, an axis moved, operands
# swapped) and prints per route how many the check catches. A model whose check takes longer than
# MODEL_TIMEOUT seconds (default 120) fails as a hang, naming the variant it was converting; the
# run goes on with the others.
N ?= 2000
SEED ?= 1
MORE ?=
ROUTES ?=
MUTANTS ?=
VERIFY_OUT ?= $(BUILD)/verify-failures
VERIFY_JOBS ?= 8
MODEL_TIMEOUT ?=
verify: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/tests/python PYTHONDONTWRITEBYTECODE=1 \
	$(PYTHON) -m verify --n $(N) --seed $(SEED) $(if $(MORE),--more $(MORE)) $(if $(ROUTES),--routes $(ROUTES)) \
	  $(if $(MUTANTS),--mutants) --out $(VERIFY_OUT) --jobs $(VERIFY_JOBS) \
	  $(if $(MODEL_TIMEOUT),--model-timeout $(MODEL_TIMEOUT))

# COUNT single-point mutants of the converter's source (folds, clean-ups, translators), drawn at
# random from MUTATE_SEED (tools/mutate.py says how), each built in a scratch copy of the tree
# (MUTATE_WORK, with a build tree of its own; the working tree is never written) and run through
# verify's N models (default 3000 here) from SEED; prints the kill rate and the survivors with their
# place. SAMPLE=1 also runs the fixed-seed sample of make test on each mutant. PART=K/P runs the
# K-th of P shares of the draw (each with a MUTATE_WORK of its own), so that P runs share it.
COUNT ?= 100
MUTATE_SEED ?= 1
MUTATE_WORK ?= $(BUILD)/mutate/tree
SAMPLE ?=
PART ?=
FILES ?=
mutate: deps
	$(PYTHON) tools/mutate.py --count $(COUNT) --seed $(MUTATE_SEED) --n $(if $(filter command line environment,$(origin N)),$(N),3000) \
	  --verify-seed $(SEED) --jobs $(VERIFY_JOBS) --work $(MUTATE_WORK) $(if $(ROUTES),--routes $(ROUTES)) $(if $(SAMPLE),--sample) \
	  $(if $(PART),--part $(PART)) $(if $(FILES),--files $(FILES))

# Conversion times and peak memory against the copy floor, one conversion in a new process against
# a fair floor, and the graph operation cases (Google Benchmark, built with OXA_BENCH=ON in a tree
# of their own, BUILD_BENCH, so that the main build keeps its configuration). The results go to
# $(BUILD)/bench-results. BENCH_RUNS=n sets the number of timed conversions per model.
BENCH_RUNS ?= 9
BUILD_BENCH ?= build-bench
bench: build
	cmake -S . -B $(BUILD_BENCH) -G Ninja $(CMAKE_FLAGS) -DOXA_BENCH=ON -DOXA_PYTHON=OFF -DOXA_TESTS=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target graph_bench
	$(PYENV) $(PYTHON) bench/run.py --runs $(BENCH_RUNS) --work-dir $(BUILD)/bench-models \
	  --results-dir $(BUILD)/bench-results --graph-bench $(BUILD_BENCH)/bench/graph_bench

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_BENCH)
