# The simulated camera (see docs/runner.md).
#
#   make run     the camera on the simulated board: on a terminal, interactive and in real
#                time; without one (a pipe, a CI log), a scripted demonstration of 12
#                simulated seconds that takes a fraction of a second.
#                Installs the run group of packages and builds linecam-sim alone first.
#                RUN_ARGS="--variant rit --scene edge" passes options to linecam-sim.
#   make bench   the real-time factor of the whole firmware on the simulated board, at the
#                power-up readout rate (120/s, 310 simulated seconds; goal 1500x) and at the
#                1 ms exposure (knob 0 and a press, 30 simulated seconds; goal 200x):
#                min / median / max of BENCH_RUNS runs (default 5), each goal judged on the
#                median; fails when a goal is missed. BENCH_JSON=file writes the figures as
#                JSON as well (tools/bench/bench.sh).

LINECAM_SIM ?= build/host/linecam-sim
RUN_ARGS ?=
BENCH_RUNS ?= 5
BENCH_JSON ?=

.PHONY: run bench

#> run        the camera on the simulated board (interactive on a terminal, else the demo)
run: need-run
	$(call host_tools,linecam-sim)
	@if [ -t 0 ] && [ -t 1 ]; then \
	  exec $(LINECAM_SIM) $(RUN_ARGS); \
	else \
	  exec $(LINECAM_SIM) --demo $(RUN_ARGS); \
	fi

#> bench      the simulator's real-time factor against its goals: min / median / max of runs
bench: need-run
	$(call host_tools,linecam-sim)
	tools/bench/bench.sh --sim $(LINECAM_SIM) --runs $(BENCH_RUNS) $(if $(BENCH_JSON),--json $(BENCH_JSON))
