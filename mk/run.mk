# The simulated camera (see docs/runner.md).
#
#   make run     the camera on the simulated board: on a terminal, interactive and in real
#                time; without one (a pipe, a CI log), a 12-second scripted demonstration.
#                Installs the packages it needs and builds build/host first.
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

run:
	bash tools/setup.sh
	$(MAKE) host
	@if [ -t 0 ] && [ -t 1 ]; then \
	  exec $(LINECAM_SIM) $(RUN_ARGS); \
	else \
	  exec $(LINECAM_SIM) --demo $(RUN_ARGS); \
	fi

bench: host
	tools/bench/bench.sh --sim $(LINECAM_SIM) --runs $(BENCH_RUNS) $(if $(BENCH_JSON),--json $(BENCH_JSON))
