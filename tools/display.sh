# Sourced by run.sh and test.sh: a virtual display and a warm Wine prefix.
#   bwl_start_display    starts Xvfb on a free display and exports DISPLAY
#   bwl_start_wine       creates the Wine prefix once and keeps its server warm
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
    # A prefix made before wine32 was there cannot run 32-bit programs.
    if [ -f "$WINEPREFIX/system.reg" ] && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
        echo "Making the Wine prefix $WINEPREFIX anew, for 32-bit programs too"
        WINEPREFIX="$WINEPREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Preparing the Wine prefix $WINEPREFIX (once, about 45 s)"
        mkdir -p "$WINEPREFIX"
        "$BWL_ROOT/tools/wine.sh" wineboot -i >"$WINEPREFIX.boot.log" 2>&1 || true
        WINEPREFIX="$WINEPREFIX" "$WINESERVER" -w
    fi
    # Wine's own System, Tahoma and other faces (fonts-wine): without them in
    # the prefix, Wine draws the system font and Tahoma in wider faces from the
    # machine's fonts, and labels sized for Windows are cut.
    for font in /usr/share/wine/fonts/*; do
        [ -e "$font" ] || continue
        [ -e "$WINEPREFIX/drive_c/windows/Fonts/${font##*/}" ] ||
            ln -s "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
    done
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
