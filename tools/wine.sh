#!/bin/sh
# Runs a Windows program under Wine with the project's own prefix.
# The 64-bit loader is named directly: the generic "wine" script would start
# every program with wine32, which on kernels without 32-bit support runs
# only under an emulator, slowly. wine64 hands a 32-bit program (the shipped
# one, the i686 tests) to wine32 by itself; there wine32 runs under the
# qemu-i386 emulator that tools/setup-i686.sh registers.
root=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$root/build/wineprefix}"
: "${WINEDEBUG:=-all}"
WINELOADER=/usr/lib/wine/wine64
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX WINEDEBUG WINELOADER WINEDLLOVERRIDES
exec /usr/lib/wine/wine64 "$@"
