# Thin wrapper around CMake. `make run` and `make test` do all set-up:
# `make run` and `make build` install and build only what the server needs,
# `make test` and `make bench` everything.
BUILD ?= build
SAN ?=
TSAN ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja
SUPP := $(abspath tests/sanitizers)
ifeq ($(SAN),1)
  BUILD := build-san
  CMAKE_FLAGS += -DPELORIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  export LSAN_OPTIONS := suppressions=$(SUPP)/lsan.supp print_suppressions=0
  export UBSAN_OPTIONS := print_stacktrace=1
endif
# ThreadSanitizer: its own Debug build; a report fails the unit test (exit
# code) or the e2e test whose server printed it (see tests/e2e/conftest.py).
ifeq ($(TSAN),1)
  BUILD := build-tsan
  CMAKE_FLAGS += -DPELORIX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
  export TSAN_OPTIONS := suppressions=$(SUPP)/tsan.supp second_deadlock_stack=1
endif
PY := /usr/bin/python3
LISTEN ?= 127.0.0.1:8080
DATA ?= ./data

.PHONY: setup setup-run configure-server configure-all build build-all run test unit e2e bench bench-smoke coverage clean

# Two package sets: `run` for building and running the server, `test` for
# that plus the peers of the tests and benchmarks.
setup-run:
	@bash scripts/setup run

setup:
	@bash scripts/setup test

# One build directory for both: `make run` configures it without the tests
# when it is new, `make test` switches the tests on (a tree configured with
# them builds the server alone just as well).
configure-server:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DPELORIX_TESTS=OFF

configure-all:
	@grep -qs '^PELORIX_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt && test -f $(BUILD)/build.ninja \
	  || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DPELORIX_TESTS=ON

build: setup-run configure-server
	cmake --build $(BUILD) -j $(JOBS) --target pelorix-server

build-all: setup configure-all
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@echo "Pelorix 服务端: http://$(LISTEN)/"
	@echo "日志: $(abspath $(DATA))/logs/pelorix.log.<UTC 日期>（Ctrl-C 停止）"
	$(BUILD)/pelorix-server --listen $(LISTEN) --data-dir $(DATA) --web-root ./web

# STRESS=1: the end-to-end suite runs with a busy loop on every core
# (scripts/stress-e2e), as on a loaded CI machine.
E2E := PELORIX_BIN=$(abspath $(BUILD))/pelorix-server $(PY) -m pytest -q -n $(JOBS) tests/e2e
ifeq ($(STRESS),1)
  E2E := BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/stress-e2e
endif

unit: build-all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

e2e: build-all
	$(E2E)

test: build-all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	$(E2E)

bench: build-all
	BUILD=$(BUILD) bash bench/run

# Every benchmark line once, on the smallest input: shows they all still run.
bench-smoke: build-all
	BUILD=$(BUILD) BENCH_SMOKE=1 bash bench/run

# Line coverage per area of src/ for ctest and the e2e suite together, in an
# instrumented tree of its own (build-cov).
coverage: setup
	JOBS=$(JOBS) bash scripts/coverage

clean:
	rm -rf build build-san build-tsan build-cov
