# Sourced by the test command: a throwaway Redis server for the cluster tests,
# in a temporary directory, on a free loopback port, keeping nothing on disk.
#   bwl_redis_start   starts it and exports BWL_TEST_REDIS, its URL
#   bwl_redis_stop    stops it and removes its files; harmless when none runs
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

bwl_redis_kill() {
    if [ -f "$BWL_REDIS_DIR/redis.pid" ]; then
        pid=$(cat "$BWL_REDIS_DIR/redis.pid")
        kill "$pid" 2>/dev/null
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
        rm -f "$BWL_REDIS_DIR/redis.pid"
    fi
}

bwl_redis_stop() {
    [ -n "$BWL_REDIS_DIR" ] || return 0
    bwl_redis_kill
    rm -rf "$BWL_REDIS_DIR"
    BWL_REDIS_DIR=""
    unset BWL_TEST_REDIS
}
