# Sourced by run.sh and test.sh: a virtual display and a warm Wine prefix.
#   bwl_start_display    starts Xvfb on a free display and exports DISPLAY
#   bwl_start_wine       makes the Wine prefix ready (tools/wine-prefix.sh) and keeps its server warm
#   bwl_stop             ends what the two started
BWL_ROOT=${BWL_ROOT:-$(cd "$(dirname "$0")" && pwd)}
export WINEPREFIX="${WINEPREFIX:-$BWL_ROOT/build/wineprefix}"
WINESERVER=/usr/lib/wine/wineserver64
BWL_XVFB_PID=

bwl_start_display() {
    fdfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
    BWL_XVFB_PID=$!
    i=0
    while [ ! -s "$fdfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -s "$fdfile" ] || { echo "Xvfb did not start" >&2; return 1; }
    DISPLAY=:$(head -n 1 "$fdfile")
    export DISPLAY
    rm -f "$fdfile"
}

bwl_start_wine() {
    # The prefix with everything the program needs, its faces among them.
    sh "$BWL_ROOT/tools/wine-prefix.sh" || return 1
    WINEPREFIX="$WINEPREFIX" "$WINESERVER" -p >/dev/null 2>&1 || true
    # Starts Wine's service processes now, detached from any caller's pipe.
    "$BWL_ROOT/tools/wine.sh" cmd /c exit >/dev/null 2>&1 </dev/null || true
}

bwl_stop() {
    WINEPREFIX="$WINEPREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true
    [ -n "$BWL_XVFB_PID" ] && kill "$BWL_XVFB_PID" 2>/dev/null
    BWL_XVFB_PID=
    return 0
}
