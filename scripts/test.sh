#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Exits non-zero on any failure. At its end (also after a
# failure) it prints the wall time of each stage it ran.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QD_BUILD_DIR:-build/asan}
jobs=${QD_JOBS:-$(nproc)}

stages=()
stage_start=0
# stage NAME: the next stage begins (the previous one ends).
stage() {
  local now
  now=$(date +%s)
  if ((${#stages[@]})); then stages[-1]="${stages[-1]} $((now - stage_start))"; fi
  stages+=("$1")
  stage_start=$now
}
report_stages() {
  local now
  now=$(date +%s)
  if ((${#stages[@]})); then stages[-1]="${stages[-1]} $((now - stage_start))"; fi
  echo "# stage wall times (s):"
  for s in "${stages[@]}"; do echo "#   ${s% *}: ${s##* }"; done
}
trap report_stages EXIT

stage deps
bash scripts/deps.sh

stage configure
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_SANITIZE=ON -DQD_WERROR=ON >/dev/null
stage build
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
stage ctest
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
# ctest shows no output of a skipped entry: say why the X11 entries were
# (the whole output is in the log).
grep -h '^on_xvfb.sh: ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u |
  sed "s|\$| (skipped; $build/Testing/Temporary/LastTest.log)|" || true
((status == 0)) || exit "$status"

# The Linux backends against a real kernel in a VM (skipped, with a line
# saying why, where QEMU cannot run).
stage kernel
QD_JOBS=$jobs bash tests/kernel/run.sh
