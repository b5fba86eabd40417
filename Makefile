# Thin wrapper around CMake. `make run` and `make test` do all set-up.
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

.PHONY: setup build run test unit e2e bench clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/pelorix-server --listen $(LISTEN) --data-dir ./data --web-root ./web

unit: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

e2e: build
	PELORIX_BIN=$(abspath $(BUILD))/pelorix-server $(PY) -m pytest -q -n $(JOBS) tests/e2e

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	PELORIX_BIN=$(abspath $(BUILD))/pelorix-server $(PY) -m pytest -q -n $(JOBS) tests/e2e

bench: build
	bash bench/run

clean:
	rm -rf build build-san build-tsan
