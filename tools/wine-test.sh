#!/bin/sh
# Runs a test program under Wine for ctest. The first Wine program of a prefix
# starts Wine's own service processes, which inherit its standard output and
# live as long as the Wine server: on a pipe they would keep ctest waiting
# until its time-out. So the output goes through a file.
out=$(mktemp)
"$(dirname "$0")/wine.sh" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
