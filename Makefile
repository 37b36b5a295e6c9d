# Two entry points: `make run` builds and starts Pelmora, `make test` builds and runs every test.
# Both install what they need first (scripts/install-deps is idempotent).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-tsan build-fuzz run test bench fuzz clean try

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# The C++ code again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_BENCHMARKS=OFF -DPELMORA_WINDOW=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

# The motor link under ThreadSanitizer: its tests (labelled tsan) and what the schedule explorer drives,
# only those, in a folder of their own (tests/tsan.supp: what the sanitizer cannot see). Optimised lightly
# and with line tables only, which is all a report needs and compiles a quarter faster.
TSAN_TARGETS = varnel_motor_tests ble_tests taskset_motor_tests app_connection_tests pelmora-headless varnel-sim fake-bluez
build-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DPELMORA_TSAN=ON -DPELMORA_BENCHMARKS=OFF -DPELMORA_WINDOW=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)

# The fuzz targets against libFuzzer, with clang, under the sanitizers: only they and the libraries
# they link (no tests, no window), in a folder of their own. `make test` builds them so that a target
# clang or libFuzzer refuses is found at once; `make fuzz` runs them.
build-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE=ON -DPELMORA_FUZZ=ON -DPELMORA_BENCHMARKS=OFF -DPELMORA_WINDOW=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz-targets

run: build
	@./scripts/run

# For working on Pelmora without a motor: the window on a simulated USB motor and a Bluetooth one
# (scripts/try-simulated); UPDATE=PACKAGE adds a motor in update mode that installs PACKAGE.
try: build
	@./scripts/try-simulated $(if $(UPDATE),--update $(UPDATE))

# The sanitizer runs go first so that CTest's summary of the full run is the last thing printed; every
# run is made whatever the one before found, and the target fails when any of them failed.
test: build build-asan build-tsan build-fuzz
	@status=0; \
	 echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer =="; \
	 ctest --test-dir build-asan -L cpp --output-on-failure --no-label-summary -j $(JOBS) || status=1; \
	 echo "== the motor link under ThreadSanitizer =="; \
	 ctest --test-dir build-tsan -L tsan --output-on-failure --no-label-summary -j $(JOBS) || status=1; \
	 echo "== all tests =="; \
	 ctest --test-dir build --output-on-failure --no-label-summary -j $(JOBS) || status=1; \
	 exit $$status

# Benchmarks: the motor links, commands and block programs (C++), then the live path's table
# (bench/live_path.py: the back end streaming, at 100 Hz and silent, the round trip, the window's first
# paint and memory, the page in Chromium, a clean build), each figure beside its reference from the
# same run. Never part of `make test`. BENCH_RUNS (default 3) runs of each figure; BENCH_BUILD=0 leaves
# the clean build out. A figure that could not be measured fails the target.
bench: build
	@./build/pelmora-bench > build/pelmora-bench.out 2>&1; status=$$?; cat build/pelmora-bench.out; \
	 if [ $$status -ne 0 ] || grep -q "ERROR OCCURRED" build/pelmora-bench.out; then \
	   echo "make bench: a C++ benchmark could not measure its figure" >&2; exit 1; fi
	@PELMORA_BUILD=$(CURDIR)/build JOBS=$(JOBS) python3 bench/live_path.py

# Each fuzz target for FUZZ_SECONDS (default 60) with libFuzzer, starting from its committed corpus;
# new inputs go to build-fuzz/corpus, not into the source tree.
FUZZ_SECONDS ?= 60
fuzz: build-fuzz
	@for t in build-fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$t _fuzz); mkdir -p build-fuzz/corpus/$$name; \
	  echo "== $$name =="; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 build-fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
