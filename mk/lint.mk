# make lint: the static checks (tools/dev/lint/lint.sh): cppcheck over the host and ARM builds,
# clang-tidy over the host build, with .clang-tidy and tools/dev/lint/cppcheck-suppressions.txt.
# Builds both first (the compile databases). make test runs them as ctest tests, clang-tidy there
# over the shipped code only (firmware, sim/, tools/; tools/dev/lint/lint.sh --shipped): tests/ is
# linted here.
.PHONY: lint
#> lint       cppcheck over both builds, clang-tidy over the host build
lint: target host
	tools/dev/lint/lint.sh --host-build build/host --target-build build/target --jobs $(JOBS)
