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
#                (tools/dev/bench/bench.sh). With both cores, the Cortex-M3 core's wall time
#                against the host core's (goal at most 4x); on the Cortex-M3 core, its
#                compute-bound rate against QEMU's on one CRC-32 image, side by side (goal at
#                least a quarter; tools/dev/bench/compute_bench.py). The figures go into their
#                sections of docs/figures.md (speed-both, speed-host or speed-arm, and
#                speed-compute; tools/dev/figures/section.py).

LINECAM_SIM ?= build/host/linecam-sim
#= RUN_ARGS    options passed to linecam-sim by make run ("--variant rit --scene edge")
RUN_ARGS ?=
#= CORE        host (default) or arm: the core make run and make soak run the firmware on
CORE ?= host
#= BENCH_RUNS  runs per figure of make bench (default 5)
BENCH_RUNS ?= 5
#= BENCH_CORE  host, arm or both (default): the cores make bench measures
BENCH_CORE ?= both
#= BENCH_JSON  a file make bench writes its figures to as JSON as well
BENCH_JSON ?=
#= BENCH_BASE  a linecam-sim of another commit: make bench sets the debugger's hooks against it
BENCH_BASE ?=

# make exits 2 whenever a recipe fails. A camera ended by Ctrl-C (130) or SIGTERM (143) hands
# the signal on to make, which then ends by it too, so that the shell sees 130 or 143 as it
# does for linecam-sim itself; other statuses show in make's "Error N" line. The recipe
# outlives the signal a moment: make, on the signal, waits for its recipe to end and then
# ends itself by that signal (a recipe already gone when the signal arrives makes it fail
# with "No child processes" instead).
define pass_signal_status
case $$status in 130) kill -INT $$PPID; sleep 0.5;; 143) kill -TERM $$PPID; sleep 0.5;; esac; exit $$status
endef

.PHONY: run bench sim ci-example

#> sim        linecam-sim alone in build/host/ (the run group of packages): what a CI job needs
sim: need-run
	$(call host_tools,linecam-sim)

#> ci-example  the CI jobs of docs/scenarios.md as pasted, in a fresh clone (the committed state)
ci-example: need-host
	/usr/bin/python3 tools/dev/ci_example.py .

#> run        the camera on the simulated board (interactive on a terminal, else the demo)
run: need-run $(if $(filter arm,$(CORE)),target)
	$(call host_tools,linecam-sim)
	@status=0; \
	if [ -t 0 ] && [ -t 1 ]; then \
	  $(LINECAM_SIM) --core $(CORE) $(RUN_ARGS) || status=$$?; \
	else \
	  $(LINECAM_SIM) --demo --core $(CORE) $(RUN_ARGS) || status=$$?; \
	fi; \
	$(pass_signal_status)

#> bench      the real-time factor on both cores against its goals: min / median / max of runs
bench: need-run $(if $(filter host,$(BENCH_CORE)),,need-target target)
	$(call host_tools,linecam-sim)
	@status=0; md=$$(mktemp -d); trap 'rm -rf "$$md"' EXIT; \
	tools/dev/bench/bench.sh --sim $(LINECAM_SIM) --core $(BENCH_CORE) --runs $(BENCH_RUNS) $(if $(BENCH_JSON),--json $(BENCH_JSON)) \
	  --markdown "$$md/board.md" || status=1; \
	if [ -s "$$md/board.md" ]; then \
	  tools/dev/figures/section.py speed-$(BENCH_CORE) --title "Speed of the simulated board ($(BENCH_CORE) core$(if $(filter both,$(BENCH_CORE)),s))" \
	    --command "make bench BENCH_CORE=$(BENCH_CORE) BENCH_RUNS=$(BENCH_RUNS)" <"$$md/board.md" || status=1; \
	fi; \
	if [ "$(BENCH_CORE)" != host ]; then \
	  tools/dev/bench/compute_bench.py --sim $(LINECAM_SIM) --runs 3 --markdown "$$md/compute.md" || { rc=$$?; [ $$rc = 77 ] || status=1; }; \
	  if [ -s "$$md/compute.md" ]; then \
	    tools/dev/figures/section.py speed-compute --title "Compute-bound speed of the Cortex-M3 core against QEMU" \
	      --command "make bench" <"$$md/compute.md" || status=1; \
	  fi; \
	  tools/dev/bench/gdb_bench.py --sim $(LINECAM_SIM) --elf build/target/linecam.elf $(if $(BENCH_BASE),--base $(BENCH_BASE)) \
	    --markdown "$$md/gdb.md" || { rc=$$?; [ $$rc = 77 ] || status=1; }; \
	  if [ -s "$$md/gdb.md" ]; then \
	    tools/dev/figures/section.py debugger --title "The debugger: reverse execution and the hooks' cost" \
	      --command "make bench$(if $(BENCH_BASE), BENCH_BASE=$(BENCH_BASE))" <"$$md/gdb.md" || status=1; \
	  fi; \
	fi; \
	exit $$status
