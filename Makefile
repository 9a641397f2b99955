# linecam: one source tree, two builds.
#   make all     ARM image (build/target/linecam.elf) and host build (build/host/)
#   make test    build and run every test (plain and sanitizer host builds)
#   make help    every target, one line each
# See README.md for the rest.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
#= JOBS        parallel jobs of the builds and of ctest (default: all cores)
JOBS ?= $(shell nproc)
#= CMAKE       the cmake to run (default cmake)
CMAKE ?= cmake
#= BUILD_TYPE  the host build's CMake build type (default RelWithDebInfo)
BUILD_TYPE ?= RelWithDebInfo
#= PGO         1: the simulated board's library optimised with a training run's profile (GCC)
PGO ?=
HOST_OPTIONS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLINECAM_PGO=$(if $(filter 1 ON on yes,$(PGO)),ON,OFF)

# ---- packages ----
# Every target that needs Debian packages depends on need-<what>, which installs the missing
# ones of its groups (tools/dev/setup.sh; groups: run, target, tools, test, dev). With everything there
# the check is one dpkg-query and prints nothing.
SETUP ?= bash tools/dev/setup.sh
.PHONY: need-run need-target need-host need-all need-dev
need-run:    ; @$(SETUP) run $(if $(filter arm,$(CORE)),target)
need-target: ; @$(SETUP) target
need-host:   ; @$(SETUP) run tools test
need-all:    ; @$(SETUP) run tools test target
need-dev:    ; @$(SETUP) run dev

# $(call configure,DIR,OPTIONS): configures the CMake build DIR with OPTIONS when it has not
# been, or was with other options (later changes to the CMake files re-run it by themselves).
define configure
@if [ ! -f $(1)/CMakeCache.txt ] || [ "$$(cat $(1)/.make-options 2>/dev/null)" != '$(strip $(2))' ]; then \
  echo "$(CMAKE) -S . -B $(1) $(strip $(2))"; \
  $(CMAKE) -S . -B $(1) $(2) >/dev/null && echo '$(strip $(2))' > $(1)/.make-options; \
fi
endef

# $(call ctest,DIR): the tests of the build DIR. Every result, with its time and output, goes to
# DIR/ctest-junit.xml (JUnit XML, for a CI server or a closer look); the console shows what
# did not pass, with its output, and the summary, so that a CI log stays short.
define ctest
@echo "ctest in $(1): the results of every test in $(1)/ctest-junit.xml; failures and skips below"
@set -o pipefail; cd $(1) && ctest -j $(JOBS) --output-on-failure --output-junit ctest-junit.xml 2>&1 | \
  grep --line-buffered -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$$'
endef

# $(call host_tools,TARGET...): builds only these targets of build/host. A build/host that is
# not there yet is configured without the tests, so the run group of packages is enough; one
# that make host configured is used as it is.
define host_tools
@if [ ! -f build/host/CMakeCache.txt ]; then \
  echo "$(CMAKE) -S . -B build/host $(HOST_OPTIONS) -DLINECAM_TESTS=OFF"; \
  $(CMAKE) -S . -B build/host $(HOST_OPTIONS) -DLINECAM_TESTS=OFF >/dev/null; \
fi
$(CMAKE) --build build/host --target $(1) -j $(JOBS)
endef

.PHONY: all target host host-asan test clean help

#> all        the ARM image and the host build (simulator, tools, tests)
all: need-all target host

#> target     the ARM image build/target/linecam.elf (+ .bin, .hex, .map); memory use and size
target: need-target
	$(call configure,build/target,-DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel)
	$(CMAKE) --build build/target -j $(JOBS)

#> host       the host build in build/host/: simulator, host tools, tests, fuzz targets
host: need-host
	$(call configure,build/host,$(HOST_OPTIONS) -DLINECAM_TESTS=ON)
	$(CMAKE) --build build/host -j $(JOBS)

#> host-asan  the host build with AddressSanitizer and UBSan in build/host-asan/
host-asan: need-host
	$(call configure,build/host-asan,-DCMAKE_BUILD_TYPE=Debug -DLINECAM_SANITIZE=ON -DLINECAM_TESTS=ON)
	$(CMAKE) --build build/host-asan -j $(JOBS)

#> test       installs what is missing, builds everything and runs every test (both host builds)
test: need-all target host host-asan
	$(call ctest,build/host)
	$(call ctest,build/host-asan)

#> clean      removes build/
clean:
	rm -rf build

#> help       this list
help:
	@echo "make TARGET [VARIABLE=value ...]"
	@echo "Targets:"
	@sed -n 's/^#> \{0,1\}/  /p' Makefile mk/*.mk
	@echo "Variables:"
	@sed -n 's/^#= \{0,1\}/  /p' Makefile mk/*.mk

# Further targets (run, bench, qemu, debug, flash, soak, ...) live in mk/*.mk.
-include mk/*.mk
