# Sourced by the test command: a throwaway Redis server for the cluster tests,
# in a temporary directory, on a free loopback port, keeping nothing on disk.
#   bwl_redis_start   starts it and exports BWL_TEST_REDIS, its URL
#   bwl_redis_stop    stops it and removes its files; harmless when none runs
#   bwl_redis_cluster_start   a Redis Cluster of three primaries, each with a
#                     replica, in a directory of its own; exports
#                     BWL_TEST_REDIS_CLUSTER, the primaries as seeds
#   bwl_redis_cluster_stop    stops its six servers and removes their files;
#                     harmless when none runs
#
# Every cluster the tests start empties it first, so one server serves them all;
# a test that stops Redis under running nodes starts a server of its own.
BWL_REDIS_SERVER=${BWL_REDIS_SERVER:-redis-server}
BWL_REDIS_DIR=""

bwl_redis_start() {
    if ! command -v "$BWL_REDIS_SERVER" >/dev/null 2>&1; then
        echo "redis: $BWL_REDIS_SERVER is missing (tools/setup.sh installs redis-server)" >&2
        return 1
    fi
    BWL_REDIS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bwl-redis.XXXXXX") || return 1
    # A port found free can be taken before the server binds it: try again.
    for attempt in 1 2 3; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        "$BWL_REDIS_SERVER" --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$BWL_REDIS_DIR" \
            --daemonize yes --pidfile "$BWL_REDIS_DIR/redis.pid" --logfile "$BWL_REDIS_DIR/redis.log" || continue
        tries=0
        while [ $tries -lt 100 ]; do
            if python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(b"PING\r\n")
sys.exit(0 if s.recv(64).startswith(b"+PONG") else 1)' "$port" 2>/dev/null; then
                export BWL_TEST_REDIS="redis://127.0.0.1:$port"
                echo "redis: $($BWL_REDIS_SERVER --version | cut -d' ' -f1-3) at $BWL_TEST_REDIS"
                return 0
            fi
            [ -f "$BWL_REDIS_DIR/redis.pid" ] && ! kill -0 "$(cat "$BWL_REDIS_DIR/redis.pid")" 2>/dev/null && break
            tries=$((tries + 1))
            sleep 0.1
        done
        bwl_redis_kill
    done
    cat "$BWL_REDIS_DIR/redis.log" >&2
    bwl_redis_stop
    return 1
}

# Stops the server whose pid the file holds (SIGKILL after 5 s) and removes the file.
bwl_redis_kill_pidfile() {
    [ -f "$1" ] || return 0
    _bwl_pid=$(cat "$1")
    kill "$_bwl_pid" 2>/dev/null
    _bwl_tries=0
    while kill -0 "$_bwl_pid" 2>/dev/null && [ $_bwl_tries -lt 50 ]; do
        _bwl_tries=$((_bwl_tries + 1))
        sleep 0.1
    done
    kill -0 "$_bwl_pid" 2>/dev/null && kill -9 "$_bwl_pid"
    rm -f "$1"
}

bwl_redis_kill() {
    bwl_redis_kill_pidfile "$BWL_REDIS_DIR/redis.pid"
}

bwl_redis_stop() {
    [ -n "$BWL_REDIS_DIR" ] || return 0
    bwl_redis_kill
    rm -rf "$BWL_REDIS_DIR"
    BWL_REDIS_DIR=""
    unset BWL_TEST_REDIS
}

BWL_REDIS_CLI=${BWL_REDIS_CLI:-redis-cli}
BWL_REDIS_CLUSTER_DIR=""

# Six free ports whose cluster bus (port + 10000) is free too, below the
# kernel's ephemeral range so that nothing takes a bus port meanwhile.
bwl_redis_cluster_ports() {
    python3 -c 'import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        return True
    except OSError:
        return False
    finally:
        s.close()
ports = []
while len(ports) < 6:
    p = random.randrange(12000, 22000)
    if p not in ports and free(p) and free(p + 10000):
        ports.append(p)
print(" ".join(map(str, ports)))'
}

bwl_redis_cluster_answers() { # port, what the reply must hold, the command
    _bwl_port=$1 _bwl_pattern=$2
    shift 2
    "$BWL_REDIS_CLI" -h 127.0.0.1 -p "$_bwl_port" "$@" 2>/dev/null | grep -q "$_bwl_pattern"
}

bwl_redis_cluster_try() { # the six ports; 0 once the cluster is ok
    for _bwl_p in "$@"; do
        "$BWL_REDIS_SERVER" --bind 127.0.0.1 --port "$_bwl_p" --save '' --appendonly no \
            --cluster-enabled yes --cluster-config-file "$BWL_REDIS_CLUSTER_DIR/nodes-$_bwl_p.conf" \
            --cluster-node-timeout 2000 --dir "$BWL_REDIS_CLUSTER_DIR" --daemonize yes \
            --pidfile "$BWL_REDIS_CLUSTER_DIR/redis-$_bwl_p.pid" --logfile "$BWL_REDIS_CLUSTER_DIR/redis-$_bwl_p.log" \
            || return 1
    done
    # Daemonized, a server that cannot bind its port ends after its parent
    # said it started. It writes its pidfile once it has bound the port: until
    # then whatever answers there is not it.
    for _bwl_p in "$@"; do
        _bwl_pidfile="$BWL_REDIS_CLUSTER_DIR/redis-$_bwl_p.pid"
        _bwl_tries=0
        until [ -f "$_bwl_pidfile" ] && bwl_redis_cluster_answers "$_bwl_p" PONG PING; do
            [ -f "$_bwl_pidfile" ] && ! kill -0 "$(cat "$_bwl_pidfile")" 2>/dev/null && return 1
            _bwl_tries=$((_bwl_tries + 1))
            [ $_bwl_tries -lt 50 ] || return 1
            sleep 0.1
        done
    done
    _bwl_nodes=""
    for _bwl_p in "$@"; do
        _bwl_nodes="$_bwl_nodes 127.0.0.1:$_bwl_p"
    done
    # shellcheck disable=SC2086
    "$BWL_REDIS_CLI" --cluster create $_bwl_nodes --cluster-replicas 1 --cluster-yes \
        >"$BWL_REDIS_CLUSTER_DIR/create.log" 2>&1 </dev/null || return 1
    _bwl_tries=0
    for _bwl_p in "$@"; do
        until bwl_redis_cluster_answers "$_bwl_p" cluster_state:ok CLUSTER INFO; do
            _bwl_tries=$((_bwl_tries + 1))
            [ $_bwl_tries -lt 300 ] || return 1
            sleep 0.1
        done
    done
    return 0
}

bwl_redis_cluster_start() {
    for _bwl_program in "$BWL_REDIS_SERVER" "$BWL_REDIS_CLI"; do
        if ! command -v "$_bwl_program" >/dev/null 2>&1; then
            echo "redis: $_bwl_program is missing (tools/setup.sh installs redis-server)" >&2
            return 1
        fi
    done
    bwl_redis_cluster_stop
    BWL_REDIS_CLUSTER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bwl-redis-cluster.XXXXXX") || return 1
    for _bwl_attempt in 1 2 3; do
        # shellcheck disable=SC2046
        if bwl_redis_cluster_try $(bwl_redis_cluster_ports); then
            _bwl_seeds=""
            for _bwl_pidfile in "$BWL_REDIS_CLUSTER_DIR"/redis-*.pid; do
                _bwl_p=${_bwl_pidfile##*/redis-}
                _bwl_p=${_bwl_p%.pid}
                if bwl_redis_cluster_answers "$_bwl_p" '^master$' ROLE; then
                    _bwl_seeds="$_bwl_seeds${_bwl_seeds:+,}127.0.0.1:$_bwl_p"
                fi
            done
            export BWL_TEST_REDIS_CLUSTER="redis://$_bwl_seeds"
            echo "redis: a cluster of $($BWL_REDIS_SERVER --version | cut -d' ' -f1-3) at $BWL_TEST_REDIS_CLUSTER"
            return 0
        fi
        bwl_redis_cluster_kill
        rm -f "$BWL_REDIS_CLUSTER_DIR"/nodes-*.conf
    done
    cat "$BWL_REDIS_CLUSTER_DIR"/create.log "$BWL_REDIS_CLUSTER_DIR"/redis-*.log >&2 2>/dev/null
    bwl_redis_cluster_stop
    return 1
}

bwl_redis_cluster_kill() {
    for _bwl_pidfile in "$BWL_REDIS_CLUSTER_DIR"/redis-*.pid; do
        bwl_redis_kill_pidfile "$_bwl_pidfile"
    done
}

bwl_redis_cluster_stop() {
    [ -n "$BWL_REDIS_CLUSTER_DIR" ] || return 0
    bwl_redis_cluster_kill
    rm -rf "$BWL_REDIS_CLUSTER_DIR"
    BWL_REDIS_CLUSTER_DIR=""
    unset BWL_TEST_REDIS_CLUSTER
}
