# make soak: the long reliability runs on the simulated board (tools/soak/, docs/reliability.md):
# a million random bytes typed at the serial port, then SOAK_HOURS simulated hours (default 24)
# at the 1 ms exposure with a dump every 3 s and presses every few minutes. The day takes
# about an hour and a half of wall time (the runner prints the figures at the end).
SOAK_HOURS ?= 24
SOAK_BYTES ?= 1000000

.PHONY: soak
#> soak       a million-byte serial flood, then SOAK_HOURS (24) simulated hours of use
soak: need-run
	$(call host_tools,linecam-soak)
	build/host/linecam-soak flood --bytes $(SOAK_BYTES)
	build/host/linecam-soak day --hours $(SOAK_HOURS)
