# Quorvane: `make run` opens the app beside a local service; `make test` runs every test.
BUILD   ?= build
JOBS    ?= $(shell nproc)
SAN     ?= $(BUILD)/san
# Seconds each fuzz target runs: `make fuzz` takes FUZZ_TIME, `make test` a brief FUZZ_BRIEF.
FUZZ_TIME  ?= 60
FUZZ_BRIEF ?= 3
HOST    := $(BUILD)/host/quorvane
SERVICE := $(BUILD)/service/quorvane-service

.PHONY: run test setup build vendor san fuzz package test-san test-cpp test-web test-service test-agent test-browser test-desktop test-package bench clean

run: setup build
	scripts/run

test: setup build test-cpp test-san test-web test-service test-agent test-browser test-desktop test-package

setup:
	scripts/setup

vendor:
	node scripts/vendor.mjs

# ccache, when a developer has it, shares compiled objects between checkouts.
CCACHE  := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build: vendor
	cmake -S . -B $(BUILD) -G Ninja $(CCACHE)
	cmake --build $(BUILD) -j $(JOBS)

# The Debian packages quorvane and quorvane-service, in the build folder.
package: setup build
	cmake --build $(BUILD) --target quorvane-package -j $(JOBS)
	packaging/build-debs $(BUILD)

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The sanitizer tree: clang with ASan and UBSan, only the unit tests and the fuzz targets.
san: vendor
	cmake -S . -B $(SAN) -G Ninja -DQV_SANITIZE=ON -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  $(CCACHE) $(subst CXX_COMPILER_LAUNCHER,C_COMPILER_LAUNCHER,$(CCACHE))
	cmake --build $(SAN) -j $(JOBS)

# The unit tests under the sanitizers, then every fuzz target briefly.
test-san: san
	ctest --test-dir $(SAN) --output-on-failure -j $(JOBS)
	fuzz/run $(SAN) $(FUZZ_BRIEF)

fuzz: setup san
	fuzz/run $(SAN) $(FUZZ_TIME)

test-web:
	node --test tests/web/

# The service's and the agent's tests twice, on SQLite and then on PostgreSQL (a database for
# each service started), against one throwaway PostgreSQL that scripts/pg stops afterwards.
test-service:
	scripts/pg run sh -c 'node --test --test-concurrency=1 tests/service/; a=$$?; \
	  QV_TEST_DB=postgresql node --test --test-concurrency=1 tests/service/; b=$$?; \
	  [ $$a -eq 0 ] && [ $$b -eq 0 ]'

test-agent:
	scripts/pg run sh -c 'node --test --test-concurrency=1 tests/agent/; a=$$?; \
	  QV_TEST_DB=postgresql node --test --test-concurrency=1 tests/agent/; b=$$?; \
	  [ $$a -eq 0 ] && [ $$b -eq 0 ]'

test-browser:
	node --test --test-concurrency=1 tests/browser/

test-desktop:
	scripts/test-desktop

# Checks the packages with the ecosystem's tools, then installs, runs and purges them.
test-package: package
	tests/package/check $(BUILD)
	tests/package/install $(BUILD)

bench:
	bench/host-start
	bench/shell-first-draw
	bench/notes
	bench/notes-desktop
	bench/sync
	bench/room
	bench/service
	bench/service-scale

clean:
	rm -rf $(BUILD)
