#!/usr/bin/env python3
"""Runs the example image examples/roundrobin on QEMU's lm3s811evb machine for a few seconds
and checks UART0: the banner, then lines of both threads, each thread's count going up by one
from 0, and thread B's SysTick count never going down. QEMU models SysTick, SVC, PendSV and the
process stack; its OLED controller rejects the panel's set-up commands (as for the camera's
image), so the display is not checked here.

Exit status: 0 passed, 1 a check failed, 77 skipped (no qemu-system-arm).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    qemu = shutil.which("qemu-system-arm")
    if qemu is None:
        print("SKIP: qemu-system-arm not found")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        serial = os.path.join(tmp, "uart0.txt")
        proc = subprocess.Popen(
            [qemu, "-M", "lm3s811evb", "-kernel", args.elf, "-display", "none", "-monitor", "none",
             "-serial", "file:" + serial],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=args.seconds)
            print("FAIL: QEMU exited early with status", proc.returncode)
            return 1
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        with open(serial, "rb") as f:
            text = f.read().decode("ascii", errors="replace")
    banner = "round robin: two threads on SysTick, SVC and PendSV\r\n"
    if banner not in text:
        print("FAIL: no banner in", repr(text[:200]))
        return 1
    lines = text.split(banner, 1)[1].split("\r\n")[:-1]  # the last may be cut off
    next_a = next_b = 0
    last_ticks = -1
    for line in lines:
        m = re.fullmatch(r"thread A (\d+)", line)
        if m:
            if int(m.group(1)) != next_a:
                print("FAIL: thread A's count", line, "expected", next_a)
                return 1
            next_a += 1
            continue
        m = re.fullmatch(r"thread B (\d+) ticks (\d+)", line)
        if m:
            if int(m.group(1)) != next_b or int(m.group(2)) < last_ticks:
                print("FAIL: thread B's line", line, "expected count", next_b, "ticks from", last_ticks)
                return 1
            next_b += 1
            last_ticks = int(m.group(2))
            continue
        print("FAIL: a broken line", repr(line))
        return 1
    if next_a < 10 or next_b < 10 or last_ticks < 1:
        print("FAIL: too few lines or ticks:", next_a, next_b, last_ticks)
        return 1
    print(f"ok: {next_a} lines of thread A, {next_b} of thread B, SysTick at {last_ticks}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
