#!/bin/sh
# The service's load benchmark, in one run:
#  - online: bwl-load signs on CLIENTS clients (default 200), pairs them as
#    buddies and has them message each other for SECONDS seconds (default 15),
#    against bwl-relay, the bare relay of the same frames, then against
#    bwl-service on SQLite and on PostgreSQL;
#  - offline: the same clients message CLIENTS/2 members who are not signed on,
#    RATE messages a second in all (default 6000) for OFFLINE_SECONDS seconds
#    (default 10), without waiting, against bwl-service on SQLite and on
#    PostgreSQL. Each such message is a mail row written to the store: after
#    the run the service is stopped and the rows are counted in the store
#    itself, beside what the tool sent and had refused.
# Prints every run in full, then their last lines together.
#   sh tools/bench_service.sh [CLIENTS [SECONDS [RATE [OFFLINE_SECONDS]]]]
# Needs the optimised programs (BWL_BENCH_BUILD names another build tree):
#   cmake -S service -B build/service -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/service -j2 --target bwl-service bwl-load bwl-relay
# and PostgreSQL 15 with psql (tools/setup.sh installs them). The PostgreSQL
# server runs with fsync on, so that its figures are those of a store that
# waits for its disk; BWL_PG_FSYNC=off runs it without.
cd "$(dirname "$0")/.." || exit 1
clients=${1:-200}
seconds=${2:-15}
rate=${3:-6000}
offline_seconds=${4:-10}
recipients=$((clients / 2))
[ "$recipients" -ge 1 ] || recipients=1
build=${BWL_BENCH_BUILD:-build/service}
for program in bwl-service bwl-load bwl-relay; do
    if [ ! -x "$build/$program" ]; then
        echo "bench_service: $build/$program is not built" >&2
        exit 1
    fi
done
if ! command -v psql >/dev/null; then
    echo "bench_service: psql is missing (tools/setup.sh installs postgresql-client)" >&2
    exit 1
fi
BWL_PG_FSYNC=${BWL_PG_FSYNC:-on}
. tools/pg.sh

work=$(mktemp -d)
service_pid=
relay_pid=
finish() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
    bwl_pg_stop
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM

# Waits until something accepts connections on 127.0.0.1:$1.
wait_port() {
    python3 - "$1" <<'EOF'
import socket, sys, time
deadline = time.time() + 30
while time.time() < deadline:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
EOF
}

seconds_since() {
    python3 -c "import sys; print('%.1f s' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(date +%s.%N)"
}

# Starts bwl-service on two free ports with the data directory $1 and serve's
# further options; sets service_pid and auth_port. Its log is $1.log.
start_service() {
    data=$1
    shift
    ports=$(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)
    auth_port=${ports% *}
    bos_port=${ports#* }
    "$build/bwl-service" serve --config '' --data "$data" --auth-port "$auth_port" --bos-port "$bos_port" \
        --http-port 0 --https-port 0 "$@" > "$data.log" 2>&1 &
    service_pid=$!
    if ! wait_port "$auth_port"; then
        echo "bench_service: bwl-service did not start" >&2
        cat "$data.log" >&2
        exit 1
    fi
}

# Stops the service started last with SIGTERM and waits for it to end; fails
# when it had ended before or does not end cleanly.
stop_service() {
    pid=$service_pid
    service_pid=
    if ! kill "$pid" 2>/dev/null; then
        wait "$pid"
        echo "bwl-service had ended before the run was over; its log:" >&2
        tail -20 "$1.log" >&2
        return 1
    fi
    if ! wait "$pid"; then
        echo "bwl-service did not stop cleanly; its log:" >&2
        tail -20 "$1.log" >&2
        return 1
    fi
}

# Runs bwl-load against 127.0.0.1:$2 with its further options; prints its
# output, kept in $work/$1.load.
run_load() {
    name=$1
    port=$2
    shift 2
    "$build/bwl-load" --host 127.0.0.1 --port "$port" --accounts "$work/accounts.txt" \
        --clients "$clients" "$@" > "$work/$name.load" 2>&1 || status=1
    cat "$work/$name.load"
}

# The clients' accounts, then those of the members the offline runs message.
i=0
while [ "$i" -lt $((clients + recipients)) ]; do
    echo "Load User$i:load-pass-$i"
    i=$((i + 1))
done > "$work/accounts.txt"

if ! bwl_pg_start; then
    echo "bench_service: PostgreSQL did not start" >&2
    exit 1
fi
for db in bench bench_offline; do
    if ! psql -q "$BWL_TEST_POSTGRES" -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8'"; then
        echo "bench_service: cannot create the database $db" >&2
        exit 1
    fi
done
pg_bench=${BWL_TEST_POSTGRES%/postgres}/bench
pg_offline=${BWL_TEST_POSTGRES%/postgres}/bench_offline

# One import, which hashes every password, and copies of its store, which
# carry the hashes: each run starts on a store of its own without mail.
mkdir -p "$work/sqlite" "$work/pg" "$work/offline-sqlite" "$work/offline-pg"
echo "== importing $((clients + recipients)) accounts"
start=$(date +%s.%N)
if ! "$build/bwl-service" account import "$work/accounts.txt" --config '' --data "$work/sqlite" > "$work/import.log" 2>&1; then
    cat "$work/import.log" >&2
    exit 1
fi
echo "imported in $(seconds_since "$start")"
for to in "sqlite:$work/offline-sqlite/service.db" "$pg_bench" "$pg_offline"; do
    if ! "$build/bwl-service" store copy --config '' --from "sqlite:$work/sqlite/service.db" --to "$to" \
            > "$work/copy.log" 2>&1; then
        cat "$work/copy.log" >&2
        exit 1
    fi
done
echo "copied into a second SQLite file and two PostgreSQL databases"

status=0
"$build/bwl-relay" --port 0 > "$work/relay.out" 2>&1 &
relay_pid=$!
relay_port=
for _ in $(seq 50); do
    relay_port=$(sed -n 's/^bwl-relay listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/relay.out")
    [ -n "$relay_port" ] && break
    sleep 0.1
done
if [ -z "$relay_port" ]; then
    echo "bench_service: the relay did not start" >&2
    cat "$work/relay.out" >&2
    exit 1
fi
echo "== bwl-relay (baseline), port $relay_port"
run_load relay "$relay_port" --seconds "$seconds"
kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
relay_pid=

# Every client comes from 127.0.0.1 and sends as fast as it is answered: the
# per-address cap of connections not yet signed on and the per-sender message
# rate, which guard a real service against one stranger, are lifted here.
online="--message-rate 0 --max-pending-per-address 100000"
echo "== bwl-service runs with $online (every client on one address)"
echo "== bwl-service on SQLite"
start_service "$work/sqlite" $online
run_load sqlite "$auth_port" --seconds "$seconds"
stop_service "$work/sqlite" || status=1
echo "== bwl-service on PostgreSQL ($pg_bench, fsync $BWL_PG_FSYNC)"
start_service "$work/pg" --store "$pg_bench" $online
run_load pg "$auth_port" --seconds "$seconds"
stop_service "$work/pg" || status=1

# The mail rows in a stopped service's store: rows, distinct texts, and rows
# that are not this tool's offline messages, as "ROWS|DISTINCT|OTHERS".
count_sqlite() {
    python3 - "$1" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows, distinct, ours = db.execute(
    "SELECT count(*), count(DISTINCT body), "
    "coalesce(sum(CAST(body AS TEXT) LIKE 'bwl-load offline %'), 0) FROM mail").fetchone()
print("%d|%d|%d" % (rows, distinct, rows - ours))
EOF
}
count_pg() {
    psql -At "$1" -c "SELECT count(*), count(DISTINCT body),
        count(*) FILTER (WHERE body NOT LIKE 'bwl-load offline %'::bytea) FROM mail"
}

# The summary of an offline run: $1 the tool's output, $2 the file of the counts above.
offline_summary() {
    python3 - "$1" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"^offline: sent (\d+) in [\d.]+ s \([\d.]+ msg/s\), refused (\d+)(?: \(([^)]*)\))?, "
              r"last answer after ([\d.]+) s$", text, re.M)
counts = open(sys.argv[2]).read().strip().split("|")
if not m or len(counts) != 3:
    print("no figures: the run or the count failed")
    sys.exit(1)
sent, refused, answered = int(m.group(1)), int(m.group(2)), float(m.group(4))
rows, distinct, others = (int(x) for x in counts)
kept = rows - others
lost = sent - refused - kept
line = "sent %d, refused %d%s, kept %d, lost %d, writes/s %s" % (
    sent, refused, " (%s)" % m.group(3) if m.group(3) else "", kept, lost,
    "%.1f" % (kept / answered) if answered > 0 else "n/a")
if distinct != rows:
    line += ", %d rows repeat a text" % (rows - distinct)
if others:
    line += ", %d rows not from this run" % others
print(line)
sys.exit(0 if lost == 0 and distinct == rows and others == 0 else 1)
EOF
}

# The offline runs: no per-sender rate and no mailbox cap, so that every
# message is a write unless the store itself fails.
offline="--message-rate 0 --mailbox-max 0 --max-pending-per-address 100000"
echo "== offline: bwl-service runs with $offline (no message rate, no mailbox cap)"
echo "== stores: SQLite as the service opens it (WAL, synchronous=NORMAL: a commit does not wait"
echo "   for the disk); PostgreSQL with fsync $BWL_PG_FSYNC"
echo "== writes/s: rows kept over the time from the first message to the last answer"
load_offline="--offline --rate $rate --seconds $offline_seconds --offline-recipients $recipients"
for store in sqlite pg; do
    if [ "$store" = sqlite ]; then
        echo "== offline on SQLite"
        start_service "$work/offline-sqlite" $offline
    else
        echo "== offline on PostgreSQL ($pg_offline)"
        start_service "$work/offline-pg" --store "$pg_offline" $offline
    fi
    run_load "offline-$store" "$auth_port" $load_offline
    start=$(date +%s.%N)
    stop_service "$work/offline-$store" || status=1
    echo "bwl-service stopped in $(seconds_since "$start")"
    if [ "$store" = sqlite ]; then
        count_sqlite "$work/offline-sqlite/service.db" > "$work/offline-$store.count" || status=1
    else
        count_pg "$pg_offline" > "$work/offline-$store.count" || status=1
    fi
    offline_summary "$work/offline-$store.load" "$work/offline-$store.count" > "$work/offline-$store.summary" ||
        status=1
    echo "mail rows: $(cat "$work/offline-$store.summary")"
done

ratio=$(python3 - "$work/sqlite.load" "$work/pg.load" <<'EOF'
import re, sys
def figures(path):
    lines = open(path).read().splitlines()
    m = re.match(r"messages/s ([\d.]+) p50_ms [\d.]+ p99_ms ([\d.]+) ", lines[-1] if lines else "")
    return (float(m.group(1)), float(m.group(2))) if m else None
sqlite, pg = figures(sys.argv[1]), figures(sys.argv[2])
if not sqlite or not pg or sqlite[0] == 0 or sqlite[1] == 0:
    print("no figures")
else:
    print("messages/s %.2f, p99 %.2f" % (pg[0] / sqlite[0], pg[1] / sqlite[1]))
EOF
)

echo "== $clients clients, $seconds s"
echo "bwl-relay:                 $(tail -n 1 "$work/relay.load")"
echo "bwl-service on SQLite:     $(tail -n 1 "$work/sqlite.load")"
echo "bwl-service on PostgreSQL: $(tail -n 1 "$work/pg.load")"
echo "PostgreSQL / SQLite:       $ratio"
echo "== offline: $clients clients to $recipients members not signed on, $rate messages/s for $offline_seconds s"
echo "offline on SQLite:         $(cat "$work/offline-sqlite.summary")"
echo "offline on PostgreSQL:     $(cat "$work/offline-pg.summary") (fsync $BWL_PG_FSYNC)"
exit "$status"
