# Short names for the two everyday commands; CMake does the work.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all run test test-asan bench bench-callgrind clean

all:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The main job: a simulated machine.
run: all
	$(BUILD)/bin/hal-demo

# Every test, in a normal build.
test: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# Every test again with AddressSanitizer and UBSan.
test-asan:
	cmake -S . -B $(ASAN_BUILD) -DVANTOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# Cycle costs against the floor (Google Benchmark), then instructions per cycle under
# callgrind. Figures only: neither fails on a time.
bench: all
	$(BUILD)/bin/cycle_bench
	bench/callgrind.sh $(BUILD)

bench-callgrind: all
	bench/callgrind.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
