#!/bin/sh
# The service's load benchmark: bwl-load signs on CLIENTS clients (default 200),
# pairs them as buddies and has them message each other for SECONDS seconds
# (default 15), first against bwl-relay, the bare relay of the same frames, then
# against bwl-service with freshly imported accounts, in the same run. Prints
# both runs in full, then their last lines side by side.
#   sh tools/bench_service.sh [CLIENTS [SECONDS]]
# Needs the optimised programs:
#   cmake -S service -B build/service -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/service -j2 --target bwl-service bwl-load bwl-relay
cd "$(dirname "$0")/.." || exit 1
clients=${1:-200}
seconds=${2:-15}
build=build/service
for program in bwl-service bwl-load bwl-relay; do
    if [ ! -x "$build/$program" ]; then
        echo "bench_service: $build/$program is not built" >&2
        exit 1
    fi
done

work=$(mktemp -d)
service_pid=
relay_pid=
finish() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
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

i=0
while [ "$i" -lt "$clients" ]; do
    echo "Load User$i:load-pass-$i"
    i=$((i + 1))
done > "$work/accounts.txt"

mkdir -p "$work/data"
echo "== importing $clients accounts"
start=$(date +%s.%N)
if ! "$build/bwl-service" account import "$work/accounts.txt" --config '' --data "$work/data" > "$work/import.log" 2>&1; then
    cat "$work/import.log" >&2
    exit 1
fi
echo "imported in $(python3 -c "import sys; print('%.1f s' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(date +%s.%N)")"

"$build/bwl-relay" --port 0 > "$work/relay.out" 2>&1 &
relay_pid=$!
set -- $(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)
auth_port=$1
bos_port=$2
# Every client comes from 127.0.0.1 and sends as fast as it is answered: the
# per-address cap of connections not yet signed on and the per-sender message
# rate, which guard a real service against one stranger, are lifted here.
echo "== bwl-service runs with --message-rate 0 --max-pending-per-address 100000 (every client on one address)"
"$build/bwl-service" serve --config '' --data "$work/data" --auth-port "$auth_port" --bos-port "$bos_port" \
    --http-port 0 --https-port 0 --message-rate 0 --max-pending-per-address 100000 > "$work/service.log" 2>&1 &
service_pid=$!

relay_port=
for _ in $(seq 50); do
    relay_port=$(sed -n 's/^bwl-relay listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/relay.out")
    [ -n "$relay_port" ] && break
    sleep 0.1
done
if [ -z "$relay_port" ] || ! wait_port "$auth_port"; then
    echo "bench_service: the relay or the service did not start" >&2
    cat "$work/relay.out" "$work/service.log" >&2
    exit 1
fi

status=0
echo "== bwl-relay (baseline), port $relay_port"
"$build/bwl-load" --host 127.0.0.1 --port "$relay_port" --accounts "$work/accounts.txt" \
    --clients "$clients" --seconds "$seconds" > "$work/relay.load" 2>&1 || status=1
cat "$work/relay.load"
echo "== bwl-service, port $auth_port (BOS $bos_port)"
"$build/bwl-load" --host 127.0.0.1 --port "$auth_port" --accounts "$work/accounts.txt" \
    --clients "$clients" --seconds "$seconds" > "$work/service.load" 2>&1 || status=1
cat "$work/service.load"
if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "bwl-service has ended; its log:" >&2
    tail -20 "$work/service.log" >&2
    status=1
fi

echo "== $clients clients, $seconds s"
echo "bwl-relay:   $(tail -n 1 "$work/relay.load")"
echo "bwl-service: $(tail -n 1 "$work/service.load")"
exit "$status"
