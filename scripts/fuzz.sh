#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build/fuzz:
# AddressSanitizer, UndefinedBehaviorSanitizer, coverage on the whole build)
# and runs each for SECONDS (default 60) on one core, seeded from its
# regression corpus tests/fuzz/corpus/<target>/. Prints one line per target:
#   fuzz TARGET runs N exec/s E clean|FAILED
# An input that crashes, leaks, trips a sanitizer or runs past the per-input
# time-out is copied into the regression corpus (which the ordinary test
# build replays: ctest -R fuzz_replay) and its reproducer command printed.
# Exits non-zero when any target failed.
#
#   QD_FUZZ_BUILD_DIR  build folder (build/fuzz)
#   QD_JOBS            build jobs (2)
#   QD_FUZZ_ONLY=TEXT  runs only the targets whose names hold TEXT
#   QD_FUZZ_TIMEOUT    seconds one input may take (10)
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
  if ! (cd "$work/$name" && "$bin" -max_total_time="$seconds" -timeout="${QD_FUZZ_TIMEOUT:-10}" \
        "${limit[@]}" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
        "$work/$name/corpus" "$corpus") >"$log" 2>&1; then
    status=FAILED
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "fuzz $name runs ${runs:-?} exec/s ${rate:-?} $status"
  for found in "$work/$name/artifacts/"*; do
    [ -e "$found" ] || continue
    keep=$corpus/$(basename "$found")
    cp "$found" "$keep"
    echo "  found: $keep"
    echo "  reproduce: $bin $keep"
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error' \
      "$log" | sed 's/^/  /' || true
  done
  if [ "$status" = FAILED ]; then tail -n 30 "$log" | sed 's/^/  | /'; fi
done
exit "$failed"
