# The commands a newcomer types: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: setup test tsan run bench bench-transport release fuzz clean

setup:
	@bash scripts/setup

# Test build: sanitizers on, developer flag on, every warning an error.
test: setup
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DQXVELL_SANITIZE=ON -DQXVELL_DEV=ON -DQXVELL_TESTS=ON
	cmake --build build/test -j $(JOBS)
	bash scripts/fuzz 10
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer run of the threaded subsystems' tests; not part of `make test`.
TSAN_LABELS ?= ^(host|link|viewer|agent|connect|services|tools)$$
tsan: setup
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DQXVELL_TSAN=ON -DQXVELL_DEV=ON -DQXVELL_TESTS=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -LE slow -L '$(TSAN_LABELS)'

RELEASE_CONFIGURE = cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DQXVELL_DEV=OFF -DQXVELL_TESTS=OFF -DQXVELL_BENCH=ON

# Everything of the release build: the program, the benchmarks and the measuring tools.
release: setup
	$(RELEASE_CONFIGURE)
	cmake --build build/release -j $(JOBS)

# Only the program (and the page beside it): a first run does not wait for benchmarks it never uses.
run: setup
	$(RELEASE_CONFIGURE)
	cmake --build build/release -j $(JOBS) --target qxvell
	@if [ -x build/release/QXVell/qxvell ]; then \
	  exec build/release/QXVell/qxvell; \
	else \
	  echo "qxvell: the desktop program is not built yet; only the core libraries exist."; \
	fi

bench: release
	@set -e; for b in build/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; \
	done
	$(MAKE) bench-transport

# Reliable UDP beside TCP CUBIC and TCP BBR through the network lab (needs root), plus ten more
# runs of the lossless 50 and 150 ms cells: about twenty minutes; writes bench/results/transport.md.
bench-transport: release
	python3 bench/tools/transport_table.py --tool build/release/bench/tools/rudp-bench --out bench/results/transport.md \
	  --repeat-cells 10

# Every parser that reads outside bytes under libFuzzer, FUZZ_SECONDS each (default 60).
FUZZ_SECONDS ?= 60
fuzz: setup
	bash scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
