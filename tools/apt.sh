# Sourced by the set-up scripts: apt-get that waits its turn.
#   bwl_apt_wait          returns once the package manager's locks are free
#   bwl_apt_get ARGS...   apt-get ARGS, after the package manager's locks are free
#
# On a fresh machine the system's own updates often hold the package manager
# for the first minutes; an apt-get that finds a lock taken fails at once.
# apt waits for dpkg's locks with DPkg::Lock::Timeout, but says so only
# without -q, and apt-get update does not wait for the lists lock at all: so
# this waits for all of them itself and says so in one line; apt's own wait,
# and a retry when apt still found a lock taken, close the gap between this
# look and apt's start.
BWL_APT_LOCKS="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"
BWL_APT_WAIT_SECONDS=${BWL_APT_WAIT_SECONDS:-600}

# The first of the locks that a process holds, if any. apt and dpkg lock with
# fcntl; the kernel lists those locks, and flock(1)'s, by device and inode in
# /proc/locks. (apt is not kept out by a flock(1) lock, but waiting for one
# does no harm.)
bwl_apt_held_lock() {
    [ -r /proc/locks ] || return 1
    for lock in $BWL_APT_LOCKS; do
        [ -e "$lock" ] || continue
        # The device number as the kernel encodes it: major in bits 8-19,
        # minor in bits 0-7 and 20-31.
        dev=$(stat -L -c '%d' "$lock" 2>/dev/null) || continue
        ino=$(stat -L -c '%i' "$lock")
        # A line: "1: POSIX  ADVISORY  WRITE 6307 fe:00:404740 0 EOF" (major and
        # minor in hex), with "->" after the number for a process that waits.
        if awk -v dev="$dev" -v ino="$ino" '
            function hex(s,   i, n) { n = 0; s = tolower(s)
                for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
                return n }
            BEGIN { major = int(dev / 256) % 4096; minor = dev % 256 + int(dev / 1048576) * 256 }
            $2 != "->" { split($6, id, ":")
                if (id[3] == ino && hex(id[1]) == major && hex(id[2]) == minor) found = 1 }
            END { exit !found }' /proc/locks; then
            echo "$lock"
            return 0
        fi
    done
    return 1
}

bwl_apt_wait() {
    if bwl_apt_held_lock >/dev/null; then
        echo "setup: waiting for the package manager's lock (another apt or dpkg is running)"
        waited=0
        while bwl_apt_held_lock >/dev/null && [ "$waited" -lt "$BWL_APT_WAIT_SECONDS" ]; do
            sleep 2
            waited=$((waited + 2))
        done
        if bwl_apt_held_lock >/dev/null; then
            echo "setup: $(bwl_apt_held_lock) is still held after $BWL_APT_WAIT_SECONDS s" >&2
            return 1
        fi
        echo "setup: the package manager is free after $waited s"
    fi
}

bwl_apt_get() {
    tries=0
    while :; do
        bwl_apt_wait || return 1
        errors=$(mktemp)
        status=0
        apt-get -o DPkg::Lock::Timeout="$BWL_APT_WAIT_SECONDS" "$@" 2>"$errors" || status=$?
        # Another apt that started between the look and this one's start.
        if [ "$status" -ne 0 ] && [ "$tries" -lt 5 ] && grep -q "Could not get lock" "$errors"; then
            rm -f "$errors"
            tries=$((tries + 1))
            sleep 2
            continue
        fi
        cat "$errors" >&2
        rm -f "$errors"
        return "$status"
    done
}
