#!/bin/sh
# Runs a 64-bit Windows program under Wine with the project's own prefix.
# The 64-bit loader is named directly: the generic "wine" script would pick
# wine32 where it is installed, which cannot start on kernels without 32-bit
# support.
root=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$root/build/wineprefix}"
: "${WINEDEBUG:=-all}"
WINELOADER=/usr/lib/wine/wine64
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX WINEDEBUG WINELOADER WINEDLLOVERRIDES
exec /usr/lib/wine/wine64 "$@"
