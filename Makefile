# The two commands a newcomer runs: `make run` and `make test`. Both install
# what is missing first.
BUILD ?= build
CHECK_BUILD ?= build-check
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
SAMPLE ?= sample

.PHONY: all deps build run test check check-tsan fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(SAMPLE)
	$(BUILD)/examples/sqlr_demo $(BUILD)/libsqlr.so $(SAMPLE)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
check: deps
	cmake -S . -B $(CHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSQLR_SANITIZE=address,undefined
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(TSAN_BUILD) $(SAMPLE)

# Concurrency stress under ThreadSanitizer.
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSQLR_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# --- fuzz ---

# --- bench ---
