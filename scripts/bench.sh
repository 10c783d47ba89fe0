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
#
# The three programs' start-up (startup_<program>): see startup() below.
#
# Then the whole programs' idle memory: each of Lineforge, Diskscope and
# Flashpush starts offscreen on a simulated world of QD_BENCH_DRIVES drives
# (default 4; the world and tool folder as scripts/run.sh makes them, the
# simulated drives live in the program's process and are counted), runs until
# its processor time stops growing, and its resident set (VmRSS; VmHWM as
# context) is printed as
#   ratio idle_memory_<program>_mb VALUE goal <= 60 met|missed
# The same program on a world without drives is shown before it as context
# (the program's own share; each simulated drive adds its own memory).
# Exit status: 0 when every program ran and exited 0, whatever the goals;
# missed goals are counted in the summary line.
#
# QD_BENCH_ONLY=<part of a ratio name> measures only the ratios whose names
# hold it (each benchmark program filters its own); a part of
# "idle_memory_<program>_mb" runs only the idle memory of those programs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QD_BENCH_BUILD_DIR:-build/bench}
jobs=${QD_JOBS:-2}
idle_goal_mb=60

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQD_BENCH=ON -DQD_BUILD_BENCH=OFF -DQD_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target qd_bench_all Lineforge Diskscope Flashpush qd-imagegen >/dev/null

ran=0
failed=0
missed=0

# report LINES: passes ratio lines through (counting missed goals) and
# comments out the rest.
report() {
  while IFS= read -r line; do
    if [[ $line == ratio\ * ]]; then
      echo "$line"
      if [[ $line == *" missed" ]]; then missed=$((missed + 1)); fi
    elif [[ -n $line ]]; then
      echo "# $line"
    fi
  done <<<"$1"
  return 0
}

only=${QD_BENCH_ONLY:-}

# wanted NAME: whether the ratio NAME is to be measured.
wanted() {
  [[ -z $only || $1 == *"$only"* ]]
}

for prog in "$build"/tests/bench/bench_*; do
  [[ -x $prog && -f $prog ]] || continue
  # No benchmark program measures an idle_memory_* ratio.
  [[ $only != idle_memory* ]] || continue
  ran=$((ran + 1))
  if ! out=$("$prog"); then
    failed=$((failed + 1))
    echo "# $(basename "$prog") FAILED"
  fi
  report "$out"
done

# cpu_ticks PID: user + system clock ticks the process has used so far.
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat") || return 1
  stat=${stat##*) } # the name in parentheses may hold blanks
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12]))
}

# status_kb PID FIELD: a "FIELD: N kB" line of /proc/PID/status.
status_kb() {
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}

# prepare_state PROGRAM STATE DRIVES: a fresh state folder (tool folder and a
# world of DRIVES drives) made by scripts/run.sh's prepare_PROGRAM.
prepare_state() {
  local name=$1 state=$2 drives=$3
  rm -rf "$state"
  mkdir -p "$state/run"
  chmod 700 "$state/run"
  (
    QD_RUN_BUILD_DIR=$(realpath -m "$build")
    export QD_RUN_BUILD_DIR QD_RUN_STATE_DIR=$state
    # shellcheck source=scripts/run.sh
    source scripts/run.sh
    DRIVES=$drives
    "prepare_$name" >/dev/null
  )
}

# idle_memory PROGRAM EXE DRIVES: starts it on a fresh world of DRIVES drives,
# waits until it is idle (at least 6 s, past Lineforge's 3 s rescan, then no
# processor time used for two seconds in a row; at most 90 s) and prints its
# figures; the ratio line only with drives (with none, the program's own share
# as context).
idle_memory() {
  local name=$1 exe=$2 drives=$3
  local state
  state=$(realpath -m "$build/idle/$name-$drives")
  prepare_state "$name" "$state" "$drives" || return 1
  [[ -f $state/world/world.ini ]] || {
    echo "$name: no simulated world was made"
    return 1
  }
  QD_SIM=$state/world QD_TOOL_DIR=$state/tool QD_ROOT_DIR=$state/tool QD_RUN_DIR=$state/run \
    QT_QPA_PLATFORM=offscreen "$exe" >"$state/output.txt" 2>&1 &
  local pid=$! waited=0 quiet=0 last now
  last=$(cpu_ticks "$pid") || last=0
  while ((waited < 90)); do
    sleep 1
    waited=$((waited + 1))
    now=$(cpu_ticks "$pid") || {
      echo "$name ended before it went idle (see $state/output.txt)"
      wait "$pid" || true
      return 1
    }
    if ((now - last <= 1)); then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    if ((waited >= 6 && quiet >= 2)); then break; fi
  done
  local rss hwm
  rss=$(status_kb "$pid" VmRSS)
  hwm=$(status_kb "$pid" VmHWM)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ((quiet >= 2)) || echo "$name still used processor time after ${waited} s; measured then"
  echo "$name: VmRSS $((rss / 1024)) MB, VmHWM $((hwm / 1024)) MB after ${waited} s, $drives simulated drive(s)"
  ((drives > 0)) || return 0
  awk -v n="$name" -v kb="$rss" -v g="$idle_goal_mb" \
    'BEGIN { mb = kb / 1024; printf "ratio idle_memory_%s_mb %.3f goal <= %d %s\n", n, mb, g, mb <= g ? "met" : "missed" }'
}

for program in lineforge:lineforge/Lineforge diskscope:diskscope/Diskscope flashpush:flashpush/Flashpush; do
  wanted "idle_memory_${program%%:*}_mb" || continue
  ran=$((ran + 1))
  for drives in 0 "${QD_BENCH_DRIVES:-4}"; do
    if ! out=$(idle_memory "${program%%:*}" "$build/${program#*:}" "$drives"); then
      failed=$((failed + 1))
      echo "# idle memory of ${program%%:*} with $drives drive(s) FAILED"
    fi
    report "$out"
  done
done

# run_figures DRIVES [zero]: one MPT run (Lineforge --run) on DRIVES simulated
# drives whose every command costs the same real latency (1 ms, world.ini
# Latency); prints "WALL CPU HWM_KB PROCESS_CPU WAKES" of the run (the window
# thread's processor time during the run, the program's peak resident set,
# the whole process's processor time during the run: the simulated drives
# live in it; how often the window thread slept and was woken). With "zero"
# the drives take no time: no latency, and the world's clock sped up 1000
# times, so the drives' 2-second calibration tasks and the run's polls of
# them pass at once and the run is processor work.
run_figures() {
  local drives=$1 zero=${2:-} state
  state=$(realpath -m "$build/run/$drives$zero")
  prepare_state lineforge "$state" "$drives" || return 1
  if [[ -n $zero ]]; then
    printf '[World]\nSpeed=1000\n' >>"$state/world/world.ini"
  else
    sed -i 's/^BadBlocks=3$/BadBlocks=3\nLatency=1/' "$state/world/world.ini"
  fi
  QD_SIM=$state/world QD_TOOL_DIR=$state/tool QD_ROOT_DIR=$state/tool QD_RUN_DIR=$state/run \
    QT_QPA_PLATFORM=offscreen "$build/lineforge/Lineforge" --run >"$state/output.txt" 2>&1 &
  local pid=$! hwm=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(status_kb "$pid" VmHWM 2>/dev/null) || now=0
    [[ -z $now ]] || ((now <= hwm)) || hwm=$now
    sleep 0.2
  done
  # Lineforge --run ends non-zero when a drive did not pass (README).
  local rc=0
  wait "$pid" || rc=$?
  if ((rc != 0)) || ! grep -q "yield $drives / $drives" "$state/output.txt"; then
    echo "run of $drives drive(s) did not pass every drive (exit $rc, see $state/output.txt)"
    return 1
  fi
  awk -v h="$hwm" '/^Lineforge: run wall/ { print $4, $9, h, $15, $20 }' "$state/output.txt"
}

# The window thread during the 16-drive run: how often it is woken, per
# period of the slot refresher (10 ms). It is woken when a worker published
# something (at most once a period) and for the run's own steps; a window
# woken every period whatever changed reads 1 or more. Its processor time
# (as a share of the run's wall time) is context: on this virtual machine a
# wake's kernel cost moves with the load more than the refresher moves it.
refresh_period=0.010
if wanted run_16_vs_1 || wanted ui_thread_wakes_per_refresh_period || wanted run_memory_mb; then
  ran=$((ran + 1))
  if one=$(run_figures 1) && sixteen=$(run_figures 16); then
    read -r w1 _ <<<"$one"
    read -r w16 c16 h16 _ k16 <<<"$sixteen"
    report "$(awk -v w1="$w1" -v w16="$w16" -v c16="$c16" -v h16="$h16" -v k16="$k16" -v t="$refresh_period" \
      -v run="$(wanted run_16_vs_1 && echo 1)" -v ui="$(wanted ui_thread_wakes_per_refresh_period && echo 1)" \
      -v mem="$(wanted run_memory_mb && echo 1)" 'BEGIN {
      printf "lineforge run: 1 drive %.3f s, 16 drives %.3f s (window thread %.3f s of processor time, %.4f of the wall time, woken %d times), peak resident set %.1f MB\n", w1, w16, c16, c16 / w16, k16, h16 / 1024
      if (run) { r = w16 / w1; printf "ratio run_16_vs_1 %.3f goal <= 1.2 %s\n", r, r <= 1.2 ? "met" : "missed" }
      if (ui) { k = k16 / (w16 / t); printf "ratio ui_thread_wakes_per_refresh_period %.3f goal <= 0.5 %s\n", k, k <= 0.5 ? "met" : "missed" }
      if (mem) { m = h16 / 1024; printf "ratio run_memory_mb %.3f goal <= 124 %s\n", m, m <= 124 ? "met" : "missed" } }')"
  else
    failed=$((failed + 1))
    echo "# lineforge run figures FAILED"
  fi
fi

# The same run on drives that take no time: processor contention is all that
# can slow 16 drives against one. run_per_drive_cpu_16_vs_4 compares what
# each drive adds to the run's processor time when many run at once with
# what each adds when few do: (w16 - w8) / 8 over (w4 - w1) / 3, where wN is
# the processor time of a run of N drives outside the window thread (the
# whole process, which holds the simulated drives, less the window thread's
# share: that share is mostly the run's fixed cost and moves with the
# machine's load). It rises when a drive's work grows with the number of
# drives working at once (shared locks, spinning, work per drive that
# grows with the drive count). Runs of 1, 4, 8 and 16 drives interleaved,
# QD_BENCH_ZERO_ROUNDS rounds (default 9); each figure from the medians per
# size. What each drive adds at each step and the window thread's share are
# context.
if wanted run_per_drive_cpu_16_vs_4; then
  ran=$((ran + 1))
  zero_sizes=(1 4 8 16)
  zw=() zp=() zu=() zero_ok=1 # per size index, blank-separated runs
  for ((round = 0; round < ${QD_BENCH_ZERO_ROUNDS:-9}; round++)); do
    for i in "${!zero_sizes[@]}"; do
      if ! figures=$(run_figures "${zero_sizes[i]}" zero); then
        echo "# $figures"
        zero_ok=0
        break 2
      fi
      read -r w u _ p _ <<<"$figures"
      zw[i]+=" $w" zp[i]+=" $p" zu[i]+=" $u"
    done
  done
  if ((zero_ok)); then
    echo "# zero-latency runs' processor time, 1 drive:${zp[0]}; 4:${zp[1]}; 8:${zp[2]}; 16:${zp[3]}"
    echo "# of it the window thread's, 1 drive:${zu[0]}; 4:${zu[1]}; 8:${zu[2]}; 16:${zu[3]}"
    # shellcheck disable=SC2086 # the runs are blank-separated on purpose
    zmedian() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    # zwork I: the median over the rounds of size I's processor time outside the window thread.
    zwork() {
      local -a p u
      read -r -a p <<<"${zp[$1]}"
      read -r -a u <<<"${zu[$1]}"
      zmedian "$(for j in "${!p[@]}"; do awk -v a="${p[j]}" -v b="${u[j]}" 'BEGIN { print a - b }'; done)"
    }
    report "$(awk -v n="${QD_BENCH_ZERO_ROUNDS:-9}" \
      -v w1="$(zmedian "${zw[0]}")" -v w16="$(zmedian "${zw[3]}")" \
      -v q1="$(zwork 0)" -v q4="$(zwork 1)" -v q8="$(zwork 2)" -v q16="$(zwork 3)" \
      -v u1="$(zmedian "${zu[0]}")" -v u16="$(zmedian "${zu[3]}")" 'BEGIN {
      printf "lineforge zero-latency run, medians of %d: outside the window thread 1 drive %.3f s, 4 drives %.3f s, 8 drives %.3f s, 16 drives %.3f s of processor time; the window thread %.3f s with 1 drive, %.3f s with 16; wall 1 drive %.3f s, 16 drives %.3f s\n", n, q1, q4, q8, q16, u1, u16, w1, w16
      a = (q4 - q1) / 3; b = (q8 - q4) / 4; c = (q16 - q8) / 8
      printf "processor time each drive adds outside the window thread: %.1f ms from 1 to 4 drives, %.1f ms from 4 to 8, %.1f ms from 8 to 16; the window thread %.1f ms from 1 to 16\n", a * 1000, b * 1000, c * 1000, (u16 - u1) / 15 * 1000
      r = a > 0 ? c / a : 99; printf "ratio run_per_drive_cpu_16_vs_4 %.3f goal <= 1.25 %s\n", r, r <= 1.25 ? "met" : "missed" }')"
  else
    failed=$((failed + 1))
    echo "# lineforge zero-latency run figures FAILED"
  fi
fi

# timed COMMAND...: runs it and prints "WALL USER SYS" in seconds (GNU time);
# the command's own output is dropped, its status returned.
timed() {
  local t
  t=$(mktemp)
  if /usr/bin/time -f "%e %U %S" -o "$t" "$@" >/dev/null 2>&1; then
    cat "$t"
    rm -f "$t"
    return 0
  fi
  rm -f "$t"
  return 1
}

# startup PROGRAM EXE: the program started offscreen on a fresh world of
# QD_BENCH_DRIVES drives (default 4) until its window is shown with the
# drives found and saved (--shot, then it ends), against the floor: a bare Qt
# program of the same build that shows a window, saves it and ends. Seven
# rounds, each the floor then the program. The figure is the median ratio of
# processor time (user + system): what starting costs. Wall time is context
# only: Lineforge waits 3 s after the drives' arrival before it scans (the
# arrival settle time every rescan keeps), which no start-up work can win.
startup() {
  local name=$1 exe=$2 drives=${QD_BENCH_DRIVES:-4} state
  state=$(realpath -m "$build/startup/$name")
  prepare_state "$name" "$state" "$drives" || return 1
  local floor="$build/tests/bench/qd_startup_baseline" ratios=() cpus=() sys=() fsys=()
  for _ in 1 2 3 4 5 6 7; do
    local f p
    f=$(QT_QPA_PLATFORM=offscreen timed "$floor" "$state/floor.png") || return 1
    p=$(QD_SIM=$state/world QD_TOOL_DIR=$state/tool QD_ROOT_DIR=$state/tool QD_RUN_DIR=$state/run       QT_QPA_PLATFORM=offscreen timed "$exe" --shot "$state/shot.png") || {
      echo "$name did not start and save its window"
      return 1
    }
    read -r fw fu fs <<<"$f"
    read -r pw pu ps <<<"$p"
    ratios+=("$(awk -v a="$pw" -v b="$fw" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')")
    cpus+=("$(awk -v a="$pu" -v b="$ps" -v c="$fu" -v d="$fs" 'BEGIN { printf "%.4f", ((c + d) > 0 ? (a + b) / (c + d) : 0) }')")
    sys+=("$ps")
    fsys+=("$fs")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  local r c k kf
  r=$(median "${ratios[@]}")
  c=$(median "${cpus[@]}")
  k=$(median "${sys[@]}")
  kf=$(median "${fsys[@]}")
  echo "$name start-up with $drives drive(s): wall time ${r}x the floor's, kernel time ${k} s against ${kf} s"
  awk -v n="$name" -v r="$c" 'BEGIN { printf "ratio startup_%s %.3f goal <= 2 %s\n", n, r, r <= 2 ? "met" : "missed" }'
}

# first_window PROGRAM EXE: wall time from the process's start to its first
# painted top-level window (QD_FIRST_WINDOW_EXIT, qdui/widgets.cpp: the
# window prints the clock and the process ends), against a bare Qt window of
# the same build measured the same way; ten rounds, the floor and the program
# interleaved, the median of each. The start is taken by this shell just
# before the program is started (the fork and exec are in both).
first_window() {
  local name=$1 exe=$2 drives=${QD_BENCH_DRIVES:-4} state
  state=$(realpath -m "$build/first_window/$name")
  prepare_state "$name" "$state" "$drives" || return 1
  local floor="$build/tests/bench/qd_startup_baseline" fl=() pr=() cls=""
  # shown START OUTPUT: seconds from START to the printed clock.
  shown() { awk -v s="$1" '/^first window / { printf "%.6f", $5 - s; found = 1 } END { exit !found }' <<<"$2"; }
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local start out v
    start=$EPOCHREALTIME
    out=$(QD_FIRST_WINDOW_EXIT=1 QT_QPA_PLATFORM=offscreen "$floor" "$state/floor.png" 2>/dev/null) || true
    v=$(shown "$start" "$out") || { echo "the floor showed no window"; return 1; }
    fl+=("$v")
    start=$EPOCHREALTIME
    out=$(QD_SIM=$state/world QD_TOOL_DIR=$state/tool QD_ROOT_DIR=$state/tool QD_RUN_DIR=$state/run \
      QD_FIRST_WINDOW_EXIT=1 QT_QPA_PLATFORM=offscreen "$exe" 2>/dev/null) || true
    v=$(shown "$start" "$out") || { echo "$name showed no window"; return 1; }
    pr+=("$v")
    cls=$(awk '/^first window / { print $3 }' <<<"$out")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  local f p
  f=$(median "${fl[@]}")
  p=$(median "${pr[@]}")
  echo "$name first window ($cls) after $p s, the bare window after $f s (medians of 10)"
  awk -v n="$name" -v p="$p" -v f="$f" 'BEGIN { r = f > 0 ? p / f : 0; printf "ratio startup_%s_first_window %.3f goal <= 2 %s\n", n, r, r <= 2 ? "met" : "missed" }'
}

for program in lineforge:lineforge/Lineforge diskscope:diskscope/Diskscope flashpush:flashpush/Flashpush; do
  wanted "startup_${program%%:*}_first_window" || continue
  ran=$((ran + 1))
  if ! out=$(first_window "${program%%:*}" "$build/${program#*:}"); then
    failed=$((failed + 1))
    echo "# first window of ${program%%:*} FAILED"
  fi
  report "$out"
done

for program in lineforge:lineforge/Lineforge diskscope:diskscope/Diskscope flashpush:flashpush/Flashpush; do
  wanted "startup_${program%%:*}" || continue
  ran=$((ran + 1))
  if ! out=$(startup "${program%%:*}" "$build/${program#*:}"); then
    failed=$((failed + 1))
    echo "# start-up of ${program%%:*} FAILED"
  fi
  report "$out"
done

echo "# $ran benchmark program(s), $failed failed, $missed goal(s) missed"
[[ $ran -gt 0 && $failed -eq 0 ]]
