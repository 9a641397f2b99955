# make profile: linecam-sim under callgrind (valgrind), then its costliest functions. The
# profile stays in PROFILE_OUT for callgrind_annotate or KCachegrind (see docs/develop.md).
# make profile CORE=arm: the ARM image's own profile instead, from the Cortex-M3 core's
# instruction stream: cycles by call stack in collapsed-stack text (linecam-sim --profile) in
# PROFILE_FOLDED, for a flame-graph tool or speedscope, and its costliest functions by their
# own cycles.
PROFILE_ARGS ?= --until 10s --quiet
PROFILE_OUT ?= out/callgrind.out
PROFILE_FOLDED ?= out/arm-profile.folded
PROFILE_TOP ?= 25

.PHONY: profile
ifeq ($(CORE),arm)
#> profile    CORE=arm: the ARM image's cycles by call stack (collapsed stacks), out/arm-profile.folded
profile: need-run target
	$(call host_tools,linecam-sim)
	@mkdir -p $(dir $(PROFILE_FOLDED))
	build/host/linecam-sim --core arm $(PROFILE_ARGS) --profile $(PROFILE_FOLDED)
	@awk '{ n = $$NF; $$NF = ""; sub(/ $$/, ""); k = split($$0, f, ";"); self[f[k]] += n; total += n } \
	  END { printf "%12d cycles executed\n", total; for (s in self) printf "%12d %5.1f%%  %s\n", self[s], 100 * self[s] / total, s }' \
	  $(PROFILE_FOLDED) | sort -k1,1nr | head -n $$(( $(PROFILE_TOP) + 1 ))
else
#> profile    linecam-sim under callgrind (PROFILE_ARGS), the costliest functions; out/callgrind.out
profile: need-dev
	$(call host_tools,linecam-sim)
	@mkdir -p $(dir $(PROFILE_OUT))
	valgrind --tool=callgrind --callgrind-out-file=$(PROFILE_OUT) build/host/linecam-sim $(PROFILE_ARGS)
	@callgrind_annotate $(PROFILE_OUT) | sed -n '/PROGRAM TOTALS/p; /file:function/,$$p' | head -n $$(( $(PROFILE_TOP) + 3 ))
endif
