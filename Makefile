# linecam: one source tree, two builds.
#   make all     ARM image (build/target/linecam.elf) and host build (build/host/)
#   make test    build and run every test (plain and sanitizer host builds)
# See README.md for the rest.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE ?= cmake
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all target host host-asan test test-host test-asan clean

all: target host

target:
	$(CMAKE) -S . -B build/target -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	$(CMAKE) --build build/target -j $(JOBS)

host:
	$(CMAKE) -S . -B build/host -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	$(CMAKE) --build build/host -j $(JOBS)

host-asan:
	$(CMAKE) -S . -B build/host-asan -DCMAKE_BUILD_TYPE=Debug -DLINECAM_SANITIZE=ON >/dev/null
	$(CMAKE) --build build/host-asan -j $(JOBS)

test: target host host-asan
	cd build/host && ctest --output-on-failure -j $(JOBS)
	cd build/host-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# Further targets (run, bench, qemu, debug, flash, soak, ...) live in mk/*.mk.
-include mk/*.mk
