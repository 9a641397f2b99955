# make lint: the static checks (tools/lint/lint.sh): cppcheck over the host and ARM builds,
# clang-tidy over the host build, with .clang-tidy and tools/lint/cppcheck-suppressions.txt.
# Builds both first (the compile databases). make test runs the same checks as ctest tests.
.PHONY: lint
#> lint       cppcheck over both builds, clang-tidy over the host build
lint: target host
	tools/lint/lint.sh --host-build build/host --target-build build/target --jobs $(JOBS)
