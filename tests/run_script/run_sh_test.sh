#!/usr/bin/env bash
# Checks of scripts/run.sh, one case per ctest test:
#   run_sh_test.sh CASE BUILD_DIR
# BUILD_DIR is the build whose programs the cases that start them use (its
# Lineforge, Flashpush and qd-imagegen stand in for build/run's); run.sh's
# own install and build steps are replaced, nothing is installed or built.
# Cases: display, jobs, settings (functions of run.sh with the programs
# replaced); lineforge_offscreen, lineforge_production, flashpush_offscreen
# (the programs of BUILD_DIR on a machine without a display); lto_jobs (the
# link-time optimised link's job count, in a configure of its own).
set -euo pipefail

case_name=$1
build_dir=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_in TEXT PATTERN WHAT: PATTERN (a fixed string) is in TEXT.
expect_in() {
    grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in:"$'\n'"$1"
}

# no_display COMMAND...: runs it in a subshell as on a machine without a display.
no_display() (
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
    "$@"
)

# run.sh's functions in a subshell-to-be, its build and state in $work.
load_run_sh() {
    export QD_RUN_BUILD_DIR=${1:-$work/build} QD_RUN_STATE_DIR=$work/state
    # shellcheck source=scripts/run.sh
    source "$root/scripts/run.sh"
    install_deps() { echo "step: install" >&2; }
}

# main with BUILD_DIR's programs in place of a build of its own.
programs_of_this_build() {
    load_run_sh "$build_dir"
    build() { :; }
    main "$@"
}

# main with every step that builds, prepares or starts replaced by a line
# saying so; prints what happened, in order (standard error included).
steps_of() {
    (
        load_run_sh
        build() { echo "step: build $1" >&2; }
        for p in lineforge diskscope flashpush; do
            eval "prepare_$p() { echo 'step: prepare $p' >&2; }"
        done
        demo_settings() { echo "step: demo settings" >&2; }
        start() { echo "step: start $(basename "$1") shot=${SHOT:-none} ${*:2}" >&2; }
        main "$@"
    ) 2>&1
}

case "$case_name" in
display)
    # Without a display each program runs as with --shot, and says so before
    # anything is installed or built.
    for p in lineforge flashpush diskscope; do
        out=$(no_display steps_of "$p" --drives 2)
        expect_in "$out" "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): $p runs offscreen" "$p"
        [[ ${out%%step: install*} == *"no display"* ]] || fail "$p: the display was checked after the install:"$'\n'"$out"
        [[ $out == *"shot=$work/state/$p.png"* ]] || fail "$p: not started with its picture:"$'\n'"$out"
    done
    # A display, a shot of the operator's or Lineforge's --run: as asked.
    out=$(DISPLAY=:0 steps_of lineforge)
    [[ $out == *"shot=none"* && $out != *"no display"* ]] || fail "with a display:"$'\n'"$out"
    out=$(no_display steps_of lineforge --shot "$work/mine.png")
    [[ $out == *"shot=$work/mine.png"* && $out != *"no display"* ]] || fail "with --shot:"$'\n'"$out"
    out=$(no_display steps_of lineforge --run)
    [[ $out == *"shot=none --run"* && $out != *"no display"* ]] || fail "with --run:"$'\n'"$out"
    ;;
jobs)
    # QD_JOBS: the build's jobs and each link's code-generation jobs.
    calls() (
        load_run_sh
        rm -f "$work/cmake.calls"
        cmake() { echo "cmake $*" >>"$work/cmake.calls"; }
        ln() { :; }
        build Lineforge 2>/dev/null
        cat "$work/cmake.calls"
    )
    out=$(QD_JOBS=3 calls)
    expect_in "$out" "-DQD_LTO_JOBS=3" "QD_JOBS=3 configure"
    expect_in "$out" "--build $work/build -j 3 --target Lineforge" "QD_JOBS=3 build"
    out=$(
        unset QD_JOBS
        calls
    )
    expect_in "$out" "-DQD_LTO_JOBS=2" "default configure"
    expect_in "$out" "-j $(nproc) --target" "default build"
    for bad in 0 x -2; do
        if err=$( (load_run_sh && QD_JOBS=$bad parse_options) 2>&1); then fail "QD_JOBS=$bad was taken"; fi
        expect_in "$err" "QD_JOBS must be a number of jobs" "QD_JOBS=$bad"
    done
    ;;
settings)
    # The demonstration's settings are set on every run, over an earlier
    # run's file, and nothing else of it moves.
    (
        load_run_sh "$build_dir"
        DRIVES=2
        mkdir -p "$TOOL"
        # An earlier run's file: the keys at other values, the rest as the sample.
        sed -e 's/^IDEMACapacity=30/IDEMACapacity=31/' "$root/testdata/toolfolder/ZEDERE.ini" >"$TOOL/ZEDERE.ini"
        before=$(cat "$TOOL/ZEDERE.ini")
        build() { :; }
        start() { :; }
        run_lineforge >/dev/null
        after=$(cat "$TOOL/ZEDERE.ini")
        changed=$( (diff <(echo "$before") <(echo "$after") || true) | grep '^>' | tr -d '\r' | sort | tr '\n' ' ')
        [[ $changed == "> EnCheckTables=1 > EnClearSMARTInfo=1 > EnDownload=1 > EnFlashTest=1 > EnPreFormat=1 > EnRWTest=1 > FullFWName=QRT10A01 > IDEMACapacity=2000 > OrderNum=MO26-000417 " ]] ||
            fail "changed lines: $changed"
        [[ -s $TOOL/SYS/JI#HA#3C.bin ]] || fail "no system image for the download"
        [[ $(grep -c $'\r$' "$TOOL/ZEDERE.ini") == $(wc -l <"$TOOL/ZEDERE.ini") ]] || fail "a line lost its CR"
        # A key the file does not have in that section is an error, not a new line.
        if err=$( (set_ini_key "$TOOL/ZEDERE.ini" TestItems IDEMACapacity 1) 2>&1); then fail "a key of another section was set"; fi
        expect_in "$err" "has no TestItems key IDEMACapacity" "missing key"
        [[ $(cat "$TOOL/ZEDERE.ini") == "$after" ]] || fail "a refused key changed the file"
    )
    ;;
lineforge_offscreen | flashpush_offscreen)
    # The README's commands on a machine without a display, with this build's programs.
    program=${case_name%_offscreen}
    out=$(no_display programs_of_this_build "$program" --drives 2 2>&1) || fail "run.sh $program failed:"$'\n'"$out"
    expect_in "$out" "run.sh: saved $work/state/$program.png" "$program"
    [[ -s $work/state/$program.png ]] || fail "no picture"
    ;;
lineforge_production)
    out=$(no_display programs_of_this_build lineforge --run --drives 2 2>&1) || fail "the production failed:"$'\n'"$out"
    expect_in "$out" "Lineforge: yield 2 / 2 this run, 2 / 2 in all" "yield"
    log=$(sed -n 's/^Lineforge: run log //p' <<<"$out")
    [[ -f $log ]] || fail "no run log in:"$'\n'"$out"
    # Two rows, each with its serial number written and every item passed.
    text=$(tr -d '\r' <"$log")
    header=$(head -1 <<<"$text" | awk -F'\t' '{ for (i = 1; i <= NF; ++i) { gsub(/^ +| +$/, "", $i); printf "%s|", $i } }')
    [[ $header == "No.|Port||StartTime||EndTime||Default SN|SerialNumber|Module|Calibration|Flash|PF|DL|R/W|Table|CSMART|Result||" ]] ||
        fail "header: $header"
    rows=$(tail -n +2 <<<"$text")
    [[ $(wc -l <<<"$rows") == 2 ]] || fail "rows:"$'\n'"$rows"
    bad=$(awk -F'\t' 'length($6) != 20 || $6 !~ /^QRTS[0-9A-F]+$/ || $7 $8 $9 $10 $11 $12 $13 $14 $15 != "PassPassPassPassPassPassPassPassPass"' <<<"$rows")
    [[ -z $bad ]] || fail "rows without a serial number or with an item not passed:"$'\n'"$bad"
    ;;
lto_jobs)
    # GCC takes -flto=auto over any count: no compile or link line of an
    # optimised build carries it, and each link carries the count asked for.
    cmake -S "$root" -B "$work/lto" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF \
        -DQD_BUILD_PROGRAMS=OFF -DQD_LTO_JOBS=3 >"$work/configure.log" 2>&1 || {
        cat "$work/configure.log"
        fail "configure"
    }
    grep -q "Link-time optimisation not available" "$work/configure.log" && {
        echo "link-time optimisation not available here: nothing to check"
        exit 0
    }
    commands=$(ninja -C "$work/lto" -t commands qd-sim-ctl)
    [[ $commands != *"-flto=auto"* ]] || fail "a line carries -flto=auto"
    link=$(grep -- ' -o sim/qd-sim-ctl ' <<<"$commands")
    expect_in "$link" "-flto=3" "the link"
    [[ $(grep -c -- '-flto' <<<"$commands") -gt 10 ]] || fail "the objects are not compiled for link-time optimisation"
    ;;
*) fail "unknown case $case_name" ;;
esac
echo "run.sh $case_name: passed"
