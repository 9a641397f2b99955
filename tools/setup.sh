#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need (as root, or through sudo).
# Safe to run again: packages already present are skipped.
set -euo pipefail
packages=(
  build-essential cmake make git pkg-config
  googletest libgtest-dev libbenchmark-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  clang libclang-rt-14-dev cppcheck clang-tidy
  qemu-system-arm gdb-multiarch openocd python3
  libpng-dev
  libplplot-dev plplot-driver-cairo fonts-dejavu-core
  gtkwave
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
