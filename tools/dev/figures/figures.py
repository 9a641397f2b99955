#!/usr/bin/env python3
"""Runs the measurements behind docs/figures.md and writes (or, with --check, compares) their
sections through section.py: the Cortex-M3 cycle rules, the camera image's timing on the
Cortex-M3 core under each reading, the phase sweep of the start-pulse spread with the budgets,
the static stack bound, the image's size, the display ticks, a timing report and the size of a
value-change dump per signal.

Every measurement is deterministic: a fresh run on the same sources gives the same figures, so
--check (the figures_current test) fails when the committed ones are stale.

Exit status: 0 written or the same, 1 a section differs (--check), 2 usage, 77 the image or a
tool is missing (--check: the test is skipped).
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PHASES = 1000


# The display tick's lengths, from the PC5 probe the tick handler raises for its whole run: the
# splash, the clear at the 100th tick, the refreshes, the tick that switches the panel off at
# the end of SleepWait, the ticks while it sleeps, and those after a press wakes it.
DISPLAY_ARGS = ["--until", "312s", "--at", "311s:down", "--at", "311.02s:up", "--vcd", "-",
                "--vcd-signals", "PC5", "--quiet"]
DISPLAY_SHOWN = ("linecam-sim --core {core}{image} --until 312s --at 311s:down --at 311.02s:up "
                 "--vcd - --vcd-signals PC5 --quiet")


def display_run(build, core, image):
    return [os.path.join(build, "linecam-sim"), "--core", core] + (["--image", image] if core == "arm" else []) + \
        DISPLAY_ARGS


def pulses(vcd, wire="PC5"):
    """(start, length) in ns of each high pulse of one wire of a value-change dump."""
    ident, t, level, start, out = None, 0, None, None, []
    for line in vcd.splitlines():
        if line.startswith("$var"):
            f = line.split()
            if len(f) > 4 and f[4] == wire:
                ident = f[3]
        elif line.startswith("#"):
            t = int(line[1:])
        elif ident and line[1:] == ident and line[:1] in ("0", "1"):
            high = line[0] == "1"
            if high and level is not True:
                start = t
            elif not high and level is True and start is not None:
                out.append((start, t - start))
            level = high
    return out


def duration(ns):
    if ns >= 1_000_000:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.2f} us"


def display_body(vcd):
    ticks = pulses(vcd)
    if len(ticks) < 3112:
        raise ValueError(f"{len(ticks)} display ticks in the run, 3112 expected")
    kinds = [("the splash (ticks 1 to 99)", ticks[0:99]), ("the clear (tick 100)", ticks[99:100]),
             ("a refresh: bars and the exposure text (ticks 101 to 3099)", ticks[100:3099]),
             ("switching the panel off (tick 3100, SleepWait after the splash)", ticks[3099:3100]),
             ("asleep (ticks 3101 to 3109)", ticks[3100:3109]),
             ("after the press at 311 s wakes the panel (ticks 3110 to the end)", ticks[3109:])]
    rows = []
    for what, group in kinds:
        lengths = sorted(d for _, d in group)
        rows.append(f"| {what} | {len(lengths):,} | {duration(lengths[0])} | {duration(lengths[len(lengths) // 2])} | "
                    f"{duration(lengths[-1])} |")
    return ("The display tick (`Timer0B_Handler`, every 100 ms) from its PC5 probe: high from the\n"
            "handler's entry to its return, readouts that interrupt it included. 312 s from power-up\n"
            "at 120 readouts/s, a press at 311 s; 50 MHz, the panel's bus at 100 kHz.\n\n"
            "| tick | ticks | shortest | median | longest |\n|---|---|---|---|---|\n" + "\n".join(rows) + "\n")


# The size of a value-change dump per simulated second, signal by signal: the file of a 10 s
# window from 12 s to 22 s (past the splash) less its header (the same file with a window of
# nothing), at the power-up exposure and at the 1 ms exposure; "with dumps" types a CR every
# second of the window.
VCD_SIGNALS = [("PC4", "`PC4` (button)"), ("PC5", "`PC5` (display tick probe)"), ("PC6", "`PC6` (sensor start)"),
               ("PC7", "`PC7` (sensor clock)"), ("PD7", "`PD7` (RIT panel power)"), ("uart", "`uart`"),
               ("i2c", "`i2c` (panel updates)"), ("PC4,PC5,PC6,PD7,uart,i2c", "all but the sensor clock"),
               ("all", "`all`")]
VCD_EXPOSURES = [[], ["--knob", "0", "--at", "0.1s:press"]]
VCD_DUMPS = [arg for k in range(10) for arg in ("--at", f"{12.5 + k}s:type:\\r")]


def vcd_rate(build, signals, extra):
    """Bytes per simulated second of the 10 s window, less the header and the $dumpvars block."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.vcd")
        cmd = [os.path.join(build, "linecam-sim"), "--core", "host", "--until", "22s", "--quiet", "--vcd", path,
               "--vcd-from", "12s", "--vcd-until", "22s", "--vcd-signals", signals] + extra
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed ({run.returncode}): {run.stderr}")
        with open(path, "rb") as f:
            data = f.read()
    start = data.find(b"$dumpvars")
    header = data.find(b"$end", start) + len(b"$end\n") if start >= 0 else 0
    return (len(data) - header) / 10


def rate_text(r):
    if r < 50:
        return "0"
    if r >= 1e6:
        return f"{r / 1e6:.1f} MB/s"
    if r >= 1e3:
        return f"{r / 1e3:.1f} kB/s"
    return f"{r:.0f} B/s"


def vcd_size_body(build):
    rows = []
    for signals, label in VCD_SIGNALS:
        cells = []
        for extra in VCD_EXPOSURES:
            plain = vcd_rate(build, signals, extra)
            text = rate_text(plain)
            if signals in ("uart", "all", "PC4,PC5,PC6,PD7,uart,i2c"):
                text += f"; {rate_text(vcd_rate(build, signals, extra + VCD_DUMPS))} with a dump every second"
            cells.append(text)
        rows.append(f"| {label} | {cells[0]} | {cells[1]} |")
    return ("Bytes of `--vcd` per simulated second for each `--vcd-signals` choice on the host core:\n"
            "the file of a 10 s window (`--vcd-from 12s --vcd-until 22s`, past the splash) less its\n"
            "header and its `$dumpvars` block. \"With a dump every second\" types a CR each second of\n"
            "the window; the 1 ms exposure is `--knob 0 --at 0.1s:press`. 0: no change in the window\n"
            "(a wire that moves only on a press or at power-up).\n\n"
            "| signals | power-up exposure (120 readouts/s) | 1 ms exposure (1000 readouts/s) |\n|---|---|---|\n" +
            "\n".join(rows) + "\n")


def sections(build, image, objdump, size, jobs):
    """(name, title, command as a list, command as the docs show it) per section."""
    figures = os.path.join(build, "linecam-figures")
    return [
        ("cycle-rules", "The Cortex-M3 cycle rules",
         [figures, "cycle-rules"], "linecam-figures cycle-rules"),
        ("arm-timing", "The camera image's timing on the Cortex-M3 core",
         [figures, "arm-runs", image], "linecam-figures arm-runs build/target/linecam.elf"),
        ("phase-sweep", "Start-pulse spread and the budgets over the phase sweep",
         [figures, "phase-sweep", image, str(PHASES), str(jobs)],
         f"linecam-figures phase-sweep build/target/linecam.elf {PHASES}"),
        ("stack", "Stack: the static bound",
         [os.path.join(build, "linecam-stack-usage"), "--elf", image, "--objdump", objdump, "--goal", "700"],
         "linecam-stack-usage --elf build/target/linecam.elf --goal 700"),
        ("image-size", "Image size",
         [size, image], "arm-none-eabi-size build/target/linecam.elf"),
        ("display-host", "Display ticks on the host core",
         display_run(build, "host", image), DISPLAY_SHOWN.format(core="host", image="")),
        ("display-arm", "Display ticks on the Cortex-M3 core",
         display_run(build, "arm", image), DISPLAY_SHOWN.format(core="arm", image=" --image build/target/linecam.elf")),
        ("vcd-size", "Size of a value-change dump per simulated second",
         None, "linecam-sim --core host --until 22s --quiet --vcd F --vcd-from 12s --vcd-until 22s --vcd-signals S"),
        ("timing-report", "A timing report: 12 s with a press at 11 s",
         [os.path.join(build, "linecam-sim"), "--core", "arm", "--image", image, "--until", "12s", "--at", "11s:down",
          "--at", "11.02s:up", "--quiet", "--timing-report", "-"],
         "linecam-sim --core arm --until 12s --at 11s:down --at 11.02s:up --quiet --timing-report -"),
    ]


def body(name, out, image):
    """The section's Markdown from the command's output."""
    if name == "stack":
        lines = out.rstrip("\n").split("\n")
        lines[0] = lines[0].replace(image, "build/target/linecam.elf")
        return ("The worst case over the call graph (the `.su` files and the disassembly), each exception\n"
                "frame counted at 36 bytes (eight words and the padding word CCR.STKALIGN may add; the\n"
                "simulated r1p1 leaves STKALIGN clear, so its frames are 32 bytes). The deepest use\n"
                "measured is in the sections above.\n\n```\n" + "\n".join(lines) + "\n```\n")
    if name.startswith("display-"):
        return display_body(out)
    if name == "timing-report":
        return ("`linecam-sim --timing-report` as text ([runner.md](runner.md#timeline-profile-coverage-timing)),\n"
                "at the default (typical) reading.\n\n```\n" + out.rstrip("\n") + "\n```\n")
    if name == "image-size":
        head, row = out.strip().split("\n")[:2]
        text, data, bss = (int(x) for x in row.split()[:3])
        return ("The MinSizeRel ARM image (`make target`).\n\n| text | data | bss | flash (text + data) | SRAM (data + bss) |\n"
                "|---|---|---|---|---|\n"
                f"| {text:,} | {data:,} | {bss:,} | {text + data:,} of 65,536 | {data + bss:,} of 8,192 |\n")
    return out


def main(argv):
    ap = argparse.ArgumentParser(description="Write (or check) the generated sections of docs/figures.md.")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"), help="the host build (default build/host)")
    ap.add_argument("--image", default=os.path.join(ROOT, "build", "target", "linecam.elf"),
                    help="the ARM image (default build/target/linecam.elf)")
    ap.add_argument("--file", default=os.path.join(ROOT, "docs", "figures.md"), help="the document")
    ap.add_argument("--jobs", type=int, default=4, help="threads for the phase sweep (default 4)")
    ap.add_argument("--check", action="store_true", help="compare with the committed sections instead of writing")
    ap.add_argument("--only", action="append", help="this section only (repeatable)")
    args = ap.parse_args(argv)

    objdump = "arm-none-eabi-objdump"
    size = "arm-none-eabi-size"
    missing = [p for p in (args.image, os.path.join(args.build, "linecam-figures")) if not os.path.exists(p)]
    if missing:
        print(f"figures.py: {', '.join(missing)} missing (make target, make host)", file=sys.stderr)
        return 77
    status = 0
    for name, title, cmd, shown in sections(args.build, args.image, objdump, size, args.jobs):
        if args.only and name not in args.only:
            continue
        if cmd is None:
            try:
                md = vcd_size_body(args.build)
            except RuntimeError as e:
                print(f"figures.py: {e}", file=sys.stderr)
                return 1
        else:
            try:
                run = subprocess.run(cmd, capture_output=True, text=True)
            except OSError as e:
                print(f"figures.py: {cmd[0]}: {e.strerror}", file=sys.stderr)
                return 77
            if run.returncode != 0:
                print(f"figures.py: {shown} failed ({run.returncode}):\n{run.stderr}", file=sys.stderr)
                return 1
            md = body(name, run.stdout, args.image)
        section = [sys.executable, os.path.join(HERE, "section.py"), name, "--title", title, "--command", shown,
                   "--file", args.file] + (["--check"] if args.check else [])
        r = subprocess.run(section, input=md, text=True)
        if r.returncode != 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
