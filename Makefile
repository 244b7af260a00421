# Short names for the two everyday commands; CMake does the work.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all run test test-asan clean

all:
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The main job: a gear change on the simulated machine; the trace files go to out/.
run: all
	$(BUILD)/bin/halsim -o out examples/gear-change.hal

# Every test, in a normal build.
test: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# Every test again with AddressSanitizer and UBSan.
test-asan:
	cmake -S . -B $(ASAN_BUILD) -DVANTOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
