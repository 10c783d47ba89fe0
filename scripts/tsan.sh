#!/usr/bin/env bash
# Builds the device library, the simulated world and the transport and
# procedure test programs with ThreadSanitizer (build/tsan, no Qt programs)
# and runs the transport tests under it: first the 16-port stress test
# (tests/transport/port_stress_test.cpp) with many rounds, then every other
# transport test, split over QD_JOBS shards. Exits non-zero on any failure
# or race report.
#
#   QD_TSAN_BUILD_DIR  build folder (build/tsan)
#   QD_JOBS            build jobs and test shards (nproc)
#   QD_TSAN_ROUNDS     rounds per port worker of the stress test (40)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${QD_TSAN_BUILD_DIR:-build/tsan}
jobs=${QD_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_TSAN=ON -DQD_WERROR=ON \
  -DQD_BUILD_PROGRAMS=OFF -DQD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target test_transport test_proc

# A race report fails the program (exit code 66) even when every test passed.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Named locks stay out of the lock folder other runs share.
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
export QD_RUN_DIR=$run_dir

transport=$build/tests/test_transport
echo "tsan: 16-port stress test"
QD_STRESS_ROUNDS=${QD_TSAN_ROUNDS:-40} "$transport" --gtest_filter='PortStress.*' --gtest_brief=1

echo "tsan: transport tests in $jobs shards"
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
    "$transport" --gtest_filter='-PortStress.*' --gtest_brief=1 >"$run_dir/shard$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < jobs; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "tsan: shard $i failed:"
    cat "$run_dir/shard$i.log"
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "tsan: no race reported"
