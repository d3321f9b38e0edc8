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
#    itself, beside what the tool sent and had refused;
#  - cluster: CLIENTS_CLUSTER clients (default 600, on two threads of
#    bwl-load) for SECONDS seconds against one node and against three nodes
#    (127.0.0.1 to 127.0.0.3, ports 5190 and 5191) sharing one PostgreSQL
#    database and a Redis server of the run's own; skipped, with a line
#    saying why, when bwl-service has no --cluster, redis-server is missing or
#    a port is taken;
#  - idle: IDLE_CLIENTS clients (default 2000) sign on to the service on
#    SQLite and stay without a message; the service's resident memory before
#    and with them there gives the memory per connection.
# Every online run also gives the server's CPU time (user and system, from
# /proc, every node's for the cluster) per delivered message: over the whole
# run of the load tool, sign-on included, and over the messages alone, from
# the pairing to the last delivery.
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
clients_cluster=${CLIENTS_CLUSTER:-600}
idle_clients=${IDLE_CLIENTS:-2000}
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

# Every client is a descriptor in the tool and one in the service.
ulimit -n "$(ulimit -Hn)" 2>/dev/null

work=$(mktemp -d)
service_pid=
relay_pid=
node_pids=
redis_pid=
finish() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
    for pid in $node_pids; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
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

# Runs a command (the load tool), passing its output through and keeping it
# in OUT, and samples the server processes PIDS (comma-separated) meanwhile:
# their CPU time, user and system of every thread, at the start, when the
# messages start (the tool's "buddies paired" line), when they end (its
# "messages/s" line) and at the end; their resident memory at the start and a
# second after every client has signed on (its "signed on" line). Writes to
# SAMPLES "cpu WHOLE_S MESSAGES_S" and "rss BEFORE_KIB AFTER_KIB", "-" for
# what it could not sample (a server that had ended). Exits as the command.
#   python3 measure.py OUT SAMPLES PIDS COMMAND...
cat > "$work/measure.py" <<'EOF'
import os, subprocess, sys, threading
out_path, samples_path, pids = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split(",")]
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    try:
        total = 0
        for pid in pids:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / tick
    except (OSError, ValueError, IndexError):
        return None

def rss():
    try:
        total = 0
        for pid in pids:
            with open("/proc/%d/status" % pid) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return total
    except (OSError, ValueError, StopIteration):
        return None

rss_before, cpu_start = rss(), cpu()
cpu_messages = cpu_messages_end = None
rss_after = []
# On a timer of its own, so that the lines after it are read, and the CPU
# sampled, on time.
later = threading.Timer(1.0, lambda: rss_after.append(rss()))
with open(out_path, "w") as out:
    tool = subprocess.Popen(sys.argv[4:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in tool.stdout:
        if line.startswith("buddies paired"):
            cpu_messages = cpu()
        elif line.startswith("messages/s "):
            cpu_messages_end = cpu()
        out.write(line)
        out.flush()
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith("signed on "):
            later.start()
    status = tool.wait()
cpu_end = cpu()
if later.ident is not None:  # started
    later.join()

def diff(a, b):
    return "%.2f" % (b - a) if a is not None and b is not None else "-"

def show(v):
    return "-" if v is None else str(v)

with open(samples_path, "w") as f:
    f.write("cpu %s %s\n" % (diff(cpu_start, cpu_end), diff(cpu_messages, cpu_messages_end)))
    f.write("rss %s %s\n" % (show(rss_before), show(rss_after[0] if rss_after else None)))
sys.exit(status)
EOF

# The servers run_load samples: a comma-separated list of pids.
server_pids=

# Runs bwl-load against 127.0.0.1:$2 with $load_clients (or $clients)
# clients and its further options; prints its output, kept in $work/$1.load,
# and samples the processes $server_pids into $work/$1.samples.
run_load() {
    name=$1
    port=$2
    shift 2
    python3 "$work/measure.py" "$work/$name.load" "$work/$name.samples" "$server_pids" \
        "$build/bwl-load" --host 127.0.0.1 --port "$port" --accounts "$work/accounts.txt" \
        --clients "${load_clients:-$clients}" "$@" || status=1
}

# The server's CPU time per delivered message of run $1, over the whole run
# of the load tool (sign-on, pairing, messages, sign-off) and over the
# messages alone.
cpu_figures() {
    python3 - "$work/$1.load" "$work/$1.samples" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"^messages/s [\d.]+ .* delivered (\d+) lost \d+$", text, re.M)
samples = dict(l.split(None, 1) for l in open(sys.argv[2]).read().splitlines() if l.strip())
whole, messages = samples.get("cpu", "- -").split()
if not m or int(m.group(1)) == 0 or whole == "-" or float(whole) == 0:
    print("CPU per message: no figures")
    sys.exit(0)
delivered = int(m.group(1))
line = "CPU %.2f µs/message, %.0f messages/CPU-s (%s s for %d delivered, whole run)" % (
    float(whole) * 1e6 / delivered, delivered / float(whole), whole, delivered)
if messages != "-" and float(messages) > 0:
    line += "; messages alone %.2f µs/message, %.0f messages/CPU-s" % (
        float(messages) * 1e6 / delivered, delivered / float(messages))
print(line)
EOF
}

# The clients' accounts, then those of the members the offline runs message,
# then as many more as the cluster and idle runs need. Those are added to the
# store directly, sharing one password hash (each Argon2id string carries its
# own salt and parameters, so the service checks it as any other): hashing
# two thousand passwords one by one would take longer than all the runs.
base=$((clients + recipients))
total=$base
[ "$clients_cluster" -gt "$total" ] && total=$clients_cluster
[ "$idle_clients" -gt "$total" ] && total=$idle_clients
i=0
while [ "$i" -lt "$total" ]; do
    if [ "$i" -lt "$base" ]; then
        echo "Load User$i:load-pass-$i"
    else
        echo "Load User$i:load-pass-more"
    fi
    i=$((i + 1))
done > "$work/accounts.txt"
if [ "$total" -gt "$base" ]; then
    head -n $((base + 1)) "$work/accounts.txt" > "$work/import.txt"
else
    cp "$work/accounts.txt" "$work/import.txt"
fi

# Adds accounts "Load User$3" to "Load User$(($4 - 1))" to the SQLite store $1,
# each with the password hash of the account named $2.
add_sharing() {
    python3 - "$@" <<'EOF'
import sqlite3, sys
path, template, first, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
db = sqlite3.connect(path)
normal = template.replace(" ", "").lower()
row = db.execute("SELECT password_hash, created FROM accounts WHERE normal = ?", (normal,)).fetchone()
if row is None:
    sys.exit("bench_service: no account %s to share its hash" % template)
with db:
    db.executemany("INSERT INTO accounts (normal, name, password_hash, created) VALUES (?, ?, ?, ?)",
                   [("loaduser%d" % i, "Load User%d" % i, row[0], row[1]) for i in range(first, end)])
EOF
}

if ! bwl_pg_start; then
    echo "bench_service: PostgreSQL did not start" >&2
    exit 1
fi
for db in bench bench_offline bench_cluster; do
    if ! psql -q "$BWL_TEST_POSTGRES" -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8'"; then
        echo "bench_service: cannot create the database $db" >&2
        exit 1
    fi
done
pg_bench=${BWL_TEST_POSTGRES%/postgres}/bench
pg_offline=${BWL_TEST_POSTGRES%/postgres}/bench_offline
pg_cluster=${BWL_TEST_POSTGRES%/postgres}/bench_cluster

# One import, which hashes every password, and copies of its store, which
# carry the hashes: each run starts on a store of its own without mail.
mkdir -p "$work/sqlite" "$work/pg" "$work/offline-sqlite" "$work/offline-pg"
echo "== importing $(wc -l < "$work/import.txt") accounts"
start=$(date +%s.%N)
if ! "$build/bwl-service" account import "$work/import.txt" --config '' --data "$work/sqlite" > "$work/import.log" 2>&1; then
    cat "$work/import.log" >&2
    exit 1
fi
echo "imported in $(seconds_since "$start")"
if [ "$total" -gt "$base" ]; then
    add_sharing "$work/sqlite/service.db" "Load User$base" $((base + 1)) "$total" || exit 1
    echo "added accounts $((base + 1)) to $((total - 1)), which share the hash of account $base's password"
fi
for to in "sqlite:$work/offline-sqlite/service.db" "$pg_bench" "$pg_offline" "$pg_cluster"; do
    if ! "$build/bwl-service" store copy --config '' --from "sqlite:$work/sqlite/service.db" --to "$to" \
            > "$work/copy.log" 2>&1; then
        cat "$work/copy.log" >&2
        exit 1
    fi
done
echo "copied into a second SQLite file and three PostgreSQL databases"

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
server_pids=$relay_pid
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
server_pids=$service_pid
run_load sqlite "$auth_port" --seconds "$seconds"
stop_service "$work/sqlite" || status=1
echo "== bwl-service on PostgreSQL ($pg_bench, fsync $BWL_PG_FSYNC)"
start_service "$work/pg" --store "$pg_bench" $online
server_pids=$service_pid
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
    server_pids=$service_pid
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

# The cluster runs: CLIENTS_CLUSTER clients on two threads of bwl-load, against
# one node, then three, on 127.0.0.N ports 5190 and 5191, every node on the
# one PostgreSQL database and one Redis server, which this run starts without
# persistence. The load tool signs on at node 1, which hands each client the
# BOS address of whichever node takes it.
cluster_skip=
if ! "$build/bwl-service" serve --help 2>/dev/null | grep -q -- '--cluster'; then
    cluster_skip="bwl-service serve has no --cluster"
elif ! command -v redis-server >/dev/null; then
    cluster_skip="redis-server is missing"
elif ! taken=$(python3 - <<'EOF'
import socket, sys
taken = []
for n in (1, 2, 3):
    for port in (5190, 5191):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.%d" % n, port))
        except OSError:
            taken.append("127.0.0.%d:%d" % (n, port))
        finally:
            s.close()
print(" ".join(taken))
sys.exit(1 if taken else 0)
EOF
); then
    cluster_skip="taken: $taken"
fi

# Empties the Redis server, so that a run finds no trace of the one before.
redis_flush() {
    python3 - "$redis_port" <<'EOF'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(b"*1\r\n$8\r\nFLUSHALL\r\n")
    reply = s.recv(64)
sys.exit(0 if reply.startswith(b"+OK") else 1)
EOF
}

# Starts node $1 on the store $2; adds its pid to node_pids.
start_node() {
    mkdir -p "$work/node$1"
    "$build/bwl-service" serve --config '' --data "$work/node$1" --store "$2" \
        --cluster "redis://127.0.0.1:$redis_port" --node "node$1" \
        --listen "127.0.0.$1" --advertise "127.0.0.$1" --auth-port 5190 --bos-port 5191 \
        --http-port 0 --https-port 0 $online --mailbox-max 0 > "$work/node$1.log" 2>&1 &
    node_pids="$node_pids $!"
}

# Waits until the logs of nodes 1 to $1 each say the node joined the cluster,
# 60 s at most; fails when one does not or a node has ended.
wait_joined() {
    for n in $(seq "$1"); do
        tries=0
        until grep -q joined "$work/node$n.log"; do
            tries=$((tries + 1))
            for pid in $node_pids; do
                kill -0 "$pid" 2>/dev/null || return 1
            done
            [ "$tries" -lt 600 ] || return 1
            sleep 0.1
        done
    done
}

# Stops every node with SIGTERM and waits for each; fails when one had ended
# before or does not end cleanly.
stop_nodes() {
    stopped=0
    for pid in $node_pids; do
        if ! kill "$pid" 2>/dev/null; then
            wait "$pid"
            stopped=1
        elif ! wait "$pid"; then
            stopped=1
        fi
    done
    node_pids=
    return "$stopped"
}

# The run $1 on nodes 1 to $2.
run_cluster() {
    name=$1
    nodes=$2
    redis_flush || { echo "bench_service: cannot empty Redis" >&2; status=1; return; }
    for n in $(seq "$nodes"); do
        start_node "$n" "$pg_cluster"
    done
    if ! wait_joined "$nodes"; then
        echo "bench_service: not every node joined the cluster; their logs:" >&2
        for n in $(seq "$nodes"); do
            tail -20 "$work/node$n.log" >&2
        done
        stop_nodes
        status=1
        return
    fi
    server_pids=$(echo $node_pids | tr ' ' ',')
    load_clients=$clients_cluster
    run_load "$name" 5190 --seconds "$seconds" --threads 2
    load_clients=
    if ! stop_nodes; then
        echo "a node had ended before the run was over or did not stop cleanly; their logs:" >&2
        for n in $(seq "$nodes"); do
            tail -20 "$work/node$n.log" >&2
        done
        status=1
    fi
}

# A cluster run's line: messages/s, p99, lost and the nodes' CPU per message.
cluster_line() {
    python3 - "$work/$1.load" "$(cpu_figures "$1")" <<'EOF'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
m = re.match(r"messages/s ([\d.]+) p50_ms [\d.]+ p99_ms ([\d.]+) .* lost (\d+)$", lines[-1] if lines else "")
print("messages/s %s p99_ms %s lost %s; %s" % (m.group(1), m.group(2), m.group(3), sys.argv[2])
      if m else "no figures: the run failed")
EOF
}

if [ -n "$cluster_skip" ]; then
    echo "== cluster: skipped: $cluster_skip"
else
    redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
        > "$work/redis.log" 2>&1 &
    redis_pid=$!
    if ! wait_port "$redis_port"; then
        echo "bench_service: redis-server did not start" >&2
        cat "$work/redis.log" >&2
        exit 1
    fi
    echo "== cluster: $clients_cluster clients on 2 threads of bwl-load, nodes on $pg_cluster, Redis on port $redis_port"
    echo "== cluster, one node"
    run_cluster cluster1 1
    echo "== cluster, three nodes"
    run_cluster cluster3 3
    kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
    redis_pid=
    cluster_ratio=$(python3 - "$work/cluster1.load" "$work/cluster3.load" <<'EOF'
import re, sys
def figures(path):
    lines = open(path).read().splitlines()
    m = re.match(r"messages/s ([\d.]+) p50_ms [\d.]+ p99_ms ([\d.]+) ", lines[-1] if lines else "")
    return (float(m.group(1)), float(m.group(2))) if m else None
one, three = figures(sys.argv[1]), figures(sys.argv[2])
if not one or not three or one[0] == 0 or one[1] == 0:
    print("no figures")
else:
    print("messages/s %.2f, p99 %.2f" % (three[0] / one[0], three[1] / one[1]))
EOF
)
fi

# The idle run: IDLE_CLIENTS clients signed on to the service on SQLite, no
# message. A few clients sign on and off first, so that what the first
# sign-ons allocate once (the password checks' memory, the store's cache) is
# in the figure before, and the difference is that of the connections.
idle_skip=
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle_clients + 256)) ]; then
    idle_skip="$idle_clients clients need more descriptors than $(ulimit -n)"
fi
if [ -z "$idle_skip" ]; then
    echo "== idle: $idle_clients clients signed on to bwl-service on SQLite without messages"
    start_service "$work/sqlite" $online
    "$build/bwl-load" --host 127.0.0.1 --port "$auth_port" --accounts "$work/accounts.txt" --clients 10 \
        --idle --seconds 0.5 > "$work/warm-up.load" 2>&1 || { cat "$work/warm-up.load"; status=1; }
    sleep 1
    server_pids=$service_pid
    load_clients=$idle_clients
    run_load idle "$auth_port" --idle --seconds 3
    load_clients=
    stop_service "$work/sqlite" || status=1
    idle_line=$(python3 - "$work/idle.samples" "$idle_clients" <<'EOF'
import sys
samples = dict(l.split(None, 1) for l in open(sys.argv[1]).read().splitlines() if l.strip())
before, after = samples.get("rss", "- -").split()
n = int(sys.argv[2])
if before == "-" or after == "-":
    print("idle: %d connections: no figures, the run failed" % n)
else:
    print("idle: %d connections, RSS before %s KiB, after %s KiB, %.1f KiB per connection"
          % (n, before, after, (int(after) - int(before)) / n))
EOF
)
    echo "$idle_line"
fi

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
echo "                           $(cpu_figures relay)"
echo "bwl-service on SQLite:     $(tail -n 1 "$work/sqlite.load")"
echo "                           $(cpu_figures sqlite)"
echo "bwl-service on PostgreSQL: $(tail -n 1 "$work/pg.load")"
echo "                           $(cpu_figures pg)"
echo "PostgreSQL / SQLite:       $ratio"
echo "== offline: $clients clients to $recipients members not signed on, $rate messages/s for $offline_seconds s"
echo "offline on SQLite:         $(cat "$work/offline-sqlite.summary")"
echo "offline on PostgreSQL:     $(cat "$work/offline-pg.summary") (fsync $BWL_PG_FSYNC)"
if [ -n "$cluster_skip" ]; then
    echo "== cluster: skipped: $cluster_skip"
else
    echo "== cluster: $clients_cluster clients on 2 threads, $seconds s, nodes on PostgreSQL (fsync $BWL_PG_FSYNC)"
    echo "cluster, one node:         $(cluster_line cluster1)"
    echo "cluster, three nodes:      $(cluster_line cluster3)"
    echo "three / one:               $cluster_ratio"
fi
if [ -n "$idle_skip" ]; then
    echo "== idle: skipped: $idle_skip"
else
    echo "== idle: bwl-service on SQLite"
    echo "$idle_line"
fi
exit "$status"
