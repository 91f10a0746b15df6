#!/usr/bin/env bash
# What capture costs on the hot path: POST /v1/chat/completions, streamed and collected, through
# two gateways in front of the same mock provider (nginx serving the static OpenAI-compatible SSE
# file of bench/chat_load.sh): bench/chat_host.py as is, and bench/chat_host.py --capture, whose
# admit registers every request with a CaptureCollector (a Python sink that only counts) so that
# every answer is tapped and its record delivered. Reported per answer form and connection count:
# requests/s and p50 of both, the captured / uncaptured ratio of requests/s, and the p50 capture
# adds. The two gateways run one after the other on the same CPUs; traffic stays on 127.0.0.1;
# every run is bounded in time; every server started is stopped. With ROUNDS above 1 every pair
# of runs is repeated that many times, interleaved, and the medians are reported, so that the
# drift of a shared machine falls on both gateways alike.
#
#   bench/capture_load.sh [build-dir] [seconds-per-run]
# Environment:
#   CONNECTIONS       connection counts, default "1 64"
#   CAPTURE_DELIVERY  the collector's delivery: "async" (default, records queued) or "sync" (a
#                     response ends only once the sink took its record)
#   CAPTURE_SINK      "one" (default: a record per Python call), "batch" (CaptureCollector.batched,
#                     groups of records per call, asynchronous) or "sqlite" (CaptureCollector.sqlite:
#                     every exchange a row of a local database in the work folder, whose rows and
#                     size per row are reported at the end)
#   ROUNDS            rounds of runs, default 1
#   CALLBACK_PERMITS, NGINX_WORKERS, GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS, WRK_THREADS
#                     as in bench/chat_load.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-10}
CONNECTIONS=${CONNECTIONS:-"1 64"}
CAPTURE_DELIVERY=${CAPTURE_DELIVERY:-async}
CAPTURE_SINK=${CAPTURE_SINK:-one}
ROUNDS=${ROUNDS:-1}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
WRK_THREADS=${WRK_THREADS:-2}
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_run_seconds
case "$CAPTURE_DELIVERY" in async | sync) ;; *) echo "CAPTURE_DELIVERY is async or sync" >&2; exit 2 ;; esac
case "$CAPTURE_SINK" in one | batch | sqlite) ;; *) echo "CAPTURE_SINK is one, batch or sqlite" >&2; exit 2 ;; esac
require_module_build

require_counts "CONNECTIONS holds counts from 1" $CONNECTIONS
require_counts "ROUNDS is a count from 1" "$ROUNDS"
require_counts "CALLBACK_PERMITS, NGINX_WORKERS and WRK_THREADS are counts from 1" \
  "$CALLBACK_PERMITS" "$NGINX_WORKERS" "$WRK_THREADS"
require_load_tools
set_pins

start_chat_provider "$NGINX_WORKERS"
PROVIDER="http://127.0.0.1:$NGINX_PORT/v1/chat/completions"

# shellcheck disable=SC2086
start_server plain env PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
  --callback-permits "$CALLBACK_PERMITS" --provider-url "$PROVIDER"
PLAIN_PORT=$PORT
PLAIN_PID=$SERVER_PID
if [ "$CAPTURE_SINK" = sqlite ]; then
  CAPTURE_ARGS=(--capture-sqlite "$WORK/traffic.db" --capture-delivery "$CAPTURE_DELIVERY")
else
  CAPTURE_ARGS=(--capture --capture-delivery "$CAPTURE_DELIVERY" --capture-sink "$CAPTURE_SINK")
fi
# shellcheck disable=SC2086
start_server captured env PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
  --callback-permits "$CALLBACK_PERMITS" --provider-url "$PROVIDER" "${CAPTURE_ARGS[@]}"
CAPTURED_PORT=$PORT
CAPTURED_PID=$SERVER_PID

STREAM_BODY='{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}'
COLLECT_BODY='{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}'
check_post() {
  local label=$1 expect=$2 url=$3 body=$4
  check "$label" "$expect" -X POST -H 'content-type: application/json' -H 'authorization: Bearer k' \
    --data-binary "$body" "$url"
}
for side in plain captured; do
  port=$PLAIN_PORT
  [ "$side" = captured ] && port=$CAPTURED_PORT
  check_post "$side streamed" 'data: [DONE]' "http://127.0.0.1:$port/v1/chat/completions" "$STREAM_BODY"
  check_post "$side collected" '"content":"Hello! How can I help you today?"' \
    "http://127.0.0.1:$port/v1/chat/completions" "$COLLECT_BODY"
done

lua_script() {
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
    "$2" >"$1"
}
lua_script "$WORK/stream.lua" "$STREAM_BODY"
lua_script "$WORK/collect.lua" "$COLLECT_BODY"

read -r load1 load5 load15 _ </proc/loadavg
echo "capture_load: $(nproc) CPUs, load average $load1 $load5 $load15 before the runs; ${DURATION}s per run, $ROUNDS round(s);" \
  "capture delivery $CAPTURE_DELIVERY, sink $CAPTURE_SINK; $CALLBACK_PERMITS bridge threads; $NGINX_WORKERS nginx workers;" \
  "CPUs: gateways ${GATEWAY_CPUS:-any}, nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
for side in plain captured; do
  port=$PLAIN_PORT
  [ "$side" = captured ] && port=$CAPTURED_PORT
  wrk_run "warm-$side" 8 "http://127.0.0.1:$port/v1/chat/completions" -s "$WORK/collect.lua" >/dev/null
done
# Every round's figures, kept to take their medians.
declare -A RPS_ALL P50_ALL BAD_ALL
for _ in $(seq "$ROUNDS"); do
  for c in $CONNECTIONS; do
    for form in stream collect; do
      for side in plain captured; do
        key="$side-$form-$c"
        if [ "$side" = plain ]; then
          wrk_run "$key" "$c" "http://127.0.0.1:$PLAIN_PORT/v1/chat/completions" -s "$WORK/$form.lua"
          gateway_check "$key" "$PLAIN_PID" "$WORK/plain.log"
        else
          wrk_run "$key" "$c" "http://127.0.0.1:$CAPTURED_PORT/v1/chat/completions" -s "$WORK/$form.lua"
          gateway_check "$key" "$CAPTURED_PID" "$WORK/captured.log"
        fi
        RPS_ALL[$key]="${RPS_ALL[$key]:-} ${RPS[$key]}"
        P50_ALL[$key]="${P50_ALL[$key]:-} ${P50[$key]}"
        BAD_ALL[$key]=$(( ${BAD_ALL[$key]:-0} + ${BAD[$key]} ))
      done
    done
  done
done
for key in "${!RPS_ALL[@]}"; do
  RPS[$key]=$(echo "${RPS_ALL[$key]}" | median)
  P50[$key]=$(echo "${P50_ALL[$key]}" | median)
  BAD[$key]=${BAD_ALL[$key]}
done
read -r load1 load5 load15 _ </proc/loadavg
echo "load average after the runs: $load1 $load5 $load15"

# The captured gateway's own count of records, read at its end.
stop_pid "$CAPTURED_PID"
COUNTED=$(grep -o 'captured records: [0-9]*; counts ([0-9, ]*)' "$WORK/captured.log" ||
  grep -o 'capture counts ([0-9, ]*)' "$WORK/captured.log" || echo "captured records: unknown")
if [ "$CAPTURE_SINK" = sqlite ]; then
  COUNTED="$COUNTED; $("$PY" - "$WORK/traffic.db" <<'EOF'
import os, sqlite3, sys
path = sys.argv[1]
with sqlite3.connect(path) as db:
    rows, payload = db.execute("SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM gateway_captures").fetchone()
files = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
print("capture store: %d rows, payload %.0f B/row, files with the log %.0f B/row"
      % (rows, payload / max(rows, 1), files / max(rows, 1)))
EOF
)"
fi

echo
[ "$ROUNDS" -gt 1 ] && echo "medians over $ROUNDS rounds; errors summed"
echo "latency in microseconds; 'x' is captured / uncaptured; 'added50' is captured minus uncaptured p50;"
echo "'errors' counts non-2xx answers and socket errors"
printf '%-9s %5s | %9s %8s %6s | %9s %8s %6s | %7s %8s\n' \
  answer conns "plain/s" "p50" errors "captured/s" "p50" errors "req/s x" "added50"
for c in $CONNECTIONS; do
  for form in stream collect; do
    p="plain-$form-$c"
    k="captured-$form-$c"
    printf '%-9s %5s | %9s %8s %6s | %9s %8s %6s | %7s %8s\n' \
      "$([ "$form" = stream ] && echo streamed || echo collected)" "$c" \
      "${RPS[$p]}" "${P50[$p]}" "${BAD[$p]}" "${RPS[$k]}" "${P50[$k]}" "${BAD[$k]}" \
      "$(ratio "${RPS[$k]}" "${RPS[$p]}")" "$(minus "${P50[$k]}" "${P50[$p]}")"
  done
done
echo "$COUNTED"
echo "target: captured >= 0.8 x the uncaptured requests/s"
if [ -n "$GATEWAY_DIED" ]; then
  echo "FAILED: a gateway died ($GATEWAY_DIED)" >&2
  exit 3
fi
