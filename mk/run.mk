# The simulated camera (see docs/runner.md).
#
#   make run     the camera on the simulated board: on a terminal, interactive and in real
#                time; without one (a pipe, a CI log), a scripted demonstration of 12
#                simulated seconds that takes a fraction of a second.
#                Installs the run group of packages and builds linecam-sim alone first.
#                RUN_ARGS="--variant rit --scene edge" passes options to linecam-sim.
#   make bench   the real-time factor of the whole firmware on the simulated board, at the
#                power-up readout rate (120/s, 310 simulated seconds) and at the 1 ms exposure
#                (knob 0 and a press; 30 simulated seconds).

LINECAM_SIM ?= build/host/linecam-sim
RUN_ARGS ?=

.PHONY: run bench

#> run        the camera on the simulated board (interactive on a terminal, else the demo)
run: need-run
	$(call host_tools,linecam-sim)
	@if [ -t 0 ] && [ -t 1 ]; then \
	  exec $(LINECAM_SIM) $(RUN_ARGS); \
	else \
	  exec $(LINECAM_SIM) --demo $(RUN_ARGS); \
	fi

#> bench      the simulator's real-time factor at the power-up rate and at 1 ms readouts
bench: need-run
	$(call host_tools,linecam-sim)
	@echo "Power-up rate, 120 readouts/s, 310 simulated seconds (goal: 1000x real time or more):"
	@set -o pipefail; $(LINECAM_SIM) --until 310s --quiet --stats 2>&1 | sed 's/^linecam-sim: /  /'
	@echo "1 ms exposure, 1000 readouts/s, 30 simulated seconds (goal: 100x real time or more):"
	@set -o pipefail; $(LINECAM_SIM) --until 30s --knob 0 --at 0.1s:press --quiet --stats 2>&1 | sed 's/^linecam-sim: /  /'
