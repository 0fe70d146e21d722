# The commands a newcomer types: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on sockets, child programs and desktops, so ctest runs
# at least four at once: on a two-core machine two at a time left the cores idle while they waited.
CTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && n=4; echo $$n)
CMAKE_GEN := -G Ninja

.PHONY: setup test tsan run bench bench-transport release fuzz clean install uninstall screenshots

setup:
	@bash scripts/setup

# Test build: clang with the address and undefined-behaviour sanitizers, developer flag on, every
# warning an error. The objects carry libFuzzer's coverage hooks as well, so the same build yields
# the fuzz programs and the core is compiled once. No compiler cache: a CI run starts clean.
# Line tables are all the sanitizers' reports need (file, line, function); full debug information
# cost a fifth of the compile time.
TEST_DEBUG_FLAGS = -O1 -gline-tables-only
TEST_CONFIGURE = cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_DEBUG_FLAGS)" -DCMAKE_C_FLAGS_DEBUG="$(TEST_DEBUG_FLAGS)" \
	  -DQXVELL_SANITIZE=ON -DQXVELL_FUZZ=ON -DQXVELL_DEV=ON -DQXVELL_TESTS=ON -DQXVELL_UNITY_TESTS=8

# Total seconds of the fuzz smoke run in `make test`, shared by all targets; it runs one target at
# a time beside ctest, whose tests leave cores idle while they wait on sockets and child programs.
FUZZ_SMOKE_SECONDS ?= 120
test: setup
	@echo "make test: configure $$(date +%T)"
	$(TEST_CONFIGURE)
	@echo "make test: build $$(date +%T)"
	cmake --build build/test -j $(JOBS)
	@echo "make test: fuzz smoke and ctest $$(date +%T)"
	@set -u; \
	( bash scripts/fuzz --smoke $(FUZZ_SMOKE_SECONDS) build/test >build/test/fuzz-smoke.log 2>&1; \
	  echo $$? >build/test/fuzz-smoke.rc; echo "make test: fuzz smoke done $$(date +%T)" ) & \
	smoke=$$!; \
	( cd build/test && ctest --output-on-failure -j $(CTEST_JOBS) --timeout 600 ); tests=$$?; \
	echo "make test: ctest done $$(date +%T)"; \
	wait $$smoke; cat build/test/fuzz-smoke.log; fuzz=$$(cat build/test/fuzz-smoke.rc); \
	[ "$$tests" = 0 ] && [ "$$fuzz" = 0 ] || { echo "make test: ctest exit $$tests, fuzz smoke exit $$fuzz"; exit 1; }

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

# Installs the release program like a desktop program: the program folder in $(PREFIX)/lib/qxvell,
# `qxvell` in $(PREFIX)/bin, the launcher entry and the icon where desktops look. DESTDIR stages
# it for a package.
PREFIX ?= /usr/local
install: setup
	$(RELEASE_CONFIGURE)
	cmake --build build/release -j $(JOBS) --target qxvell
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"
	@if [ -z "$(DESTDIR)" ]; then \
	  gtk-update-icon-cache -q -t "$(PREFIX)/share/icons/hicolor" 2>/dev/null || true; \
	  update-desktop-database -q "$(PREFIX)/share/applications" 2>/dev/null || true; \
	fi

# Removes what `make install` put there (the user's settings, logs and received files stay).
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/qxvell" "$(DESTDIR)$(PREFIX)/share/applications/com.harlvoset.qxvell.desktop"
	rm -rf "$(DESTDIR)$(PREFIX)/lib/qxvell"
	rm -f "$(DESTDIR)$(PREFIX)"/share/icons/hicolor/*/apps/com.harlvoset.qxvell.png \
	  "$(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/com.harlvoset.qxvell.svg"
	@if [ -z "$(DESTDIR)" ]; then \
	  gtk-update-icon-cache -q -t "$(PREFIX)/share/icons/hicolor" 2>/dev/null || true; \
	  update-desktop-database -q "$(PREFIX)/share/applications" 2>/dev/null || true; \
	fi

# Pictures of the pages for the README and docs/img, from the developer program in its own window
# on a private X display.
screenshots: setup
	$(TEST_CONFIGURE)
	cmake --build build/test -j $(JOBS) --target qxvell
	bash scripts/screenshots build/test/QXVell/qxvell docs/img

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

# Every parser that reads outside bytes under libFuzzer, FUZZ_SECONDS each (default 60), from the
# test build's objects.
FUZZ_SECONDS ?= 60
fuzz: setup
	$(TEST_CONFIGURE)
	JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_SECONDS) build/test

clean:
	rm -rf build
