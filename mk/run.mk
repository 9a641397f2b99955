# The simulated camera (see docs/runner.md).
#
#   make run     the camera on the simulated board: on a terminal, interactive and in real
#                time; without one (a pipe, a CI log), a scripted demonstration of 12
#                simulated seconds that takes a fraction of a second.
#                Installs the run group of packages and builds linecam-sim alone first.
#                RUN_ARGS="--variant rit --scene edge" passes options to linecam-sim.
#                CORE=arm runs the ARM image (built first) on the Cortex-M3 core instead of
#                the host build of the firmware.
#   make bench   the real-time factor of the whole firmware on the simulated board, at the
#                power-up readout rate (120/s, 310 simulated seconds) and at the 1 ms exposure
#                (knob 0 and a press, 30 simulated seconds), on the host core (goals 1500x and
#                200x) and on the Cortex-M3 core (goals 100x and 20x; it needs the ARM image,
#                which it builds): min / median / max of BENCH_RUNS runs (default 5), each goal
#                judged on the median; fails when a goal is missed. BENCH_CORE=host or arm
#                measures one core; BENCH_JSON=file writes the figures as JSON as well
#                (tools/dev/bench/bench.sh).

LINECAM_SIM ?= build/host/linecam-sim
RUN_ARGS ?=
CORE ?= host
BENCH_RUNS ?= 5
BENCH_CORE ?= both
BENCH_JSON ?=

.PHONY: run bench

#> run        the camera on the simulated board (interactive on a terminal, else the demo)
run: need-run $(if $(filter arm,$(CORE)),target)
	$(call host_tools,linecam-sim)
	@if [ -t 0 ] && [ -t 1 ]; then \
	  exec $(LINECAM_SIM) --core $(CORE) $(RUN_ARGS); \
	else \
	  exec $(LINECAM_SIM) --demo --core $(CORE) $(RUN_ARGS); \
	fi

#> bench      the real-time factor on both cores against its goals: min / median / max of runs
bench: need-run $(if $(filter host,$(BENCH_CORE)),,need-target target)
	$(call host_tools,linecam-sim)
	tools/dev/bench/bench.sh --sim $(LINECAM_SIM) --core $(BENCH_CORE) --runs $(BENCH_RUNS) $(if $(BENCH_JSON),--json $(BENCH_JSON))
