#!/usr/bin/env python3
"""The soak's figures (make soak): runs linecam-soak's serial flood and day soak on a core,
keeps each report beside the figures, and writes the section soak-CORE of docs/figures.md
through section.py: what held, the counts, the wall time and the real-time factor, and the
peak memory when /usr/bin/time is there to measure it.

--from DIR takes the reports a run already wrote there (flood-CORE.txt, day-CORE.txt and, if
present, the matching .time files of /usr/bin/time -v) instead of running the soak again.

Exit status: 0 the soak held and the section is written, 1 the soak failed (its report is
printed, the section is not written), 2 usage or a report that cannot be read, 5 the
document cannot be written.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def number(text):
    return f"{int(text):,}"


def parse(path):
    """The figures of one linecam-soak report (flood or day)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    m = re.search(r"^(serial flood|day soak): (held|FAILED[^,]*), ([\d.]+) simulated s in ([\d.]+) s wall "
                  r"\((\d+)x real time\)", text, re.M)
    if not m:
        raise ValueError(f"{path}: no summary line (is it a linecam-soak report?)")
    r = {"kind": m.group(1), "held": m.group(2) == "held", "simulated": float(m.group(3)),
         "wall": float(m.group(4)), "factor": int(m.group(5)), "text": text}
    for key, pattern in [
        ("readouts", r"readouts (\d+)"), ("error", r"worst interval error ([\d.]+) us"),
        ("dumps", r"dumps (\d+) \((\d+) bytes\)"), ("ready", r"range (-?\d+) \.\. (-?\d+)"),
        ("violations", r"violations (\d+)"), ("presses", r"presses (\d+), panel sleeps (\d+), wakes (\d+)"),
        ("typed", r"typed (\d+) bytes: read by the firmware (\d+) \((\d+) carriage returns\), lost to overrun (\d+)"),
        ("sampled", r"Ready sampled (\d+) times")]:
        found = re.search(pattern, text)
        r[key] = found.groups() if found else None
    return r


def peak(path):
    """Peak memory in MB from /usr/bin/time -v's report, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    except OSError:
        return None
    return f"{int(m.group(1)) / 1024:.1f} MB" if m else None


def row(name, r, mem):
    dumps = f"{number(r['dumps'][0])} ({number(r['dumps'][1])} bytes)" if r["dumps"] else ""
    extra = ""
    if r["typed"]:
        typed, read, crs, lost = r["typed"]
        extra = f"{number(typed)} typed: {number(read)} read ({number(crs)} CRs), {number(lost)} lost to overrun"
    elif r["presses"]:
        extra = "presses {}, sleeps {}, wakes {}".format(*r["presses"])
    sim = f"{r['simulated'] / 3600:g} h" if r["simulated"] >= 3600 else f"{r['simulated']:g} s"
    return (f"| {name} | {'held' if r['held'] else '**failed**'} | {sim} | {number(r['readouts'][0])} | "
            f"{r['error'][0]} us | {dumps} | {r['ready'][0]} .. {r['ready'][1]} | {r['violations'][0]} | {extra} | "
            f"{r['wall']:g} s ({r['factor']}x) | {mem or 'not measured'} |")


def run(soak, core, image, kind, args, directory, timer):
    report = os.path.join(directory, f"{kind}-{core}.txt")
    timing = os.path.join(directory, f"{kind}-{core}.time")
    cmd = [soak, "--quiet", "--core", core] + (["--image", image] if core == "arm" else []) + \
          [kind] + args + ["--report", report]
    if timer:
        cmd = [timer, "-v", "-o", timing] + cmd
    status = subprocess.run(cmd).returncode
    return status, report, timing


def main(argv):
    ap = argparse.ArgumentParser(description="Run the soak on a core and write its figures into "
                                             "docs/figures.md (section soak-CORE).")
    ap.add_argument("--core", choices=["host", "arm"], default="host")
    ap.add_argument("--soak", default=os.path.join(ROOT, "build", "host", "linecam-soak"))
    ap.add_argument("--image", default=os.path.join(ROOT, "build", "target", "linecam.elf"))
    ap.add_argument("--bytes", type=int, default=1000000, help="bytes of the serial flood")
    ap.add_argument("--hours", type=float, default=24.0, help="simulated hours of the day soak")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "soak"),
                    help="where the reports go (default build/soak)")
    ap.add_argument("--from", dest="source", help="take the reports already in this folder")
    ap.add_argument("--file", default=os.path.join(ROOT, "docs", "figures.md"))
    args = ap.parse_args(argv)

    if args.source:
        directory = args.source
        reports = [(k, os.path.join(directory, f"{k}-{args.core}.txt"),
                    os.path.join(directory, f"{k}-{args.core}.time"), 0) for k in ("flood", "day")]
    else:
        os.makedirs(args.out, exist_ok=True)
        directory = args.out
        timer = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
        reports = []
        for kind, extra in (("flood", ["--bytes", str(args.bytes)]), ("day", ["--hours", f"{args.hours:g}"])):
            status, report, timing = run(args.soak, args.core, args.image, kind, extra, directory, timer)
            reports.append((kind, report, timing, status))
    rows, failed = [], False
    commands = {"flood": f"linecam-soak --core {args.core} flood --bytes {args.bytes}",
                "day": f"linecam-soak --core {args.core} day --hours {args.hours:g}"}
    for kind, report, timing, status in reports:
        try:
            r = parse(report)
        except (OSError, ValueError) as e:
            print(f"soak.py: {e}", file=sys.stderr)
            return 2
        sys.stdout.write(r["text"])
        if status != 0 or not r["held"]:
            failed = True
        rows.append(row(f"`{commands[kind]}`", r, peak(timing)))
    if failed:
        print("soak.py: the soak did not hold; the figures are not written", file=sys.stderr)
        return 1

    load = "" if args.source else f", load average {os.getloadavg()[0]:.1f} at the end"
    core = "the host core (the firmware compiled for the host)" if args.core == "host" else \
        "the Cortex-M3 core (the ARM image)"
    body = ("The serial flood and the day soak ([reliability.md](reliability.md) says what each injects\n"
            f"and what must hold) on {core}. Worst error: the largest difference of a readout\n"
            "interval from its period. The counts depend only on the sources; the wall time and the\n"
            f"real-time factor are this machine's ({os.cpu_count()} cores{load})\nand vary with its load. Peak memory: /usr/bin/time -v's maximum resident set.\n\n"
            "| run | result | simulated | readouts | worst error | dumps | Ready | violations | inputs | wall (real-time factor) | peak memory |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n")
    title = "Soak on the host core" if args.core == "host" else "Soak on the Cortex-M3 core"
    command = f"make soak CORE={args.core} SOAK_BYTES={args.bytes} SOAK_HOURS={args.hours:g}"
    p = subprocess.run([sys.executable, os.path.join(HERE, "section.py"), f"soak-{args.core}", "--title", title,
                        "--command", command, "--file", args.file], input=body, text=True)
    return p.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
