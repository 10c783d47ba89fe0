#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build/fuzz:
# AddressSanitizer, UndefinedBehaviorSanitizer, coverage on the whole build)
# and runs each for SECONDS (default 60) on one core, seeded from its
# regression corpus tests/fuzz/corpus/<target>/. Prints one line per target:
#   fuzz TARGET runs N exec/s E clean|FAILED
# An input that crashes, leaks, trips a sanitizer or runs past the per-input
# time-out is replayed alone; only one that fails again is copied into the
# regression corpus (which the ordinary test build replays: ctest -R
# fuzz_replay) with its reproducer command printed. A time-out is judged by
# processor time: libFuzzer's own -timeout is wall time, which a loaded
# machine stretches, so it is set to a generous multiple of the bound and
# the input replayed with its processor time measured; an input within the
# bound was the machine's load, not a hang (printed, not kept, no failure).
# Slow-unit reports are not failures and are never kept.
# Exits non-zero when any target failed.
#
#   QD_FUZZ_BUILD_DIR  build folder (build/fuzz)
#   QD_JOBS            build jobs (2)
#   QD_FUZZ_ONLY=TEXT  runs only the targets whose names hold TEXT
#   QD_FUZZ_TIMEOUT    processor seconds one input may take (10)
#   QD_FUZZ_WALL       wall seconds libFuzzer waits on one input (6 x the above)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
build=${QD_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${QD_JOBS:-2}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQD_BUILD_FUZZ=ON -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF >/dev/null
targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [ -n "${QD_FUZZ_ONLY:-}" ] && [[ "$name" != *"$QD_FUZZ_ONLY"* ]]; then continue; fi
  targets+=("$name")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

build=$(cd "$build" && pwd)
work=$build/fuzz-work
failed=0
cpu_bound=${QD_FUZZ_TIMEOUT:-10}
wall_bound=${QD_FUZZ_WALL:-$((cpu_bound * 6))}

# replay BIN FILE: runs the target on the one input (its own process, as
# ctest's replay does); prints "<exit status> <processor seconds>". A replay
# that runs past twice the wall bound is killed (counted as a hang).
replay() {
  local out
  out=$( (timeout -s KILL "$((wall_bound * 2))" "$1" "$2" >/dev/null 2>&1; echo "rc $?"; times) )
  local rc cpu
  rc=$(sed -n 's/^rc //p' <<<"$out")
  # times: the shell's own line, then its children's "XmY.YYYs XmY.YYYs".
  cpu=$(sed -n '3p' <<<"$out" | awk '{ t = 0; for (i = 1; i <= 2; ++i) { split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2] } printf "%.2f", t }')
  echo "$rc $cpu"
}

# The longest input of a target, where its seeds are short: libFuzzer's
# default is the longest file of its corpora, and a work corpus written in an
# older input format keeps that long (every input byte is copied, hashed
# and mutated on every run).
declare -A max_len=([drive_answers_fuzz]=16384 [program_answers_fuzz]=32768
                    [fw_package_fuzz]=49152 [diskscope_pages_fuzz]=65536)
for name in "${targets[@]}"; do
  bin=$build/tests/fuzz/fuzz_$name
  corpus=$root/tests/fuzz/corpus/$name
  mkdir -p "$corpus" "$work/$name/corpus" "$work/$name/artifacts"
  rm -f "$work/$name/artifacts/"*
  log=$work/$name/log
  status=clean
  # The found inputs of this run go to the work corpus; the regression corpus
  # only seeds it (and takes the failures below).
  limit=()
  if [ -n "${max_len[$name]:-}" ]; then limit=(-max_len="${max_len[$name]}"); fi
  if ! (cd "$work/$name" && "$bin" -max_total_time="$seconds" -timeout="$wall_bound" \
        -report_slow_units=$((wall_bound * 10)) \
        "${limit[@]}" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
        "$work/$name/corpus" "$corpus") >"$log" 2>&1; then
    status=FAILED
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  notes=()
  reproduced=0
  for found in "$work/$name/artifacts/"*; do
    [ -e "$found" ] || continue
    base=$(basename "$found")
    case "$base" in
      slow-unit-*) continue ;;
    esac
    read -r rc cpu <<<"$(replay "$bin" "$found")"
    keep=""
    case "$base" in
      timeout-*)
        if awk -v c="$cpu" -v b="$cpu_bound" 'BEGIN { exit !(c > b) }' || [ "$rc" = 137 ]; then
          keep=$corpus/$base
          notes+=("  time-out: ${cpu} s of processor time (bound ${cpu_bound} s)")
        else
          notes+=("  load, not a hang: $base replays in ${cpu} s of processor time (bound ${cpu_bound} s); not kept")
        fi ;;
      *)
        if [ "$rc" != 0 ]; then
          keep=$corpus/$base
        else
          notes+=("  did not reproduce alone: $found (exit 0); not kept")
          status=FAILED
        fi ;;
    esac
    if [ -n "$keep" ]; then
      reproduced=1
      cp "$found" "$keep"
      notes+=("  found: $keep" "  reproduce: $bin $keep")
    fi
  done
  # libFuzzer stopped on a time-out that did not hold up: the run is clean.
  if [ "$status" = FAILED ] && [ "$reproduced" = 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error|deadly signal|out-of-memory' "$log" \
     && grep -q 'ERROR: libFuzzer: timeout' "$log" \
     && ! printf '%s\n' "${notes[@]}" | grep -q 'did not reproduce'; then
    status=clean
  fi
  echo "fuzz $name runs ${runs:-?} exec/s ${rate:-?} $status"
  if [ "${#notes[@]}" -gt 0 ]; then printf '%s\n' "${notes[@]}"; fi
  if [ "$status" = FAILED ]; then
    failed=1
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error' \
      "$log" | sed 's/^/  /' || true
    tail -n 30 "$log" | sed 's/^/  | /'
  fi
done
exit "$failed"
