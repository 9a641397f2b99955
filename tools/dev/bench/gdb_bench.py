#!/usr/bin/env python3
"""The debugger's figures (make bench): reverse execution in a ten-minute session, and what the
debugger's hooks cost a run with no debugger attached.

A session: linecam-sim --core arm --gdb on loopback, driven over the remote protocol by this
script (no gdb needed): the board runs to 599 s, a dump is asked for, on to 600 s; then, in
that ten-minute session, reverse-stepi (bs) N times, and reverse-continue (bc) back to the
breakpoint in the dump's frame copy, about one simulated second back; `monitor history` gives
the history's memory, its bound and a snapshot's size and time. Each packet is timed from its
sending to its stop reply.

The hooks: linecam-sim --core arm --until 60s with and without --gdb (server and history, no
debugger attached) against a build of the base commit (--base), the runs alternated.

Writes Markdown to standard output (or --markdown FILE). Exit 77: no ARM image.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time


class Rsp:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # an ack and a packet are not held back
        self.buf = b""

    def _byte(self):
        while not self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("the connection closed")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def _packet(self):
        while self._byte() != b"$":
            pass
        data = b""
        while True:
            c = self._byte()
            if c == b"#":
                break
            data += c
        self._byte()
        self._byte()
        self.s.sendall(b"+")
        out = bytearray()  # run-length encoding: "X*n" is X and (n - 29) more of it
        i = 0
        while i < len(data):
            if data[i:i + 1] == b"*" and out and i + 1 < len(data):
                out += out[-1:] * (data[i + 1] - 29)
                i += 2
                continue
            out += data[i:i + 1]
            i += 1
        return out.decode("latin-1")

    def ask(self, payload, stop=False):
        """Sends a packet; returns its reply (for a resume, the stop reply after any O packets)."""
        data = payload.encode("latin-1")
        self.s.sendall(b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF))
        while True:
            r = self._packet()
            if r.startswith("O") and r != "OK" and (stop or payload.startswith("qRcmd")):
                continue
            return r

    def monitor(self, text):
        out = ""
        data = ("qRcmd," + text.encode().hex()).encode()
        self.s.sendall(b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF))
        while True:
            r = self._packet()
            if r.startswith("O") and r != "OK":
                out += bytes.fromhex(r[1:]).decode(errors="replace")
                continue
            if r != "OK":
                out += bytes.fromhex(r).decode(errors="replace")
            return out


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"no symbol {name} in {elf}")


def session(sim, elf, steps):
    p = subprocess.Popen([sim, "--core", "arm", "--image", elf, "--gdb", "0", "--speed", "max", "--quiet"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        while port is None:
            line = p.stderr.readline()
            if not line:
                raise SystemExit("linecam-sim did not say where its gdb server is")
            m = re.search(r"gdb server is at 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
        r = Rsp(port)
        r.ask("qSupported:swbreak+;hwbreak+")
        r.ask("?")
        t0 = time.monotonic()
        r.monitor("until 599s")
        forward = time.monotonic() - t0
        r.monitor("type \\r")
        r.monitor("until 600s")
        at_600 = r.monitor("time").strip()
        bs = []
        for _ in range(steps):
            t0 = time.monotonic()
            reply = r.ask("bs", stop=True)
            bs.append(time.monotonic() - t0)
            if not reply.startswith("T"):
                raise SystemExit(f"bs: {reply}")
        copy = symbol(elf, "FrameCopy")
        r.ask(f"Z0,{copy:x},2")
        t0 = time.monotonic()
        reply = r.ask("bc", stop=True)
        bc = time.monotonic() - t0
        if "swbreak" not in reply:
            raise SystemExit(f"bc did not stop at the breakpoint: {reply}")
        back_at = r.monitor("time").strip()
        history = r.monitor("history").strip()
        r.s.sendall(b"$k#6b")
        p.wait(timeout=30)
        return forward, at_600, bs, bc, back_at, history
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def timed_run(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0


def ms(x):
    return f"{1000 * x:.1f} ms"


def base_commit(sim):
    """', commit X' for a linecam-sim inside a git work tree, else ''."""
    try:
        r = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(sim)), "rev-parse", "--short", "HEAD"],
                           capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return ""
    return f", commit {r.stdout.strip()}" if r.returncode == 0 and r.stdout.strip() else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--base", help="a linecam-sim of the base commit, for the hooks' cost")
    ap.add_argument("--base-elf", help="its ARM image (default: --elf)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--steps", type=int, default=20, help="reverse-stepi packets timed")
    ap.add_argument("--markdown", help="write the Markdown here (default: standard output)")
    a = ap.parse_args()
    if not os.path.exists(a.elf):
        print(f"SKIP: no ARM image at {a.elf} (make target)")
        return 77

    forward, at_600, bs, bc, back_at, history = session(a.sim, a.elf, a.steps)
    lines = [
        "A session over the remote protocol (tools/dev/bench/gdb_bench.py): `monitor until 599s`, a dump asked "
        "for, `monitor until 600s`; then, ten simulated minutes in, reverse-stepi and reverse-continue back to the "
        "breakpoint in the dump's `FrameCopy`. Each figure is from the packet's sending to its stop reply.",
        "",
        "| figure | value |",
        "|---|---|",
        f"| forward to 599 s (`monitor until`) | {forward:.2f} s |",
        f"| reverse-stepi at 600 s, {len(bs)} packets: median / max | {ms(statistics.median(bs))} / {ms(max(bs))} |",
        f"| reverse-continue from {at_600.split(',')[0].replace('simulated time ', '')} back to "
        f"{back_at.split(',')[0].replace('simulated time ', '')} | {ms(bc)} |",
        "",
        f"`monitor history` at the end: {history}",
        "",
    ]
    if a.base:
        base_elf = a.base_elf or a.elf
        runs = {"base (--base)": [], "this build, no --gdb": [], "this build, --gdb, nobody attached": []}
        cmds = {
            "base (--base)": [a.base, "--core", "arm", "--image", base_elf, "--until", "60s", "--quiet"],
            "this build, no --gdb": [a.sim, "--core", "arm", "--image", a.elf, "--until", "60s", "--quiet"],
            "this build, --gdb, nobody attached": [a.sim, "--core", "arm", "--image", a.elf, "--until", "60s",
                                                   "--quiet", "--gdb", "0", "--gdb-wait", "no"],
        }
        for _ in range(a.runs):
            for k in runs:
                runs[k].append(timed_run(cmds[k]))
        lines += [
            f"The hooks with no debugger attached: wall time of `linecam-sim --core arm --until 60s --quiet`, "
            f"{a.runs} runs alternated, min / median / max; the base build (`{a.base}`{base_commit(a.base)}) runs its own image (--base-elf). "
            f"With --gdb the server's target is the core's debugger from the start (breakpoints, the history), so "
            f"the core runs instruction by instruction, without its decoded blocks.",
            "",
            "| build | wall time |",
            "|---|---|",
        ]
        for k, v in runs.items():
            lines.append(f"| {k} | {min(v):.3f} / {statistics.median(v):.3f} / {max(v):.3f} s |")
        lines.append("")
    text = "\n".join(lines)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(text)
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
