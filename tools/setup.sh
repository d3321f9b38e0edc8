#!/bin/sh
# Installs what building, running and testing need on Debian 12, as root.
# Quick when everything is already in place.
#
# Tests run the shipped i686 program under Wine, and the x86_64 build of the
# same sources under 64-bit Wine. setup-i686.sh brings wine32 and, on kernels
# that do not execute 32-bit code, an emulator that runs it. fonts-wine holds
# Wine's own System, Tahoma and Marlett faces, which tools/wine-prefix.sh gives
# every prefix. The service's package (tools/package_test.sh) is built against
# libsystemd, checked with lintian and systemd-analyze and given its
# dependencies by dpkg-shlibdeps (dpkg-dev). The service's store runs on SQLite
# or on PostgreSQL through libpq (libpq-dev); the tests start a PostgreSQL 15
# server of their own (postgresql, and psql from postgresql-client: tools/pg.sh).
# The metrics test scrapes the service with a real Prometheus (prometheus).
# Several service nodes form one service through Redis, reached with hiredis
# (libhiredis-dev); the cluster tests start redis-servers of their own
# (tools/redis.sh).
# Every apt-get waits while another
# apt or dpkg runs (tools/apt.sh).
set -e
. "$(dirname "$0")/apt.sh"
sh "$(dirname "$0")/setup-i686.sh"
need=""
for p in g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 fonts-wine xvfb xauth xdotool xdg-utils x11-utils \
         imagemagick x11-apps cmake make googletest clang python3 \
         g++ libboost1.81-dev libsqlite3-dev libsodium-dev libcli11-dev libssl-dev pkg-config \
         chromium chromium-driver python3-selenium \
         libsystemd-dev lintian systemd dpkg-dev prometheus \
         libpq-dev postgresql postgresql-client libhiredis-dev redis-server; do
    dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "setup: installing$need"
export DEBIAN_FRONTEND=noninteractive
bwl_apt_get update -qq
bwl_apt_get install -y -qq --no-install-recommends $need >/dev/null
