#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, by group, as root or through sudo.
# Every make target that needs packages calls it first with its groups; when everything is
# there it costs one dpkg-query (a few tens of milliseconds) and prints nothing.
#
#   tools/dev/setup.sh [--check] [--list] [GROUP...]
#
#   GROUP     run, target, tools, test, dev, or all (the default when none is given); several
#             groups install their union
#   --check   only report: list what is missing and why, exit 1 if anything is
#   --list    print the packages of the groups with the reason for each, and exit
#
# Environment:
#   LINECAM_SETUP_DRYRUN=1         say what would be installed (and the apt-get command), install
#                                  nothing, exit 0
#   LINECAM_SETUP_MISSING="p1 p2"  treat these packages as missing (to try the logic on a machine
#                                  that has everything)
#   LINECAM_SETUP_SKIP=1           check nothing (a machine whose packages are managed otherwise)
set -euo pipefail

# One line per package: group, package, why. A package that two groups need is listed in both.
#   run     make run, make bench, make soak: the simulator (linecam-sim, linecam-soak)
#   target  make target, qemu, debug, flash, stack: the ARM image, QEMU, the board
#   tools   the other host tools for people: linecam-grab's plots, a serial terminal
#   test    make test, host, fuzz, lint: tests, fuzzers, static checks
#   dev     make profile, and docs/develop.md's debugging of the host build
read -r -d '' PACKAGES <<'EOF' || true
run     build-essential                 host C/C++ compiler and make
run     cmake                           configures the builds
run     pkg-config                      finds the libraries below
run     libpng-dev                      PNG pictures of the panel (linecam-sim --panel)
run     libcli11-dev                    command-line options of the host tools (CLI11)
run     libyaml-cpp-dev                 scenario files of linecam-sim (YAML)
run     nlohmann-json3-dev              JSON reports and the web camera's API
run     libdw-dev                       the ARM image's symbols and DWARF line table (linecam-sim --profile, --coverage; elfutils)
target  cmake                           configures the builds
target  make                            runs the builds
target  gcc-arm-none-eabi               ARM cross compiler for the image
target  binutils-arm-none-eabi          ARM linker, objcopy, objdump (image, stack check)
target  libnewlib-arm-none-eabi         C library of the image (newlib-nano)
target  libstdc++-arm-none-eabi-newlib  C++ headers of the image
target  gdb-multiarch                   debugging the image (make debug, QEMU boot test)
target  qemu-system-arm                 the image on QEMU's lm3s811evb (make qemu, debug)
target  openocd                         programming the board (make flash)
tools   libplplot-dev                   linecam-grab's profile plots (PNG)
tools   plplot-driver-cairo             the PNG driver of those plots
tools   fonts-dejavu-core               the plots' font
tools   picocom                         serial terminal for the board and the simulator's pty
test    googletest                      unit and system tests (GoogleTest)
test    libgtest-dev                    unit and system tests (GoogleTest)
test    libbenchmark-dev                micro-benchmarks (Google Benchmark)
test    libcpp-httplib-dev              an HTTP client for the tests of the web API (tests/command_test.cpp)
test    clang                           fuzz targets (libFuzzer)
test    libclang-rt-14-dev              libFuzzer and clang's sanitizer run-times
test    cppcheck                        static checks (make lint)
test    clang-tidy                      static checks (make lint)
test    python3                         QEMU boot test
test    gtkwave                         VCD checks (vcd2fst, fst2vcd); viewing waveforms
test    chromium                        browser tests of the web pages (headless)
test    chromium-driver                 browser tests: WebDriver for chromium
test    python3-selenium                browser tests: drives chromium from Python
test    lcov                            the coverage test: genhtml takes linecam-sim --coverage
test    python3-yaml                    make ci-example: reads the CI jobs of docs/scenarios.md
test    tmux                            the terminal camera test (send-keys, capture-pane)
test    gdb-multiarch                   the debugger session test (linecam-sim --gdb)
dev     gdb                             debugging the host build (tests, linecam-sim)
dev     valgrind                        profiles of linecam-sim (callgrind, make profile)
dev     lcov                            the ARM image's line coverage: merging and HTML (make coverage)
EOF
GROUPS_KNOWN=(run target tools test dev)

usage() {
  sed -n '5,18p' "$0" | sed 's/^# \{0,1\}//'
}

check_only=0
list_only=0
groups=()
for arg in "$@"; do
  case "$arg" in
    --check) check_only=1 ;;
    --list) list_only=1 ;;
    -h|--help) usage; exit 0 ;;
    all) groups+=("${GROUPS_KNOWN[@]}") ;;
    -*) echo "tools/dev/setup.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      if [[ " ${GROUPS_KNOWN[*]} " != *" $arg "* ]]; then
        echo "tools/dev/setup.sh: unknown group '$arg' (groups: ${GROUPS_KNOWN[*]} all)" >&2
        exit 2
      fi
      groups+=("$arg") ;;
  esac
done
[ ${#groups[@]} -gt 0 ] || groups=("${GROUPS_KNOWN[@]}")

# The packages of the chosen groups, each once, in table order, with its first reason.
declare -A why=()
wanted=()
while read -r group pkg reason; do
  [[ " ${groups[*]} " == *" $group "* ]] || continue
  if [ -z "${why[$pkg]+set}" ]; then
    why[$pkg]="$reason ($group)"
    wanted+=("$pkg")
  fi
done <<<"$PACKAGES"

if [ "$list_only" -eq 1 ]; then
  for p in "${wanted[@]}"; do printf '%-32s %s\n' "$p" "${why[$p]}"; done
  exit 0
fi

[ "${LINECAM_SETUP_SKIP:-0}" = 1 ] && exit 0

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "tools/dev/setup.sh: not a Debian system (no dpkg-query); install the equivalents of:" >&2
  echo "  ${wanted[*]}" >&2
  echo "and set LINECAM_SETUP_SKIP=1 to skip this check." >&2
  exit 1
fi

# Sets missing to the wanted packages that are not installed: one dpkg-query for every name (a
# package dpkg does not know is not printed at all).
find_missing() {
  local -A installed=()
  local pkg status p
  while IFS=$'\t' read -r pkg status; do
    [[ "$status" == ii* ]] && installed[$pkg]=1
  done < <(dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)
  for p in ${LINECAM_SETUP_MISSING:-}; do unset "installed[$p]"; done
  missing=()
  for p in "${wanted[@]}"; do
    [ -n "${installed[$p]+set}" ] || missing+=("$p")
  done
}
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

# make -j runs several make targets' checks at once: one installs, the others wait for it and
# then look again (only when something is missing, so the usual check takes no lock).
if [ "${LINECAM_SETUP_DRYRUN:-0}" != 1 ] && [ "$check_only" -eq 0 ] && command -v flock >/dev/null 2>&1; then
  exec 9>"${TMPDIR:-/tmp}/linecam-setup.$(id -u).lock"
  flock 9
  find_missing
  [ ${#missing[@]} -eq 0 ] && exit 0
fi

echo "tools/dev/setup.sh: ${#missing[@]} Debian package(s) missing for ${groups[*]}:"
for p in "${missing[@]}"; do printf '  %-32s %s\n' "$p" "${why[$p]}"; done
if [ "$check_only" -eq 1 ]; then
  echo "Install them with: tools/dev/setup.sh ${groups[*]}"
  exit 1
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "tools/dev/setup.sh: installing needs root, and sudo is not installed: run as root" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi
# Waits for another apt or dpkg (up to 10 minutes) instead of failing on its lock. On a terminal
# apt-get shows its download meter and a progress bar while it unpacks; elsewhere (CI logs) it
# prints a line per package fetched, unpacked and set up.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
[ -t 1 ] && apt+=(-o Dpkg::Progress-Fancy=1)
install=("${apt[@]}" install -y --no-install-recommends "${missing[@]}")

if [ "${LINECAM_SETUP_DRYRUN:-0}" = 1 ]; then
  echo "Would run: ${apt[*]} update"
  echo "Would run: ${install[*]}"
  exit 0
fi

# apt-get's own lines (Get:, Unpacking, Setting up) show the progress: nothing is hidden.
echo "tools/dev/setup.sh: apt-get update"
"${apt[@]}" update || echo "tools/dev/setup.sh: apt-get update failed; trying the install with the lists there are" >&2
echo "tools/dev/setup.sh: apt-get install ${missing[*]}"
"${install[@]}"
echo "tools/dev/setup.sh: installed ${#missing[@]} package(s) for ${groups[*]}"
