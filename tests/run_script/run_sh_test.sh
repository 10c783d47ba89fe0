#!/usr/bin/env bash
# Checks of scripts/run.sh, one case per ctest test:
#   run_sh_test.sh CASE BUILD_DIR
# BUILD_DIR is the build whose programs the cases that start them use (its
# Lineforge, Flashpush and qd-imagegen stand in for build/run's); run.sh's
# own install and build steps are replaced, nothing is installed or built.
# Cases: display (display servers' sockets made by python3), jobs, settings,
# build_lock (functions of run.sh with the programs replaced);
# lineforge_offscreen, lineforge_production, flashpush_offscreen,
# flashpush_settings_warning, lineforge_barcode, shot_not_saved,
# lineforge_shot_status (the programs of BUILD_DIR on a machine without a
# display); lto_jobs (the link-time optimised link's job count, in a
# configure of its own).
set -euo pipefail

case_name=$1
build_dir=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
# The socket holders of hold_sockets and the builders of build_lock end
# with the test (one already ended is no failure).
trap 'if [ -f "$work/holders" ]; then xargs -r kill <"$work/holders" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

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

# run.sh's functions in a subshell-to-be, its build and state in $work;
# local X servers are looked for in $work/X11-unix (none unless a case
# makes one).
load_run_sh() {
    export QD_RUN_BUILD_DIR=${1:-$work/build} QD_RUN_STATE_DIR=$work/state
    # shellcheck source=scripts/run.sh
    source "$root/scripts/run.sh"
    X11_SOCKETS=$work/X11-unix
    install_deps() { echo "step: install" >&2; }
}

# hold_sockets SPEC...: a background process holds sockets as display
# servers do, until killed; waits until they are there and prints its pid
# and, per tcp SPEC, the port it got. SPEC: unix:PATH (a listening socket
# file), abstract:NAME (a listening abstract socket), tcp (a listening port
# on 127.0.0.1), tcp-closed (a port bound but not listening: a connect is
# refused).
hold_sockets() {
    local ready=$work/sockets.$RANDOM
    python3 - "$ready" "$@" <<'EOF' >/dev/null &
import os, socket, sys, time
ready, held, ports = sys.argv[1], [], []
for spec in sys.argv[2:]:
    kind, _, address = spec.partition(":")
    family = socket.AF_UNIX if kind in ("unix", "abstract") else socket.AF_INET
    s = socket.socket(family)
    s.bind({"unix": address, "abstract": "\0" + address}.get(kind, ("127.0.0.1", 0)))
    if kind != "tcp-closed":
        s.listen()
    if family == socket.AF_INET:
        ports.append(str(s.getsockname()[1]))
    held.append(s)
with open(ready + ".tmp", "w") as f:
    f.write(" ".join(ports))
os.rename(ready + ".tmp", ready)
while True:
    time.sleep(60)
EOF
    local pid=$! i=0
    echo "$pid" >>"$work/holders"
    while [ ! -e "$ready" ] && [ $((i++)) -lt 1000 ]; do sleep 0.01; done
    [ -e "$ready" ] || fail "the sockets were not made"
    echo "$pid $(cat "$ready")"
}

# display_steps PROGRAM VAR=VALUE...: steps_of PROGRAM with only these of
# DISPLAY, WAYLAND_DISPLAY (and XDG_RUNTIME_DIR) set.
display_steps() (
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
    program=$1
    shift
    [ $# = 0 ] || export "$@"
    steps_of "$program"
)

# expect_display PROGRAM ANSWERS VAR=VALUE...: with that display the program
# opens its window (ANSWERS yes) or runs offscreen, said before anything is
# installed, saying which display did not answer.
expect_display() {
    local program=$1 answers=$2 out
    shift 2
    out=$(display_steps "$program" "$@")
    if [ "$answers" = yes ]; then
        [[ $out == *"shot=none"* && $out != *"no display"* ]] || fail "$*: not opened on the display:"$'\n'"$out"
        return
    fi
    expect_in "$out" "run.sh: no display (" "$*"
    expect_in "$out" "not answer): $program runs offscreen, saves its window as" "$*"
    [[ ${out%%step: install*} == *"no display"* ]] || fail "$*: the display was checked after the install:"$'\n'"$out"
    [[ $out == *"shot=$work/state/$program.png"* ]] || fail "$*: not started with its picture:"$'\n'"$out"
}

# main with BUILD_DIR's programs in place of a build of its own, in a bash
# of its own: run.sh's errexit holds there as when run.sh is run (in this
# shell a caller's "||" would switch it off), so a program that fails ends
# it with the program's status.
programs_of_this_build() {
    # shellcheck disable=SC2016 # expanded by that bash
    bash -c 'export QD_RUN_BUILD_DIR=$1 QD_RUN_STATE_DIR=$2
        source "$3/scripts/run.sh"
        install_deps() { echo "step: install" >&2; }
        build() { :; }
        shift 3
        main "$@"' bash "$build_dir" "$work/state" "$root" "$@"
}

# wait_for WHAT COMMAND...: until COMMAND succeeds (looked at every 10 ms, at
# most 3000 times: a case that never gets there fails).
wait_for() {
    local what=$1 i=0
    shift
    until "$@"; do
        [ $((i++)) -lt 3000 ] || fail "never: $what"
        sleep 0.01
    done
}

# A path no program can write, also as root: its folder is a file.
unwritable_png() {
    : >"$work/not-a-folder"
    echo "$work/not-a-folder/shot.png"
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
    # A shot of the operator's or Lineforge's --run: as asked, without a
    # display too (a display that answers: below).
    out=$(no_display steps_of lineforge --shot "$work/mine.png")
    [[ $out == *"shot=$work/mine.png"* && $out != *"no display"* ]] || fail "with --shot:"$'\n'"$out"
    out=$(no_display steps_of lineforge --run)
    [[ $out == *"shot=none --run"* && $out != *"no display"* ]] || fail "with --run:"$'\n'"$out"
    # A display named that does not answer is no display: X by its local
    # socket (a file or an abstract socket) or its TCP port, Wayland by the
    # compositor's socket.
    mkdir -p "$work/X11-unix" "$work/runtime"
    read -r pid tcp closed < <(hold_sockets "unix:$work/X11-unix/X7" "abstract:$work/X11-unix/X8" \
        "unix:$work/runtime/wayland-1" tcp tcp-closed)
    expect_display flashpush yes DISPLAY=:7
    expect_display flashpush yes DISPLAY=:7.0
    expect_display diskscope yes DISPLAY=unix:8
    expect_display lineforge yes DISPLAY=127.0.0.1:$((tcp - 6000)).0
    expect_display flashpush yes XDG_RUNTIME_DIR="$work/runtime" WAYLAND_DISPLAY=wayland-1
    expect_display flashpush yes WAYLAND_DISPLAY="$work/runtime/wayland-1"
    expect_display flashpush yes DISPLAY=:9 XDG_RUNTIME_DIR="$work/runtime" WAYLAND_DISPLAY=wayland-1
    expect_display flashpush no DISPLAY=:9
    expect_display diskscope no DISPLAY=:99.0
    expect_display lineforge no DISPLAY=127.0.0.1:$((closed - 6000))
    expect_display flashpush no DISPLAY=nonsense
    expect_display flashpush no XDG_RUNTIME_DIR="$work/runtime" WAYLAND_DISPLAY=wayland-2
    expect_display flashpush no WAYLAND_DISPLAY=wayland-1
    expect_display flashpush no DISPLAY=:9 XDG_RUNTIME_DIR="$work/runtime" WAYLAND_DISPLAY=wayland-2
    # Without their server the displays do not answer (a socket file left
    # behind is taken as a server, as said).
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    expect_display flashpush no DISPLAY=:8
    expect_display lineforge no DISPLAY=127.0.0.1:$((tcp - 6000))
    out=$(display_steps flashpush DISPLAY=:99)
    expect_in "$out" "run.sh: no display (DISPLAY=:99 does not answer): flashpush runs offscreen," "the message"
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
        [[ -s $TOOL/SYS/JI#HAM3C.bin ]] || fail "no system image for the download"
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
flashpush_settings_warning)
    # An earlier session's "Update.ini" whose VID is no number, without a
    # display: the window's warning is printed, not waited on, and the
    # program ends with 3 (a hang fails the case by its time-out).
    mkdir -p "$work/state/tool"
    printf '[DeviceSetting]\r\nEnUSBInterface=1\r\nVID=xyz\r\n' >"$work/state/tool/Update.ini"
    rc=0
    out=$(no_display programs_of_this_build flashpush --drives 2 2>&1) || rc=$?
    # 3 for the box, 8 for the picture it did not take.
    [ "$rc" = 11 ] || fail "Flashpush ended with $rc:"$'\n'"$out"
    expect_in "$out" "Flashpush: 'xyz' is not a valid VID in Update.ini; VID 0x0000 is used." "the warning"
    [[ ! -e $work/state/flashpush.png ]] || fail "a picture was taken after the box"
    expect_in "$out" "run.sh: picture not saved: $work/state/flashpush.png" "what run.sh says"
    expect_in "$out" "run.sh: Flashpush ended with status 11: the picture was not saved; a box or a window" "status"
    [[ $out != *"run.sh: saved"* ]] || fail "run.sh said the picture was saved:"$'\n'"$out"
    ;;
lineforge_barcode)
    # Settings an earlier session left (each drive's serial number by
    # barcode at the scan), --run: no one scans, so what the dialog asks is
    # printed, no run starts and the program ends with 3 (a hang fails the
    # case by its time-out).
    mkdir -p "$work/state/tool"
    sed -e 's/^SNInputMode=1/SNInputMode=5/' "$root/testdata/toolfolder/ZEDERE.ini" >"$work/state/tool/ZEDERE.ini"
    grep -q '^SNInputMode=5' "$work/state/tool/ZEDERE.ini" || fail "the sample's SNInputMode moved"
    rc=0
    out=$(no_display programs_of_this_build lineforge --run --drives 2 2>&1) || rc=$?
    [ "$rc" = 3 ] || fail "Lineforge ended with $rc:"$'\n'"$out"
    [[ $(grep -c '^Lineforge: Please input the SN(Port[0-9]*)$' <<<"$out") == 2 ]] ||
        fail "not one question per drive:"$'\n'"$out"
    [[ $out != *"Lineforge: yield"* ]] || fail "a run started:"$'\n'"$out"
    expect_in "$out" "run.sh: Lineforge ended with status 3: a box or a window that waits on an operator was met" \
        "what run.sh says"
    [[ $out != *"picture"* ]] || fail "a picture was spoken of without --shot:"$'\n'"$out"
    ;;
shot_not_saved)
    # A picture that cannot be written: each program says why and ends with
    # 8 (nothing else went wrong); run.sh says the picture was not saved.
    png=$(unwritable_png)
    for program in Lineforge Diskscope Flashpush; do
        lower=${program,,}
        rc=0
        out=$(no_display programs_of_this_build "$lower" --drives 1 --shot "$png" 2>&1) || rc=$?
        [ "$rc" = 8 ] || fail "$program ended with $rc:"$'\n'"$out"
        expect_in "$out" "$program: picture not saved: $png: " "$program's own line"
        expect_in "$out" "run.sh: picture not saved: $png" "$program: what run.sh says"
        expect_in "$out" "run.sh: $program ended with status 8: the picture was not saved" "$program: the status"
        [[ $out != *"run.sh: saved"* ]] || fail "$program: run.sh said the picture was saved:"$'\n'"$out"
    done
    ;;
lineforge_shot_status)
    # --run --shot: the run's status and the picture's each read from the
    # status: no drive (4), with the picture saved or not (12).
    rc=0
    out=$(no_display programs_of_this_build lineforge --run --drives 0 --shot "$work/run.png" 2>&1) || rc=$?
    [ "$rc" = 4 ] || fail "Lineforge ended with $rc:"$'\n'"$out"
    [[ -s $work/run.png ]] || fail "no picture"
    expect_in "$out" "run.sh: saved $work/run.png" "saved"
    expect_in "$out" "run.sh: Lineforge ended with status 4: the run found no drive" "status 4"
    [[ $out != *"not saved"* ]] || fail "the picture was said not saved:"$'\n'"$out"
    png=$(unwritable_png)
    rc=0
    out=$(no_display programs_of_this_build lineforge --run --drives 0 --shot "$png" 2>&1) || rc=$?
    [ "$rc" = 12 ] || fail "Lineforge ended with $rc:"$'\n'"$out"
    expect_in "$out" "run.sh: picture not saved: $png" "not saved"
    expect_in "$out" "run.sh: Lineforge ended with status 12: the picture was not saved; the run found no drive" \
        "status 12"
    ;;
build_lock)
    # Two run.sh building in one build folder at once: the second says it
    # waits and builds only once the first's build has ended.
    builder() (
        load_run_sh
        cmake() {
            [ "$1" = --build ] || return 0
            echo "start $NAME" >>"$work/builds"
            wait_for "the gate of $NAME" test -e "$work/gate.$NAME"
            echo "end $NAME" >>"$work/builds"
        }
        ln() { :; }
        build Lineforge
    )
    builds() { cat "$work/builds" 2>/dev/null; }
    # Both builders end with the test, also when it fails.
    NAME=a builder 2>"$work/a.err" &
    a=$!
    echo "$a" >>"$work/holders"
    wait_for "the first build" grep -qx "start a" "$work/builds"
    NAME=b builder 2>"$work/b.err" &
    b=$!
    echo "$b" >>"$work/holders"
    wait_for "the second saying it waits" grep -qF "run.sh: another run.sh is building in $work/build; waiting for it" \
        "$work/b.err"
    [[ $(builds) == "start a" ]] || fail "builds while the first runs:"$'\n'"$(builds)"
    touch "$work/gate.a"
    wait "$a" || fail "the first build failed: $(cat "$work/a.err")"
    wait_for "the second build" grep -qx "start b" "$work/builds"
    touch "$work/gate.b"
    wait "$b" || fail "the second build failed: $(cat "$work/b.err")"
    [[ $(builds) == $'start a\nend a\nstart b\nend b' ]] || fail "builds:"$'\n'"$(builds)"
    grep -q "waiting" "$work/a.err" && fail "the first said it waits"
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
