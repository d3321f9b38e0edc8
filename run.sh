#!/bin/sh
# Sets everything up, builds the program and the service, starts the service
# (bwl-service serve: sign-on on 127.0.0.1:5190, BOS on 5191, the web site on
# 80 and 443, data in build/service-data, log in build/service.log) and runs the
# program under Wine with WittyCompass as its IM partner. The Sign-On window
# comes pre-filled with the demo account.
# With a DISPLAY the program opens there, and the service stops when it ends.
# Without one it runs on a virtual display: signs on, asks WittyCompass for the
# weather, saves a screenshot to build/screenshot.png and ends.
cd "$(dirname "$0")" || exit 1
BWL_ROOT=$(pwd)
sh tools/setup.sh || exit 1
sh tools/build.sh program || exit 1
. tools/display.sh

# 32-bit Windows code cannot run on kernels without 32-bit support, so Wine runs
# the 64-bit build of the same sources.
exe=build/x64/Brightwaveline.exe

build/service/bwl-service serve --config '' --data build/service-data --demo >build/service.log 2>&1 &
service_pid=$!
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
        service_pid=
    fi
    bwl_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Ready when 5190 accepts; a service that ended (a port in use) says why in its log.
i=0
until python3 -c 'import socket; socket.create_connection(("127.0.0.1", 5190), 0.5).close()' 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null || [ $i -ge 100 ]; then
        echo "bwl-service did not start; build/service.log says:" >&2
        cat build/service.log >&2
        exit 1
    fi
    sleep 0.2
    i=$((i + 1))
done
sleep 0.3
if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "bwl-service ended (is another service on port 5190 or 5191?); build/service.log says:" >&2
    cat build/service.log >&2
    exit 1
fi
echo "bwl-service is running (log: build/service.log, data: build/service-data)"

if [ -n "$DISPLAY" ]; then
    bwl_start_wine
    tools/wine.sh "$exe" "$@" screenname=WittyCompass >build/run.log 2>&1
else
    bwl_start_display || exit 1
    bwl_start_wine
    rm -f build/screenshot.png
    python3 tools/run_headless.py build build/screenshot.png
    status=$?
    [ -f build/screenshot.png ] && echo "Screenshot of the program on a virtual display: build/screenshot.png"
    exit $status
fi
