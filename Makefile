# The two commands of the README, over the setup script and CMake.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup build demo test test-asan bench fuzz clean

SECONDS ?= 600

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# The demo builds the programs only (no tests), with at most 8 compilers at
# a time and one per 2 GB of available memory (ITK's units take much).
DEMO_JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ { print int($$2 / 2097152) }' /proc/meminfo); \
	[ "$${m:-1}" -lt "$$n" ] && n=$${m:-1}; [ "$$n" -gt 8 ] && n=8; [ "$$n" -lt 1 ] && n=1; echo $$n)

demo: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(DEMO_JOBS) --target programs
	bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

# Every test again in a build with AddressSanitizer and UBSan but the fuzzing
# run (the label "fuzz" exactly; "fuzzyseg" stays in). LeakSanitizer
# ignores only the MPI library's own leaks (robustness/sanitizer/mpi_leaks.supp);
# a failed allocation returns NULL so that the programs' own checks are tested.
SANITIZER_ENV = ASAN_OPTIONS=fast_unwind_on_malloc=0:allocator_may_return_null=1:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/robustness/sanitizer/mpi_leaks.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE '^fuzz$$'

bench: build
	bash scripts/setup.sh bench
	bash bench/run.sh $(BUILD)

# Fuzzes the header reader for SECONDS seconds.
fuzz: setup
	bash robustness/fuzz/run.sh $(SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
