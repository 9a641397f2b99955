#!/usr/bin/env bash
# Static checks of the whole tree: cppcheck over the host build and the ARM build, clang-tidy
# over the host build (its compile database; the ARM flags are not clang's), with the checked-in
# configuration (.clang-tidy, tools/dev/lint/cppcheck-suppressions.txt).
#
#   tools/dev/lint/lint.sh [--host-build DIR] [--target-build DIR] [--only cppcheck|clang-tidy]
#                      [--shipped] [--jobs N]
#
# Two scopes, because clang-tidy is by far the costliest check (its static analyser on the
# test files' expanded gtest macros: 20 to 30 s of processor time per file, against a few
# seconds for most shipped files):
#   make lint (no --shipped)  everything: cppcheck and clang-tidy over firmware, sim/, tools/
#                             and tests/.
#   make test (ctest lint_clang_tidy, --shipped)  clang-tidy over the code that ships (the
#                             firmware, sim/, tools/) but not tests/; cppcheck (seconds) still
#                             over everything. Run make lint after changing tests/.
#
# DIR holds compile_commands.json (the host build writes one; so does the ARM build). A missing
# ARM build is skipped with a message. Exit status: 0 clean, 1 findings, 2 usage, 77 a tool or
# the host build's compile database is missing (ctest reports that as skipped).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
host_build="$root/build/host"
target_build="$root/build/target"
only=""
shipped=0
# By default one analyser per processor, but no more than one per GB of available memory: a
# clang-tidy of one of the larger files takes 600 to 900 MB, and several builds' suites linting
# at once on one machine otherwise run it out of memory.
jobs="$(nproc 2>/dev/null || echo 4)"
avail_gb="$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null || echo "$jobs")"
if [ -n "$avail_gb" ] && [ "$avail_gb" -lt "$jobs" ]; then
  jobs=$(( avail_gb > 1 ? avail_gb : 1 ))
fi

while [ $# -gt 0 ]; do
  case "$1" in
    --host-build) host_build="$2"; shift 2 ;;
    --target-build) target_build="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --shipped) shipped=1; shift ;;
    *) echo "usage: $0 [--host-build DIR] [--target-build DIR] [--only cppcheck|clang-tidy] [--shipped] [--jobs N]" >&2; exit 2 ;;
  esac
done

# The project's own sources; generated files and the build trees are not checked.
sources='^'"$root"'/(startup|app|drivers|utils|platform|sim|tests|tools)/'
firmware='^'"$root"'/(startup|app|drivers|utils|platform)/'

if [ ! -f "$host_build/compile_commands.json" ]; then
  echo "lint: no compile database in $host_build (configure the host build first)"; exit 77
fi

status=0

run_cppcheck() {  # $1: build directory, $2: name
  local work
  work="$(mktemp -d)"
  echo "cppcheck, $2 build ($1):"
  # Only the project's own translation units: filter the compile database.
  python3 - "$1/compile_commands.json" "$work/compile_commands.json" "$sources" <<'PY'
import json, re, sys
entries = [e for e in json.load(open(sys.argv[1])) if re.match(sys.argv[3], e["file"])]
json.dump(entries, open(sys.argv[2], "w"))
print(f"  {len(entries)} translation units")
PY
  mkdir -p "$work/cache"
  if cppcheck --project="$work/compile_commands.json" --std=c++20 --enable=warning,performance,portability \
      --library=googletest --inline-suppr --suppressions-list="$root/tools/dev/lint/cppcheck-suppressions.txt" \
      --cppcheck-build-dir="$work/cache" -j "$jobs" -q --error-exitcode=1 \
      --template='{file}:{line}: {severity} [{id}] {message}'; then
    echo "  clean"
  else
    status=1
  fi
  rm -rf "$work"
}

run_clang_tidy() {
  local tidy runner
  tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
  runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"
  # Host code with the whole configured set; the firmware without the modernize checks.
  local host_only='^'"$root"'/(sim|tests|tools)/'
  if [ "$shipped" = 1 ]; then
    host_only='^'"$root"'/(sim|tools)/'
    echo "clang-tidy, host build ($host_build), shipped code only (tests/: make lint):"
  else
    echo "clang-tidy, host build ($host_build):"
  fi
  # The compile database without GCC's profile options (the simulated board's profile-guided
  # build), which clang does not know.
  local db
  db="$(mktemp -d)"
  python3 - "$host_build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, shlex, sys
gcc_only = re.compile(r"^(-fprofile-(use|generate|update|partial-training)\S*|-Wno-missing-profile|-Wno-error=coverage-mismatch)$")
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = " ".join(shlex.quote(a) for a in shlex.split(e["command"]) if not gcc_only.match(a))
    if "arguments" in e:
        e["arguments"] = [a for a in e["arguments"] if not gcc_only.match(a)]
json.dump(entries, open(sys.argv[2], "w"))
PY
  local ok=1
  "$runner" -clang-tidy-binary "$tidy" -p "$db" -j "$jobs" -quiet "$host_only" >"$host_build/lint-tidy-host.log" 2>&1 || ok=0
  "$runner" -clang-tidy-binary "$tidy" -p "$db" -j "$jobs" -quiet -checks='-modernize-*' "$firmware" \
    >"$host_build/lint-tidy-firmware.log" 2>&1 || ok=0
  rm -rf "$db"
  # Findings are the diagnostics of our own files (the runner's summary lines are not).
  local findings
  findings="$(cat "$host_build/lint-tidy-host.log" "$host_build/lint-tidy-firmware.log" | sed 's/\x1b\[[0-9;]*m//g' |
              grep -E "^$root/.*: (warning|error): " | sed 's/,-warnings-as-errors//' | sort -u || true)"
  if [ -n "$findings" ]; then
    echo "$findings"
    status=1
  elif [ "$ok" = 0 ]; then
    echo "  clang-tidy failed; see $host_build/lint-tidy-*.log"
    status=1
  else
    echo "  clean"
  fi
}

if [ "$only" != "clang-tidy" ]; then
  command -v cppcheck >/dev/null || { echo "lint: cppcheck not installed (tools/dev/setup.sh)"; exit 77; }
  run_cppcheck "$host_build" host
  if [ -f "$target_build/compile_commands.json" ]; then
    run_cppcheck "$target_build" ARM
  else
    echo "cppcheck, ARM build: skipped, no compile database in $target_build (make target)"
  fi
fi
if [ "$only" != "cppcheck" ]; then
  { command -v clang-tidy-14 || command -v clang-tidy; } >/dev/null || { echo "lint: clang-tidy not installed"; exit 77; }
  { command -v run-clang-tidy-14 || command -v run-clang-tidy; } >/dev/null || { echo "lint: run-clang-tidy not installed"; exit 77; }
  run_clang_tidy
fi
exit "$status"
