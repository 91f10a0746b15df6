#!/usr/bin/env bash
# Synchronous capture into the local SQLite store as its scope fills. POST /v1/chat/completions
# (collected and streamed) at CONNECTIONS through bench/chat_host.py in front of the nginx mock
# provider of bench/chat_load.sh, four gateways one after the other on the same CPUs: without
# capture, and capturing every exchange (CaptureCollector.sqlite, synchronous delivery: an answer
# ends once its row is committed) into a scope that is empty, one that already holds SCOPE_ROWS
# rows under a policy of 1,000,000, and one held at its limit (maximum_experiences SCOPE_ROWS,
# already full, so that every row deletes the oldest one). Reported: requests/s and p50 of each,
# each captured figure against the empty scope's and the empty scope's against the gateway
# without capture, and the rows each store holds at its end. With synchronous delivery every
# answered request is a committed row, so the captured requests/s are rows/s.
#
#   bench/capture_sqlite_scale.sh [build-dir] [seconds-per-run]
# Environment:
#   CONNECTIONS   connection counts, default "64"
#   SCOPE_ROWS    rows of the grown and the full scope, default 100000
#   DB_DIR        folder of the databases, default the work folder (it must be on a real disk:
#                 the store syncs every commit)
#   ROUNDS        rounds of runs, default 1; with more, the medians are reported
#   SIDES         the gateways to run, default "plain empty grown full"
#   CALLBACK_PERMITS, NGINX_WORKERS, GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS, WRK_THREADS
#                 as in bench/chat_load.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-5}
CONNECTIONS=${CONNECTIONS:-64}
SCOPE_ROWS=${SCOPE_ROWS:-100000}
ROUNDS=${ROUNDS:-1}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
WRK_THREADS=${WRK_THREADS:-2}
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_run_seconds
require_module_build

require_counts "CONNECTIONS holds counts from 1" $CONNECTIONS
require_counts "SCOPE_ROWS, ROUNDS, CALLBACK_PERMITS, NGINX_WORKERS and WRK_THREADS are counts from 1" \
  "$SCOPE_ROWS" "$ROUNDS" "$CALLBACK_PERMITS" "$NGINX_WORKERS" "$WRK_THREADS"
[ "$SCOPE_ROWS" -le 1000000 ] || { echo "SCOPE_ROWS is at most 1000000 (the largest maximum_experiences)" >&2; exit 2; }
require_load_tools
set_pins
DB_DIR=${DB_DIR:-$WORK/db}
mkdir -p "$DB_DIR"
DB_DIR=$(cd "$DB_DIR" && pwd)

start_chat_provider "$NGINX_WORKERS"
PROVIDER="http://127.0.0.1:$NGINX_PORT/v1/chat/completions"

# A database whose scope holds SCOPE_ROWS rows of the bench's scope, each with a payload of the
# size the bench's own rows have (about 2.3 KB), made once and copied.
echo "capture_sqlite_scale: filling a scope of $SCOPE_ROWS rows" >&2
"$PY" - "$DB_DIR/grown.db" "$SCOPE_ROWS" <<'EOF'
import os, sqlite3, sys, time
path, count = sys.argv[1], int(sys.argv[2])
os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.executescript("""
         CREATE TABLE IF NOT EXISTS gateway_captures (
           sequence INTEGER PRIMARY KEY AUTOINCREMENT,
           experience_id TEXT NOT NULL UNIQUE,
           user_id TEXT NOT NULL, application_id TEXT NOT NULL,
           response_id TEXT NOT NULL, captured_at INTEGER NOT NULL,
           expires_at INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, payload TEXT NOT NULL,
           UNIQUE(user_id, application_id, response_id));
         CREATE INDEX IF NOT EXISTS gateway_capture_scope_sequence
           ON gateway_captures(user_id, application_id, sequence);""")
now = int(time.time())
payload = '{"filler":"%s"}' % ("x" * 2300)
db.execute("BEGIN")
db.executemany(
    "INSERT INTO gateway_captures (experience_id,user_id,application_id,response_id,captured_at,expires_at,"
    "payload_bytes,payload) VALUES (?,?,?,?,?,?,?,?)",
    (("experience-fill-%d" % i, "ident-bench", "app-bench", "fill-%d" % i, now, now + 86_400, len(payload), payload)
     for i in range(count)))
db.execute("COMMIT")
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
EOF
cp "$DB_DIR/grown.db" "$DB_DIR/full.db"

STREAM_BODY='{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}'
COLLECT_BODY='{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}'
lua_script() {
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
    "$2" >"$1"
}
lua_script "$WORK/stream.lua" "$STREAM_BODY"
lua_script "$WORK/collect.lua" "$COLLECT_BODY"

# The gateways' arguments by side.
declare -A SIDE_ARGS=(
  [plain]=""
  [empty]="--capture-sqlite $DB_DIR/empty.db --capture-delivery sync"
  [grown]="--capture-sqlite $DB_DIR/grown.db --capture-delivery sync"
  [full]="--capture-sqlite $DB_DIR/full.db --capture-delivery sync --capture-maximum-experiences $SCOPE_ROWS"
)
SIDES=${SIDES:-"plain empty grown full"}

read -r load1 load5 load15 _ </proc/loadavg
echo "capture_sqlite_scale: $(nproc) CPUs, load average $load1 $load5 $load15 before the runs; ${DURATION}s per run," \
  "$ROUNDS round(s); scope of $SCOPE_ROWS rows; databases in $DB_DIR; $CALLBACK_PERMITS bridge threads;" \
  "$NGINX_WORKERS nginx workers; CPUs: gateways ${GATEWAY_CPUS:-any}, nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
declare -A RPS_ALL P50_ALL BAD_ALL STORED
for side in $SIDES; do
  # shellcheck disable=SC2086
  start_server "$side" env PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
    --callback-permits "$CALLBACK_PERMITS" --provider-url "$PROVIDER" ${SIDE_ARGS[$side]}
  pid=$SERVER_PID
  url="http://127.0.0.1:$PORT/v1/chat/completions"
  check "$side collected" '"content":"Hello! How can I help you today?"' -X POST \
    -H 'content-type: application/json' -H 'authorization: Bearer k' --data-binary "$COLLECT_BODY" "$url"
  for _ in $(seq "$ROUNDS"); do
    for c in $CONNECTIONS; do
      for form in collect stream; do
        key="$side-$form-$c"
        wrk_run "$key" "$c" "$url" -s "$WORK/$form.lua"
        gateway_check "$key" "$pid" "$WORK/$side.log"
        RPS_ALL[$key]="${RPS_ALL[$key]:-} ${RPS[$key]}"
        P50_ALL[$key]="${P50_ALL[$key]:-} ${P50[$key]}"
        BAD_ALL[$key]=$(( ${BAD_ALL[$key]:-0} + ${BAD[$key]} ))
      done
    done
  done
  stop_pid "$pid"
  if [ "$side" != plain ]; then
    STORED[$side]=$("$PY" - "$DB_DIR/$side.db" <<'EOF'
import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    print(db.execute("SELECT COUNT(*) FROM gateway_captures").fetchone()[0])
EOF
)
    echo "$side: $(grep -o 'capture counts ([0-9, ]*)' "$WORK/$side.log" || echo 'capture counts unknown'); ${STORED[$side]} rows at the end" >&2
  fi
done
for key in "${!RPS_ALL[@]}"; do
  RPS[$key]=$(echo "${RPS_ALL[$key]}" | median)
  P50[$key]=$(echo "${P50_ALL[$key]}" | median)
  BAD[$key]=${BAD_ALL[$key]}
done
read -r load1 load5 load15 _ </proc/loadavg
echo "load average after the runs: $load1 $load5 $load15"

echo
echo "| answer | conns | no capture req/s, p50 µs | empty scope rows/s, p50 µs | × no capture | $SCOPE_ROWS rows: rows/s, p50 µs | × empty | full at $SCOPE_ROWS: rows/s, p50 µs | × empty | failed answers |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# Sides left out of SIDES read as "-".
for side in plain empty grown full; do
  for c in $CONNECTIONS; do
    for form in collect stream; do
      key="$side-$form-$c"
      RPS[$key]=${RPS[$key]:--} P50[$key]=${P50[$key]:--} BAD[$key]=${BAD[$key]:-0}
    done
  done
  STORED[$side]=${STORED[$side]:--}
done
for c in $CONNECTIONS; do
  for form in collect stream; do
    p="plain-$form-$c" e="empty-$form-$c" g="grown-$form-$c" f="full-$form-$c"
    label=collected
    [ "$form" = stream ] && label=streamed
    echo "| $label | $c | ${RPS[$p]}, ${P50[$p]} | ${RPS[$e]}, ${P50[$e]} | $(ratio "${RPS[$e]}" "${RPS[$p]}") |" \
      "${RPS[$g]}, ${P50[$g]} | $(ratio "${RPS[$g]}" "${RPS[$e]}") | ${RPS[$f]}, ${P50[$f]} | $(ratio "${RPS[$f]}" "${RPS[$e]}") |" \
      "$(( ${BAD[$p]} + ${BAD[$e]} + ${BAD[$g]} + ${BAD[$f]} )) |"
  done
done
echo
echo "rows at the end: empty scope ${STORED[empty]}, grown ${STORED[grown]}, full ${STORED[full]} (held at $SCOPE_ROWS)"
[ -z "$GATEWAY_DIED" ] || { echo "a gateway died: $GATEWAY_DIED" >&2; exit 1; }
