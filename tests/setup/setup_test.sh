#!/usr/bin/env bash
# tools/dev/setup.sh's decisions, without installing anything: which packages it reports or would
# install for which groups, its exit statuses, and that it asks for nothing when all is there.
# LINECAM_SETUP_MISSING pretends packages are missing; LINECAM_SETUP_DRYRUN stops before apt.
# Usage: setup_test.sh PATH/TO/setup.sh
set -uo pipefail
setup="$1"
failures=0

# expect NAME RC MUST-CONTAIN MUST-NOT-CONTAIN -- COMMAND...  ("" skips a pattern check)
expect() {
  local name="$1" rc_want="$2" want="$3" unwanted="$4"
  shift 5
  local out rc
  out="$("$@" 2>&1)"
  rc=$?
  if [ "$rc" != "$rc_want" ] || { [ -n "$want" ] && ! grep -qE -- "$want" <<<"$out"; } ||
     { [ -n "$unwanted" ] && grep -qE -- "$unwanted" <<<"$out"; }; then
    echo "FAIL $name: status $rc (want $rc_want), output:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
m() { env LINECAM_SETUP_MISSING="$1" "${@:2}"; }

# The groups make test installs before any test runs (the dev group may be absent). A dry run,
# so that a test never installs anything: a missing package shows as "Would run".
expect "all present: silent" 0 "" "." -- env LINECAM_SETUP_DRYRUN=1 bash "$setup" run tools test target
expect "check lists only the chosen group's missing ones, with why" 1 "libpng-dev +PNG" "picocom|gcc-arm" -- \
  m "picocom libpng-dev gcc-arm-none-eabi" bash "$setup" --check run
expect "groups install their union in one apt-get" 0 "install -y --no-install-recommends libpng-dev picocom$" "" -- \
  m "picocom libpng-dev" env LINECAM_SETUP_DRYRUN=1 bash "$setup" run tools
expect "apt-get update only when something is missing" 0 "" "Would run" -- \
  m "picocom" env LINECAM_SETUP_DRYRUN=1 bash "$setup" run target
expect "no group means all" 0 "gcc-arm-none-eabi.*picocom" "" -- \
  m "picocom gcc-arm-none-eabi" env LINECAM_SETUP_DRYRUN=1 bash "$setup"
expect "unknown group is a usage error" 2 "unknown group 'tset'" "" -- bash "$setup" run tset
expect "not Debian: says what to install" 1 "not a Debian system" "" -- env PATH=/nonexistent /bin/bash "$setup" run

listed="$(bash "$setup" --list run target | awk '{print $1}')"
if [ "$(sort <<<"$listed" | uniq -d)" != "" ] || ! grep -qx cmake <<<"$listed"; then
  echo "FAIL a package of two groups is listed once: $(tr '\n' ' ' <<<"$listed")"
  failures=$((failures + 1))
else
  echo "ok   a package of two groups is listed once"
fi

# Not root: sudo when there is one, otherwise a message that says to run as root.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  copy="$(mktemp -d)"
  trap 'rm -rf "$copy"' EXIT
  cp "$setup" "$copy/setup.sh"
  chmod 755 "$copy" "$copy/setup.sh"
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env LINECAM_SETUP_MISSING=picocom)
  if command -v sudo >/dev/null; then
    expect "not root: through sudo" 0 "Would run: sudo env" "" -- \
      "${as_nobody[@]}" LINECAM_SETUP_DRYRUN=1 bash "$copy/setup.sh" tools
  else
    expect "not root, no sudo: says to run as root" 1 "run as root" "" -- \
      "${as_nobody[@]}" LINECAM_SETUP_DRYRUN=1 bash "$copy/setup.sh" tools
  fi
fi

[ "$failures" -eq 0 ]
