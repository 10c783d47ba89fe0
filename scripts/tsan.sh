#!/usr/bin/env bash
# Builds the device library, the simulated world, the three programs' libraries
# and their test programs with ThreadSanitizer (build/tsan) and runs under it:
# the 16-port stress test (tests/transport/port_stress_test.cpp) with many
# rounds, every other transport test and every procedure test, split over
# QD_JOBS shards, then the programs' own threads offscreen on simulated
# worlds (the window toolkit's jobs and posts, Diskscope's bad-block
# analysis, Flashpush's update workers, Lineforge's refresher, device events
# with drives unplugged and plugged, and its run engine's port workers). Qt is
# not built with ThreadSanitizer: the programs' posts to the window thread,
# and the test application's taking of every event, show the tool Qt's
# order (qdui/post.h, qdui/test_app.cpp), and the few reports that lie wholly
# in Qt's own code are suppressed by scripts/tsan-qt.supp, each entry with its
# reason; two deliberate races (canaries) must still be reported. Exits
# non-zero on any failure or race report.
#
#   QD_TSAN_BUILD_DIR  build folder (build/tsan)
#   QD_JOBS            build jobs and test shards (nproc)
#   QD_TSAN_ROUNDS     rounds per port worker of the stress test (40)
#   QD_TSAN_PROGRAMS   0: leaves the programs out (no Qt in the build)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${QD_TSAN_BUILD_DIR:-build/tsan}
jobs=${QD_JOBS:-$(nproc)}

programs=${QD_TSAN_PROGRAMS:-1}
targets=(test_transport test_proc)
program_flag=-DQD_BUILD_PROGRAMS=OFF
if [ "$programs" != 0 ]; then
  targets+=(test_ui test_diskscope test_flashpush test_lineforge)
  program_flag=-DQD_BUILD_PROGRAMS=ON
fi
# Warnings stay warnings here: the sanitizer's inlined atomics give GCC
# reports the ordinary build (with -Werror, scripts/test.sh) does not see.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_TSAN=ON -DQD_WERROR=OFF \
  "$program_flag" -DQD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# A race report fails the program (exit code 66) even when every test passed.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-qt.supp ${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen
# Named locks stay out of the lock folder other runs share.
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
export QD_RUN_DIR=$run_dir

transport=$build/tests/test_transport
echo "tsan: 16-port stress test"
QD_STRESS_ROUNDS=${QD_TSAN_ROUNDS:-40} "$transport" --gtest_filter='PortStress.*' --gtest_brief=1

# Runs a test program in $jobs gtest shards side by side; prints each
# shard's result (tests run; seconds from the shards' start until its result
# was collected) and the log of every shard that failed.
failed=0
shards() {
  local what=$1 program=$2 filter=$3
  echo "tsan: $what in $jobs shards"
  local pids=() i start=$SECONDS
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
      "$program" --gtest_filter="$filter" --gtest_brief=1 >"$run_dir/$what.$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    local rc=0
    wait "${pids[$i]}" || rc=$?
    local ran
    ran=$(sed -n 's/^\[==========\] \([0-9]* tests\?\) from .* ran\..*/\1/p' "$run_dir/$what.$i.log")
    if [ "$rc" -ne 0 ]; then
      failed=1
      echo "tsan: $what shard $i failed (exit $rc, ${ran:-no summary}, $((SECONDS - start)) s):"
      cat "$run_dir/$what.$i.log"
    else
      echo "tsan: $what shard $i passed (${ran:-no tests}, $((SECONDS - start)) s)"
    fi
  done
}

shards transport "$transport" '-PortStress.*'
shards procedures "$build/tests/test_proc" '*'
if [ "$programs" != 0 ]; then
  # A report whose earlier access the tool no longer remembers ("failed to
  # restore the stack", seen with Qt's pooled threads) cannot be matched by a
  # suppression: the programs run with the longest history per thread (4 was
  # not enough for a pooled thread's delete in Diskscope).
  export TSAN_OPTIONS="history_size=7 $TSAN_OPTIONS"
  # The canaries: a race between two accesses of this project's own code, one
  # of them inside a queued call on the window thread, must still be reported
  # with these suppressions and options (a suppression or flag that hid it
  # would hide the programs' own races too).
  for canary in AWriteInsideAQueuedCallRacesWithTheWorker ACopyInsideAQueuedCallRacesWithTheWorker; do
    rc=0
    "$build/tests/test_ui" --gtest_filter="TsanCanary.DISABLED_$canary" --gtest_also_run_disabled_tests \
      >"$run_dir/canary.log" 2>&1 || rc=$?
    if [ "$rc" -eq 66 ] && grep -q 'ThreadSanitizer: data race' "$run_dir/canary.log"; then
      echo "tsan: canary $canary reported, as it must be"
    else
      failed=1
      echo "tsan: canary $canary NOT reported (exit $rc): the suppressions or options hide this project's races"
      cat "$run_dir/canary.log"
    fi
  done
  # The tests that start the programs' threads, and the window toolkit's own
  # (jobs, waits, the posting helper).
  shards ui "$build/tests/test_ui" '*'
  shards diskscope "$build/tests/test_diskscope" 'MainFormTest.*:BadBlock*'
  shards flashpush "$build/tests/test_flashpush" 'Window.*:UpdateWorkerTest.*:UpdateFlow*'
  shards lineforge "$build/tests/test_lineforge" 'MainEventsTest.*:*Refresh*:RunEngine*:*Worker*'
fi
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "tsan: no race reported"
