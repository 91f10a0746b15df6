#!/usr/bin/env bash
# Load figures for the HTTP platform: requests/s and p99 latency of the trivial route over
# HTTP/1.1 (wrk) and HTTP/2 (h2load) at 1, 64 and 512 connections, a streamed-body run, and the
# memory held per 1,000 open streamed responses. Traffic stays on 127.0.0.1; every run is bounded.
#
#   bench/http_load.sh [build-dir] [seconds-per-run]
set -euo pipefail

BUILD_DIR=${1:-${QVN_BUILD_DIR:-build}}
DURATION=${2:-5}
SERVER="$BUILD_DIR/tests/servers/http_test_server"
PY=/usr/bin/python3
[ -x "$SERVER" ] || { echo "build $SERVER first" >&2; exit 1; }
for tool in wrk h2load; do command -v "$tool" >/dev/null || { echo "$tool is missing (wrk, nghttp2-client)" >&2; exit 1; }; done

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" --grace-ms 2000 </dev/null >"$WORK/port" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")
BASE="http://127.0.0.1:$PORT"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

echo "server: $SERVER (pid $SERVER_PID, port $PORT), $(nproc) CPUs, ${DURATION}s per run"

# wrk prints "Requests/sec: N" and, with --latency, a "99%" line.
wrk_run() {
  local label=$1 conns=$2 path=$3 threads
  threads=$(( conns < 4 ? conns : 4 ))
  wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$BASE$path" >"$WORK/wrk.txt" 2>&1
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
  printf '%-34s %12s %10s\n' "$label" "$rps" "$p99"
}

# h2load has no percentiles of its own: its per-request log (duration in microseconds) gives p99.
h2_run() {
  local label=$1 conns=$2 streams=$3 path=$4 threads
  threads=$(( conns < 4 ? conns : 4 ))
  rm -f "$WORK/h2.log"
  h2load -t"$threads" -c"$conns" -m"$streams" -D "$DURATION" --log-file="$WORK/h2.log" "$BASE$path" >"$WORK/h2.txt" 2>&1
  local rps p99
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) == "req/s,") print $(i-1)}' "$WORK/h2.txt")
  p99=$(sort -n -k3 "$WORK/h2.log" | awk '{d[NR] = $3} END {if (NR) {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", d[i] / 1000}}')
  printf '%-34s %12s %10s\n' "$label" "$rps" "$p99"
}

# Memory per 1,000 open streamed responses: each client reads its first chunk and holds on while
# the producer sends one small chunk a second.
hold_streams() {
  local mode=$1
  "$PY" - "$PORT" "$mode" "$SERVER_PID" <<'EOF'
import socket, sys, time

port, mode, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

path = "/infinite?size=64&delay_ms=1000"
time.sleep(0.5)
before = rss()
socks = []
if mode == "h1":
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        socks.append(s)
    for s in socks:
        s.settimeout(10)
        assert s.recv(4096)
else:
    import h2.config, h2.connection, h2.events
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", port))
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        for _ in range(250):
            c.send_headers(c.get_next_available_stream_id(),
                           [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "x")], end_stream=True)
        s.sendall(c.data_to_send())
        started = set()
        s.settimeout(10)
        while len(started) < 250:
            for e in c.receive_data(s.recv(65536)):
                if isinstance(e, h2.events.DataReceived):
                    started.add(e.stream_id)
                    c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            s.sendall(c.data_to_send())
        socks.append(s)
time.sleep(1.0)
after = rss()
print(f"{before} {after}")
for s in socks:
    s.close()
EOF
}

read -r before after < <(hold_streams h1)
echo "1,000 open streamed responses, HTTP/1.1 (1,000 connections): RSS ${before} KiB -> ${after} KiB, $(( after - before )) KiB per 1,000"
sleep 2
read -r before after < <(hold_streams h2)
echo "1,000 open streamed responses, HTTP/2 (4 connections x 250): RSS ${before} KiB -> ${after} KiB, $(( after - before )) KiB per 1,000"

# The load runs come after the memory figures, which want a fresh heap.
sleep 2
printf '%-34s %12s %10s\n' "run" "requests/s" "p99"
for c in 1 64 512; do wrk_run "HTTP/1.1 /text, $c conn" "$c" /text; done
for c in 1 64 512; do h2_run "HTTP/2 /text, $c conn x 10 streams" "$c" 10 /text; done
wrk_run "HTTP/1.1 streamed 10 chunks, 64 conn" 64 "/stream?n=10&delay_ms=0"
h2_run "HTTP/2 streamed 10 chunks, 64x10" 64 10 "/stream?n=10&delay_ms=0"

