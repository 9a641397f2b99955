#!/usr/bin/env python3
"""Boots the ARM image on QEMU's lm3s811evb machine and checks the power-up sequence from the
outside, on an emulator that shares no code with the simulated board.

One QEMU run, started halted (-S) with its gdb stub, QMP and UART0 on files and sockets in a
temporary folder:

  1. gdb (batch mode) stops at the first instruction of main and dumps the shared variables,
     which must hold their reset values (the start-up code copied .data and zeroed .bss);
  2. gdb sets a read watchpoint on Ready and lets the firmware run: the first read of Ready is
     the frame dump loop waiting for a frame, so the power-up sequence is complete; the
     variables are dumped again (ExposureString now holds the 7 % text) and gdb detaches;
  3. after a short settling time a QMP screendump of the OLED is decoded to 96 x 16 pixels
     and compared with the two splash lines drawn from glyph bytes held in this file;
  4. UART0 must have carried exactly CR LF CR LF "Brexovantur Test Program";
  5. QEMU's log (-d unimp,guest_errors) must hold exactly the unimplemented-feature lines
     listed below, and its stderr nothing but its harmless start-up notice;
  6. with --sim, the same image on the simulated board's Cortex-M3 core (linecam-sim --image)
     must send QEMU's bytes and then the first prompt.

In QEMU the camera stops after its splash: Timer 0 runs in 16-bit mode, which QEMU does not
implement, so no readout ever happens, Ready stays -1 and the loop waits for ever. That is the
emulator's gap, not a fault, and it makes everything checked here stable once main reaches
the loop. Faults and unserved interrupts are trapped with breakpoints on their handlers.

Exit status: 0 all checks passed, 1 a check failed, 77 skipped (QEMU or gdb-multiarch is not
installed and cannot be installed). Every wait is bounded; QEMU and gdb are killed on time-out
and die with this process.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

SKIP = 77

# ---------------------------------------------------------------------------------------------
# What the firmware must show.

EXPECTED_UART = b"\r\n\r\nBrexovantur Test Program"

# (text, display column, text row)
SPLASH = (("Brexovantur", 0, 0), ("Test Program", 0, 1))

# 5 x 7 glyphs of the characters the splash uses: five column bytes, left column first,
# bit 0 the top pixel.
GLYPHS = {
    " ": (0x00, 0x00, 0x00, 0x00, 0x00),
    "B": (0x7F, 0x49, 0x49, 0x49, 0x36),
    "P": (0x7F, 0x09, 0x09, 0x09, 0x06),
    "T": (0x01, 0x01, 0x7F, 0x01, 0x01),
    "a": (0x20, 0x54, 0x54, 0x54, 0x78),
    "e": (0x38, 0x54, 0x54, 0x54, 0x18),
    "g": (0x0C, 0x52, 0x52, 0x52, 0x3E),
    "m": (0x7C, 0x04, 0x18, 0x04, 0x78),
    "n": (0x7C, 0x08, 0x04, 0x04, 0x78),
    "o": (0x38, 0x44, 0x44, 0x44, 0x38),
    "r": (0x7C, 0x08, 0x04, 0x04, 0x08),
    "s": (0x48, 0x54, 0x54, 0x54, 0x20),
    "t": (0x04, 0x3F, 0x44, 0x40, 0x20),
    "u": (0x3C, 0x40, 0x40, 0x20, 0x7C),
    "v": (0x1C, 0x20, 0x40, 0x20, 0x1C),
    "x": (0x44, 0x28, 0x10, 0x28, 0x44),
}

OLED_W, OLED_H = 96, 16
PPM_SCALE = 4  # QEMU draws each OLED pixel as a 4 x 4 block
PPM_HEADER = b"P6\n384 64\n255\n"

# Shared variables: name -> (size in bytes, contents at reset).
RESET_VALUES = {
    "Ready": (2, struct.pack("<h", -1)),
    "InitialWait": (2, struct.pack("<H", 100)),
    "SleepWait": (2, struct.pack("<H", 3000)),
    "ExposureString": (6, bytes(6)),
    "ADCbuffer": (256, bytes(256)),
}
# After the power-up sequence only ExposureString has changed: no display tick and no readout
# has happened (neither timer fires in QEMU).
AFTER_POWER_UP = dict(RESET_VALUES, ExposureString=(6, b"  7% \0"))

# The firmware's own interrupt handlers. Every other handler in the vector table is a fault or
# an unserved interrupt, and is trapped.
APP_HANDLERS = ("Timer0A_Handler", "Timer0B_Handler", "GPIOPortC_Handler")

# QEMU's log after the boot, line for line: Timer 0A and Timer 0B are set up in 16-bit mode
# (GPTM CFG 4, periodic mode 2), which QEMU leaves unimplemented; nothing else may appear. In
# particular no "ADC: sample initiate unimplemented": the firmware starts a conversion only in
# the readout and the button handler, and neither runs here.
EXPECTED_LOG = [
    "GPTM: 16-bit timer mode unimplemented: 0x2",
    "GPTM: 16-bit timer mode unimplemented: 0x2",
]
# QEMU's stderr, line for line. The first line comes at start-up, before any guest code runs.
# The rest come from QEMU's SSD0303 model, which takes the byte after a command's argument as
# another command byte instead of a control byte: each of the nine init-table entries
# "0x80 cmd 0x80 arg 0x80 0xE3" of the OSRAM panel (the variant QEMU's DID1 selects) then reads
# as the unknown command 0x80 and a stray 0xE3. The argument and the no-op are lost, which
# changes nothing QEMU draws. Any other line (a broken command stream, a read from the panel)
# fails the test.
OSRAM_ARGUMENT_ENTRIES = 9
EXPECTED_STDERR = ["Timer with period zero, disabling"] + [
    "ssd0303: error: Unknown command: 0x80",
    "ssd0303: error: Unexpected byte 0xe3",
] * OSRAM_ARGUMENT_ENTRIES

SRAM_START, SRAM_END = 0x20000000, 0x20002000

# Bounds on every wait, in seconds.
T_SOCKETS = 10
T_GDB = 30
T_SETTLE = 0.5
T_QMP = 10
T_EXIT = 10
T_INSTALL = 150


# ---------------------------------------------------------------------------------------------
# Expected OLED picture.

def expected_oled() -> list[list[int]]:
    """The 96 x 16 splash built from GLYPHS: 6 columns per character (5 glyph columns and a
    dark one), everything not covered by text dark (the panel was cleared)."""
    px = [[0] * OLED_W for _ in range(OLED_H)]
    for text, col, row in SPLASH:
        for i, ch in enumerate(text):
            for g, byte in enumerate(GLYPHS[ch]):
                x = col + 6 * i + g
                for bit in range(8):
                    if byte >> bit & 1:
                        px[8 * row + bit][x] = 1
    return px


def decode_ppm(data: bytes) -> tuple[list[list[int]] | None, str]:
    """OLED pixels from QEMU's screendump; (None, why) if it is not the expected picture."""
    if not data.startswith(PPM_HEADER):
        return None, f"screendump header is {data[:15]!r}, expected {PPM_HEADER!r}"
    body = data[len(PPM_HEADER):]
    w, h = OLED_W * PPM_SCALE, OLED_H * PPM_SCALE
    if len(body) != w * h * 3:
        return None, f"screendump holds {len(body)} pixel bytes, expected {w * h * 3}"
    px = [[0] * OLED_W for _ in range(OLED_H)]
    for y in range(OLED_H):
        for x in range(OLED_W):
            block = {body[((PPM_SCALE * y + dy) * w + PPM_SCALE * x + dx) * 3 + c]
                     for dy in range(PPM_SCALE) for dx in range(PPM_SCALE) for c in range(3)}
            if block == {255}:
                px[y][x] = 1
            elif block != {0}:
                return None, f"OLED pixel ({x},{y}) is not a uniform black or white block: {sorted(block)}"
    return px, ""


def picture_diff(actual: list[list[int]], expected: list[list[int]]) -> str:
    """The decoded picture: '#' lit and '.' dark as expected, '+' lit but should be dark,
    '-' dark but should be lit."""
    mark = {(1, 1): "#", (0, 0): ".", (1, 0): "+", (0, 1): "-"}
    return "\n".join("    " + "".join(mark[a, e] for a, e in zip(ra, re))
                     for ra, re in zip(actual, expected))


# ---------------------------------------------------------------------------------------------
# The image: symbols and the vector table, read from the ELF file itself.

@dataclass
class Symbol:
    value: int
    size: int


@dataclass
class Elf:
    symbols: dict[str, Symbol]
    segments: list[tuple[int, bytes]]  # (load address, file bytes)

    def read(self, addr: int, size: int) -> bytes | None:
        for base, data in self.segments:
            if base <= addr and addr + size <= base + len(data):
                return data[addr - base:addr - base + size]
        return None


def read_elf(path: Path) -> Elf:
    raw = path.read_bytes()
    if raw[:4] != b"\x7fELF" or raw[4] != 1 or raw[5] != 1:
        raise ValueError(f"{path} is not a 32-bit little-endian ELF file")
    (e_machine,) = struct.unpack_from("<H", raw, 18)
    if e_machine != 40:
        raise ValueError(f"{path} is not an ARM image (e_machine {e_machine})")
    e_phoff, e_shoff = struct.unpack_from("<II", raw, 28)
    e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", raw, 42)

    segments = []
    for i in range(e_phnum):
        p_type, p_offset, _vaddr, p_paddr, p_filesz = struct.unpack_from("<IIIII", raw, e_phoff + i * e_phentsize)
        if p_type == 1 and p_filesz:  # PT_LOAD; QEMU loads by physical (load) address
            segments.append((p_paddr, raw[p_offset:p_offset + p_filesz]))

    sections = [struct.unpack_from("<IIIIIIIIII", raw, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    symbols: dict[str, Symbol] = {}
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        str_off = strtab[4]
        for j in range(sh[5] // 16):
            st_name, st_value, st_size, st_info, _other, st_shndx = struct.unpack_from("<IIIBBH", raw, sh[4] + 16 * j)
            if st_shndx == 0 or st_name == 0:
                continue
            end = raw.index(b"\0", str_off + st_name)
            name = raw[str_off + st_name:end].decode()
            binding = st_info >> 4
            if name not in symbols or binding == 1:  # a global wins over a local of the same name
                symbols[name] = Symbol(st_value, st_size)
    return Elf(symbols, segments)


# ---------------------------------------------------------------------------------------------
# Tools.

def _die_with_parent() -> None:
    """Runs in the child before exec: the child gets SIGKILL when this test process dies, so a
    killed test never leaves a QEMU behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def try_install(packages: list[str]) -> bool:
    """Installs Debian packages when this process may (root, or password-less sudo)."""
    if not shutil.which("apt-get"):
        return False
    if os.geteuid() == 0:
        prefix = []
    elif shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        prefix = ["sudo", "-n"]
    else:
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = prefix + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages]
    print(f"qemu boot test: installing {' '.join(packages)}", flush=True)
    try:
        if subprocess.run(install, env=env, capture_output=True, timeout=T_INSTALL).returncode == 0:
            return True
        subprocess.run(prefix + ["apt-get", "update", "-qq"], env=env, capture_output=True, timeout=T_INSTALL)
        return subprocess.run(install, env=env, capture_output=True, timeout=T_INSTALL).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def find_tools(qemu: str, gdb: str, allow_install: bool) -> tuple[str | None, str | None]:
    found = shutil.which(qemu), shutil.which(gdb)
    if None in found and allow_install:
        packages = [p for p, f in zip(("qemu-system-arm", "gdb-multiarch"), found) if f is None]
        try_install(packages)
        found = shutil.which(qemu), shutil.which(gdb)
    return found


# ---------------------------------------------------------------------------------------------
# One QEMU session.

class BootFailure(Exception):
    pass


class Qemu:
    """qemu-system-arm -M lm3s811evb, halted at reset, with UART0 on a file, the gdb stub and
    QMP on unix sockets and the log on a file, all in `folder`. Use as a context manager: QEMU
    is stopped (QMP quit, then kill) on leaving."""

    def __init__(self, qemu: str, elf: Path, folder: Path):
        self.folder = folder
        self.uart = folder / "uart0.bin"
        self.log = folder / "qemu.log"
        self.stderr_path = folder / "qemu.stderr"
        self.gdb_sock = folder / "gdb.sock"
        self.qmp_sock = folder / "qmp.sock"
        self.cmd = [
            qemu, "-M", "lm3s811evb", "-kernel", str(elf),
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-serial", f"file:{self.uart}",
            "-chardev", f"socket,id=gdb0,path={self.gdb_sock},server=on,wait=off", "-gdb", "chardev:gdb0",
            "-qmp", f"unix:{self.qmp_sock},server=on,wait=off",
            "-d", "unimp,guest_errors", "-D", str(self.log),
            "-S",
        ]
        self.proc: subprocess.Popen | None = None

    def __enter__(self) -> "Qemu":
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         preexec_fn=_die_with_parent)
        deadline = time.monotonic() + T_SOCKETS
        while not (self.gdb_sock.exists() and self.qmp_sock.exists()):
            if self.proc.poll() is not None:
                raise BootFailure(f"QEMU exited at start-up (status {self.proc.returncode}):\n{self.stderr()}")
            if time.monotonic() > deadline:
                raise BootFailure(f"QEMU did not open its sockets within {T_SOCKETS} s")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.running():
            try:
                self.qmp("quit")
            except (OSError, ValueError, BootFailure):
                pass
            try:
                self.proc.wait(timeout=T_EXIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def qmp(self, command: str, **arguments) -> dict:
        """One QMP command on a fresh connection; returns its "return" value."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(T_QMP)
            s.connect(str(self.qmp_sock))
            reader = s.makefile("rb")

            def reply() -> dict:
                while True:  # skip asynchronous events
                    line = reader.readline()
                    if not line:
                        raise BootFailure(f"QMP connection closed during {command}")
                    msg = json.loads(line)
                    if "return" in msg or "error" in msg or "QMP" in msg:
                        return msg

            reply()  # greeting
            for cmd, args in (("qmp_capabilities", {}), (command, arguments)):
                msg = {"execute": cmd}
                if args:
                    msg["arguments"] = args
                s.sendall(json.dumps(msg).encode() + b"\n")
                answer = reply()
                if "error" in answer:
                    raise BootFailure(f"QMP {cmd} failed: {answer['error']}")
            return answer["return"]

    def gdb(self, gdb: str, elf: Path, commands: list[str], timeout: float, name: str) -> tuple[str, bool]:
        """Runs gdb in batch mode against the stub, its transcript in `name`; returns (transcript,
        finished in time)."""
        args = [gdb, "-nx", "-q", "-batch",
                "-ex", "set confirm off", "-ex", "set pagination off", "-ex", "set width 0",
                "-ex", f"target remote {self.gdb_sock}"]
        for c in commands:
            args += ["-ex", c]
        args.append(str(elf))
        out_path = self.folder / name
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    preexec_fn=_die_with_parent)
            try:
                proc.wait(timeout=timeout)
                done = True
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                done = False
        return out_path.read_text(errors="replace"), done


# ---------------------------------------------------------------------------------------------
# The boot run and its checks.

@dataclass
class Observed:
    main_stop: int | None = None
    loop_stop: int | None = None
    at_main: dict[str, bytes] = field(default_factory=dict)
    after_power_up: dict[str, bytes] = field(default_factory=dict)
    gdb_output: str = ""
    gdb_note: str = ""
    uart: bytes = b""
    screendump: bytes | None = None
    screendump_note: str = ""
    alive_after_boot: bool = False
    log: str = ""
    stderr: str = ""


def stops(output: str) -> list[int]:
    return [int(line.split()[1], 16) for line in output.splitlines() if line.startswith("@stop ")]


def boot(qemu: str, gdb: str, elf_path: Path, elf: Elf, folder: Path) -> Observed:
    obs = Observed()
    shared = {n: elf.symbols[n] for n in RESET_VALUES if n in elf.symbols}
    main = elf.symbols["main"].value & ~1
    ready = elf.symbols["Ready"].value

    # Handlers to trap: every vector but the reset vector and the firmware's own handlers.
    vectors = elf.read(0, 4 * 64) or b""
    served = {elf.symbols[h].value & ~1 for h in APP_HANDLERS if h in elf.symbols}
    if "IntDefaultHandler" in elf.symbols:  # a handler still bound to the default one is not served
        served.discard(elf.symbols["IntDefaultHandler"].value & ~1)
    traps = sorted({v & ~1 for v in struct.unpack_from(f"<{len(vectors) // 4}I", vectors)[2:] if v} - served)

    def dump(tag: str) -> list[str]:
        return [f"dump binary memory {folder / f'{tag}.{n}.bin'} {s.value:#x} {s.value + s.size:#x}"
                for n, s in shared.items()]

    commands = [f"break *{main:#x}"] + [f"break *{t:#x}" for t in traps]
    commands += ["continue", 'printf "@stop %#x\\n", $pc'] + dump("main")
    commands += [f"rwatch *(short *){ready:#x}", "continue", 'printf "@stop %#x\\n", $pc'] + dump("loop")
    commands += ["detach"]

    with Qemu(qemu, elf_path, folder) as vm:
        obs.gdb_output, done = vm.gdb(gdb, elf_path, commands, T_GDB, "gdb.out")
        if not done:
            # Find out where the firmware is: attaching halts it.
            where, _ = vm.gdb(gdb, elf_path, ['printf "@stop %#x\\n", $pc', "info symbol $pc", "detach"], 15,
                              "gdb-where.out")
            obs.gdb_note = (f"gdb did not finish within {T_GDB} s: the firmware never read Ready. "
                            f"It is running here:\n{where}")
        seen = stops(obs.gdb_output)
        obs.main_stop = seen[0] if len(seen) > 0 else None
        obs.loop_stop = seen[1] if len(seen) > 1 else None
        for tag, into in (("main", obs.at_main), ("loop", obs.after_power_up)):
            for n in shared:
                f = folder / f"{tag}.{n}.bin"
                if f.exists():
                    into[n] = f.read_bytes()

        time.sleep(T_SETTLE)  # any further output (there must be none) gets time to appear
        obs.alive_after_boot = vm.running()
        if obs.alive_after_boot:
            ppm = folder / "oled.ppm"
            try:
                vm.qmp("screendump", filename=str(ppm))
                obs.screendump = ppm.read_bytes()
            except (OSError, BootFailure, ValueError) as e:
                obs.screendump_note = f"screendump failed: {e}"
        obs.uart = vm.uart.read_bytes() if vm.uart.exists() else b""
    obs.log = vm.log.read_text(errors="replace") if vm.log.exists() else ""
    obs.stderr = vm.stderr()
    return obs


def symbol_problems(elf: Elf) -> list[str]:
    problems = []
    for name, (size, _) in RESET_VALUES.items():
        s = elf.symbols.get(name)
        if s is None:
            problems.append(f"{name} is not in the image (unused, or discarded by --gc-sections)")
        elif not (SRAM_START <= s.value and s.value + s.size <= SRAM_END):
            problems.append(f"{name} is at {s.value:#x}, outside SRAM")
        elif s.size != size:
            problems.append(f"{name} has {s.size} bytes, expected {size}")
    return problems


def value_problems(what: str, got: dict[str, bytes], want: dict[str, tuple[int, bytes]],
                   elf_symbols: dict[str, Symbol]) -> list[str]:
    problems = []
    for name, (_, expected) in want.items():
        if name not in elf_symbols:
            continue  # reported with the symbols
        if name not in got:
            problems.append(f"{what}: {name} could not be read")
        elif got[name] != expected:
            problems.append(f"{what}: {name} holds {got[name].hex(' ')}, expected {expected.hex(' ')}")
    return problems


def sim_problems(sim: Path, elf_path: Path, qemu_uart: bytes) -> list[str]:
    """The same image on the simulated board's Cortex-M3 core: its first bytes on UART0 must be
    QEMU's, and then the first prompt, which QEMU never reaches (it has no readouts)."""
    with tempfile.TemporaryDirectory(prefix="linecam-armcore-") as tmp:
        log = Path(tmp) / "serial.log"
        try:
            run = subprocess.run([str(sim.resolve()), "--image", str(elf_path), "--until", "100ms", "--quiet",
                                  "--serial-log", str(log)], capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            return [f"linecam-sim --image did not run: {e}"]
        if run.returncode != 0:
            return [f"linecam-sim --image exited with {run.returncode}: {run.stderr.strip()}"]
        got = log.read_bytes()
    prompt = b"\r\nPress ENTER to display most recent data from the buffer.\r\n"
    if got != qemu_uart + prompt:
        return [f"the Cortex-M3 core's UART0 carried {got!r}\n    QEMU's and the prompt: {qemu_uart + prompt!r}"]
    return []


def check(obs: Observed, elf: Elf, sim: Path | None = None, elf_path: Path | None = None) -> dict[str, list[str]]:
    results: dict[str, list[str]] = {}
    gdb_trouble = [obs.gdb_note] if obs.gdb_note else []

    def where(pc: int) -> str:
        names = sorted(n for n, s in elf.symbols.items() if s.size and (s.value & ~1) <= pc < (s.value & ~1) + s.size)
        if "IntDefaultHandler" in names:  # the unserved interrupts are all aliases of it
            names = ["IntDefaultHandler: an interrupt the firmware does not serve"]
        return f"{pc:#x} ({', '.join(names) or 'no symbol'})"

    # Reset values at the entry of main.
    main = elf.symbols["main"]
    p = symbol_problems(elf)
    if obs.main_stop != (main.value & ~1):
        p.append(f"gdb did not stop at main's entry {main.value & ~1:#x}; "
                 f"first stop: {where(obs.main_stop) if obs.main_stop is not None else 'none'}")
    else:
        p += value_problems("at main", obs.at_main, RESET_VALUES, elf.symbols)
    results["shared variables hold their reset values at the entry of main"] = p

    # After the power-up sequence: the loop's first read of Ready, inside main.
    p = list(gdb_trouble)
    lo, hi = main.value & ~1, (main.value & ~1) + main.size
    if obs.loop_stop is None and "[Inferior 1 (process 1) exited" in obs.gdb_output:
        p.append("QEMU ended before the firmware read Ready: the firmware reset the chip "
                 "(-no-reboot turns a reset into an exit)")
    elif obs.loop_stop is None:
        p.append("the firmware never read Ready")
    elif not lo <= obs.loop_stop < hi:
        p.append(f"expected to stop in main's frame dump loop at the first read of Ready; stopped at {where(obs.loop_stop)}")
    else:
        p += value_problems("after power-up", obs.after_power_up, AFTER_POWER_UP, elf.symbols)
    results["after the power-up sequence ExposureString holds the 7 % text"] = p

    results["UART0 carries exactly the banner"] = (
        [] if obs.uart == EXPECTED_UART else [f"UART0 carried {obs.uart!r}\n    expected     {EXPECTED_UART!r}"])
    if sim is not None and elf_path is not None:
        results["the simulated board's Cortex-M3 core sends the same bytes, then the first prompt"] = (
            sim_problems(sim, elf_path, obs.uart))

    p = []
    if not obs.alive_after_boot:
        p.append("QEMU was no longer running after the boot (a guest reset ends it with -no-reboot)")
    elif obs.screendump is None:
        p.append(obs.screendump_note or "no screendump")
    else:
        pixels, why = decode_ppm(obs.screendump)
        want = expected_oled()
        if pixels is None:
            p.append(why)
        elif pixels != want:
            wrong = sum(a != e for ra, re in zip(pixels, want) for a, e in zip(ra, re))
            p.append(f"{wrong} OLED pixels differ from the splash ('+' lit, should be dark; '-' dark, should be lit):\n"
                     + picture_diff(pixels, want))
    results["the OLED shows exactly the two splash lines"] = p

    log_lines = [line for line in obs.log.splitlines() if line.strip()]

    def listing(lines: list[str], most: int = 30) -> str:
        if not lines:
            return "    (nothing)"
        more = [f"    ... and {len(lines) - most} more lines"] if len(lines) > most else []
        return "\n".join([f"    {line}" for line in lines[:most]] + more)

    results["QEMU's log holds only the 16-bit timer notices"] = (
        [] if log_lines == EXPECTED_LOG else
        [f"QEMU's log:\n{listing(log_lines)}\n  expected:\n{listing(EXPECTED_LOG)}"])

    stderr_lines = [line.strip() for line in obs.stderr.splitlines() if line.strip()]
    results["QEMU's stderr holds only its start-up notice and the panel model's init-table quirk"] = (
        [] if stderr_lines == EXPECTED_STDERR else
        [f"QEMU's stderr:\n{listing(stderr_lines)}\n  expected:\n{listing(EXPECTED_STDERR)}"])
    return results


def main() -> int:
    here = Path(__file__).resolve()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--elf", type=Path, default=here.parents[2] / "build" / "target" / "linecam.elf",
                    help="ARM image to boot (default: build/target/linecam.elf)")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--no-install", action="store_true", help="skip instead of installing missing tools")
    ap.add_argument("--keep", type=Path, help="keep QEMU's files (UART0, screendump, log, gdb output) in this folder")
    ap.add_argument("--sim", type=Path, help="linecam-sim: also run the image on its Cortex-M3 core and compare UART0")
    args = ap.parse_args()
    # A time-out kill (SIGTERM) still stops QEMU and removes the temporary folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("qemu boot test: terminated"))

    if not args.elf.is_file():
        print(f"FAIL: ARM image {args.elf} not found (build it with `make target`)")
        return 1
    qemu, gdb = find_tools(args.qemu, args.gdb, not args.no_install)
    if qemu is None or gdb is None:
        missing = " and ".join(t for t, f in ((args.qemu, qemu), (args.gdb, gdb)) if f is None)
        print(f"SKIP: {missing} not installed and could not be installed "
              f"(apt-get install qemu-system-arm gdb-multiarch, or run tools/dev/setup.sh)")
        return SKIP

    try:
        elf = read_elf(args.elf)
    except (OSError, ValueError) as e:
        print(f"FAIL: {e}")
        return 1
    if "main" not in elf.symbols or "Ready" not in elf.symbols:
        print("FAIL: the image has no main or no Ready; the test stops at both")
        return 1

    with tempfile.TemporaryDirectory(prefix="linecam-qemu-") as tmp:
        folder = Path(tmp)
        try:
            obs = boot(qemu, gdb, args.elf, elf, folder)
        except BootFailure as e:
            print(f"FAIL: {e}")
            return 1
        finally:
            if args.keep:
                args.keep.mkdir(parents=True, exist_ok=True)
                for f in folder.iterdir():
                    if f.is_file():
                        shutil.copy(f, args.keep / f.name)
        results = check(obs, elf, args.sim, args.elf)

    failed = 0
    for name, problems in results.items():
        print(f"{'ok  ' if not problems else 'FAIL'} {name}")
        for problem in problems:
            print("  " + problem.replace("\n", "\n  "))
        failed += bool(problems)
    if failed and obs.gdb_output:
        print("gdb output:\n  " + obs.gdb_output.strip().replace("\n", "\n  "))
    print(f"qemu boot test: {len(results) - failed} of {len(results)} checks passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
