# Sourced by the test command and the service benchmark: a throwaway
# PostgreSQL 15 server, in a temporary directory, on a free loopback port.
#   bwl_pg_start   starts it and exports BWL_TEST_POSTGRES, the URL of its
#                  maintenance database (tests create their own databases)
#   bwl_pg_stop    stops it and removes its files; harmless when none runs
#
# PostgreSQL refuses to run as root: as root the server runs as `nobody`, in
# a directory that user owns. The cluster is UTF8, as Debian's default
# clusters are, so that text the database cannot hold is not hidden as it
# would be under SQL_ASCII. No fsync: the data lives as long as the tests.
# BWL_PG_FSYNC=on starts it with fsync, for benchmarks of the store's writes,
# whose figures without it would be those of memory, not of a disk.
BWL_PG_BIN=${BWL_PG_BIN:-/usr/lib/postgresql/15/bin}
BWL_PG_DIR=""

bwl_pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$BWL_PG_DIR" && runuser -u nobody -- "$@")
    else
        (cd "$BWL_PG_DIR" && "$@")
    fi
}

bwl_pg_start() {
    if [ ! -x "$BWL_PG_BIN/initdb" ]; then
        echo "pg: $BWL_PG_BIN/initdb is missing (tools/setup.sh installs postgresql)" >&2
        return 1
    fi
    case "${BWL_PG_FSYNC:-off}" in
        on | off) ;;
        *)
            echo "pg: BWL_PG_FSYNC is on or off, not '$BWL_PG_FSYNC'" >&2
            return 1
            ;;
    esac
    BWL_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bwl-pg.XXXXXX") || return 1
    [ "$(id -u)" -eq 0 ] && chown nobody "$BWL_PG_DIR"
    if ! bwl_pg_as_owner "$BWL_PG_BIN/initdb" -D "$BWL_PG_DIR/data" --username=bwl_test --auth=trust \
            --encoding=UTF8 --locale=C.UTF-8 >"$BWL_PG_DIR/initdb.log" 2>&1; then
        cat "$BWL_PG_DIR/initdb.log" >&2
        bwl_pg_stop
        return 1
    fi
    # A port found free can be taken before the server binds it: try again.
    for attempt in 1 2 3; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        if bwl_pg_as_owner "$BWL_PG_BIN/pg_ctl" -D "$BWL_PG_DIR/data" -l "$BWL_PG_DIR/server.log" -w -t 60 \
                -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$BWL_PG_DIR -c fsync=${BWL_PG_FSYNC:-off}" \
                start >/dev/null; then
            export BWL_TEST_POSTGRES="postgresql://bwl_test@127.0.0.1:$port/postgres"
            echo "pg: PostgreSQL 15 at $BWL_TEST_POSTGRES, fsync ${BWL_PG_FSYNC:-off}"
            return 0
        fi
    done
    cat "$BWL_PG_DIR/server.log" >&2
    bwl_pg_stop
    return 1
}

bwl_pg_stop() {
    [ -n "$BWL_PG_DIR" ] || return 0
    if [ -f "$BWL_PG_DIR/data/postmaster.pid" ]; then
        bwl_pg_as_owner "$BWL_PG_BIN/pg_ctl" -D "$BWL_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1
    fi
    rm -rf "$BWL_PG_DIR"
    BWL_PG_DIR=""
    unset BWL_TEST_POSTGRES
}
