# make soak: the long reliability runs on the simulated board (tools/soak/, docs/reliability.md):
# a million random bytes typed at the serial port, then SOAK_HOURS simulated hours (default 24)
# at the 1 ms exposure with a dump every 3 s and presses every few minutes. CORE=arm runs both
# on the Cortex-M3 core with the ARM image (built first). The reports are kept in build/soak/
# and the figures, with the wall time and peak memory, go into docs/figures.md (section
# soak-host or soak-arm; tools/dev/figures/soak.py); the report's hourly lines and the progress
# line on a terminal say how long is left.
#= SOAK_HOURS  simulated hours of make soak (default 24)
SOAK_HOURS ?= 24
#= SOAK_BYTES  random bytes typed at the serial port first (default 1000000)
SOAK_BYTES ?= 1000000

.PHONY: soak
#> soak       a million-byte serial flood, then SOAK_HOURS (24) simulated hours of use; the
#>            figures into docs/figures.md
soak: need-run $(if $(filter arm,$(CORE)),target)
	$(call host_tools,linecam-soak)
	python3 tools/dev/figures/soak.py --core $(CORE) --bytes $(SOAK_BYTES) --hours $(SOAK_HOURS)
