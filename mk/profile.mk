# make profile: linecam-sim under callgrind (valgrind), then its costliest functions. The
# profile stays in PROFILE_OUT for callgrind_annotate or KCachegrind (see docs/develop.md).
#= PROFILE_ARGS  linecam-sim's options under make profile (default --until 10s --quiet)
PROFILE_ARGS ?= --until 10s --quiet
PROFILE_OUT ?= out/callgrind.out
PROFILE_TOP ?= 25

.PHONY: profile
#> profile    linecam-sim under callgrind (PROFILE_ARGS), the costliest functions; out/callgrind.out
profile: need-dev
	$(call host_tools,linecam-sim)
	@mkdir -p $(dir $(PROFILE_OUT))
	valgrind --tool=callgrind --callgrind-out-file=$(PROFILE_OUT) build/host/linecam-sim $(PROFILE_ARGS)
	@callgrind_annotate $(PROFILE_OUT) | sed -n '/PROGRAM TOTALS/p; /file:function/,$$p' | head -n $$(( $(PROFILE_TOP) + 3 ))
