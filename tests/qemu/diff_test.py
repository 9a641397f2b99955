#!/usr/bin/env python3
"""Runs random instruction blocks and compiled C programs on QEMU's lm3s811evb Cortex-M3 and
on the simulated board's Cortex-M3 core (linecam-sim --image), and compares what they print.

Random blocks: a generator of our own (seeded, so a run is reproducible: --seed) writes
images of blocks; each block loads random values into r0..r12 and random flags (N Z C V Q),
runs a random sequence of data-processing, shift, multiply, divide, saturate, bit-field,
extend, reverse, load/store (all addressing modes, dual, multiple), exclusive, IT-block and
short-branch instructions, and then sends r0..r12 and the APSR, raw, on UART0. At the end the
image sends its scratch memory. Both emulators must send the same bytes; a difference names
the block, the register and the block's source.

Compiled programs (tests/qemu/programs/*.c, with a start-up and syscalls of their own) are
built with arm-none-eabi-gcc at -O0, -O1, -O2, -O3 and -Os against newlib nano and must print
the same text on both.

Only what the Cortex-M3 implements is generated, and nothing whose result the architecture
leaves open; where QEMU departs from the architecture (docs/simulation.md lists it) the
generator does not go.

Exit status: 0 the same everywhere, 1 a difference or a failed run, 77 skipped (QEMU or the
cross compiler is not installed). Every run is bounded in time.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
END_MARK = b"\xa5\x5a\xc3\x3cEND!"
SCRATCH = 0x20000200
SCRATCH_WORDS = 128
REG_NAMES = [f"r{i}" for i in range(13)] + ["APSR"]

# ---------------------------------------------------------------------------------------------
# The generator.

LOW = [f"r{i}" for i in range(8)]
ANY = [f"r{i}" for i in range(11)] + ["r12"]  # r11 holds the scratch address
CONDS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"]
INVERSE = dict(zip(CONDS, ["ne", "eq", "cc", "cs", "pl", "mi", "vc", "vs", "ls", "hi", "lt", "ge", "le", "gt"]))


def modified_immediate(rnd: random.Random) -> int:
    """A constant ThumbExpandImm can encode."""
    b = rnd.randrange(256)
    kind = rnd.randrange(5)
    if kind == 0:
        return b
    if kind == 1:
        return b << 16 | b
    if kind == 2:
        return b << 24 | b << 8
    if kind == 3:
        return b * 0x01010101
    rot = rnd.randrange(8, 32)
    v = 0x80 | (b & 0x7F)
    return ((v >> rot) | (v << (32 - rot))) & 0xFFFFFFFF


def random_value(rnd: random.Random) -> int:
    kind = rnd.randrange(6)
    if kind == 0:
        return rnd.choice([0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x8000, 0xFFFF, 0x7F, 0x80])
    if kind == 1:
        return rnd.randrange(256)
    if kind == 2:
        return (-rnd.randrange(1, 300)) & 0xFFFFFFFF
    return rnd.getrandbits(32)


class Generator:
    def __init__(self, rnd: random.Random):
        self.r = rnd
        self.label = 0
        self.block_no = 0

    def reg(self, pool=ANY) -> str:
        return self.r.choice(pool)

    def shift(self) -> str:
        t = self.r.choice(["lsl", "lsr", "asr", "ror", "rrx", ""])
        if t == "":
            return ""
        if t == "rrx":
            return ", rrx"
        n = self.r.randrange(1, 32) if t in ("lsl", "ror") else self.r.randrange(1, 33)
        return f", {t} #{n}"

    def data_processing(self) -> str:
        r = self.r
        op = r.choice(["and", "eor", "orr", "orn", "bic", "add", "adc", "sub", "sbc", "rsb"])
        s = r.choice(["", "s"])
        form = r.randrange(3)
        if form == 0:
            return f"{op}{s} {self.reg()}, {self.reg()}, #{modified_immediate(r)}"
        if form == 1:
            return f"{op}{s} {self.reg()}, {self.reg()}, {self.reg()}{self.shift()}"
        # the 16-bit forms
        if op in ("orn", "rsb"):
            return f"{op}s {self.reg(LOW)}, {self.reg(LOW)}, {'#0' if op == 'rsb' else self.reg(LOW)}"
        d = self.reg(LOW)
        return f"{op}s {d}, {d}, {self.reg(LOW)}"

    def move_compare(self) -> str:
        r = self.r
        k = r.randrange(8)
        if k == 0:
            return f"{r.choice(['mov', 'movs', 'mvn', 'mvns'])} {self.reg()}, #{modified_immediate(r)}"
        if k == 1:
            return f"{r.choice(['mov', 'movs', 'mvn', 'mvns'])} {self.reg()}, {self.reg()}{self.shift()}"
        if k == 2:
            return f"{r.choice(['cmp', 'cmn', 'tst', 'teq'])} {self.reg()}, #{modified_immediate(r)}"
        if k == 3:
            return f"{r.choice(['cmp', 'cmn', 'tst', 'teq'])} {self.reg()}, {self.reg()}{self.shift()}"
        if k == 4:
            return f"movw {self.reg()}, #{r.randrange(65536)}"
        if k == 5:
            return f"movt {self.reg()}, #{r.randrange(65536)}"
        if k == 6:
            return f"{r.choice(['addw', 'subw'])} {self.reg()}, {self.reg()}, #{r.randrange(4096)}"
        return f"movs {self.reg(LOW)}, #{r.randrange(256)}"

    def shifts(self) -> str:
        r = self.r
        op = r.choice(["lsl", "lsr", "asr", "ror"])
        s = r.choice(["", "s"])
        if r.randrange(2):
            n = r.randrange(1, 32) if op in ("lsl", "ror") else r.randrange(1, 33)
            return f"{op}{s} {self.reg()}, {self.reg()}, #{n}"
        if r.randrange(2):
            return f"{op}{s} {self.reg()}, {self.reg()}, {self.reg()}"
        d = self.reg(LOW)
        return f"{op}s {d}, {d}, {self.reg(LOW)}"

    def multiply(self) -> str:
        r = self.r
        k = r.randrange(6)
        if k == 0:
            return f"mul {self.reg()}, {self.reg()}, {self.reg()}"
        if k == 1:
            return f"{r.choice(['mla', 'mls'])} {self.reg()}, {self.reg()}, {self.reg()}, {self.reg()}"
        if k == 2:
            d = self.reg(LOW)
            return f"muls {d}, {self.reg(LOW)}, {d}"
        if k == 3:
            lo, hi = r.sample(ANY, 2)
            return f"{r.choice(['umull', 'smull', 'umlal', 'smlal'])} {lo}, {hi}, {self.reg()}, {self.reg()}"
        return f"{r.choice(['udiv', 'sdiv'])} {self.reg()}, {self.reg()}, {self.reg()}"

    def bits(self) -> str:
        r = self.r
        k = r.randrange(8)
        if k == 0:
            sat = r.randrange(1, 33)
            return f"ssat {self.reg()}, #{sat}, {self.reg()}{self.sat_shift()}"
        if k == 1:
            sat = r.randrange(0, 32)
            return f"usat {self.reg()}, #{sat}, {self.reg()}{self.sat_shift()}"
        if k == 2:
            lsb = r.randrange(32)
            width = r.randrange(1, 33 - lsb)
            return f"{r.choice(['ubfx', 'sbfx', 'bfi'])} {self.reg()}, {self.reg()}, #{lsb}, #{width}"
        if k == 3:
            lsb = r.randrange(32)
            return f"bfc {self.reg()}, #{lsb}, #{r.randrange(1, 33 - lsb)}"
        if k == 4:
            return f"{r.choice(['clz', 'rbit', 'rev', 'rev16', 'revsh'])} {self.reg()}, {self.reg()}"
        if k == 5:
            rot = r.choice(["", ", ror #8", ", ror #16", ", ror #24"])
            return f"{r.choice(['sxtb', 'sxth', 'uxtb', 'uxth'])} {self.reg()}, {self.reg()}{rot}"
        if k == 6:
            return f"{r.choice(['sxtb', 'sxth', 'uxtb', 'uxth', 'rev', 'rev16', 'revsh'])} {self.reg(LOW)}, {self.reg(LOW)}"
        return f"adr.w {self.reg()}, {self.r.choice([f'block_start_{self.block_no}', f'after_pool_{self.block_no}'])}"

    def sat_shift(self) -> str:
        k = self.r.randrange(3)
        if k == 0:
            return ""
        if k == 1:
            return f", lsl #{self.r.randrange(0, 32)}"
        return f", asr #{self.r.randrange(1, 32)}"

    def memory(self) -> list[str]:
        """A load or store through r11, which points into the scratch area first."""
        r = self.r
        base = SCRATCH + 4 * r.randrange(32, SCRATCH_WORDS - 32)  # every offset stays inside
        out = [f"ldr r11, ={base}"]
        k = r.randrange(7)
        size = r.choice(["", "b", "h", "sb", "sh"])
        t = self.reg()
        if k == 0:  # immediate offset, any alignment for words and halves (unaligned allowed)
            out.append(f"{'ldr' + size if size else r.choice(['ldr', 'str'])} {t}, [r11, #{r.randrange(-32, 32)}]")
        elif k == 1:
            store = r.randrange(2)
            op = ("str" + size.replace("s", "")) if store else ("ldr" + size)
            mode = r.randrange(3)
            off = r.randrange(-24, 25)
            if mode == 0:
                out.append(f"{op} {t}, [r11, #{off}]")
            elif mode == 1:
                out.append(f"{op} {t}, [r11, #{off}]!")
            else:
                out.append(f"{op} {t}, [r11], #{off}")
        elif k == 2:  # register offset
            m = self.reg([x for x in ANY if x != t])
            out.append(f"and {m}, {m}, #12")
            store = r.randrange(2)
            op = ("str" + size.replace("s", "")) if store else ("ldr" + size)
            out.append(f"{op} {t}, [r11, {m}, lsl #{r.randrange(4)}]")
        elif k == 3:  # dual, word aligned
            t1, t2 = r.sample(ANY, 2)
            op = r.choice(["ldrd", "strd"])
            off = 4 * r.randrange(-4, 5)
            out.append(f"{op} {t1}, {t2}, [r11, #{off}]{r.choice(['', '!'])}")
        elif k == 4:  # multiple, word aligned
            regs = sorted(r.sample(range(11), r.randrange(1, 6))) + ([12] if r.randrange(3) == 0 else [])
            op = r.choice(["ldmia", "stmia", "ldmdb", "stmdb"])
            wb = r.choice(["", "!"])
            out.append(f"{op} r11{wb}, {{{', '.join('r%d' % i for i in regs)}}}")
        elif k == 5:  # exclusives
            # LDREX and STREX of one size, or a STREX with the monitor cleared first: a STREX
            # whose size or address differs from the last LDREX's is IMPLEMENTATION DEFINED.
            s = r.choice(["", "b", "h"])
            t2 = self.reg()
            status = self.reg([x for x in ANY if x != t2])
            ldrex = r.randrange(3) != 0
            if ldrex:
                out.append(f"ldrex{s} {t}, [r11]")
            if not ldrex or r.randrange(4) == 0:
                out.append("clrex")
            out.append(f"strex{s} {status}, {t2}, [r11]")
        else:  # a literal
            out.append(f"ldr {t}, ={random_value(r)}")
        return out

    def it_block(self) -> list[str]:
        r = self.r
        cond = r.choice(CONDS)
        n = r.randrange(1, 5)
        pattern = "".join(r.choice("te") for _ in range(n - 1))
        out = [f"it{pattern} {cond}"]
        conds = [cond] + [cond if p == "t" else INVERSE[cond] for p in pattern]
        for c in conds:
            k = r.randrange(4)
            if k == 0:
                out.append(f"add{c} {self.reg()}, {self.reg()}, #{modified_immediate(r)}")
            elif k == 1:  # the 16-bit form, which sets no flags inside the block
                d = self.reg(LOW)
                out.append(f"add{c} {d}, {d}, {self.reg(LOW)}")
            elif k == 2:
                out.append(f"mov{c} {self.reg()}, {self.reg()}")
            else:  # sets the flags inside the block: the 32-bit form
                out.append(f"eors{c} {self.reg()}, {self.reg()}, {self.reg()}")
        return out

    def branch(self) -> list[str]:
        self.label += 1
        r = self.r
        lab = f"skip_{self.label}"
        c = r.choice(CONDS + [""])
        return [f"b{c} {lab}", self.data_processing(), f"{lab}:"]

    def cbz(self) -> list[str]:
        self.label += 1
        lab = f"cb_{self.label}"
        return [f"{self.r.choice(['cbz', 'cbnz'])} {self.reg(LOW)}, {lab}", self.data_processing(), f"{lab}:"]

    def instruction(self) -> list[str]:
        k = self.r.randrange(100)
        if k < 30:
            return [self.data_processing()]
        if k < 42:
            return [self.move_compare()]
        if k < 52:
            return [self.shifts()]
        if k < 60:
            return [self.multiply()]
        if k < 72:
            return [self.bits()]
        if k < 88:
            return self.memory()
        if k < 94:
            return self.it_block()
        if k < 98:
            return self.branch()
        return self.cbz()

    def block(self, n: int, length: int) -> list[str]:
        r = self.r
        self.block_no = n
        lines = [f"block_start_{n}:"]
        flags = r.randrange(32) << 27
        lines.append(f"ldr r0, ={flags}")
        lines.append("msr APSR_nzcvq, r0")
        for i in range(13):
            if i == 11:
                continue
            lines.append(f"ldr r{i}, ={random_value(r)}")
        lines.append(f"ldr r11, ={random_value(r)}")
        for _ in range(length):
            lines.extend(self.instruction())
        lines.append("bl dump")
        lines.append(f"b after_pool_{n}")
        lines.append(".ltorg")
        lines.append(f"after_pool_{n}:")
        return lines


IMAGE_HEAD = f"""
        .syntax unified
        .cpu cortex-m3
        .thumb
        .text
vectors:
        .word 0x20001000
        .word reset + 1
        .rept 14
        .word fault + 1
        .endr
        .rept 48
        .word fault + 1
        .endr

@ UART0 on at 3.125 Mbaud (the simulated board checks the clock gate and the divisor; QEMU
@ sends at once whatever the setup).
reset:
        ldr   r0, =0x400FE104       @ RCGC1: UART0
        movs  r1, #1
        str   r1, [r0]
        ldr   r0, =0x400FE108       @ RCGC2: GPIO A
        str   r1, [r0]
        ldr   r0, =0x40004000       @ PA0/PA1: UART0
        movs  r1, #3
        str   r1, [r0, #0x420]
        str   r1, [r0, #0x51C]
        ldr   r0, =0x4000C000
        movs  r1, #0
        str   r1, [r0, #0x30]       @ CTL off
        movs  r1, #1
        str   r1, [r0, #0x24]       @ IBRD
        movs  r1, #0
        str   r1, [r0, #0x28]       @ FBRD
        movs  r1, #0x60
        str   r1, [r0, #0x2C]       @ LCRH: 8 bits
        ldr   r1, =0x301
        str   r1, [r0, #0x30]       @ CTL: UARTEN, TXE, RXE
        @ the scratch area: a pattern
        ldr   r0, ={SCRATCH}
        ldr   r1, =0x9E3779B9
        movs  r2, #{SCRATCH_WORDS}
1:      str   r1, [r0], #4
        ror   r1, r1, #7
        ldr   r3, =0x01000193
        add   r1, r1, r3
        subs  r2, #1
        bne   1b
        b     blocks

@ r0..r12 and the APSR, 56 bytes, raw
dump:
        push  {{r0-r12}}
        mrs   r0, APSR
        push  {{r0}}
        mov   r4, sp
        movs  r5, #56
        ldr   r6, =0x4000C000
1:      ldr   r7, [r6, #0x18]
        tst   r7, #0x20
        bne   1b
        ldrb  r7, [r4], #1
        str   r7, [r6]
        subs  r5, #1
        bne   1b
        add   sp, sp, #56
        bx    lr

@ r4 bytes from r0
send:
        ldr   r6, =0x4000C000
1:      ldr   r7, [r6, #0x18]
        tst   r7, #0x20
        bne   1b
        ldrb  r7, [r0], #1
        str   r7, [r6]
        subs  r4, #1
        bne   1b
        bx    lr

fault:  ldr   r0, =fault_mark
        movs  r4, #4
        bl    send
        mrs   r0, IPSR
        push  {{r0}}
        mov   r0, sp
        movs  r4, #4
        bl    send
        b     .
fault_mark: .ascii "FLT!"
        .align 2
        .ltorg
blocks:
"""

IMAGE_TAIL = f"""
        ldr   r0, ={SCRATCH}
        movs  r4, #{SCRATCH_WORDS * 4}
        bl    send
        ldr   r0, =end_mark
        movs  r4, #{len(END_MARK)}
        bl    send
        b     .
end_mark: .byte {", ".join(str(b) for b in END_MARK)}
        .align 2
        .ltorg
"""


def block_image(rnd: random.Random, blocks: int, length: int) -> tuple[str, list[list[str]]]:
    g = Generator(rnd)
    sources = []
    body = []
    for n in range(blocks):
        lines = g.block(n, length)
        sources.append(lines)
        body.extend("        " + l if not l.endswith(":") else l for l in lines)
    return IMAGE_HEAD + "\n".join(body) + "\n" + IMAGE_TAIL, sources


# ---------------------------------------------------------------------------------------------
# Running.


def run(cmd, timeout, **kw):
    return subprocess.run(cmd, timeout=timeout, capture_output=True, **kw)


def build_asm(src: str, workdir: Path, name: str) -> Path:
    s = workdir / f"{name}.s"
    o = workdir / f"{name}.o"
    elf = workdir / f"{name}.elf"
    s.write_text(src)
    p = run(["arm-none-eabi-as", "-mcpu=cortex-m3", "-mthumb", str(s), "-o", str(o)], 60)
    if p.returncode != 0:
        raise RuntimeError(f"assembling {s}: {p.stderr.decode()[:2000]}")
    p = run(["arm-none-eabi-ld", "-Ttext=0", "-e", "reset", "-o", str(elf), str(o)], 60)
    if p.returncode != 0:
        raise RuntimeError(f"linking {s}: {p.stderr.decode()[:2000]}")
    return elf


def run_qemu(elf: Path, workdir: Path, timeout: float) -> bytes:
    out = workdir / f"{elf.stem}.qemu.bin"
    if out.exists():
        out.unlink()
    proc = subprocess.Popen(
        ["qemu-system-arm", "-M", "lm3s811evb", "-kernel", str(elf), "-display", "none", "-monitor", "none",
         "-serial", f"file:{out}", "-d", "unimp,guest_errors", "-D", str(workdir / f"{elf.stem}.qemu.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    data = b""
    try:
        while time.monotonic() < deadline:
            if out.exists():
                data = out.read_bytes()
                if data.endswith(END_MARK) or b"FLT!" in data and len(data) >= data.index(b"FLT!") + 8:
                    break
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.wait()
    if out.exists():
        data = out.read_bytes()
    return data


def run_sim(sim: str, elf: Path, workdir: Path, until: str, timeout: float) -> bytes:
    out = workdir / f"{elf.stem}.sim.bin"
    p = run([sim, "--image", str(elf), "--until", until, "--serial-log", str(out), "--quiet"], timeout)
    if p.returncode not in (0, 4):
        raise RuntimeError(f"linecam-sim on {elf.name}: status {p.returncode}: {p.stderr.decode()[:2000]}")
    return out.read_bytes() if out.exists() else b""


def compare_blocks(name: str, qemu: bytes, sim: bytes, sources: list[list[str]]) -> list[str]:
    problems = []
    record = 56
    n = len(sources)
    for b in range(n):
        q = qemu[b * record:(b + 1) * record]
        s = sim[b * record:(b + 1) * record]
        if q == s and len(q) == record:
            continue
        detail = []
        if len(q) < record or len(s) < record:
            detail.append(f"output ends early (QEMU {len(qemu)} bytes, simulator {len(sim)} bytes)")
            tail_q, tail_s = qemu[b * record:b * record + 8], sim[b * record:b * record + 8]
            detail.append(f"QEMU next bytes {tail_q!r}, simulator next bytes {tail_s!r}")
        else:
            words_q = [int.from_bytes(q[i:i + 4], "little") for i in range(0, record, 4)]
            words_s = [int.from_bytes(s[i:i + 4], "little") for i in range(0, record, 4)]
            # the dump pushes APSR last, so it comes first
            order = ["APSR"] + REG_NAMES[:13]
            for reg, a, c in zip(order, words_q, words_s):
                if a != c:
                    detail.append(f"{reg}: QEMU 0x{a:08x}, simulator 0x{c:08x}")
        problems.append(f"{name}, block {b}:\n  " + "\n  ".join(detail) + "\n  source:\n      " +
                        "\n      ".join(sources[b]))
        break  # the first difference; later blocks start from fresh registers but share memory
    if not problems:
        rest_q, rest_s = qemu[n * record:], sim[n * record:]
        if rest_q != rest_s:
            problems.append(f"{name}: the scratch memory or the end differs "
                            f"(QEMU {len(rest_q)} bytes, simulator {len(rest_s)} bytes)")
            for i in range(0, min(len(rest_q), len(rest_s)) - 3, 4):
                if rest_q[i:i + 4] != rest_s[i:i + 4]:
                    problems[-1] += (f"\n  word at 0x{SCRATCH + i:08x}: QEMU 0x{int.from_bytes(rest_q[i:i + 4], 'little'):08x},"
                                     f" simulator 0x{int.from_bytes(rest_s[i:i + 4], 'little'):08x}")
                    break
    return problems


# ---------------------------------------------------------------------------------------------
# Compiled programs.

CFLAGS = ["-mcpu=cortex-m3", "-mthumb", "-g0", "-ffunction-sections", "-fdata-sections", "-u", "_printf_float",
          "--specs=nano.specs", "-nostartfiles", "-Wl,--gc-sections"]


def build_program(source: Path, opt: str, workdir: Path) -> Path:
    elf = workdir / f"{source.stem}{opt}.elf"
    cmd = ["arm-none-eabi-gcc", *CFLAGS, opt, "-T", str(HERE / "programs" / "lm3s811.ld"),
           str(HERE / "programs" / "startup.c"), str(source), "-o", str(elf), "-lm"]
    p = run(cmd, 120)
    if p.returncode != 0:
        raise RuntimeError(f"building {source.name} {opt}: {p.stderr.decode()[:3000]}")
    return elf


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sim", required=True, help="linecam-sim")
    ap.add_argument("--seed", type=int, default=20270103, help="the generator's seed")
    ap.add_argument("--images", type=int, default=6, help="random images")
    ap.add_argument("--blocks", type=int, default=100, help="blocks per image")
    ap.add_argument("--length", type=int, default=24, help="instructions per block (about)")
    ap.add_argument("--no-programs", action="store_true", help="skip the compiled programs")
    ap.add_argument("--keep", help="keep the images and outputs in this folder")
    args = ap.parse_args()

    for tool in ("qemu-system-arm", "arm-none-eabi-as", "arm-none-eabi-ld", "arm-none-eabi-gcc"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not found (tools/dev/setup.sh installs it)")
            return SKIP

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="linecam-qemu-diff-"))
    workdir.mkdir(parents=True, exist_ok=True)
    problems: list[str] = []
    started = time.monotonic()
    instructions = 0
    try:
        jobs = []
        for i in range(args.images):
            rnd = random.Random(args.seed * 1000 + i)
            src, sources = block_image(rnd, args.blocks, args.length)
            instructions += sum(len(s) for s in sources)
            elf = build_asm(src, workdir, f"blocks{i}")
            jobs.append((f"image {i} (seed {args.seed}, image {i})", elf, sources, "0.5s"))
        programs = [] if args.no_programs else sorted(p for p in (HERE / "programs").glob("*.c") if p.name != "startup.c")
        progs = []
        for source in programs:
            for opt in ("-O0", "-O1", "-O2", "-O3", "-Os"):
                progs.append((f"{source.name} {opt}", build_program(source, opt, workdir)))
        for name, elf, sources, until in jobs:
            q = run_qemu(elf, workdir, 20)
            s = run_sim(args.sim, elf, workdir, until, 60)
            problems.extend(compare_blocks(name, q, s, sources))
        for name, elf in progs:
            q = run_qemu(elf, workdir, 20)
            s = run_sim(args.sim, elf, workdir, "2s", 60)
            if not q.endswith(END_MARK):
                problems.append(f"{name}: QEMU did not finish ({len(q)} bytes: {q[-200:]!r})")
            elif q != s:
                problems.append(f"{name}: the output differs\n  QEMU:      {q[:600]!r}\n  simulator: {s[:600]!r}")
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        problems.append(str(e))
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    took = time.monotonic() - started
    if problems:
        print("\n\n".join(problems))
        print(f"FAILED ({took:.1f} s)")
        return 1
    print(f"OK: {args.images} random images, {args.images * args.blocks} blocks, about {instructions} source lines; "
          f"{len(programs)} programs x 5 levels; the same on QEMU and the simulated board ({took:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
