# make stack: the worst-case stack depth of the ARM image against its 1024-byte stack, with the
# deepest call chain of each context (tools/stack-usage; the same check runs in make test).
.PHONY: stack
stack: target host
	build/host/linecam-stack-usage --elf build/target/linecam.elf
