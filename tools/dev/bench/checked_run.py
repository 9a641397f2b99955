#!/usr/bin/env python3
"""What the checks cost in a long run: wall time and peak memory of linecam-sim over a long
simulated run with a frame dump every second, without checks and with checks that never pass
(so they look at the whole run), measured with /usr/bin/time -v. Prints a Markdown table on
standard output, for tools/dev/figures/section.py (section checked-runs):

    tools/dev/bench/checked_run.py --before /tmp/base/build/host/linecam-sim \\
        | tools/dev/figures/section.py checked-runs --title "Checked runs" --command "..."

--before names an older build to set beside this one; a check that build does not know is
shown as '-'. Exit status: 0 measured, 1 a run failed, 2 usage.
"""

import argparse
import os
import re
import subprocess
import sys


def measure(sim, core, image, args):
    """(wall s, peak MB, status) of one run, or None when the build does not take the args."""
    cmd = ["/usr/bin/time", "-v", sim, "--quiet", "--core", core] + (["--image", image] if image else []) + args
    p = subprocess.run(cmd, capture_output=True, text=True)
    if "unknown option" in p.stderr or "The following argument was not expected" in p.stderr:
        return None
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", p.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    if not wall or not rss:
        raise RuntimeError("no figures from /usr/bin/time for %s:\n%s" % (" ".join(cmd[:8]), p.stderr[-2000:]))
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return seconds, int(rss.group(1)) / 1024.0, p.returncode


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sim", default="build/host/linecam-sim", help="the build measured (default build/host/linecam-sim)")
    ap.add_argument("--before", help="an older linecam-sim to measure beside it")
    ap.add_argument("--seconds", type=int, default=8000, help="simulated seconds (default 8000)")
    ap.add_argument("--core", choices=["host", "arm"], default="host")
    ap.add_argument("--image", help="the ARM image for --core arm (default: each build's own)")
    a = ap.parse_args(argv)
    if a.seconds < 2:
        ap.error("--seconds must be 2 or more")
    s = a.seconds
    dumps = ["--at=%ds:type:\\r" % t for t in range(1, s)]
    cases = [
        ("no checks", ["--until", "%ds" % s], 0),
        ("`--expect-text NEVER`", ["--timeout", "%ds" % s, "--expect-text", "NEVER"], 42),
        ("`--fail-text NEVER`", ["--timeout", "%ds" % s, "--fail-text", "NEVER"], 0),
        ("`--expect-frame` at the end (dumps read all along)",
         ["--timeout", "%ds" % s, "--expect-frame", "%ds:centroid: [0, 127]" % (s - 1)], 0),
    ]
    builds = [("before", a.before)] if a.before else []
    builds.append(("this build", a.sim))
    rows = []
    for name, args, want in cases:
        row = [name]
        for _, sim in builds:
            r = measure(sim, a.core, a.image, args + dumps)
            if r is None:
                row += ["-", "-"]
                continue
            wall, mb, status = r
            if status != want:
                print("checked_run: %s with %s: status %d, expected %d" % (sim, name, status, want), file=sys.stderr)
                return 1
            row += ["%.1f" % wall, "%.1f" % mb]
        rows.append(row)
    print("%d simulated seconds on the %s core with a frame dump every second (`--at Ns:type:\\r`, "
          "%d in all); wall time and peak resident memory from `/usr/bin/time -v`, one run each, on a "
          "machine shared with other builds." % (s, a.core, len(dumps)))
    print()
    head = "| run |" + "".join(" %s: wall s | %s: peak MB |" % (n, n) for n, _ in builds)
    print(head)
    print("|---|" + "---:|---:|" * len(builds))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
