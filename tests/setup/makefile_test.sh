#!/bin/bash
# The Makefile as a user meets it: make help lists every target that has a recipe and every
# variable a user may set, no target is declared without a recipe, and make run hands the
# camera's end by Ctrl-C or SIGTERM on as 130 and 143 (a fake camera stands in for
# linecam-sim; SETUP and CMAKE are replaced so that nothing is installed or built), and make
# run CORE=arm builds the ARM image first.
# usage: makefile_test.sh SOURCE_DIR
set -u
src=$1
fail=0
bad() { echo "FAIL: $*"; fail=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

help=$(make -s -C "$src" help) || bad "make help failed"

# Every rule with a recipe (a target at the start of a line followed by a tab-indented line),
# except need-* (internal) and the pattern or variable lines.
targets=$(awk '/^[a-z][a-z0-9-]*:([^=]|$)/ { t = $1; sub(":.*", "", t); next_is = t; next }
               /^\t/ && next_is != "" { print next_is; next_is = ""; next } { next_is = "" }' \
          "$src"/Makefile "$src"/mk/*.mk | sort -u | grep -v '^need-')
for t in $targets; do
  grep -qE "^  $t( |$)" <<<"$help" || bad "make help does not list the target $t"
done
# Every name in a .PHONY line has a rule.
for t in $(sed -n 's/^\.PHONY://p' "$src"/Makefile "$src"/mk/*.mk); do
  grep -qE "^$t:" "$src"/Makefile "$src"/mk/*.mk || bad ".PHONY declares $t, which has no rule"
done
for t in $(sed -n 's/^\.PHONY://p' "$src"/Makefile "$src"/mk/*.mk); do
  case $t in need-*) continue;; esac
  grep -qE "^  $t( |$)" <<<"$help" || bad "make help does not list the declared target $t"
done
for v in CORE RUN_ARGS GDB_PORT BOARD JOBS PGO BUILD_TYPE; do
  grep -qE "^  $v " <<<"$help" || bad "make help does not list the variable $v"
done
# Every variable documented with #= is one the Makefile reads with ?=.
for v in $(sed -n 's/^#= \([A-Z_]*\).*/\1/p' "$src"/Makefile "$src"/mk/*.mk); do
  grep -qE "^$v \?=" "$src"/Makefile "$src"/mk/*.mk || bad "make help lists $v, which nothing sets with ?="
done

# make run's status: the fake camera ends as it is told.
cat >"$work/camera" <<'FAKE'
#!/bin/bash
exit "$FAKE_STATUS"
FAKE
chmod +x "$work/camera"
for case in "0 0" "130 130" "143 143" "1 2" "5 2"; do
  set -- $case
  FAKE_STATUS=$1 make -s -C "$src" run LINECAM_SIM="$work/camera" SETUP=true CMAKE=true </dev/null >"$work/out" 2>&1
  got=$?
  [ "$got" = "$2" ] || bad "the camera ended with $1: make run ended with $got, expected $2 ($(cat "$work/out"))"
  if [ "$1" = 5 ]; then grep -q "Error 5" "$work/out" || bad "make run does not show the camera's status 5: $(cat "$work/out")"; fi
done

# make run CORE=arm builds the ARM image (make target's build) before it runs the camera on
# the Cortex-M3 core, so an edit to the firmware is what runs; CORE=host does not.
arm=$(make -n -s -C "$src" run CORE=arm LINECAM_SIM="$work/camera" SETUP=true CMAKE=true 2>&1)
grep -q -- "--build build/target" <<<"$arm" || bad "make run CORE=arm does not build the ARM image: $arm"
[ "$(grep -n -- "--build build/target" <<<"$arm" | head -1 | cut -d: -f1)" -lt "$(grep -n -- "--core arm" <<<"$arm" | head -1 | cut -d: -f1)" ] ||
  bad "make run CORE=arm runs the camera before it builds the image: $arm"
make -n -s -C "$src" run CORE=host LINECAM_SIM="$work/camera" SETUP=true CMAKE=true 2>&1 | grep -q -- "--build build/target" &&
  bad "make run CORE=host builds the ARM image"

[ $fail = 0 ] && echo "makefile: ok"
exit $fail
