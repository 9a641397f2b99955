#!/usr/bin/env python3
"""A gdb-multiarch batch session against linecam-sim --core arm --gdb, on loopback.

The ARM image runs on the simulated board with the server on a free port; gdb drives it from a
command file and the transcript is checked step by step: a breakpoint in Timer0A_Handler, the
exception number in xpsr, a firmware variable read by name, stepi N and reverse-stepi N back to
the same registers, a watchpoint on a shared variable and reverse-continue back to it, one on
a peripheral register, monitor commands (with an error in the --at wording), Ctrl-C on a
running board, and kill ending linecam-sim with status 0. Every wait is bounded. Exit 77: gdb-multiarch is not installed.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MARK = "@@@ "  # echo lines that cut the transcript into steps


def packet(payload):
    return "$" + payload + "#" + format(sum(payload.encode()) % 256, "02x")


def recording_turns_reverse_off(a):
    """With an output that records the run (here --vcd), qSupported offers no ReverseStep or
    ReverseContinue and linecam-sim says why; '' when so, else what failed."""
    with tempfile.TemporaryDirectory() as tmp:
        sim = subprocess.Popen([a.sim, "--core", "arm", "--image", a.elf, "--gdb", "0", "--quiet",
                                "--vcd", os.path.join(tmp, "run.vcd")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            port, said = None, ""
            deadline = time.monotonic() + 30
            while port is None and time.monotonic() < deadline:
                line = sim.stderr.readline()
                if not line:
                    break
                said += line
                m = re.search(r"gdb server is at 127\.0\.0\.1:(\d+)", line)
                if m:
                    port = int(m.group(1))
            if port is None:
                return "FAIL recording: linecam-sim did not say where its gdb server is:\n" + said
            if "reverse execution is off: --vcd" not in said:
                return "FAIL recording: no message that --vcd turns reverse execution off:\n" + said
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(packet("qSupported:multiprocess+;xmlRegisters=arm").encode())
                reply = b""
                while b"#" not in reply.split(b"$", 1)[-1] or len(reply.split(b"#")[-1]) < 2:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                c.sendall(b"+" + packet("k").encode())
            text = reply.decode(errors="replace")
            if "PacketSize" not in text:
                return "FAIL recording: no qSupported reply: " + text
            if "Reverse" in text:
                return "FAIL recording: reverse execution offered beside --vcd: " + text
            return ""
        finally:
            if sim.poll() is None:
                sim.kill()
            sim.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    a = ap.parse_args()
    gdb = shutil.which(a.gdb)
    if gdb is None:
        print(f"SKIP: {a.gdb} not installed (tools/dev/setup.sh test)")
        return 77
    if not os.path.exists(a.elf):
        print(f"FAIL: no ARM image at {a.elf} (make target)")
        return 1

    failed_recording = recording_turns_reverse_off(a)
    if failed_recording:
        print(failed_recording)
        return 1
    print("ok   with --vcd the server offers no reverse execution, and says why")

    sim = subprocess.Popen([a.sim, "--core", "arm", "--image", a.elf, "--gdb", "0", "--speed", "max", "--quiet"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            line = sim.stderr.readline()
            if not line:
                break
            m = re.search(r"gdb server is at 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
        if port is None:
            print("FAIL: linecam-sim did not say where its gdb server is")
            return 1

        steps = [
            ("halted at reset", "info registers pc", [r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler"]),
            ("breakpoint in the readout handler", "break Timer0A_Handler\ncontinue",
             [r"Breakpoint 1, Timer0A_Handler \(\) at .*readout\.cpp"]),
            # Timer 0A is interrupt 19: exception 35 (0x23) in the IPSR bits.
            ("xpsr names the Timer 0A exception", "p/x $xpsr & 0x1ff", [r"\$\d+ = 0x23\b"]),
            ("a firmware variable by name", "p Ready\np sizeof(Ready)", [r"\$\d+ = -?\d+", r"\$\d+ = 2\b"]),
            ("the interrupted code under the handler", "bt", [r"<signal handler called>", r"in main \(\)"]),
            # In the handler, on the main stack: msp is sp; FAULTMASK written and read back.
            ("the system registers", "p/x $msp\np/x $sp\nset $faultmask = 1\np $faultmask\nset $faultmask = 0\n"
             "p $faultmask\np/x $control",
             [r"\$\d+ = (0x[0-9a-f]+)\n\$\d+ = \1\n", r"\$\d+ = 1\n\$\d+ = 0\n\$\d+ = 0x0\b"]),
            ("stepi 200, then reverse-stepi 200 back to the same registers",
             "delete\ninfo registers\nstepi 200\ninfo registers pc\nreverse-stepi 200\ninfo registers",
             [r"(?s)(r0 .*?xpsr\s+\S+).*\1", r"(?s)\npc\s+(0x[0-9a-f]+)\s.*?\npc\s+(?!\1\s)0x[0-9a-f]+"]),
            ("a watchpoint on a shared variable", "delete\nwatch Ready\ncontinue",
             [r"Hardware watchpoint 2: Ready", r"Old value = -1\s+New value = 0"]),
            # On to the next readout's write (0 to 1), then back to it: gdb shows the change
            # undone, at the store in the readout handler, and the value before it.
            ("reverse-continue back to the watchpoint", "continue\nreverse-continue\np Ready\ninfo registers pc",
             [r"(?s)Old value = 0\s+New value = 1.*Old value = 1\s+New value = 0",
              r"in Timer0A_Handler \(\) at .*readout\.cpp:45", r"\$\d+ = 0\b"]),
            ("a watchpoint on a peripheral register (ADC0 RIS)", "delete\nawatch *(unsigned *)0x40038004\ncontinue",
             [r"Hardware access \(read/write\) watchpoint 3: \*\(unsigned \*\)0x40038004", r"Value = \d+",
              r"in ADC_InSeq3"]),
            ("monitor commands",
             "delete\nmonitor help\nmonitor time\nmonitor knob 300\nmonitor press\nmonitor knob 2000\nmonitor stats",
             [r"until T\s+run to simulated time T", r"simulated time \d+\.\d+ s", r"knob 300 at",
              r"press at \d", r"knob reading '2000': must be 0\.\.1023", r'"core": "arm"']),
            ("monitor until", "monitor until 2s\nmaintenance flush register-cache\nmonitor time",
             [r"at 2\.0000\d* s", r"simulated time 2\.0000\d* s"]),
            ("Ctrl-C on a running board", "shell (sleep 1; kill -INT $PPID) &\ncontinue",
             [r"Program received signal SIGINT"]),
        ]
        script = ["set pagination off", "set confirm off", "set width 0", f"target remote 127.0.0.1:{port}"]
        for name, commands, _ in steps:
            script.append(f"echo {MARK}{name}\\n")
            script += commands.split("\n")
        script += [f"echo {MARK}end\\n", "kill"]
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
            f.write("\n".join(script) + "\n")
            path = f.name
        try:
            # One pipe for both: the monitor's output (stderr) stays in its place.
            run = subprocess.run([gdb, "-q", "-nx", "-batch", "-x", path, a.elf], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=120)
        finally:
            os.unlink(path)
        out = run.stdout
        parts = out.split(MARK)
        by_name = {p.split("\n", 1)[0]: p.split("\n", 1)[1] if "\n" in p else "" for p in parts[1:]}
        failed = 0
        for name, _, patterns in steps:
            text = by_name.get(name)
            if text is None:
                print(f"FAIL {name}: not reached")
                failed += 1
                continue
            for p in patterns:
                if not re.search(p, text):
                    print(f"FAIL {name}: no match for {p!r} in:\n{text}")
                    failed += 1
                    break
            else:
                print(f"ok   {name}")
        try:
            status = sim.wait(timeout=30)
        except subprocess.TimeoutExpired:
            print("FAIL kill: linecam-sim still runs after the debugger's kill")
            return 1
        if status != 0:
            print(f"FAIL kill: linecam-sim ended with status {status}, not 0; its messages:\n{sim.stderr.read()}")
            failed += 1
        else:
            print("ok   kill ends linecam-sim with status 0")
        if failed:
            print("--- transcript ---\n" + out)
        return 1 if failed else 0
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    sys.exit(main())
