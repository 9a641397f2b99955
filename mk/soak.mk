# make soak: the long reliability runs on the simulated board (tools/soak/, docs/reliability.md):
# a million random bytes typed at the serial port, then SOAK_HOURS simulated hours (default 24)
# at the 1 ms exposure with a dump every 3 s and presses every few minutes. The day runs at
# 40x to 55x real time: 26 to 36 minutes for 24 hours (measured; the report's hourly lines
# and the progress line on a terminal say how long is left). CORE=arm runs both on the
# Cortex-M3 core with the ARM image (built first), at about 30x real time.
#= SOAK_HOURS  simulated hours of make soak (default 24)
SOAK_HOURS ?= 24
#= SOAK_BYTES  random bytes typed at the serial port first (default 1000000)
SOAK_BYTES ?= 1000000

.PHONY: soak
#> soak       a million-byte serial flood, then SOAK_HOURS (24) simulated hours of use
soak: need-run $(if $(filter arm,$(CORE)),target)
	$(call host_tools,linecam-soak)
	build/host/linecam-soak --core $(CORE) flood --bytes $(SOAK_BYTES)
	build/host/linecam-soak --core $(CORE) day --hours $(SOAK_HOURS)
