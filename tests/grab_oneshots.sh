#!/bin/bash
# 100 one-shot captures in a row (or N: tests/grab_oneshots.sh N) from the simulated camera's
# pty at real-time speed, through the real programs. Every one must succeed; prints the time
# each took (mean, slowest). Usage: tests/grab_oneshots.sh [N] [BUILD_DIR]
set -u
n=${1:-100}
build=${2:-build/host}
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$work"' EXIT
seq 0 8 1016 > "$work/frame.txt"
"$build/linecam-sim" --pty --pty-link "$work/tty" --frame "$work/frame.txt" --quiet >/dev/null 2>"$work/sim.log" &
sim=$!
for _ in $(seq 50); do [ -e "$work/tty" ] && break; sleep 0.1; done
expected=$(paste -sd, "$work/frame.txt")
fail=0
for i in $(seq "$n"); do
  start=$(date +%s%N)
  if ! "$build/linecam-grab" --port "$work/tty" --count 1 --csv "$work/f.csv" 2>"$work/err"; then
    fail=$((fail + 1)); echo "one-shot $i failed: $(cat "$work/err")"
  elif [ "$(tail -1 "$work/f.csv" | cut -d, -f2-)" != "$expected" ]; then
    fail=$((fail + 1)); echo "one-shot $i: wrong frame"
  fi
  echo $(( ($(date +%s%N) - start) / 1000000 )) >> "$work/times"
done
sort -n "$work/times" | awk -v n="$n" -v fail="$fail" '{ t[NR] = $1; s += $1 }
  END { printf "%d one-shots, %d failed; %.0f ms mean, %d ms median, %d ms slowest\n", n, fail, s / NR, t[int((NR + 1) / 2)], t[NR] }'
[ "$fail" -eq 0 ]
