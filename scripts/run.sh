#!/usr/bin/env bash
# Runs one of the programs on a simulated world, ready to look at:
#   scripts/run.sh [lineforge|diskscope|flashpush] [--drives N] [--shot FILE]
#   scripts/run.sh lineforge --run [--drives N] [--shot FILE]
# --run (Lineforge): one MPT production on the drives (16 unless --drives
# says), offscreen; prints the run log's path and the yield (this run's and
# the running total), saves the window after the run with --shot, and ends
# with Lineforge's status (4 when no drive was found or a drive did not
# pass, 3 after a message box, 8 added when the picture of --shot was not
# saved; see README.md), saying what it means and whether the picture was
# saved. run.sh's own errors end with 2. Two run.sh on one build folder
# build one after the other: the second waits for the first's build, and
# says so.
# lineforge is the default. Builds in build/run (no sanitizers; QD_JOBS build
# jobs, and as many code-generation jobs per link-time optimised link; by
# default one job per core and two per link), makes a tool folder
# (testdata/toolfolder plus generated images; Lineforge's settings get the
# demonstration's production, demo_settings) and a world of N drives on USB
# hubs (default 4, at most 16), then starts the program with QD_SIM,
# QD_TOOL_DIR and QD_ROOT_DIR set. --shot FILE runs offscreen, saves the
# window as a PNG after the first device scan and ends. Without a display
# (DISPLAY and WAYLAND_DISPLAY unset, or naming no display that answers)
# every program runs so, its picture saved as <program>.png in the state
# folder; that is decided before anything is installed or built. Unattended
# (--run, --shot, no display), a box or dialog that needs an operator is
# printed on standard error and the program ends with status 3.
# Lineforge's world is build/run/state/world; Diskscope and Flashpush each
# have their own (world-diskscope, world-flashpush), so they always meet
# drives in their system firmware, whatever a Lineforge run left its drives
# in. While a program runs, its world answers
#   build/run/qd-sim-ctl --world build/run/state/world unplug d2
# Each program adds one prepare_<program> and one run_<program> function and
# its line in main. Sourced (scripts/bench.sh does), it defines the functions
# and runs nothing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QD_RUN_BUILD_DIR:-$ROOT/build/run}
STATE=${QD_RUN_STATE_DIR:-$BUILD/state}
TOOL=$STATE/tool
WORLD=$STATE/world
DRIVES=""
SHOT=""
RUN=0
# Where a local X server listens (also as an abstract socket of that name).
X11_SOCKETS=/tmp/.X11-unix

die() {
    echo "run.sh: $*" >&2
    exit 2
}

parse_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
        --drives)
            [ $# -ge 2 ] || die "--drives needs a number"
            DRIVES=$2
            shift 2
            ;;
        --run)
            RUN=1
            shift
            ;;
        --shot)
            [ $# -ge 2 ] || die "--shot needs a file"
            SHOT=$(realpath -m "$2")
            shift 2
            ;;
        *) die "unknown option $1" ;;
        esac
    done
    if [ -z "$DRIVES" ]; then
        if [ "$RUN" = 1 ]; then DRIVES=16; else DRIVES=4; fi
    fi
    [[ "$DRIVES" =~ ^[0-9]+$ ]] && [ "$DRIVES" -le 16 ] || die "--drives must be 0..16"
    [[ "${QD_JOBS:-1}" =~ ^[1-9][0-9]*$ ]] || die "QD_JOBS must be a number of jobs (1 or more)"
}

# x_display_answers DISPLAY: something listens where an X client of that
# display connects ([host]:number[.screen]): for a local display its socket
# X11_SOCKETS/X<number> (a file, or the abstract socket of that name that
# the X servers of Linux also listen on), for a host TCP port 6000 + number
# (a connect with a short time-out). A socket file left by a server that
# died is taken as answering.
x_display_answers() {
    local host=${1%:*} rest=${1##*:} number
    number=${rest%%.*}
    [[ $1 == *:* && $number =~ ^[0-9]+$ ]] || return 1
    if [ -z "$host" ] || [ "$host" = unix ]; then
        [ -S "$X11_SOCKETS/X$number" ] && return 0
        grep -qs -- " @$X11_SOCKETS/X$number\$" /proc/net/unix
    else
        # shellcheck disable=SC2016 # expanded by the inner shell
        timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" $((6000 + number)) 2>/dev/null
    fi
}

# wayland_display_answers NAME: the compositor's socket is there (NAME in
# XDG_RUNTIME_DIR, or a path).
wayland_display_answers() {
    local socket=$1
    [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket
    [ -S "$socket" ]
}

# no_display_reason: why no window can open (empty when one can).
no_display_reason() {
    local display=${DISPLAY:-} wayland=${WAYLAND_DISPLAY:-}
    if [ -z "$display$wayland" ]; then
        echo "DISPLAY and WAYLAND_DISPLAY are unset"
        return
    fi
    [ -n "$display" ] && x_display_answers "$display" && return
    [ -n "$wayland" ] && wayland_display_answers "$wayland" && return
    if [ -n "$display" ] && [ -n "$wayland" ]; then
        echo "DISPLAY=$display and WAYLAND_DISPLAY=$wayland do not answer"
    elif [ -n "$display" ]; then
        echo "DISPLAY=$display does not answer"
    else
        echo "WAYLAND_DISPLAY=$wayland does not answer"
    fi
}

# offscreen_without_display PROGRAM: without a display the program's window
# cannot open (Qt aborts): it runs as with --shot instead, its picture in the
# state folder. Lineforge's --run is offscreen anyway.
offscreen_without_display() {
    [ -z "$SHOT" ] && [ "$RUN" = 0 ] || return 0
    local reason
    reason=$(no_display_reason)
    [ -n "$reason" ] || return 0
    SHOT=$STATE/$1.png
    echo "run.sh: no display ($reason): $1 runs offscreen," \
        "saves its window as ${SHOT#"$ROOT"/} and ends" >&2
}

install_deps() {
    bash "$ROOT/scripts/deps.sh"
}

# build TARGET...: the programs and tools, in their own folder. Says what it
# builds first (a first build takes minutes); a failed configure shows its
# output. One build at a time in a folder: another run.sh building there
# is waited for (said first), its lock let go when this build has ended.
build() {
    mkdir -p "$BUILD"
    local lock
    exec {lock}>"$BUILD/.run-build.lock"
    if ! flock -n "$lock"; then
        echo "run.sh: another run.sh is building in ${BUILD#"$ROOT"/}; waiting for it" >&2
        flock "$lock"
    fi
    build_unlocked "$@"
    exec {lock}>&-
}

build_unlocked() {
    echo "building $1 in ${BUILD#"$ROOT"/} — the first build takes several minutes" >&2
    local log
    log=$(mktemp)
    if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_SANITIZE=OFF \
        -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF -DQD_LTO_JOBS="${QD_JOBS:-2}" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "configuring $BUILD failed"
    fi
    rm -f "$log"
    cmake --build "$BUILD" -j "${QD_JOBS:-$(nproc)}" --target "$@" qd-imagegen qd-sim-ctl
    ln -sf "$BUILD/sim/qd-sim-ctl" "$BUILD/qd-sim-ctl"
}

# The tool folder: the sample settings and the generated images. The
# settings of an earlier run are kept (the programs write them back).
make_tool_folder() {
    mkdir -p "$TOOL"
    cp -rn "$ROOT/testdata/toolfolder/." "$TOOL/"
    "$BUILD/testdata/imagegen/qd-imagegen" --no-hostile "$TOOL" >/dev/null
}

# set_ini_key FILE SECTION KEY VALUE: the key's value in that section, the
# line's end kept (the settings files end their lines with CR LF). The key
# must be there: the sample has it and the programs write every key back.
set_ini_key() {
    local file=$1 tmp
    tmp=$(mktemp "$file.XXXXXX")
    if ! awk -v section="[$2]" -v key="$3" -v value="$4" '
        { line = $0; cr = sub(/\r$/, "", line) ? "\r" : "" }
        line ~ /^\[/ { inside = line == section }
        inside && index(line, key "=") == 1 { print key "=" value cr; found = 1; next }
        { print }
        END { exit !found }' "$file" >"$tmp"; then
        rm -f "$tmp"
        die "$file has no $2 key $3"
    fi
    chmod --reference="$file" "$tmp"
    mv "$tmp" "$file"
}

# The demonstration's production in Lineforge's settings, set on every run
# (the tool folder keeps an earlier run's file, and the program writes it
# back): every item of the MPT list the simulated drives answer (module
# check, calibration, flash interface, pre-format, download with serial
# numbers, read/write test, table check, clear S.M.A.R.T.), an IDEMA
# capacity of which the HSPD capacity is at most a third, plausible texts
# where the sample has placeholders, and the system image under the name
# START gives it for the sample's flash part ("JI#HAM3C": a position of the
# name without a code keeps its '#'). Tests read testdata/toolfolder as it is.
demo_settings() {
    local ini=$TOOL/ZEDERE.ini item
    for item in EnFlashTest EnPreFormat EnDownload EnRWTest EnCheckTables EnClearSMARTInfo; do
        set_ini_key "$ini" TestItems "$item" 1
    done
    set_ini_key "$ini" FwSetting IDEMACapacity 2000
    set_ini_key "$ini" DeviceSetting FullFWName QRT10A01
    set_ini_key "$ini" DeviceSetting OrderNum MO26-000417
    local sys="JI#HAM3C" images=$STATE/images-lineforge
    "$BUILD/testdata/imagegen/qd-imagegen" --bin-name "$sys" --no-hostile "$images" >/dev/null
    cp "$images/SYS/$sys.bin" "$TOOL/SYS/$sys.bin"
}

# The world: a root hub with four-port hubs, N drives over the three bridges,
# each with a few factory-bad blocks per die and two grown-bad blocks.
# Drives keep their files between runs, so one program sees what another did.
make_world() {
    mkdir -p "$WORLD"
    local bridges=(JMS583 ASM2362 RTL9210)
    {
        echo "[Hub.root]"
        echo "Kind=root_hub30"
        echo "Ports=4"
        for h in 1 2 3 4; do
            printf '[Hub.h%d]\nParent=root\nPort=%d\nPorts=4\n' "$h" "$h"
        done
        for ((i = 0; i < DRIVES; i++)); do
            printf '[Drive.d%d]\nParent=h%d\nPort=%d\nBridge=%s\nSerial=QRT%010d\nCapacityMB=%d\nBadBlocks=3\nGrownBadBlocks=2\n' \
                $((i + 1)) $((i / 4 + 1)) $((i % 4 + 1)) "${bridges[i % 3]}" $((i + 1)) $((256000 * (1 + i % 2)))
        done
        # The power board ("Auto MP") holds the first eight drives.
        echo "[PowerBoard]"
        for ((i = 0; i < DRIVES && i < 8; i++)); do
            printf 'Port%d=d%d\nCurrent%d=%d\n' "$i" $((i + 1)) "$i" $((1150 + 10 * i))
        done
    } >"$WORLD/world.ini"
}

# status_meaning PROGRAM STATUS: what a program's exit status says (the
# README's table), "; " between its parts; empty for 0.
status_meaning() {
    local program=$1 status=$2 parts=()
    if [ "$status" = 1 ]; then
        echo "it could not start (see above)"
        return
    fi
    [ $((status & 8)) = 0 ] || parts+=("the picture was not saved")
    case "$program:$((status & ~8))" in
    *:0) ;;
    Diskscope:3) parts+=("a drive's report is incomplete") ;;
    *:3) parts+=("a box or a window that waits on an operator was met (what it asked is above)") ;;
    Lineforge:4) parts+=("the run found no drive, START ended without a run, or a drive did not pass") ;;
    *) parts+=("see above") ;;
    esac
    local out="" part
    for part in "${parts[@]}"; do out+="${out:+; }$part"; done
    echo "$out"
}

# start PROGRAM_PATH ARG...: runs it on the world, offscreen with --shot;
# returns its status, after saying whether the picture was saved and, when
# the status is not 0, what it means.
start() {
    local program=$1 rc=0 name
    shift
    name=$(basename "$program")
    local env=(QD_SIM="$WORLD" QD_TOOL_DIR="$TOOL" QD_ROOT_DIR="$TOOL" QD_RUN_DIR="$STATE/run")
    mkdir -p "$STATE/run"
    chmod 700 "$STATE/run"
    if [ -n "$SHOT" ]; then
        env+=(QT_QPA_PLATFORM=offscreen)
        env "${env[@]}" "$program" --shot "$SHOT" "$@" || rc=$?
        if [ "$rc" = 1 ]; then
            echo "run.sh: no picture: $name could not start" >&2
        elif [ $((rc & 8)) != 0 ]; then
            echo "run.sh: picture not saved: $SHOT" >&2
        else
            echo "run.sh: saved $SHOT"
        fi
    else
        env "${env[@]}" "$program" "$@" || rc=$?
    fi
    [ "$rc" = 0 ] || echo "run.sh: $name ended with status $rc: $(status_meaning "$name" "$rc")" >&2
    return "$rc"
}

prepare_lineforge() {
    make_tool_folder
    make_world
}

run_lineforge() {
    build Lineforge
    prepare_lineforge
    demo_settings
    if [ "$RUN" = 1 ]; then
        QT_QPA_PLATFORM=offscreen start "$BUILD/lineforge/Lineforge" --run
    else
        start "$BUILD/lineforge/Lineforge"
    fi
}

# Diskscope on its world: the drives' loader blocks hold the system firmware
# (world.ini LoaderBlocks, default system), so every page reads. With a shot
# (also the one taken without a display) it also saves every drive's report
# below the state folder and fails when a report is incomplete.
prepare_diskscope() {
    make_tool_folder
    make_world
}

run_diskscope() {
    build Diskscope
    prepare_diskscope
    if [ -n "$SHOT" ]; then
        local reports=$STATE/reports
        mkdir -p "$reports"
        # The picture shows the "Bad Block Info" tab (DISKSCOPE_TAB: another one).
        local rc=0
        start "$BUILD/diskscope/Diskscope" --save "$reports" --tab "${DISKSCOPE_TAB:-2}" || rc=$?
        echo "run.sh: reports in $reports"
        [ "$rc" = 1 ] || [ $((rc & ~8)) = 0 ] || die "Diskscope could not read every drive's report (exit $rc)"
        return "$rc"
    else
        start "$BUILD/diskscope/Diskscope"
    fi
}

# The updater: the world's drives (in their system firmware) and, in the tool
# folder, "SIMBIN01.bin", an image a fresh simulated drive takes (revision
# SIM20000). USB mode unless an earlier run's "Update.ini" says otherwise.
prepare_flashpush() {
    make_tool_folder
    "$BUILD/testdata/imagegen/qd-imagegen" --sim-drive --revision SIM20000 --no-hostile "$STATE/images" >/dev/null
    cp "$STATE/images/SYS/SIMBIN01.bin" "$TOOL/SIMBIN01.bin"
    [ -f "$TOOL/Update.ini" ] ||
        printf '[DeviceSetting]\r\nModifyFWV=0\r\nPackBin=1\r\nFWVersion=0.0\r\nEnUSBInterface=1\r\nEnAutoUpdate=0\r\nEnCheckVID=0\r\nVID=0x0000\r\n' \
            >"$TOOL/Update.ini"
    make_world
}

run_flashpush() {
    build Flashpush
    prepare_flashpush
    start "$BUILD/flashpush/Flashpush"
}

main() {
    local program=lineforge
    case "${1:-}" in
    lineforge | diskscope | flashpush)
        program=$1
        shift
        ;;
    esac
    parse_options "$@"
    [ "$program" = lineforge ] || WORLD=$STATE/world-$program
    offscreen_without_display "$program"
    install_deps
    case "$program" in
    lineforge) run_lineforge ;;
    diskscope) run_diskscope ;;
    flashpush) run_flashpush ;;
    esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    main "$@"
fi
