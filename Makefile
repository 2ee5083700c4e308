# The two commands a newcomer runs: `make run` and `make test`. Each installs
# what it needs first, and no more: scripts/install-deps.sh has a tier for
# running (compiler, CMake, the SQLite and yyjson sources), one that adds the
# test tools, and one that adds the sanitizer, fuzz and benchmark tools; make
# deb and make package-check have tiers of their own.
BUILD ?= build
DEB_BUILD ?= build-deb
CHECK_BUILD ?= build-check
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
SAMPLE ?= sample

.PHONY: all deps deps-deb deps-package deps-test deps-check deps-portable build run test deb deb-arm64 package-check wheel npm check check-tsan fuzz bench soak clean

all: build

deps:
	@bash scripts/install-deps.sh run

deps-deb:
	@bash scripts/install-deps.sh deb

deps-package:
	@bash scripts/install-deps.sh package

deps-test:
	@bash scripts/install-deps.sh test

deps-check:
	@bash scripts/install-deps.sh check

deps-portable:
	@bash scripts/install-deps.sh portable

define configure_build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
endef

build: deps
	$(configure_build)

# The library, the example host and the tool alone: no tests are built.
run: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target sqlr sqlr_demo sqlr_cli
	@mkdir -p $(SAMPLE)
	$(BUILD)/examples/sqlr_demo $(BUILD)/libsqlr.so $(SAMPLE)
	@echo "the sqlr tool on the same sample:"
	$(BUILD)/cli/sqlr tables $(SAMPLE)/sample.db
	$(BUILD)/cli/sqlr schema $(SAMPLE)/sample.db orders
	$(BUILD)/cli/sqlr query $(SAMPLE)/sample.db --format table \
	  "SELECT id, customer, total, note, receipt FROM orders ORDER BY id"

test: deps-test
	$(configure_build)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# libsqlr0, libsqlr-dev (and sqlr-tools when the tree has the tool), written
# to $(DEB_BUILD): a tree of its own in the Debian layout (prefix /usr, the
# multiarch libdir) that builds what the packages ship and nothing else.
deb: deps-deb
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSQLR_DEB_LAYOUT=ON \
	  -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/*.deb

# The same packages for arm64, from the portable arm64 build (cmake/portable:
# clang, Debian 11's arm64 C library, the aarch64 binutils of Debian's cross
# toolchain), in $(DEB_BUILD)-aarch64.
deb-arm64: deps-portable
	cmake -S . -B $(DEB_BUILD)-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DSQLR_DEB_LAYOUT=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/portable/aarch64.cmake -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF
	cmake --build $(DEB_BUILD)-aarch64 -j $(JOBS)
	rm -f $(DEB_BUILD)-aarch64/*.deb
	cd $(DEB_BUILD)-aarch64 && cpack -G DEB
	@ls $(DEB_BUILD)-aarch64/*.deb

# The built packages (and dist/'s wheel and npm tarball, where built) installed
# and used on a bare Debian made with debootstrap; slow, so not part of make test.
package-check: deps-package deb
	@bash tests/package/bare.sh $(DEB_BUILD) dist $(DEB_BUILD)/package-check $(DEB_BUILD)-aarch64

# --- portable ---
# The shipped library: release builds in $(PORTABLE_BUILD)-ARCH for each of
# $(PORTABLE_ARCHS), made with clang against Debian 11's C library and C++
# runtime (cmake/portable; scripts/install-deps.sh portable makes the
# sysroots), each held to the glibc baseline. The wheels and the npm tarball
# carry these.
PORTABLE_BUILD ?= build-portable
PORTABLE_ARCHS ?= x86_64 aarch64
portable_lib = $(PORTABLE_BUILD)-$(1)/libsqlr.so.0
define configure_portable
	cmake -S . -B $(PORTABLE_BUILD)-$(1) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/portable/$(1).cmake >/dev/null

endef
define build_portable
	cmake --build $(PORTABLE_BUILD)-$(1) -j $(JOBS) $(2)

endef
define test_portable
	ctest --test-dir $(PORTABLE_BUILD)-$(1) --output-on-failure --no-tests=error -j $(JOBS)

endef
define wheel_portable
	python3 bindings/python/build_wheel.py $(call portable_lib,$(1)) dist

endef
define check_baseline
	bash tests/glibc/check.sh $(call portable_lib,$(1)) \
	  $$(sed -n 's/^SQLR_GLIBC_BASELINE:STRING=//p' $(PORTABLE_BUILD)-$(1)/CMakeCache.txt)

endef

.PHONY: portable portable-test portable-check

portable: deps-portable
	$(foreach a,$(PORTABLE_ARCHS),$(call configure_portable,$(a)))
	$(foreach a,$(PORTABLE_ARCHS),$(call build_portable,$(a),--target sqlr sqlr_cli))
	$(foreach a,$(PORTABLE_ARCHS),$(call check_baseline,$(a)))

# The whole test suite of each portable build: x86-64 natively, arm64 under
# qemu-aarch64-static (its unit, fault and fuzz replay tests, the exports,
# the baseline and the C example). PORTABLE_TEST_ARCHS picks which.
PORTABLE_TEST_ARCHS ?= $(PORTABLE_ARCHS)
portable-test: portable
	$(foreach a,$(PORTABLE_TEST_ARCHS),$(call build_portable,$(a)))
	$(foreach a,$(PORTABLE_TEST_ARCHS),$(call test_portable,$(a)))

# Everything the portable build ships, checked where it is to run: both test
# suites (make portable-test), the wheels and the npm tarball, then a bare
# Debian 11 (glibc 2.31, made with debootstrap) loading the library from a C
# host, the x86-64 wheel under its Python 3.9 and the tarball under Node.js
# 18; the arm64 library, tool, wheel and Debian packages under
# qemu-aarch64-static; and make package-check's Debian 12 checks on the same
# wheel and tarball. Slow (minutes), so not part of make test.
PORTABLE_CHECK ?= $(PORTABLE_BUILD)-check

portable-check: portable-test wheel npm deb-arm64
	@bash tests/package/debian11.sh $(call portable_lib,x86_64) third_party/sysroot/bullseye-amd64 dist \
	  $(PORTABLE_CHECK)
	@bash tests/package/arm64.sh $(call portable_lib,aarch64) third_party/sysroot/bullseye-arm64 dist \
	  $(DEB_BUILD)-aarch64 $(PORTABLE_CHECK)
	@$(MAKE) --no-print-directory package-check

# The Python package as one wheel per architecture in dist/, with that
# portable build's library inside, tagged manylinux for the newest C library
# version the shared object needs.
wheel: portable
	rm -f dist/sqlr-*.whl
	$(foreach a,$(PORTABLE_ARCHS),$(call wheel_portable,$(a)))

# The Node package (bindings/node) with the portable libraries inside
# (prebuilds/linux-x64, prebuilds/linux-arm64), packed with npm into
# $(NPM_DIST)/sqlr-VERSION.tgz; installing it needs no compiler.
NPM_DIST ?= dist

npm: portable
	@bash bindings/node/scripts/pack.sh $(call portable_lib,$(firstword $(PORTABLE_ARCHS))) $(NPM_DIST) \
	  $(PORTABLE_BUILD)-npm-stage $(foreach a,$(wordlist 2,9,$(PORTABLE_ARCHS)),$(call portable_lib,$(a)))

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer (with
# LeakSanitizer), then the fuzz targets.
check: deps-check
	cmake -S . -B $(CHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSQLR_SANITIZE=address,undefined
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz

clean:
	rm -rf $(BUILD) $(DEB_BUILD) $(DEB_BUILD)-aarch64 $(CHECK_BUILD) $(TSAN_BUILD) $(SOAK_BUILD) $(SAMPLE) \
	  $(foreach a,$(PORTABLE_ARCHS),$(PORTABLE_BUILD)-$(a)) $(PORTABLE_BUILD)-npm-stage

# Concurrency stress under ThreadSanitizer.
check-tsan: deps-check
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLR_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# --- fuzz ---
# libFuzzer targets under ASan+UBSan for a bounded time (needs clang;
# skipped without it). FUZZ_SECONDS=N sets the time per target, FUZZ_WORKERS=N
# the processes that fuzz each target at once.
fuzz: deps-check
	@bash scripts/run-fuzz.sh

# --- bench ---
# Speed and memory of sqlr_query against the straightforward page build (the
# floor) and SQLite alone, on a seeded database made once in $(BENCH_BUILD).
# The W1 peers (Python, Node) run when present; bench-peers installs Node's.
# W15 times the tool (sqlr_cli, built here too) against the sqlite3 shell.
BENCH_BUILD ?= build-bench
BENCH_REPS ?= 7

.PHONY: bench-build bench-peers

bench-build: deps-check
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSQLR_BUILD_BENCH=ON \
	  -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target sqlr_bench sqlr_cli

bench: bench-build
	$(BENCH_BUILD)/bench/sqlr_bench --dir $(BENCH_BUILD) --reps $(BENCH_REPS)
	@bash bench/peers.sh $(BENCH_BUILD) $(BENCH_REPS)

bench-peers: bench-build
	@bash bench/peers.sh $(BENCH_BUILD) --install $(BENCH_REPS)

# --- soak ---
# Under AddressSanitizer and UndefinedBehaviorSanitizer (with LeakSanitizer):
# SOAK_KILLS writers killed mid-write and SOAK_LOSSES power losses per
# journal mode (0 skips them; make test runs short counts), then SOAK_S
# seconds of 8 threads over 64 handles and their cursors with a second
# process writing (tests/faults/soak.cpp).
SOAK_BUILD ?= build-soak
SOAK_S ?= 600
SOAK_KILLS ?= 1000
SOAK_LOSSES ?= 2000

soak: deps-check
	cmake -S . -B $(SOAK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSQLR_SANITIZE=address,undefined
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target sqlr_soak sqlr_killed_writes sqlr_power_loss
	@if [ "$(SOAK_KILLS)" != 0 ]; then \
	  SQLR_KILLS=$(SOAK_KILLS) $(SOAK_BUILD)/tests/faults/sqlr_killed_writes; fi
	@if [ "$(SOAK_LOSSES)" != 0 ]; then \
	  SQLR_POWER_LOSSES=$(SOAK_LOSSES) $(SOAK_BUILD)/tests/faults/sqlr_power_loss; fi
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  SOAK_S=$(SOAK_S) $(SOAK_BUILD)/tests/faults/sqlr_soak
