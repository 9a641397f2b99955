# make stack: the worst-case stack depth of the ARM image against its 1024-byte stack, with the
# deepest call chain of each context (tools/stack-usage; the same check runs in make test).
.PHONY: stack
#> stack      the ARM image's worst-case stack depth and deepest call chains
stack: target need-run
	$(call host_tools,linecam-stack-usage)
	build/host/linecam-stack-usage --elf build/target/linecam.elf
