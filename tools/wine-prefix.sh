#!/bin/sh
# Makes the Wine prefix $WINEPREFIX (default build/wineprefix) ready to run
# the program; quick when it is. Every prefix that runs the program goes
# through here (tools/display.sh for the run and test commands, the end-to-end
# tests for theirs), so that the program looks the same in each of them and in
# each screenshot.
root=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$root/build/wineprefix}"
export WINEPREFIX
WINESERVER=/usr/lib/wine/wineserver64
FONTS=/usr/share/wine/fonts

# A prefix made before wine32 was there cannot run 32-bit programs.
if [ -f "$WINEPREFIX/system.reg" ] && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "Making the Wine prefix $WINEPREFIX anew, for 32-bit programs too"
    "$WINESERVER" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Preparing the Wine prefix $WINEPREFIX (once, about 45 s)"
    mkdir -p "$WINEPREFIX"
    # Wine's service processes live on after wineboot and keep whatever
    # output they were given: a file, never the caller's pipe.
    "$root/tools/wine.sh" wineboot -i >"$WINEPREFIX.boot.log" 2>&1 </dev/null || true
    "$WINESERVER" -w
fi
[ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot did not make $WINEPREFIX (see $WINEPREFIX.boot.log)" >&2; exit 1; }

# Wine's own faces (fonts-wine): System and Tahoma, which the windows are
# sized for, and Marlett, which draws the title bar's buttons. Without them
# Wine takes wider faces from the machine's fonts, so that labels are cut, and
# the buttons show as the letters "0 1 r".
for face in system.ttf tahoma.ttf marlett.ttf; do
    [ -e "$FONTS/$face" ] || { echo "$FONTS/$face is missing: install fonts-wine (tools/setup.sh)" >&2; exit 1; }
done
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
for font in "$FONTS"/*; do
    # A link left dangling by an older fonts-wine is replaced.
    [ -e "$WINEPREFIX/drive_c/windows/Fonts/${font##*/}" ] ||
        ln -sf "$font" "$WINEPREFIX/drive_c/windows/Fonts/${font##*/}"
done
