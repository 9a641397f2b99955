# The ARM image on the simulated board's debugger, on QEMU and on the real EK-LM3S811 board
# (see docs/debug.md, docs/board.md).
#
#   make debug           the image on the simulated board (linecam-sim --core arm), halted at
#                        its reset vector with the gdb server on GDB_PORT; prints the gdb line.
#                        Every peripheral is modelled: breakpoints in the handlers are hit.
#                        DEBUG_ARGS passes further options to linecam-sim.
#   make qemu            boot the image on QEMU's lm3s811evb machine: UART0 on this terminal,
#                        the OLED in a window when a display and QEMU's GUI are there
#   make debug-qemu      the same, halted at reset, waiting for gdb on GDB_PORT (QEMU models
#                        neither the 16-bit timers nor the triggered ADC: the camera stops
#                        after the splash there, and the readout handler is never entered)
#   make flash           program the board through its USB debug interface with OpenOCD:
#                        program, verify, reset, exit (BOARD=revb for a rev A or B board)
#
# All build the ARM image first (make target).
# On the terminal: Ctrl-A X or Ctrl-C quits QEMU, Ctrl-A C switches between UART0 and
# QEMU's monitor, Ctrl-A H lists the keys. ENTER sends a carriage return to UART0.
#
# Variables:
#   QEMU_DISPLAY  auto (default: a window if $DISPLAY or $WAYLAND_DISPLAY is set and QEMU's
#                 GTK module is installed, else none), or any -display value (gtk, sdl, none)
#   GDB_PORT      TCP port of the gdb server of make debug and debug-qemu, on 127.0.0.1 (default 3333)
#   BOARD         empty or revc: board rev C or later; revb: rev A/B (older FTDI set-up)
#   LINECAM_ELF   the image to boot or program (default build/target/linecam.elf)
#   USB_DEVICES   where make flash looks for the board when OpenOCD fails, to say why

QEMU ?= qemu-system-arm
GDB ?= gdb-multiarch
OPENOCD ?= openocd
#= QEMU_DISPLAY  auto (default), gtk, sdl or none: the OLED window of make qemu and make debug-qemu
QEMU_DISPLAY ?= auto
#= GDB_PORT    the TCP port of make debug's (and debug-qemu's) gdb server on 127.0.0.1 (default 3333)
GDB_PORT ?= 3333
#= DEBUG_ARGS  options passed to linecam-sim by make debug ("--scene edge --pty")
DEBUG_ARGS ?=
#= BOARD       empty or revc; revb for a rev A/B board (make flash)
BOARD ?=
#= LINECAM_ELF  the image make qemu, debug and flash use (default build/target/linecam.elf)
LINECAM_ELF ?= build/target/linecam.elf
USB_DEVICES ?= /sys/bus/usb/devices

# UART0 and QEMU's monitor share the terminal; signal=on keeps Ctrl-C as "quit".
QEMU_TERMINAL := -chardev stdio,id=term,mux=on,signal=on -serial chardev:term -mon chardev=term,mode=readline
QEMU_BOARD = -M lm3s811evb -kernel $(LINECAM_ELF) $(QEMU_TERMINAL)

# QEMU's known harmless stderr lines, kept off the terminal: its start-up notice, and the
# complaint of its SSD0303 model about each "0x80 cmd 0x80 arg" entry of the panel's init table
# (the model reads the byte after an argument as a command; see docs/board.md).
QEMU_STDERR_FILTER := 2> >(grep --line-buffered -v -x -e 'Timer with period zero, disabling' \
  -e 'ssd0303: error: Unknown command: 0x80' -e 'ssd0303: error: Unexpected byte 0xe3' >&2)

# Sets the shell variable display to the -display value to use (shell code for the recipes).
define qemu_display
display="$(QEMU_DISPLAY)"; \
if [ "$$display" = auto ]; then \
  display=none; \
  if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
    for m in /usr/lib/*/qemu/ui-gtk.so /usr/lib/qemu/ui-gtk.so /usr/lib64/qemu/ui-gtk.so; do \
      if [ -e "$$m" ]; then display=gtk; fi; \
    done; \
    if [ "$$display" = none ]; then \
      echo "make: no QEMU GUI module (apt-get install qemu-system-gui), so no OLED window" >&2; \
    fi; \
  fi; \
fi
endef

define need_tool
command -v $(1) >/dev/null 2>&1 || { echo "make $@: $(1) not found; install it with tools/dev/setup.sh" >&2; exit 1; }
endef

ifeq ($(BOARD),revb)
OPENOCD_BOARD := board/ek-lm3s811-revb.cfg
else ifeq ($(filter-out revc,$(BOARD)),)
OPENOCD_BOARD := board/ek-lm3s811.cfg
else
OPENOCD_BOARD := invalid
endif

.PHONY: qemu debug debug-qemu flash

#> qemu       boots the ARM image on QEMU's lm3s811evb, UART0 on this terminal
qemu: target
	@$(call need_tool,$(QEMU))
	@$(qemu_display); \
	echo "QEMU lm3s811evb: UART0 below, OLED window: $$display (QEMU_DISPLAY=none|gtk|sdl chooses). Ctrl-A X or Ctrl-C quits."; \
	echo "QEMU does not model the 16-bit timers the camera runs on: it stops after the splash."; \
	$(QEMU) $(QEMU_BOARD) -display $$display $(QEMU_STDERR_FILTER)

#> debug      the ARM image on the simulated board, halted at reset, gdb server on GDB_PORT (3333)
debug: need-run need-target target
	$(call host_tools,linecam-sim)
	@echo "The simulated board, halted at the reset vector; gdb server on 127.0.0.1:$(GDB_PORT). Attach from another terminal:"; \
	echo ""; \
	echo "  $(GDB) -q $(LINECAM_ELF) -ex 'target remote 127.0.0.1:$(GDB_PORT)'"; \
	echo ""; \
	echo "Then, for example: break Timer0A_Handler, continue, monitor help (docs/debug.md)."; \
	status=0; \
	$(LINECAM_SIM) --core arm --image $(LINECAM_ELF) --gdb 127.0.0.1:$(GDB_PORT) $(DEBUG_ARGS) || status=$$?; \
	$(pass_signal_status)

#> debug-qemu the image on QEMU, halted at reset, with QEMU's gdb stub on GDB_PORT (3333)
debug-qemu: target
	@$(call need_tool,$(QEMU))
	@$(qemu_display); \
	echo "QEMU lm3s811evb halted at reset, gdb stub on 127.0.0.1:$(GDB_PORT). Attach from another terminal:"; \
	echo ""; \
	echo "  $(GDB) -q $(LINECAM_ELF) -ex 'target remote 127.0.0.1:$(GDB_PORT)' -ex 'break main' -ex continue"; \
	echo ""; \
	echo "QEMU models neither the 16-bit timers nor the triggered ADC: the camera stops after the splash,"; \
	echo "and breakpoints in the readout and display handlers are never hit here (make debug runs them)."; \
	echo "UART0 below; Ctrl-A X or Ctrl-C quits."; \
	$(QEMU) $(QEMU_BOARD) -display $$display -S -gdb tcp:127.0.0.1:$(GDB_PORT) $(QEMU_STDERR_FILTER)

#> flash      programs the board with OpenOCD (BOARD=revb for a rev A/B board)
flash: target
	@if [ "$(OPENOCD_BOARD)" = invalid ]; then \
	  echo "make flash: BOARD=$(BOARD) is not known; use BOARD=revb for a rev A/B board, nothing (or revc) otherwise" >&2; \
	  exit 2; \
	fi
	@$(call need_tool,$(OPENOCD))
	@echo "Programming $(LINECAM_ELF) with OpenOCD ($(OPENOCD_BOARD))"
	@$(OPENOCD) -f $(OPENOCD_BOARD) -c "program $(LINECAM_ELF) verify reset exit" || { \
	  board=""; \
	  for d in $(USB_DEVICES)/*; do \
	    if [ "$$(cat $$d/idVendor 2>/dev/null)" = 0403 ] && [ "$$(cat $$d/idProduct 2>/dev/null)" = bcd9 ]; then \
	      board="$$(cat $$d/product 2>/dev/null || echo unnamed)"; \
	    fi; \
	  done; \
	  echo "" >&2; \
	  if [ -z "$$board" ]; then \
	    echo "make flash: no EK-LM3S811 found on USB (no FTDI 0403:bcd9 device). Connect the board and try again." >&2; \
	  elif [ "$$board" = "LM3S811 Evaluation Board" ] && [ "$(BOARD)" != revb ]; then \
	    echo "make flash: the board names itself \"$$board\", a rev A/B board: use make flash BOARD=revb" >&2; \
	  else \
	    echo "make flash: programming failed, although a board (\"$$board\") is connected. May this user open" >&2; \
	    echo "it (OpenOCD's udev rules, 60-openocd.rules; replug after installing)? See OpenOCD's messages above." >&2; \
	  fi; \
	  exit 1; }
