#!/usr/bin/env bash
# The simulator's speed figures against their goals (make bench): each figure is the
# real-time factor of the whole firmware on the simulated board, on the host core or the
# Cortex-M3 core (the ARM image), measured over several runs of linecam-sim. Prints
# min / median / max and the goal; the goal is judged on the median.
# Exit status: 0 every goal met, 1 a goal missed or a run failed, 2 usage, 5 output error.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tools/dev/bench/bench.sh [--sim PATH] [--core host|arm|both] [--runs N] [--json FILE] [--markdown FILE]
  --sim PATH   the linecam-sim to measure (default build/host/linecam-sim)
  --core C     the figures of the host core, of the Cortex-M3 core, or both (default both;
               the Cortex-M3 core runs the ARM image, which make target builds)
  --runs N     runs per figure, 1..100 (default 5)
  --json FILE  also write the figures as JSON to FILE ('-': standard output, and the
               table goes to standard error)
  --markdown FILE
               also write the figures as a Markdown table to FILE (docs/figures.md)
  --help       this text
Exit status: 0 every goal met, 1 a goal missed or a run failed, 2 usage, 5 output error.
EOF
}

sim=build/host/linecam-sim
core=both
runs=5
json=
markdown=
while [ $# -gt 0 ]; do
  case "$1" in
    --sim|--core|--runs|--json|--markdown)
      if [ $# -lt 2 ]; then
        echo "bench: $1 needs a value (see --help)" >&2
        exit 2
      fi
      case "$1" in --sim) sim="$2" ;; --core) core="$2" ;; --runs) runs="$2" ;; --json) json="$2" ;; --markdown) markdown="$2" ;; esac
      shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "bench: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ] || [ "$runs" -gt 100 ]; then
  echo "bench: --runs '$runs': not a whole number from 1 to 100" >&2
  exit 2
fi
case "$core" in
  host|arm|both) ;;
  *) echo "bench: --core '$core': not host, arm or both" >&2; exit 2 ;;
esac
if [ ! -x "$sim" ]; then
  echo "bench: --sim '$sim': no such executable (make host builds it)" >&2
  exit 2
fi

# name | what | simulated seconds | goal (x real time) | linecam-sim arguments
all_figures=(
  "host-power-up|host core, power-up rate, 120 readouts/s|310|1500|--core host --until 310s"
  "host-1ms|host core, 1 ms exposure, 1000 readouts/s (knob 0 and a press)|30|200|--core host --until 30s --knob 0 --at 0.1s:press"
  "arm-power-up|Cortex-M3 core, power-up rate, 120 readouts/s|310|100|--core arm --until 310s"
  "arm-1ms|Cortex-M3 core, 1 ms exposure, 1000 readouts/s (knob 0 and a press)|30|20|--core arm --until 30s --knob 0 --at 0.1s:press"
)
figures=()
for f in "${all_figures[@]}"; do
  if [ "$core" = both ] || [[ "$f" == "$core-"* ]]; then figures+=("$f"); fi
done

# The table goes to standard error when the JSON takes standard output.
if [ "$json" = - ]; then exec 3>&2; else exec 3>&1; fi

read -r load _ < /proc/loadavg
cores=$(nproc)
echo "linecam bench: $runs runs per figure, alternated; load average $load on $cores cores" >&3

status=0
json_figures=()
declare -A wall_median=() walls_of=() failed=()
# The runs alternate between the figures (one run of each, then the next round), so that the
# machine's load changes weigh on every figure alike: the core-against-core ratios below
# compare runs made side by side.
for ((i = 0; i < runs; ++i)); do
  for f in "${figures[@]}"; do
    IFS='|' read -r name what simulated goal args <<<"$f"
    [ -z "${failed[$name]:-}" ] || continue
    # shellcheck disable=SC2086  # the arguments are words
    if ! line=$("$sim" $args --quiet --stats 2>&1 | grep 'simulated .* wall time'); then
      echo "bench: $name: linecam-sim $args failed" >&2
      status=1
      failed[$name]=1
      continue
    fi
    walls_of[$name]+="$(sed -E 's/.* in ([0-9.]+) s wall time.*/\1/' <<<"$line") "
  done
done
md_rows=()
for f in "${figures[@]}"; do
  IFS='|' read -r name what simulated goal args <<<"$f"
  [ -z "${failed[$name]:-}" ] || continue
  factors=()
  read -r -a walls <<<"${walls_of[$name]}"
  for wall in "${walls[@]}"; do
    factors+=("$(awk -v s="$simulated" -v w="$wall" 'BEGIN { printf "%.0f", (w > 0) ? s / w : 0 }')")
  done
  # min median max of a list of numbers
  stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'; }
  read -r fmin fmed fmax < <(stats "${factors[@]}")
  read -r wmin wmed wmax < <(stats "${walls[@]}")
  wall_median[$name]=$wmed
  met=$(awk -v m="$fmed" -v g="$goal" 'BEGIN { print (m >= g) ? "true" : "false" }')
  verdict="met"
  if [ "$met" != true ]; then
    verdict="NOT MET"
    status=1
  fi
  printf '%s (%s s simulated)\n  real-time factor  min %sx  median %sx  max %sx   goal %sx: %s\n' \
    "$what" "$simulated" "$fmin" "$fmed" "$fmax" "$goal" "$verdict" >&3
  printf '  wall time         min %s s  median %s s  max %s s\n' "$wmin" "$wmed" "$wmax" >&3
  md_rows+=("| $what | $simulated s | $wmin / $wmed / $wmax s | ${fmed}x | ${goal}x | $verdict |")
  json_figures+=("$(printf '{"name": "%s", "simulated_s": %s, "goal_factor": %s, "factor": {"min": %s, "median": %s, "max": %s}, "wall_s": {"min": %s, "median": %s, "max": %s}, "met": %s}' \
    "$name" "$simulated" "$goal" "$fmin" "$fmed" "$fmax" "$wmin" "$wmed" "$wmax" "$met")")
done

# The Cortex-M3 core's wall time against the host core's on the same run: at most 4x.
md_ratios=()
for pair in "power-up|120 readouts/s" "1ms|1000 readouts/s"; do
  IFS='|' read -r key what <<<"$pair"
  h=${wall_median[host-$key]:-}
  a=${wall_median[arm-$key]:-}
  if [ -n "$h" ] && [ -n "$a" ]; then
    ratio=$(awk -v a="$a" -v h="$h" 'BEGIN { printf "%.1f", (h > 0) ? a / h : 0 }')
    verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 4) ? "met" : "NOT MET" }')
    [ "$verdict" = met ] || status=1
    printf 'Cortex-M3 core / host core wall time, %s: %sx   goal at most 4x: %s\n' "$what" "$ratio" "$verdict" >&3
    md_ratios+=("| $what | ${ratio}x | at most 4x | $verdict |")
  fi
done

if [ -n "$markdown" ]; then
  {
    echo "Wall time of linecam-sim for each figure, $runs runs alternated between the figures, on the"
    echo "machine that ran 'make bench' ($cores cores, load average $load at the start); the"
    echo "real-time factor is the simulated time over the median wall time."
    echo
    echo "| figure | simulated | wall time min / median / max | real-time factor | goal | |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${md_rows[@]}"
    if [ ${#md_ratios[@]} -gt 0 ]; then
      echo
      echo "The Cortex-M3 core's median wall time over the host core's, same session:"
      echo
      echo "| session | Cortex-M3 / host | goal | |"
      echo "|---|---|---|---|"
      printf '%s\n' "${md_ratios[@]}"
    fi
  } >"$markdown" || { echo "bench: --markdown '$markdown': cannot write" >&2; exit 5; }
fi

if [ -n "$json" ]; then
  body=$(IFS=,; printf '{"runs": %s, "load_average": %s, "cores": %s, "figures": [%s]}\n' \
    "$runs" "$load" "$cores" "${json_figures[*]}")
  if [ "$json" = - ]; then
    echo "$body"
  elif ! echo "$body" >"$json"; then
    echo "bench: --json '$json': cannot write" >&2
    exit 5
  fi
fi
exit $status
