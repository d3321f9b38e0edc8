#!/bin/sh
# Sets everything up, builds the program and runs it under Wine against the
# project's local OSCAR service (tools/oscar_server.py --demo) on this machine.
# With a DISPLAY the program opens there; without one it runs on a virtual
# display, saves a screenshot to build/screenshot.png and ends.
cd "$(dirname "$0")" || exit 1
BWL_ROOT=$(pwd)
sh tools/setup.sh || exit 1
sh tools/build.sh program || exit 1
. tools/display.sh

# 32-bit Windows code cannot run on kernels without 32-bit support, so Wine runs
# the 64-bit build of the same sources.
exe=build/x64/Brightwaveline.exe

server_pid=
if [ -f tools/oscar_server.py ]; then
    python3 tools/oscar_server.py --demo >build/oscar_server.log 2>&1 &
    server_pid=$!
fi
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    bwl_stop
}
trap cleanup EXIT INT TERM

if [ -n "$DISPLAY" ]; then
    bwl_start_wine
    tools/wine.sh "$exe" "$@" >build/run.log 2>&1
else
    bwl_start_display || exit 1
    bwl_start_wine
    tools/wine.sh explorer /desktop=bwl,1024x768 "$exe" "$@" >build/run.log 2>&1 &
    sleep 6
    import -display "$DISPLAY" -window root build/screenshot.png
    echo "Screenshot of the program on a virtual display: build/screenshot.png"
fi
