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
#                (knob 0 and a press; 30 simulated seconds), on the host core and on the
#                Cortex-M3 core (which needs the ARM image: make target).

LINECAM_SIM ?= build/host/linecam-sim
RUN_ARGS ?=
CORE ?= host

.PHONY: run bench

#> run        the camera on the simulated board (interactive on a terminal, else the demo)
run: need-run $(if $(filter arm,$(CORE)),target)
	$(call host_tools,linecam-sim)
	@if [ -t 0 ] && [ -t 1 ]; then \
	  exec $(LINECAM_SIM) --core $(CORE) $(RUN_ARGS); \
	else \
	  exec $(LINECAM_SIM) --demo --core $(CORE) $(RUN_ARGS); \
	fi

#> bench      the real-time factor on both cores at the power-up rate and at 1 ms readouts
bench: need-run need-target target
	$(call host_tools,linecam-sim)
	@for core in host arm; do \
	  if [ $$core = host ]; then goals="1000x and 100x"; else goals="100x and 20x"; fi; \
	  echo "$$core core (goals: $$goals real time):"; \
	  echo "  power-up rate, 120 readouts/s, 310 simulated seconds:"; \
	  $(LINECAM_SIM) --core $$core --until 310s --quiet --stats 2>&1 | sed 's/^linecam-sim: /    /' || exit 1; \
	  echo "  1 ms exposure, 1000 readouts/s, 30 simulated seconds:"; \
	  $(LINECAM_SIM) --core $$core --until 30s --knob 0 --at 0.1s:press --quiet --stats 2>&1 | sed 's/^linecam-sim: /    /' || exit 1; \
	done
