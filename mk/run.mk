# The simulated camera (see docs/runner.md).
#
#   make run     the camera on the simulated board: on a terminal, interactive and in real
#                time; without one (a pipe, a CI log), a 12-second scripted demonstration.
#                Installs the packages it needs and builds build/host first.
#                RUN_ARGS="--variant rit --scene edge" passes options to linecam-sim.
#   make bench   the real-time factor of the whole firmware on the simulated board, at the
#                power-up readout rate (120/s, 310 simulated seconds) and at the 1 ms exposure
#                (knob 0 and a press; 30 simulated seconds).

LINECAM_SIM ?= build/host/linecam-sim
RUN_ARGS ?=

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
	@echo "Power-up rate, 120 readouts/s, 310 simulated seconds (goal: 1000x real time or more):"
	@set -o pipefail; $(LINECAM_SIM) --until 310s --quiet --stats 2>&1 | sed 's/^linecam-sim: /  /'
	@echo "1 ms exposure, 1000 readouts/s, 30 simulated seconds (goal: 100x real time or more):"
	@set -o pipefail; $(LINECAM_SIM) --until 30s --knob 0 --at 0.1s:press --quiet --stats 2>&1 | sed 's/^linecam-sim: /  /'
