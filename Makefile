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

demo: build
	bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

# Every test again in a build with AddressSanitizer and UBSan. LeakSanitizer
# ignores only the MPI library's own leaks (robustness/sanitizer/mpi_leaks.supp);
# a failed allocation returns NULL so that the programs' own checks are tested.
SANITIZER_ENV = ASAN_OPTIONS=fast_unwind_on_malloc=0:allocator_may_return_null=1:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/robustness/sanitizer/mpi_leaks.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE fuzz

bench: build
	bash scripts/setup.sh bench
	bash bench/run.sh $(BUILD)

# Fuzzes the header reader for SECONDS seconds.
fuzz: setup
	bash robustness/fuzz/run.sh $(SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
