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
#    database and a Redis server of the run's own, then against three nodes
#    on a Redis Cluster of three primaries and three replicas
#    (tools/redis.sh); for the three-node runs also the CPU time of the Redis
#    processes together and the commands they processed (INFO's
#    total_commands_processed), per delivered message, side by side at the
#    end; skipped, with a line saying why, when bwl-service has no
#    --cluster, redis-server is missing or a port is taken, the Redis Cluster
#    alone when redis-cli is missing or SKIP_REDIS_CLUSTER is set;
#  - presence, after each three-node run on the same Redis: bwl-load
#    --presence signs PRESENCE_MEMBERS members (default 300) on to the three
#    nodes, as the cluster places them, each watching PRESENCE_BUDDIES others
#    (default 20) of its own node (graph own) or of anyone (graph random, a
#    fixed seed); after PRESENCE_QUIET quiet seconds (default 5, the beats
#    alone: the baseline) PRESENCE_CHURN of them (default 200) sign off and
#    on again, one at a time. From every node's metrics: the bytes it read
#    from Redis per arrival or departure, the quiet stretch's rate
#    subtracted, and its sharded subscriptions; from the Redis primaries'
#    used_memory, an estimate of Redis's memory per subscription. Skipped
#    with the cluster, or when SKIP_PRESENCE is set;
#  - idle: IDLE_CLIENTS clients (default 2000) sign on to the service on
#    SQLite and stay without a message; the service's resident memory before
#    and with them there gives the memory per connection.
# Every online run also gives the server's CPU time (user and system, from
# /proc, every node's for the cluster) per delivered message: over the whole
# run of the load tool, sign-on included, and over the messages alone, from
# the pairing to the last delivery.
# Prints every run in full, then their last lines together.
#   sh tools/bench_service.sh [CLIENTS [SECONDS [RATE [OFFLINE_SECONDS]]]]
# A short run, for development:
#   CLIENTS_CLUSTER=100 IDLE_CLIENTS=100 PRESENCE_MEMBERS=60 PRESENCE_CHURN=20 \
#     sh tools/bench_service.sh 20 3 600 2
# Needs the optimised programs (BWL_BENCH_BUILD names another build tree):
#   cmake -S service -B build/service -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/service -j2 --target bwl-service bwl-load bwl-relay
# and PostgreSQL 15 with psql, redis-server and redis-cli (tools/setup.sh
# installs them). The PostgreSQL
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
presence_members=${PRESENCE_MEMBERS:-300}
presence_buddies=${PRESENCE_BUDDIES:-20}
presence_quiet=${PRESENCE_QUIET:-5}
presence_churn=${PRESENCE_CHURN:-200}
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
. tools/redis.sh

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
    bwl_redis_cluster_stop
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

# INFO of the Redis server on 127.0.0.1:PORT, as a dict, for measure.py and
# sample.py.
cat > "$work/redis_info.py" <<'EOF'
import socket

def info(port, section=""):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("INFO %s\r\n" % section).encode())
        data = b""
        while b"\r\n" not in data:
            data += s.recv(65536)
        head = data.index(b"\r\n")
        size = int(data[1:head])
        while len(data) < head + 2 + size:
            data += s.recv(65536)
    body = data[head + 2:head + 2 + size].decode()
    return dict(l.split(":", 1) for l in body.splitlines() if ":" in l)
EOF

# Runs a command (the load tool), passing its output through and keeping it
# in OUT, and samples the server processes PIDS (comma-separated) meanwhile:
# their CPU time, user and system of every thread, at the start, when the
# messages start (the tool's "buddies paired" line), when they end (its
# "messages/s" line) and at the end; their resident memory at the start and a
# second after every client has signed on (its "signed on" line). Writes to
# SAMPLES "cpu WHOLE_S MESSAGES_S" and "rss BEFORE_KIB AFTER_KIB", "-" for
# what it could not sample (a server that had ended). With BWL_BENCH_REDIS
# ("PID:PORT,PID:PORT...") it samples those Redis processes at the same
# points too: their CPU time and the commands they processed (INFO's
# total_commands_processed), of all of them and of the primaries alone (as
# they were at the start), as "redis_cpu", "redis_primary_cpu",
# "redis_commands" and "redis_primary_commands" lines.
# Exits as the command.
#   python3 measure.py OUT SAMPLES PIDS COMMAND...
cat > "$work/measure.py" <<'EOF'
import os, subprocess, sys, threading
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from redis_info import info
out_path, samples_path, pids = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split(",")]
tick = os.sysconf("SC_CLK_TCK")
redis = [tuple(int(x) for x in r.split(":")) for r in os.environ.get("BWL_BENCH_REDIS", "").split(",") if r]

def primaries():
    try:
        return [(pid, port) for pid, port in redis if info(port, "replication").get("role") == "master"]
    except OSError:
        return []

def commands(which):
    try:
        return sum(int(info(port, "stats")["total_commands_processed"]) for pid, port in which)
    except (OSError, ValueError, KeyError):
        return None

def cpu(pids=pids):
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

primary = primaries()

def redis_sample():
    if not redis:
        return None
    return (cpu([pid for pid, port in redis]), cpu([pid for pid, port in primary]), commands(redis),
            commands(primary))

rss_before, cpu_start, redis_start = rss(), cpu(), redis_sample()
cpu_messages = cpu_messages_end = redis_messages = redis_messages_end = None
rss_after = []
# On a timer of its own, so that the lines after it are read, and the CPU
# sampled, on time.
later = threading.Timer(1.0, lambda: rss_after.append(rss()))
with open(out_path, "w") as out:
    tool = subprocess.Popen(sys.argv[4:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in tool.stdout:
        if line.startswith("buddies paired"):
            cpu_messages, redis_messages = cpu(), redis_sample()
        elif line.startswith("messages/s "):
            cpu_messages_end, redis_messages_end = cpu(), redis_sample()
        out.write(line)
        out.flush()
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith("signed on "):
            later.start()
    status = tool.wait()
cpu_end, redis_end = cpu(), redis_sample()
if later.ident is not None:  # started
    later.join()

def diff(a, b):
    return "%.2f" % (b - a) if a is not None and b is not None else "-"

def show(v):
    return "-" if v is None else str(v)

with open(samples_path, "w") as f:
    f.write("cpu %s %s\n" % (diff(cpu_start, cpu_end), diff(cpu_messages, cpu_messages_end)))
    f.write("rss %s %s\n" % (show(rss_before), show(rss_after[0] if rss_after else None)))
    if redis:
        for i, what in enumerate(("redis_cpu", "redis_primary_cpu", "redis_commands", "redis_primary_commands")):
            def at(sample):
                return sample[i] if sample else None
            f.write("%s %s %s\n" % (what, diff(at(redis_start), at(redis_end)),
                                     diff(at(redis_messages), at(redis_messages_end))))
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
[ "$presence_members" -gt "$total" ] && total=$presence_members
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
for db in bench bench_offline bench_cluster bench_presence; do
    if ! psql -q "$BWL_TEST_POSTGRES" -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'UTF8'"; then
        echo "bench_service: cannot create the database $db" >&2
        exit 1
    fi
done
pg_bench=${BWL_TEST_POSTGRES%/postgres}/bench
pg_offline=${BWL_TEST_POSTGRES%/postgres}/bench_offline
pg_cluster=${BWL_TEST_POSTGRES%/postgres}/bench_cluster
pg_presence=${BWL_TEST_POSTGRES%/postgres}/bench_presence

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
for to in "sqlite:$work/offline-sqlite/service.db" "$pg_bench" "$pg_offline" "$pg_cluster" "$pg_presence"; do
    if ! "$build/bwl-service" store copy --config '' --from "sqlite:$work/sqlite/service.db" --to "$to" \
            > "$work/copy.log" 2>&1; then
        cat "$work/copy.log" >&2
        exit 1
    fi
done
echo "copied into a second SQLite file and four PostgreSQL databases"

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
# persistence; then three nodes on a Redis Cluster of three primaries, each
# with a replica (tools/redis.sh). The load tool signs on at node 1, which
# hands each client the BOS address of whichever node takes it. Each node
# serves its metrics on a free port of its own address.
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
sharded_skip=$cluster_skip
if [ -n "$SKIP_REDIS_CLUSTER" ]; then
    sharded_skip="SKIP_REDIS_CLUSTER is set"
elif [ -z "$sharded_skip" ] && ! command -v redis-cli >/dev/null; then
    sharded_skip="redis-cli is missing (it makes the Redis Cluster)"
fi
presence_skip=$cluster_skip
[ -n "$SKIP_PRESENCE" ] && presence_skip="SKIP_PRESENCE is set"

# The Redis the nodes use: its URL, its processes as "PID:PORT,..." (what
# measure.py samples) and the ports of its primaries.
cluster_url=
redis_procs=
redis_primaries=

# Empties every primary, so that a run finds no trace of the one before.
redis_flush() {
    python3 - $redis_primaries <<'EOF'
import socket, sys
for port in sys.argv[1:]:
    with socket.create_connection(("127.0.0.1", int(port)), timeout=5) as s:
        s.sendall(b"*1\r\n$8\r\nFLUSHALL\r\n")
        if not s.recv(64).startswith(b"+OK"):
            sys.exit(1)
EOF
}

# Starts node $1 on the store $2; adds its pid to node_pids. Its metrics'
# address is in $work/node$1.metrics.
start_node() {
    mkdir -p "$work/node$1"
    metrics=127.0.0.$1:$(python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "127.0.0.$1")
    echo "$metrics" > "$work/node$1.metrics"
    "$build/bwl-service" serve --config '' --data "$work/node$1" --store "$2" \
        --cluster "$cluster_url" --node "node$1" --metrics "$metrics" \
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

# Starts nodes 1 to $1 on the store $2 on an emptied Redis; fails, the nodes
# stopped and their logs shown, when they do not all join.
start_nodes() {
    redis_flush || { echo "bench_service: cannot empty Redis" >&2; return 1; }
    for n in $(seq "$1"); do
        start_node "$n" "$2"
    done
    if ! wait_joined "$1"; then
        echo "bench_service: not every node joined the cluster; their logs:" >&2
        for n in $(seq "$1"); do
            tail -20 "$work/node$n.log" >&2
        done
        stop_nodes
        return 1
    fi
}

# Stops the nodes 1 to $1; fails, with their logs, when one had ended before
# or did not stop cleanly.
end_nodes() {
    if ! stop_nodes; then
        echo "a node had ended before the run was over or did not stop cleanly; their logs:" >&2
        for n in $(seq "$1"); do
            tail -20 "$work/node$n.log" >&2
        done
        return 1
    fi
}

# The run $1 on nodes 1 to $2; the Redis processes are sampled beside them.
run_cluster() {
    name=$1
    nodes=$2
    start_nodes "$nodes" "$pg_cluster" || { status=1; return; }
    server_pids=$(echo $node_pids | tr ' ' ',')
    load_clients=$clients_cluster
    export BWL_BENCH_REDIS="$redis_procs"
    run_load "$name" 5190 --seconds "$seconds" --threads 2
    unset BWL_BENCH_REDIS
    load_clients=
    end_nodes "$nodes" || status=1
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

# What the three-node runs are compared by, from their tool's last line and
# the samples of measure.py, for run_figures.py's line and table.
cat > "$work/run_figures.py" <<'EOF'
import re, sys

def figures(work, name):
    try:
        lines = open("%s/%s.load" % (work, name)).read().splitlines()
        samples = dict(l.split(None, 1) for l in open("%s/%s.samples" % (work, name)).read().splitlines()
                       if l.strip())
    except OSError:
        return None
    m = re.match(r"messages/s ([\d.]+) p50_ms [\d.]+ p99_ms ([\d.]+) sent \d+ delivered (\d+) lost (\d+)$",
                 lines[-1] if lines else "")
    if not m or int(m.group(3)) == 0:
        return None
    delivered = int(m.group(3))
    f = {"rate": float(m.group(1)), "p99": float(m.group(2)), "lost": int(m.group(4)), "delivered": delivered}

    def per_message(key, scale):
        whole, messages = samples.get(key, "- -").split()
        return tuple(None if v == "-" else float(v) * scale / delivered for v in (whole, messages))

    f["node_cpu"] = per_message("cpu", 1e6)
    f["redis_cpu"] = per_message("redis_cpu", 1e6)
    f["redis_primary_cpu"] = per_message("redis_primary_cpu", 1e6)
    f["redis_commands"] = per_message("redis_commands", 1)
    f["redis_primary_commands"] = per_message("redis_primary_commands", 1)
    return f

def show(v, form):
    return "-" if v is None else form % v

def redis_line(f):
    if not f:
        return "no figures: the run failed"
    return ("Redis CPU %s µs/message (messages alone; %s of it the primaries'; %s whole run), every Redis "
            "process; Redis commands %s/message (messages alone; %s of them on the primaries; %s whole run)" % (
                show(f["redis_cpu"][1], "%.2f"), show(f["redis_primary_cpu"][1], "%.2f"),
                show(f["redis_cpu"][0], "%.2f"),
                show(f["redis_commands"][1], "%.3f"), show(f["redis_primary_commands"][1], "%.3f"),
                show(f["redis_commands"][0], "%.3f")))

def table(work, names, heads):
    runs = [figures(work, n) for n in names]
    rows = [
        ("messages/s", lambda f: "%.0f" % f["rate"]),
        ("p99 ms", lambda f: "%.1f" % f["p99"]),
        ("lost", lambda f: "%d" % f["lost"]),
        ("nodes' CPU µs/message, messages alone", lambda f: show(f["node_cpu"][1], "%.2f")),
        ("nodes' CPU µs/message, whole run", lambda f: show(f["node_cpu"][0], "%.2f")),
        ("Redis CPU µs/message, messages alone", lambda f: show(f["redis_cpu"][1], "%.2f")),
        ("  of it the primaries'", lambda f: show(f["redis_primary_cpu"][1], "%.2f")),
        ("Redis CPU µs/message, whole run", lambda f: show(f["redis_cpu"][0], "%.2f")),
        ("Redis commands/message, messages alone", lambda f: show(f["redis_commands"][1], "%.3f")),
        ("  of them on the primaries", lambda f: show(f["redis_primary_commands"][1], "%.3f")),
        ("Redis commands/message, whole run", lambda f: show(f["redis_commands"][0], "%.3f")),
    ]
    print("%-40s %16s %16s" % ("", heads[0], heads[1]))
    for label, cell in rows:
        print("%-40s %16s %16s" % (label, *(cell(f) if f else "no figures" for f in runs)))

if sys.argv[1] == "line":
    print(redis_line(figures(sys.argv[2], sys.argv[3])))
else:
    table(sys.argv[2], sys.argv[3:5], sys.argv[5:7])
EOF

# The presence runs: PRESENCE_MEMBERS members (default 300) sign on to three
# nodes, placed by the cluster's hand-out, and watch PRESENCE_BUDDIES others
# each (default 20): of their own node (graph own) or anyone (graph random,
# seed 1); a quiet PRESENCE_QUIET seconds (default 5), beats alone, is the
# baseline; then PRESENCE_CHURN of them (default 200) sign off and on again,
# one at a time. Every node's metrics and the Redis primaries are sampled
# before the sign-on and at each of bwl-load's steps.

# Runs a command (bwl-load --presence), passing its output through and
# keeping it in OUT, and samples the nodes' metrics at URLS and the Redis
# primaries at PORTS (both space-separated) before it starts and at its
# lines that end a step; writes one JSON object a line to SAMPLES.
#   python3 sample.py OUT SAMPLES URLS PORTS COMMAND...
cat > "$work/sample.py" <<'EOF'
import json, os, subprocess, sys, time, urllib.request
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from redis_info import info
out_path, samples_path, urls, ports = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
steps = (("signed on ", "signed"), ("presence: watching", "watching"), ("presence: idle over", "quiet"),
         ("presence: churn:", "churned"))
wanted = ("bwl_redis_read_bytes_total", "bwl_redis_subscriptions", "bwl_cluster_watched", "bwl_redis_shards")

def node(url):
    values = {}
    for line in urllib.request.urlopen(url, timeout=5).read().decode().splitlines():
        name, _, value = line.partition(" ")
        if name in wanted:
            values[name] = float(value)
    return values

def sample(step):
    try:
        return {"step": step, "t": time.monotonic(), "nodes": [node(u) for u in urls],
                "used_memory": sum(int(info(int(p), "memory")["used_memory"]) for p in ports)}
    except (OSError, ValueError, KeyError) as e:
        return {"step": step, "failed": str(e)}

with open(samples_path, "w") as samples, open(out_path, "w") as out:
    samples.write(json.dumps(sample("before")) + "\n")
    tool = subprocess.Popen(sys.argv[5:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in tool.stdout:
        out.write(line)
        out.flush()
        sys.stdout.write(line)
        sys.stdout.flush()
        for start, step in steps:
            if line.startswith(start):
                samples.write(json.dumps(sample(step)) + "\n")
                samples.flush()
    sys.exit(tool.wait())
EOF

# What a presence run came to, from its samples and its tool's lines: per
# node, the bytes read from Redis over the churn less what the quiet stretch
# read in as long (the beats), per arrival or departure; the sharded
# subscriptions; Redis's memory per subscription added.
#   python3 presence.py line WORK NAME
#   python3 presence.py table WORK (the runs presence-{one,sharded}-{own,random})
cat > "$work/presence.py" <<'EOF'
import json, re, sys

def figures(work, name):
    try:
        text = open("%s/%s.load" % (work, name)).read()
        samples = {s["step"]: s for s in map(json.loads, open("%s/%s.samples" % (work, name)))}
    except (OSError, ValueError):
        return None
    m = re.search(r"^presence: churn: (\d+) departures and (\d+) arrivals in ([\d.]+) s; watchers told of "
                  r"(\d+) of (\d+) departures and (\d+) of (\d+) arrivals; (\d+) arrivals placed", text, re.M)
    steps = ("before", "signed", "watching", "quiet", "churned")
    if not m or any(s not in samples or "failed" in samples[s] for s in steps):
        return None
    events = int(m.group(1)) + int(m.group(2))
    b, signed, w, q, c = (samples[s] for s in steps)
    nodes = []
    for k in range(len(c["nodes"])):
        def read(s):
            return s["nodes"][k]["bwl_redis_read_bytes_total"]
        beats = (read(q) - read(w)) / (q["t"] - w["t"])
        churn = read(c) - read(q) - beats * (c["t"] - q["t"])
        nodes.append({"per_event": churn / events if events else None, "beats": beats,
                      "subscriptions": w["nodes"][k]["bwl_redis_subscriptions"],
                      "watched": w["nodes"][k]["bwl_cluster_watched"],
                      "shards": w["nodes"][k]["bwl_redis_shards"]})

    def subs(s):
        return sum(n["bwl_redis_subscriptions"] for n in s["nodes"])

    def per_sub(frm):
        added = subs(w) - subs(frm)
        return (w["used_memory"] - frm["used_memory"]) / added if added > 0 else None

    return {"events": events, "seconds": float(m.group(3)), "told": m.group(4, 5, 6, 7), "moved": int(m.group(8)),
            "nodes": nodes, "memory_all": per_sub(b), "memory_presence": per_sub(signed),
            "subs_all": subs(w) - subs(b), "subs_presence": subs(w) - subs(signed)}

def show(v, form="%.0f"):
    return "-" if v is None else form % v

def line(f):
    if not f:
        return "no figures: the run failed"
    per = ", ".join("node%d %s" % (k + 1, show(n["per_event"])) for k, n in enumerate(f["nodes"]))
    beats = ", ".join(show(n["beats"]) for n in f["nodes"])
    subs = ", ".join("%d (%d members watched)" % (n["subscriptions"], n["watched"]) for n in f["nodes"])
    return ("%d arrivals and departures in %.1f s (watchers told %s of %s departures, %s of %s arrivals; "
            "%d placed on another node); bytes each node read from Redis per arrival or departure: %s "
            "(beats alone %s B/s); sharded subscriptions per node: %s; Redis memory per subscription, an "
            "estimate: %s B over the %d added since before the sign-on, %s B over the %d the buddy lists added"
            % (f["events"], f["seconds"], *f["told"], f["moved"], per, beats, subs,
               show(f["memory_all"]), f["subs_all"], show(f["memory_presence"]), f["subs_presence"]))

def table(work):
    runs = {(shape, graph): figures(work, "presence-%s-%s" % (shape, graph))
            for shape in ("one", "sharded") for graph in ("own", "random")}

    def cell(shape, graph, what):
        f = runs[(shape, graph)]
        return what(f) if f else "no figures"

    rows = []
    for graph in ("own", "random"):
        rows.append(("graph %s: bytes per event, node 1/2/3" % graph, graph,
                     lambda f: "/".join(show(n["per_event"]) for n in f["nodes"])))
        rows.append(("  sharded subscriptions, node 1/2/3", graph,
                     lambda f: "/".join("%d" % n["subscriptions"] for n in f["nodes"])))
        rows.append(("  Redis B per subscription (estimate)", graph,
                     lambda f: "%s, %s" % (show(f["memory_all"]), show(f["memory_presence"]))))
    print("%-42s %22s %22s" % ("", "one Redis", "Redis Cluster"))
    for label, graph, what in rows:
        print("%-42s %22s %22s" % (label, cell("one", graph, what), cell("sharded", graph, what)))
    print("(bytes per event: read from Redis per arrival or departure, the beats of an equal quiet stretch"
          " subtracted; memory: over every subscription added since before the sign-on, then over those"
          " the buddy lists added)")

if sys.argv[1] == "line":
    print(line(figures(sys.argv[2], sys.argv[3])))
else:
    table(sys.argv[2])
EOF

# The presence run $1 with the graph $2 on three nodes, on a store whose
# buddy lists are emptied first.
run_presence() {
    if ! psql -q "$pg_presence" -c "DELETE FROM buddies"; then
        echo "bench_service: cannot empty the buddy lists of $pg_presence" >&2
        status=1
        return
    fi
    start_nodes 3 "$pg_presence" || { status=1; return; }
    # What the nodes read as they join is not the baseline's.
    sleep 1
    urls=
    for n in 1 2 3; do
        urls="$urls http://$(cat "$work/node$n.metrics")/metrics"
    done
    python3 "$work/sample.py" "$work/$1.load" "$work/$1.samples" "$urls" "$redis_primaries" \
        "$build/bwl-load" --host 127.0.0.1 --port 5190 --accounts "$work/accounts.txt" \
        --clients "$presence_members" --presence --graph "$2" --buddies "$presence_buddies" \
        --churn "$presence_churn" --seconds "$presence_quiet" --pair-timeout 120 || status=1
    end_nodes 3 || status=1
    echo "presence, graph $2: $(python3 "$work/presence.py" line "$work" "$1")"
}

# The three-node message run and both presence runs on the Redis in use,
# named after its shape $1.
three_node_runs() {
    echo "== cluster, three nodes$2"
    run_cluster "cluster3-$1" 3
    echo "$(python3 "$work/run_figures.py" line "$work" "cluster3-$1")"
    if [ -n "$presence_skip" ]; then
        return
    fi
    for graph in own random; do
        echo "== presence$2, graph $graph: $presence_members members watching $presence_buddies each," \
             "$presence_quiet s quiet, $presence_churn departures and as many arrivals"
        run_presence "presence-$1-$graph" "$graph"
    done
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
    cluster_url=redis://127.0.0.1:$redis_port
    redis_procs=$redis_pid:$redis_port
    redis_primaries=$redis_port
    echo "== cluster: $clients_cluster clients on 2 threads of bwl-load, nodes on $pg_cluster, Redis on port $redis_port"
    echo "== cluster, one node"
    run_cluster cluster1 1
    three_node_runs one ""
    kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
    redis_pid=
    if [ -n "$sharded_skip" ]; then
        echo "== cluster, three nodes on a Redis Cluster: skipped: $sharded_skip"
    elif ! bwl_redis_cluster_start > "$work/redis-cluster.log" 2>&1; then
        sharded_skip="the Redis Cluster did not start"
        echo "bench_service: $sharded_skip:" >&2
        cat "$work/redis-cluster.log" >&2
        status=1
    else
        cluster_url=$BWL_TEST_REDIS_CLUSTER
        redis_procs=
        for pidfile in "$BWL_REDIS_CLUSTER_DIR"/redis-*.pid; do
            rc_port=${pidfile##*/redis-}
            redis_procs="$redis_procs${redis_procs:+,}$(cat "$pidfile"):${rc_port%.pid}"
        done
        redis_primaries=$(echo "${cluster_url#redis://}" | tr ',' '\n' | sed 's/.*://' | tr '\n' ' ')
        echo "== cluster: Redis Cluster of three primaries (ports $redis_primaries), each with a replica"
        three_node_runs sharded " on a Redis Cluster"
        bwl_redis_cluster_stop
    fi
    cluster_ratio=$(python3 - "$work/cluster1.load" "$work/cluster3-one.load" <<'EOF'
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
    echo "cluster, three nodes:      $(cluster_line cluster3-one)"
    echo "three / one:               $cluster_ratio"
    if [ -n "$sharded_skip" ]; then
        echo "== cluster, three nodes on a Redis Cluster: skipped: $sharded_skip"
    else
        echo "three nodes, Redis Cluster: $(cluster_line cluster3-sharded)"
        echo "== three nodes: one Redis against a Redis Cluster of three primaries and three replicas"
        python3 "$work/run_figures.py" table "$work" cluster3-one cluster3-sharded "one Redis" "Redis Cluster"
        echo "(Redis CPU and commands: every Redis process, the replicas' too; messages alone: from the pairing" \
             "to the last delivery)"
    fi
    if [ -n "$presence_skip" ]; then
        echo "== presence: skipped: $presence_skip"
    else
        echo "== presence: $presence_members members on three nodes watching $presence_buddies each," \
             "$presence_churn departures and as many arrivals"
        python3 "$work/presence.py" table "$work"
    fi
fi
if [ -n "$idle_skip" ]; then
    echo "== idle: skipped: $idle_skip"
else
    echo "== idle: bwl-service on SQLite"
    echo "$idle_line"
fi
exit "$status"
