# Short names for the two everyday commands; CMake does the work.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

# Warnings are errors for everyone who builds through here (and so for CI); a plain
# cmake leaves them warnings.
CMAKE_OPTIONS ?= -DVANTOR_WERROR=ON
# V=1 shows the output of make run's build; by default it is shown only when the build fails.
V ?= 0
MAKEFLAGS += --no-print-directory

.PHONY: all run run-build test test-asan build-types package setup-run setup-test setup-package bench bench-callgrind fuzz-build fuzz \
        format-check lint clean

# Missing Debian packages: installed when run as root, else the apt-get line to run.
setup-run:
	@bash .ci/setup run
setup-test:
	@bash .ci/setup test
setup-package:
	@bash .ci/setup package

all: setup-run
	cmake -S . -B $(BUILD) $(CMAKE_OPTIONS)
	cmake --build $(BUILD) -j $(JOBS)

# The main job: a gear change on the simulated machine; the trace files go to out/.
# Builds only halsim, the two modules, the plants and the manual pages of the tour.
RUN_TARGETS = halsim vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube \
  halsim_man vantor_gearbox_man lubrication_ostrel_man vantor_interlock_man plant_gearbox_man plant_spindle_man \
  plant_lube_man
RUN_BUILD = cmake -S . -B $(BUILD) $(CMAKE_OPTIONS) && \
  cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
# Run as root in a project folder another user owns (sudo make run), the build and out/
# are given back to that user afterwards, as make test does.
run: setup-run
	@status=0; $(MAKE) run-build && echo "$(BUILD)/bin/halsim -o out examples/gear-change.hal" && \
	  $(BUILD)/bin/halsim -o out examples/gear-change.hal || \
	  status=$$?; \
	bash tests/give_back_files.sh . $(BUILD) out; \
	exit $$status

run-build:
ifeq ($(V),1)
	$(RUN_BUILD)
else
	@echo "make run: building halsim, the modules and the manual pages in $(BUILD)/ (V=1 shows its output)"
	@mkdir -p $(BUILD) && { $(RUN_BUILD); } >$(BUILD)/make-run.log 2>&1 || \
	  { cat $(BUILD)/make-run.log; echo "make run: the build failed (output above)" >&2; exit 1; }
endif

# Every test, in a normal build (the real-host tests included where LinuxCNC is, as root);
# CTEST_OPTIONS go to ctest (-R, -E, -L choose tests).
# Run as root in a project folder another user owns (sudo make test), what it writes in
# the build folder is given back to that user afterwards, however the run ends.
test: setup-test
	@status=0; \
	$(MAKE) all && ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error \
	  $(CTEST_OPTIONS) || \
	  status=$$?; \
	bash tests/give_back_files.sh . $(BUILD); \
	exit $$status

# Every test again with AddressSanitizer and UBSan.
test-asan: setup-test
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_OPTIONS) -DVANTOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The build configurations that the tested builds leave out, built (not tested) in build-types/
# (.ci/build-types says why each).
build-types: setup-test
	bash .ci/build-types build-types $(JOBS)

# The Debian package for a machine with LinuxCNC: $(PACKAGE_BUILD)/vantor-hal_*.deb
# (install it with sudo apt install --no-install-recommends ./$(PACKAGE_BUILD)/vantor-hal_*.deb).
package: setup-package
	@status=0; bash packaging/make-package.sh . $(PACKAGE_BUILD) $(JOBS) || status=$$?; \
	bash tests/give_back_files.sh . $(PACKAGE_BUILD); \
	exit $$status

# Cycle costs against the floor (Google Benchmark), then instructions per cycle under
# callgrind. Figures only: neither fails on a time.
bench: setup-test all
	$(BUILD)/bin/cycle_bench
	$(BUILD)/bin/halsim_bench
	bench/callgrind.sh $(BUILD)

bench-callgrind: setup-test all
	bench/callgrind.sh $(BUILD)

# libFuzzer targets (clang, ASan + UBSan), each run for FUZZ_SECONDS from its corpus.
fuzz-build: setup-test
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_OPTIONS) -DCMAKE_CXX_COMPILER=clang++ -DVANTOR_FUZZ=ON \
	  -DBUILD_TESTING=OFF -DVANTOR_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target gearbox_cycle_fuzzer halsim_script_fuzzer \
	  elf_reader_fuzzer

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Style and static checks with the checked-in .clang-format and .clang-tidy.
SOURCES = $(shell git ls-files '*.cpp' '*.h')
format-check:
	@clang-format --dry-run --Werror $(SOURCES) && echo "format-check: every source is formatted"

# clang-tidy reads the build's compile commands, which are g++'s: options clang does not
# know (g++'s -Wno-restrict) or ignores are let through. One clang-tidy per file, JOBS at a
# time; any finding fails (.clang-tidy makes every warning an error).
LINT_SOURCES = $(filter %.cpp,$(filter-out tests/% fuzz/% bench/%,$(SOURCES)))
lint: all format-check
	@status=0; printf '%s\n' $(LINT_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) \
	  --quiet --extra-arg=-Wno-unknown-warning-option \
	  --extra-arg=-Wno-ignored-optimization-argument >$(BUILD)/lint.log 2>&1 || status=$$?; \
	grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?generated\.$$' $(BUILD)/lint.log; \
	if [ $$status -ne 0 ]; then echo "lint: clang-tidy's findings above" >&2; exit 1; fi; \
	echo "lint: clang-tidy finds nothing in $(words $(LINT_SOURCES)) files"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) build-types
