#!/usr/bin/env python3
"""Side-by-side speed of several builds of linecam-sim (a change to the simulator against the
builds before it): the four figures of make bench (host core and Cortex-M3 core, at 120 and
at 1000 readouts/s), each run of each build alternated with the others' in every round and
the builds' order shuffled per round, so that a change in the machine's load falls on all of
them alike. Prints a Markdown table of best / first quartile / median wall time per figure
and build, and, with --callgrind, the instructions of one 20 s host-core run of each build
under valgrind's callgrind (a count that does not depend on the load).

A build is LABEL=DIR, DIR holding build/host/linecam-sim and build/target/linecam.elf (the
ARM image that build's Cortex-M3 core runs).

Exit status: 0 measured, 1 a run failed, 2 usage.
"""

from __future__ import annotations

import argparse
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# name, what, linecam-sim arguments (the same as tools/dev/bench/bench.sh)
FIGURES = [
    ("host-120", "host, 120 readouts/s, 310 s", ["--core", "host", "--until", "310s"]),
    ("host-1000", "host, 1000 readouts/s, 30 s", ["--core", "host", "--until", "30s", "--knob", "0", "--at", "0.1s:press"]),
    ("arm-120", "arm, 120 readouts/s, 310 s", ["--core", "arm", "--until", "310s"]),
    ("arm-1000", "arm, 1000 readouts/s, 30 s", ["--core", "arm", "--until", "30s", "--knob", "0", "--at", "0.1s:press"]),
]
WALL = re.compile(r"in ([0-9.]+) s wall time")
CALLGRIND_ARGS = ["--core", "host", "--until", "20s"]


def wall_time(build: Path, args: list[str]) -> float:
    cmd = [str(build / "build/host/linecam-sim"), *args, "--quiet", "--stats"]
    if "arm" in args:
        cmd += ["--image", str(build / "build/target/linecam.elf")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    m = WALL.search(out.stdout + out.stderr)
    if out.returncode != 0 or m is None:
        raise RuntimeError(f"{' '.join(cmd)}: exit {out.returncode}\n{out.stderr}")
    return float(m.group(1))


def instructions(build: Path) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out_file = Path(tmp) / "callgrind.out"
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
               str(build / "build/host/linecam-sim"), *CALLGRIND_ARGS, "--quiet"]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        m = re.search(r"Collected : ([0-9]+)", out.stderr)
        if out.returncode != 0 or m is None:
            raise RuntimeError(f"{' '.join(cmd)}: exit {out.returncode}\n{out.stderr[-2000:]}")
        return int(m.group(1))


def quartile(values: list[float]) -> float:
    return statistics.quantiles(values, n=4, method="inclusive")[0] if len(values) > 1 else values[0]


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+", metavar="LABEL=DIR", help="a build to measure")
    ap.add_argument("--rounds", type=int, default=11, help="runs of each figure per build (default 11)")
    ap.add_argument("--figures", default=",".join(f[0] for f in FIGURES),
                    help="the figures to measure, comma-separated (default all: " + ",".join(f[0] for f in FIGURES) + ")")
    ap.add_argument("--callgrind", action="store_true", help="also count a 20 s host-core run's instructions")
    ap.add_argument("--seed", type=int, default=1, help="the shuffle's seed (default 1)")
    args = ap.parse_args(argv)

    builds = []
    for b in args.builds:
        label, sep, path = b.partition("=")
        if not sep or not (Path(path) / "build/host/linecam-sim").is_file():
            print(f"house_bench: '{b}': not LABEL=DIR with DIR/build/host/linecam-sim", file=sys.stderr)
            return 2
        builds.append((label, Path(path)))
    wanted = args.figures.split(",")
    figures = [f for f in FIGURES if f[0] in wanted]
    if not figures or len(figures) != len(wanted) or args.rounds < 1:
        print(f"house_bench: --figures '{args.figures}' or --rounds {args.rounds}: see --help", file=sys.stderr)
        return 2
    if args.callgrind and shutil.which("valgrind") is None:
        print("house_bench: --callgrind needs valgrind (tools/dev/setup.sh installs it)", file=sys.stderr)
        return 2

    rng = random.Random(args.seed)
    times = {(f[0], label): [] for f in figures for label, _ in builds}
    try:
        for _ in range(args.rounds):
            for name, _, fargs in figures:
                order = list(builds)
                rng.shuffle(order)
                for label, path in order:
                    times[(name, label)].append(wall_time(path, fargs))
        counts = {label: instructions(path) for label, path in builds} if args.callgrind else {}
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print(f"house_bench: {e}", file=sys.stderr)
        return 1

    with open("/proc/loadavg", encoding="ascii") as f:
        load = f.read().split()[0]
    print(f"Wall time in seconds, best / first quartile / median of {args.rounds} runs per build, the builds "
          f"alternated in a shuffled order each round (load average {load} at the end).")
    print()
    print("| figure | " + " | ".join(label for label, _ in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for name, what, _ in figures:
        cells = []
        for label, _ in builds:
            v = times[(name, label)]
            cells.append(f"{min(v):.3f} / {quartile(v):.3f} / {statistics.median(v):.3f}")
        print(f"| {what} | " + " | ".join(cells) + " |")
    if counts:
        print()
        print("Instructions of `linecam-sim " + " ".join(CALLGRIND_ARGS) + " --quiet` under callgrind:")
        print()
        print("| build | instructions |")
        print("|---|---|")
        for label, _ in builds:
            print(f"| {label} | {counts[label]:,} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
