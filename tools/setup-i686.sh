#!/bin/sh
# Lets this machine run the shipped 32-bit program under Wine, as root.
# Quick when everything is already in place.
#
# Many x86-64 kernels (this kind of build machine's among them) do not execute
# 32-bit code at all. The kernel can hand 32-bit programs to a user-mode
# emulator instead: qemu-i386, registered for i386 ELF files with binfmt_misc.
# Bookworm's own qemu (7.2) hangs under Wine, so it comes from bookworm-backports;
# nothing else is taken from there.
set -e
. "$(dirname "$0")/apt.sh"

sources_mention() { # suite
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
        2>/dev/null | grep -v '^[[:space:]]*#' | grep -qw -- "$1"
}

# The address of the machine's Debian archive (the one that serves bookworm).
debian_uri() {
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
        BEGIN { RS = ""; FS = "\n" }
        {
            uri = ""; hit = 0
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^URIs:/) { split($i, w, " "); uri = w[2] }
                if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) hit = 1
            }
            if (hit && uri != "") { print uri; exit }
        }')
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
              awk '$1 == "deb" && $0 ~ /[ \t]bookworm[ \t]/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }')
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

updated=
if ! sources_mention bookworm-backports; then
    uri=$(debian_uri)
    echo "setup: adding bookworm-backports from $uri"
    {
        echo "Types: deb"
        echo "URIs: $uri"
        echo "Suites: bookworm-backports"
        echo "Components: main"
        [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
            echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    } >/etc/apt/sources.list.d/bookworm-backports.sources
    updated=no
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    bwl_apt_wait
    dpkg --add-architecture i386
    updated=no
fi

need=""
qemu=$(dpkg-query -W -f '${Status} ${Version}' qemu-user-static 2>/dev/null || true)
case "$qemu" in
    "install ok installed "*)
        dpkg --compare-versions "${qemu##* }" ge 1:8 || need="$need qemu-user-static/bookworm-backports" ;;
    *) need="$need qemu-user-static/bookworm-backports" ;;
esac
dpkg -s wine32:i386 >/dev/null 2>&1 || need="$need wine32:i386"
if [ -n "$need" ]; then
    echo "setup: installing$need"
    export DEBIAN_FRONTEND=noninteractive
    bwl_apt_get update -qq
    bwl_apt_get install -y -qq --no-install-recommends $need >/dev/null
elif [ -n "$updated" ]; then
    bwl_apt_get update -qq
fi

# A 32-bit program: Wine's own 32-bit loader.
probe=/usr/lib/wine/wine
if "$probe" --version >/dev/null 2>&1; then
    exit 0
fi
if ! "$probe" --version 2>&1 | grep -q "Exec format error"; then
    echo "setup: $probe does not run:" >&2
    "$probe" --version >&2 || true
    exit 1
fi
echo "setup: registering qemu-i386 for 32-bit programs"
binfmt=/proc/sys/fs/binfmt_misc
[ -f "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
# An entry of that name without the F flag (or disabled) is replaced.
[ -f "$binfmt/qemu-i386" ] && echo -1 >"$binfmt/qemu-i386"
# The kernel decodes the \x escapes itself; F opens the emulator now, so it is
# found from any mount namespace.
printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    >"$binfmt/register"
"$probe" --version >/dev/null 2>&1 || { echo "setup: 32-bit programs still do not run" >&2; exit 1; }
