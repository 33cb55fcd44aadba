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

# The library's unit tests again under AddressSanitizer and UBSan.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON -DSUITE_WITH_ITK=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target scenelib_unit_tests
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L scenelib

bench: build
	bash scripts/setup.sh bench
	bash bench/run.sh $(BUILD)

# Fuzzes the header reader for SECONDS seconds.
fuzz: setup
	bash robustness/fuzz/run.sh $(SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
