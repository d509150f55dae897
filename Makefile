# Quorvane: `make run` opens the app beside a local service; `make test` runs every test.
BUILD   ?= build
JOBS    ?= $(shell nproc)
HOST    := $(BUILD)/host/quorvane
SERVICE := $(BUILD)/service/quorvane-service

.PHONY: run test setup build vendor test-cpp test-web test-service test-agent test-browser test-desktop bench clean

run: setup build
	scripts/run

test: setup build test-cpp test-web test-service test-agent test-browser test-desktop

setup:
	scripts/setup

vendor:
	node scripts/vendor.mjs

# ccache, when a developer has it, shares compiled objects between checkouts.
CCACHE  := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build: vendor
	cmake -S . -B $(BUILD) -G Ninja $(CCACHE)
	cmake --build $(BUILD) -j $(JOBS)

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-web:
	node --test tests/web/

test-service:
	node --test --test-concurrency=1 tests/service/

test-agent:
	node --test --test-concurrency=1 tests/agent/

test-browser:
	node --test --test-concurrency=1 tests/browser/

test-desktop:
	scripts/test-desktop

bench:
	bench/host-start
	bench/shell-first-draw
	bench/notes
	bench/notes-desktop
	bench/sync
	bench/room
	bench/service

clean:
	rm -rf $(BUILD)
