# Thin wrapper around CMake. `make run` and `make test` do all set-up:
# `make run` and `make build` install and build only what the server needs,
# `make test` and `make bench` everything.
BUILD ?= build
SAN ?=
TSAN ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja
# WERROR=1 (CI): a compiler warning fails the build; WERROR=0 switches
# that off again in a build directory configured with it.
WERROR ?=
WERROR_CACHED :=
ifeq ($(WERROR),1)
  CMAKE_FLAGS += -DPELORIX_WERROR=ON
  WERROR_CACHED := && grep -qs '^PELORIX_WERROR:BOOL=ON$$' $(BUILD)/CMakeCache.txt
endif
ifeq ($(WERROR),0)
  CMAKE_FLAGS += -DPELORIX_WERROR=OFF
  WERROR_CACHED := && ! grep -qs '^PELORIX_WERROR:BOOL=ON$$' $(BUILD)/CMakeCache.txt
endif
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

.PHONY: help setup setup-run configure-server configure-all build build-all run test unit e2e bench bench-smoke coverage clean

help:
	@echo "make run      装好运行所需的包，只构建服务端，在 $(LISTEN) 上用 $(DATA) 与 ./web 运行（LISTEN=、DATA= 可改）"
	@echo "make build    装好运行所需的包，只构建服务端（$(BUILD)/pelorix-server）"
	@echo "make test     装好全部包，构建全部，跑单元测试（ctest）与端到端测试（pytest）"
	@echo "make unit     只跑单元测试"
	@echo "make e2e      只跑端到端测试"
	@echo "make bench    跑 bench/ 下的基准测试；有一行跑不起来就失败并指出是哪一行"
	@echo "make bench-smoke  每行基准只跑一遍最小的输入，只看能否跑起来（CI 这样跑）"
	@echo "make coverage 在 build-cov 里构建带覆盖率统计的树，跑 ctest 与 pytest，按 src/ 下的区域列出行覆盖率"
	@echo "make setup    只装全部包（测试与基准所需的也装）；make setup-run 只装运行所需的"
	@echo "make clean    删掉构建目录（build、build-san、build-tsan、build-cov）"
	@echo "变量: SAN=1 用 AddressSanitizer 与 UBSan 构建并测试（build-san），TSAN=1 用 ThreadSanitizer（build-tsan），"
	@echo "      JOBS=N 并行数，WERROR=1 让编译警告成为错误（CI 这样构建），"
	@echo "      STRESS=1 跑端到端测试时让每个核都忙着（scripts/stress-e2e）"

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
	@test -f $(BUILD)/build.ninja $(WERROR_CACHED) || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) \
	  $$(grep -qs '^PELORIX_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt || echo -DPELORIX_TESTS=OFF)

configure-all:
	@grep -qs '^PELORIX_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt && test -f $(BUILD)/build.ninja $(WERROR_CACHED) \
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
E2E := BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/e2e
ifeq ($(STRESS),1)
  E2E := BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/stress-e2e
endif

unit: build-all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

e2e: build-all
	$(E2E)

test: build-all
	BUILD=$(BUILD) JOBS=$(JOBS) E2E='$(E2E)' bash scripts/test-suite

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
