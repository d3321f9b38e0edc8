#!/bin/sh
# Installs what building, running and testing need on Debian 12, as root.
# Quick when everything is already in place.
#
# Tests run the x86_64 build of the program under 64-bit Wine: that works on
# every x86-64 machine, also on kernels that do not execute 32-bit code (where
# wine32 cannot start at all). The shipped program is the i686 build.
set -e
need=""
for p in g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 xvfb xauth xdotool xdg-utils x11-utils \
         imagemagick x11-apps cmake make googletest clang python3 \
         g++ libboost1.81-dev libsqlite3-dev libsodium-dev libcli11-dev libssl-dev pkg-config \
         chromium chromium-driver python3-selenium; do
    dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "setup: installing$need"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $need >/dev/null
