#!/usr/bin/env bash
# Builds the device library, the simulated world and the transport and
# procedure test programs with ThreadSanitizer (build/tsan, no Qt programs)
# and runs them: first the 16-port stress test with many rounds, then every
# transport test. Exits non-zero on any failure or race report.
#
#   QD_TSAN_BUILD_DIR  build folder (build/tsan)
#   QD_JOBS            build jobs (2)
#   QD_TSAN_ROUNDS     rounds per port worker of the stress test (40)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${QD_TSAN_BUILD_DIR:-build/tsan}
jobs=${QD_JOBS:-2}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_TSAN=ON -DQD_WERROR=ON \
  -DQD_BUILD_PROGRAMS=OFF -DQD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target test_transport test_proc

# A race report fails the program (exit code 66) even when every test passed.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# Named locks of the transport tests stay out of other runs' lock folder.
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
export QD_RUN_DIR=$run_dir

QD_STRESS_ROUNDS=${QD_TSAN_ROUNDS:-40} "$build/tests/test_transport" --gtest_filter='PortStress.*'
"$build/tests/test_transport" --gtest_filter='-PortStress.*'
