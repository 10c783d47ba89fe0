#!/bin/sh
# Runs a command on an X display of its own: a private Xvfb started here,
# on a display number it picks itself (so parallel runs never meet), ended
# after the command. The command's status is the script's; 77 (skipped, for
# ctest) with the reason when no X server can run here.
#
# Usage: on_xvfb.sh [--wm PROGRAM] COMMAND [ARGS...]
# --wm: a window manager (openbox) frames the display's windows, as on a
# desktop; 77 when it is not installed.
set -u
wm=""
if [ "${1:-}" = "--wm" ]; then
    wm=$2
    shift 2
    if ! command -v "$wm" >/dev/null 2>&1; then
        echo "on_xvfb.sh: no window manager: $wm is not installed (scripts/deps.sh)"
        exit 77
    fi
fi
xvfb=$(command -v Xvfb 2>/dev/null)
if [ -z "$xvfb" ]; then
    echo "on_xvfb.sh: no X server can run: Xvfb is not installed (Debian package xvfb; scripts/deps.sh)"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qd-xvfb.XXXXXX") || exit 1
pid=""
wmpid=""
cleanup() {
    if [ -n "$wmpid" ]; then
        kill "$wmpid" 2>/dev/null
        wait "$wmpid" 2>/dev/null
    fi
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
mkfifo "$dir/display" || exit 1
# -displayfd: the server takes a free display number and writes it on fd 3
# once it accepts connections. A server that cannot start closes the pipe.
"$xvfb" -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
pid=$!
number=""
read -r number <"$dir/display"
if [ -z "$number" ]; then
    echo "on_xvfb.sh: no X server can run: Xvfb did not start (its output follows)"
    cat "$dir/xvfb.log"
    exit 77
fi
DISPLAY=":$number"
export DISPLAY
if [ -n "$wm" ]; then
    # The tests wait for it to frame their windows.
    "$wm" >"$dir/wm.log" 2>&1 &
    wmpid=$!
fi
"$@"
