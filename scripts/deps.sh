#!/usr/bin/env bash
# Installs the Debian packages that building and testing need.
# Quiet and quick when everything is present; 'apt-get update' runs only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev
  libssl-dev
  libbenchmark-dev
  libudev-dev libhidapi-dev
  qemu-system-x86 busybox-static cpio
  qt6-base-dev libxlsxwriter-dev
  libxcb1-dev # the X11 key grab of Flashpush's system-wide hot key (qdlib/platform/x11_key_grab.h)
  xvfb libxcb-xtest0-dev # the X11 tests' private display and their key presses (tests/x11)
  openbox # the window manager that frames the windows of the x11wm tests (tests/x11/on_xvfb.sh --wm)
  fdisk ntfs-3g # sfdisk and mkfs.ntfs: Lineforge's firmware check formats drives
  util-linux # flock: scripts/run.sh's lock on its build folder
  fonts-dejavu-core # the programs' font (qdui/fonts.h)
  # The text-fit tests' desktop font set (tests/font_sets.cmake)
  fonts-dejavu-extra fonts-urw-base35 fonts-liberation2 fonts-noto-core
)
# 'deps.sh fuzz': also what the libFuzzer targets need (QD_BUILD_FUZZ).
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
