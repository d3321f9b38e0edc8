#!/bin/sh
# The service's Debian package from build to purge, as root, on this machine:
#   builds build/bwl-service_VERSION_amd64.deb (cpack in build/service) and
#   checks it with lintian (an error fails; warnings are shown), installs it
#   with apt-get, checks the unit with systemd-analyze verify, the system user,
#   the data directory and the conffile (root:bwl-service 0640, unreadable for
#   others, who are told so), runs the installed bwl-service as its
#   user on free loopback ports with an account made by `bwl-service account
#   add`, signs on with a scripted client (tools/package_signon.py) and stops
#   it; installs it again over itself (the edited settings keep their owner and
#   mode); then apt-get remove (data and user stay) and apt-get purge (both go).
# Refuses to run where a bwl-service package, user or data directory is
# already there: purging would take them away. Leaves nothing behind, however
# it ends. Last line: "package test: N passed, M failed"; exit status 0 when
# nothing failed.
#   tools/package_test.sh
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/apt.sh"
export DEBIAN_FRONTEND=noninteractive

package=bwl-service
user=bwl-service
data=/var/lib/bwl-service
conf=/etc/bwl-service/bwl-service.conf
unit=/lib/systemd/system/bwl-service.service
account="Harbor Light"
account_password="lamp & wick 7"

passed=0
failed=0
check() { # what, command...: one line, counted
    what=$1; shift
    if "$@"; then
        echo "PASS $what"; passed=$((passed + 1))
    else
        echo "FAIL $what"; failed=$((failed + 1))
    fi
}
finish() {
    echo "package test: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
give_up() { # why
    echo "FAIL $1"; failed=$((failed + 1))
    finish
    exit 1
}

[ "$(id -u)" -eq 0 ] || give_up "the package test runs as root (it installs a package)"
for tool in cmake cpack lintian dpkg-shlibdeps systemd-analyze runuser python3; do
    command -v "$tool" >/dev/null || give_up "$tool is missing (tools/setup.sh installs it)"
done

service_pid=
installed=
work=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null
        wait "$service_pid" 2>/dev/null
        service_pid=
    fi
    if [ -n "$installed" ]; then
        bwl_apt_wait
        dpkg --purge "$package" >/dev/null 2>&1
        # Whatever a broken purge left.
        getent passwd "$user" >/dev/null && userdel "$user" 2>/dev/null
        getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null
        rm -rf "$data" /etc/bwl-service
        installed=
    fi
    [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
work=$(mktemp -d)

# One package test at a time on this machine: each one installs and purges
# the same package, user and directory.
exec 9>/run/lock/bwl-package-test.lock
if ! flock -n 9; then
    echo "(waiting for another package test to end)"
    flock -w 900 9 || give_up "another package test held the machine for 15 minutes"
fi

if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -qv "not-installed"; then
    give_up "$package is installed on this machine already; the test would purge it"
fi
getent passwd "$user" >/dev/null && give_up "the user $user exists already; the test would remove it"
[ -e "$data" ] && give_up "$data exists already; the test would remove it"
[ -e /etc/bwl-service ] && give_up "/etc/bwl-service exists already; the test would remove it"

# --- the package
echo "--- building the package"
if [ ! -f "$root/build/service/CMakeCache.txt" ]; then
    cmake -S "$root/service" -B "$root/build/service" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; give_up "the service's build configures"; }
fi
cmake --build "$root/build/service" -j2 --target bwl-service bwl-load -- --no-print-directory >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log"; give_up "bwl-service and bwl-load build"; }
rm -f "$root"/build/bwl-service_*_amd64.deb
(cd "$root/build/service" && cpack) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; give_up "cpack builds the package"; }
deb=$(ls "$root"/build/bwl-service_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || give_up "cpack writes build/bwl-service_VERSION_amd64.deb"
echo "$deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Version\|Architecture\|Depends\|Section\|Maintainer\):/  \1:/p'
check "the package's dependencies come from dpkg-shlibdeps (libc6, libsqlite3, libsodium, libsystemd)" \
    sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>=' && dpkg-deb -f '$deb' Depends | grep -q libsqlite3 &&
           dpkg-deb -f '$deb' Depends | grep -q libsodium && dpkg-deb -f '$deb' Depends | grep -q libsystemd0"
check "the package holds both programs, the settings, the unit and the copyright" \
    sh -c "dpkg-deb -c '$deb' | awk '{ print \$6 }' >'$work/contents' &&
           for f in ./usr/bin/bwl-service ./usr/bin/bwl-load .$conf .$unit ./usr/share/doc/bwl-service/copyright; do
               grep -qx \"\$f\" '$work/contents' || { echo \"  missing: \$f\"; exit 1; }
           done"

echo "--- lintian"
# As nobody where it can: lintian unpacks what it checks, and warns as root.
as_nobody=
runuser -u nobody -- test -r "$deb" 2>/dev/null && as_nobody="runuser -u nobody --"
$as_nobody lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
sed 's/^/  /' "$work/lintian.log"
check "lintian finds no error" [ "$lintian_status" -eq 0 ]

# --- installed
echo "--- apt-get install"
installed=yes
bwl_apt_get install -y -qq "$deb" >"$work/install.log" 2>&1
install_status=$?
[ "$install_status" -eq 0 ] || cat "$work/install.log"
check "apt-get install installs the package" [ "$install_status" -eq 0 ]
[ "$install_status" -eq 0 ] || give_up "the rest needs the package installed"

# Without systemd as process 1 verify still loads the unit and checks its
# settings and its command; it says nothing when all is well.
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1
verify_status=$?
sed 's/^/  /' "$work/verify.log"
check "systemd-analyze verify passes the unit without a word" \
    sh -c "[ $verify_status -eq 0 ] && [ ! -s '$work/verify.log' ]"
# systemd's own rating of the unit's confinement, 0 (tight) to 10: 1.6 now.
systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security.log" 2>&1
security_status=$?
sed -n 's/^→ /  /p' "$work/security.log"
check "systemd-analyze security rates the unit's exposure 2.0 or less" [ "$security_status" -eq 0 ]
check "the unit runs the service as $user, of Type=notify, with the conffile" \
    sh -c "grep -qx 'User=$user' $unit && grep -qx 'Type=notify' $unit &&
           grep -qx 'ExecStart=/usr/bin/bwl-service serve --config $conf' $unit"
check "the system user $user and its group exist, with $data as home and no login shell" \
    sh -c "getent group $user >/dev/null && getent passwd $user | awk -F: '
        \$6 != \"$data\" || \$7 !~ /nologin|false/ || \$3 >= 1000 { exit 1 }'"
check "$data belongs to $user and is 0700" \
    [ "$(stat -c '%U:%G %a' "$data" 2>/dev/null)" = "$user:$user 700" ]
check "$conf is a conffile of the package" \
    sh -c "dpkg-query -W -f='\${Conffiles}' $package | grep -q '^ $conf [0-9a-f]\\{32\\}\$'"
check "$conf belongs to root:$user and is 0640 (it may hold the store's and the cluster's passwords)" \
    [ "$(stat -c '%U:%G %a' "$conf" 2>/dev/null)" = "root:$user 640" ]
# A user outside the group: the command says it cannot read the settings and
# stops, rather than going on without them.
runuser -u nobody -- /usr/bin/bwl-service account list >"$work/nobody.log" 2>&1
nobody_status=$?
sed 's/^/  /' "$work/nobody.log"
check "bwl-service account list, as nobody, says it cannot read $conf and stops" \
    sh -c "[ $nobody_status -ne 0 ] && grep -q '$conf: cannot read it' '$work/nobody.log' &&
           grep -q -- '--config' '$work/nobody.log' && ! grep -q WittyCompass '$work/nobody.log'"
check "the programs run: bwl-service --help and bwl-load --help" \
    sh -c "/usr/bin/bwl-service --help >/dev/null && /usr/bin/bwl-load --help >/dev/null"

# --- the installed service, run as its user
echo "--- the installed service, as $user"
printf '%s\n' "$account_password" | runuser -u "$user" -- /usr/bin/bwl-service account add "$account" --data "$data" \
    >"$work/account.log" 2>&1
check "bwl-service account add, as $user, makes an account in $data" \
    sh -c "grep -q 'added $account' '$work/account.log' && [ \"\$(stat -c %U '$data/service.db')\" = $user ]"
ports=$(python3 -c 'import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
auth_port=${ports% *}
bos_port=${ports#* }
# The settings file as the unit gives it, once the program reads one: the
# data directory then comes from it alone (the account made above must be
# found there); the command line wins for the rest.
settings_args="--data $data"
if { /usr/bin/bwl-service --help; /usr/bin/bwl-service serve --help; } 2>&1 | grep -q -- '--config'; then
    settings_args="--config $conf"
    # The packaged metrics port may be someone else's on this machine.
    /usr/bin/bwl-service serve --help 2>&1 | grep -q -- '--metrics' && settings_args="$settings_args --metrics 127.0.0.1:0"
else
    echo "  (this bwl-service reads no settings file yet: it runs without $conf)"
fi
# shellcheck disable=SC2086
runuser -u "$user" -- /usr/bin/bwl-service serve $settings_args --listen 127.0.0.1 \
    --auth-port "$auth_port" --bos-port "$bos_port" --http-port 0 --https-port 0 >"$work/service.log" 2>&1 &
service_pid=$!
i=0
until python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $auth_port), 0.5).close()" 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null || [ $i -ge 100 ]; then break; fi
    sleep 0.1
    i=$((i + 1))
done
running=no
kill -0 "$service_pid" 2>/dev/null && running=yes
check "the installed bwl-service serves on 127.0.0.1:$auth_port and $bos_port" [ "$running" = yes ]
[ "$running" = yes ] || sed 's/^/  /' "$work/service.log"
if [ "$running" = yes ]; then
    # runuser stays as the service's parent.
    program_pid=$(pgrep -P "$service_pid" -x bwl-service)
    program_user=$( [ -n "$program_pid" ] && stat -c %U "/proc/$program_pid")
    check "the service's process runs as $user" [ "$program_user" = "$user" ]
    python3 "$root/tools/package_signon.py" "$auth_port" "$account" "$account_password" >"$work/signon.log" 2>&1
    signon_status=$?
    sed 's/^/  /' "$work/signon.log"
    check "a scripted client signs on, hears from WittyCompass and a wrong password is refused" \
        [ "$signon_status" -eq 0 ]
    # To the program itself: runuser, given the signal, would kill it two
    # seconds later whatever it was doing. runuser ends with its status.
    [ -n "$program_pid" ] && kill -TERM "$program_pid"
    i=0
    while kill -0 "$service_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    service_status=timeout
    kill -0 "$service_pid" 2>/dev/null || { wait "$service_pid"; service_status=$?; }
    [ "$service_status" = timeout ] || service_pid=
    check "SIGTERM stops the service within 10 s, with status 0 and a last log line" \
        sh -c "[ $service_status = 0 ] && tail -n 1 '$work/service.log' | grep -q 'stopped\$'"
    [ "$service_status" = 0 ] || sed 's/^/  /' "$work/service.log"
fi

# --- an upgrade: the package again over itself, the settings edited meanwhile
echo "--- the package installed again"
chmod 0644 "$conf"
echo "# edited by the operator" >>"$conf"
bwl_apt_wait
dpkg --force-confold -i "$deb" >"$work/reinstall.log" 2>&1
reinstall_status=$?
[ "$reinstall_status" -eq 0 ] || sed 's/^/  /' "$work/reinstall.log"
check "installed again, the package keeps the operator's settings, root:$user and 0640" \
    sh -c "[ $reinstall_status -eq 0 ] && tail -n 1 $conf | grep -q 'edited by the operator' &&
           [ \"\$(stat -c '%U:%G %a' $conf)\" = 'root:$user 640' ]"

# --- remove, then purge
echo "--- apt-get remove"
bwl_apt_get remove -y -qq "$package" >"$work/remove.log" 2>&1
check "apt-get remove removes the programs and the unit" \
    sh -c "[ ! -e /usr/bin/bwl-service ] && [ ! -e /usr/bin/bwl-load ] && [ ! -e $unit ]"
check "... and leaves the data, its owner and the settings" \
    sh -c "[ -f '$data/service.db' ] && getent passwd $user >/dev/null && [ -f $conf ] &&
           [ \"\$(stat -c '%U %a' '$data')\" = '$user 700' ]"
echo "--- apt-get purge"
bwl_apt_get purge -y -qq "$package" >"$work/purge.log" 2>&1
check "apt-get purge takes away the data, the user, its group and the settings" \
    sh -c "[ ! -e '$data' ] && ! getent passwd $user >/dev/null && ! getent group $user >/dev/null &&
           [ ! -e /etc/bwl-service ]"
check "... and the package is gone from dpkg's records" \
    sh -c "! dpkg-query -W -f '\${Status}' $package 2>/dev/null | grep -qv not-installed"
installed=

finish
