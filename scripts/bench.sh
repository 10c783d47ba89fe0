#!/usr/bin/env bash
# Builds the ratio benchmarks (Release, own build folder) and runs them all.
#
# Discovery: every tests/bench/bench_<name>.cpp is one program bench_<name>
# (built only with -DQD_BENCH=ON, target qd_bench_all builds them all); this
# script runs every build/bench/tests/bench/bench_* it finds, one after the
# other, so no two measure at once.
#
# Line format: a program prints one line per ratio, already the median of its
# repeated runs, each measured against its baseline in the same process:
#   ratio NAME VALUE goal OP GOAL met|missed
# NAME has no blanks; VALUE and GOAL are plain decimals; OP is "<=" or ">=".
# Any other line a program prints is context (figures behind the ratio); this
# script passes "ratio" lines through and prefixes the rest with "# ".
# tests/bench/ratio.h has the timing, median and printing helpers.
# Exit status: 0 when every program ran and exited 0, whatever the goals;
# missed goals are counted in the summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QD_BENCH_BUILD_DIR:-build/bench}
jobs=${QD_JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQD_BENCH=ON -DQD_BUILD_BENCH=OFF -DQD_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target qd_bench_all >/dev/null

ran=0
failed=0
missed=0
for prog in "$build"/tests/bench/bench_*; do
  [[ -x $prog && -f $prog ]] || continue
  ran=$((ran + 1))
  if ! out=$("$prog"); then
    failed=$((failed + 1))
    echo "# $(basename "$prog") FAILED"
  fi
  while IFS= read -r line; do
    if [[ $line == ratio\ * ]]; then
      echo "$line"
      [[ $line == *" missed" ]] && missed=$((missed + 1))
    elif [[ -n $line ]]; then
      echo "# $line"
    fi
  done <<<"$out"
done
echo "# $ran benchmark program(s), $failed failed, $missed goal(s) missed"
[[ $ran -gt 0 && $failed -eq 0 ]]
