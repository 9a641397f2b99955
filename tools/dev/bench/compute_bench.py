#!/usr/bin/env python3
"""Compute-bound speed of the Cortex-M3 core against QEMU, side by side on one image (make
bench): a CRC-32 loop (tools/dev/bench/crc.c, -O2, with the differential test's start-up)
built for two iteration counts; each runs on QEMU's lm3s811evb and on linecam-sim --image.
The rate is the difference in instructions over the difference in wall time between the two
sizes, so that start-up and loading do not count; the instruction count is the simulated
core's (--stats-json), the same program on QEMU, less the passes of the branch to itself the
program ends in (the core counts the passes it skips: their rate comes from two lengths of one
run, times the difference in busy time). Prints both rates and their ratio against the
goal (the core at least a quarter of QEMU's rate); --runs repeats and takes the median.

Exit status: 0 goal met, 1 goal missed or a run failed, 77 QEMU or the cross compiler missing.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROGRAMS = HERE.parents[2] / "tests" / "qemu" / "programs"
END_MARK = b"\xa5\x5a\xc3\x3cEND!"
GOAL = 0.25


def build(iterations: int, workdir: Path) -> Path:
    elf = workdir / f"crc{iterations}.elf"
    cmd = ["arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "-O2", "-g0", "--specs=nano.specs", "-nostartfiles",
           "-ffunction-sections", "-fdata-sections", "-Wl,--gc-sections", f"-DITERATIONS={iterations}",
           "-T", str(PROGRAMS / "lm3s811.ld"), str(PROGRAMS / "startup.c"), str(HERE / "crc.c"), "-o", str(elf)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=120)
    return elf


def qemu_seconds(elf: Path, workdir: Path) -> tuple[float, bytes]:
    out = workdir / f"{elf.stem}.uart"
    out.unlink(missing_ok=True)
    start = time.monotonic()
    proc = subprocess.Popen(["qemu-system-arm", "-M", "lm3s811evb", "-kernel", str(elf), "-display", "none",
                             "-monitor", "none", "-serial", f"file:{out}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = b""
    try:
        while time.monotonic() - start < 120:
            if out.exists():
                data = out.read_bytes()
                if data.endswith(END_MARK):
                    break
            time.sleep(0.002)
        took = time.monotonic() - start
    finally:
        proc.kill()
        proc.wait()
    if not data.endswith(END_MARK):
        raise RuntimeError(f"QEMU did not finish {elf.name}")
    return took, data


def sim_run(sim: str, elf: Path, workdir: Path, until: int = 600) -> tuple[float, int, float, bytes]:
    """Wall seconds, instructions, busy simulated seconds and the serial output of a run to `until` s."""
    log = workdir / f"{elf.stem}.sim.uart"
    stats = workdir / f"{elf.stem}.json"
    start = time.monotonic()
    p = subprocess.run([sim, "--image", str(elf), "--until", f"{until}s", "--serial-log", str(log), "--quiet",
                        "--stats-json", str(stats)], capture_output=True, timeout=600, text=True)
    took = time.monotonic() - start
    if p.returncode != 0 or not stats.exists():
        raise RuntimeError(f"linecam-sim on {elf.name}: status {p.returncode}: {p.stderr[-500:]}")
    s = json.loads(stats.read_text(encoding="utf-8"))
    return took, int(s["instructions"]), float(s["cpu_busy_fraction"]) * float(s["simulated_s"]), log.read_bytes()


def idle_rate(sim: str, elf: Path, workdir: Path) -> float:
    """Instructions per simulated second of the loop the program ends in (its start-up's branch
    to itself, whose passes the core counts as it skips them), from two lengths of one run."""
    _, n1, _, _ = sim_run(sim, elf, workdir, 300)
    _, n2, _, _ = sim_run(sim, elf, workdir, 600)
    return (n2 - n1) / 300.0


def load_text() -> str:
    try:
        load = Path("/proc/loadavg").read_text(encoding="utf-8").split()[0]
    except OSError:
        return ""
    return f"Load average {load} on {os.cpu_count()} cores at the end."


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sim", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--small", type=int, default=4000, help="iterations of the small image")
    ap.add_argument("--large", type=int, default=80000, help="iterations of the large image")
    ap.add_argument("--markdown", type=Path, help="also write the figures as Markdown to this file (docs/figures.md)")
    args = ap.parse_args()
    for tool in ("qemu-system-arm", "arm-none-eabi-gcc"):
        if shutil.which(tool) is None:
            print(f"compute bench: {tool} not found: skipped")
            return 77
    with tempfile.TemporaryDirectory(prefix="linecam-compute-") as d:
        work = Path(d)
        small, large = build(args.small, work), build(args.large, work)
        sim_rates, qemu_rates = [], []
        instructions = 0
        idle = idle_rate(args.sim, small, work)
        # Each run measures both, one after the other, so that the load of the moment weighs on
        # both alike; the median of the runs is taken for each.
        for _ in range(args.runs):
            ts, ns, bs, out_s = sim_run(args.sim, small, work)
            tl, nl, bl, out_l = sim_run(args.sim, large, work)
            qs, q_out_s = qemu_seconds(small, work)
            ql, q_out_l = qemu_seconds(large, work)
            if out_s != q_out_s or out_l != q_out_l:
                print("compute bench: the simulated board and QEMU print different results")
                return 1
            # The CRC's instructions between the two sizes: the counts to 600 s, less the idle
            # loop's passes in the large program's longer busy time.
            instructions = round(nl - ns + idle * (bl - bs))
            sim_rates.append(instructions / max(tl - ts, 1e-6))
            qemu_rates.append(instructions / max(ql - qs, 1e-6))
        sim_rate, qemu_rate = statistics.median(sim_rates), statistics.median(qemu_rates)
        ratio = sim_rate / qemu_rate
        met = ratio >= GOAL
        print(f"Cortex-M3 core against QEMU, CRC-32 loop ({instructions / 1e6:.0f} M instructions between the two sizes, "
              f"median of {args.runs})")
        print(f"  simulated board {sim_rate / 1e6:7.0f} M instructions/s")
        print(f"  QEMU            {qemu_rate / 1e6:7.0f} M instructions/s")
        print(f"  ratio 1/{1 / ratio:.1f}   goal 1/{1 / GOAL:.0f}: {'met' if met else 'NOT MET'}")
        if args.markdown is not None:
            rows = "\n".join(f"| {i + 1} | {s / 1e6:.0f} | {q / 1e6:.0f} | 1/{q / s:.1f} |"
                             for i, (s, q) in enumerate(zip(sim_rates, qemu_rates)))
            args.markdown.write_text(
                f"The CRC-32 loop of tools/dev/bench/crc.c (-O2) at {args.small} and {args.large} iterations on "
                f"QEMU's lm3s811evb and on linecam-sim --image; a rate is the difference in instructions "
                f"({instructions / 1e6:.0f} M) over the difference in wall time, so that start-up does not "
                f"count. {load_text()}\n\n"
                "| run | Cortex-M3 core (M instructions/s) | QEMU (M instructions/s) | ratio |\n"
                "|---|---|---|---|\n"
                f"{rows}\n"
                f"| median | {sim_rate / 1e6:.0f} | {qemu_rate / 1e6:.0f} | 1/{1 / ratio:.1f} |\n\n"
                f"Goal: at least 1/{1 / GOAL:.0f} of QEMU's rate: {'met' if met else 'NOT MET'}.\n",
                encoding="utf-8")
        return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
