# make coverage: line coverage of the ARM image by the tests that run it on the Cortex-M3 core
# (the system tests' Arm instances and the core's own tests: every ctest name with "Arm" or
# "arm"). Each test program counts the instructions its boards run and writes an lcov
# tracefile (tests/cores_fixture.h, LINECAM_COVERAGE); they are merged, cut to the firmware's
# own sources, rendered as HTML, and the totals printed. See docs/develop.md.
COVERAGE_OUT ?= out/coverage
COVERAGE_TESTS ?= [Aa]rm
COVERAGE_SOURCES = '*/app/*' '*/drivers/*' '*/utils/*' '*/startup/*' '*/platform/*'

.PHONY: coverage
#> coverage   line coverage of the ARM image by its tests (lcov, genhtml): out/coverage/html
coverage: need-all need-dev target host
	@rm -rf $(COVERAGE_OUT) && mkdir -p $(COVERAGE_OUT)/runs
	cd build/host && LINECAM_COVERAGE=$(abspath $(COVERAGE_OUT))/runs ctest -j $(JOBS) -R '$(COVERAGE_TESTS)' --output-on-failure
	@set -e; args=(); for f in $(COVERAGE_OUT)/runs/*.info; do args+=(-a "$$f"); done; \
	  lcov -q "$${args[@]}" -o $(COVERAGE_OUT)/all.info; \
	  lcov -q --extract $(COVERAGE_OUT)/all.info $(COVERAGE_SOURCES) -o $(COVERAGE_OUT)/firmware.info
	genhtml -q --function-coverage -t "linecam ARM image" -o $(COVERAGE_OUT)/html $(COVERAGE_OUT)/firmware.info
	@lcov --summary $(COVERAGE_OUT)/firmware.info 2>&1 | sed -n 's/^ *\(lines\|functions\)/firmware \1/p'
	@echo "HTML: $(COVERAGE_OUT)/html/index.html"
