#!/usr/bin/env bash
# Load figures for POST /v1/chat/completions (and, streamed, /v1/responses and /v1/messages, and
# the single-answer /v1/embeddings): the gateway (bench/chat_host.py, a control plane
# that answers every call with a prepared text) in front of a mock provider served by nginx
# (a static OpenAI-compatible SSE file for every POST), beside the same load sent straight to
# nginx, all in one run. Streamed requests are compared with nginx serving the SSE file itself,
# collected ones with nginx serving the equivalent chat.completion JSON file. Reported: latency
# p50/p99 at 1 connection and the latency the gateway adds to it, and requests/s and p99 at 64
# connections, each as a ratio to its direct-to-nginx baseline. The Responses and Messages routes
# read the same provider stream and re-encode it for their own surface; their baseline is nginx
# serving that provider stream. Embeddings are compared with nginx serving the provider's
# embeddings JSON (two inputs of 64 dimensions), which the gateway reads whole, checks and
# rebuilds. Traffic stays on 127.0.0.1; every
# run is bounded in time; every server started is stopped.
#
#   bench/chat_load.sh [build-dir] [seconds-per-run]
# Environment:
#   CONNECTIONS       connection counts, default "1 64"
#   CALLBACK_PERMITS  bridge threads, default 4
#   NGINX_WORKERS     nginx worker processes, default 2
#   GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS
#                     CPU lists (taskset -c) for the gateway, nginx and wrk; unset runs unpinned.
#                     The targets are stated for a gateway on 4 cores, e.g. GATEWAY_CPUS=0-3
#                     NGINX_CPUS=4,5 LOAD_CPUS=6,7.
#   WRK_THREADS       wrk threads at more than one connection, default 2
#   ROUTES            the routes loaded beside Chat: "responses messages embeddings" (default)
#                     or any part of it; empty for Chat alone
#   CAPTURE_SQLITE    1: the gateway captures every Chat exchange into a local SQLite store
#                     (CaptureCollector.sqlite) in the work folder; its rows and size per row are
#                     reported after the runs
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-10}
CONNECTIONS=${CONNECTIONS:-"1 64"}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
WRK_THREADS=${WRK_THREADS:-2}
ROUTES=${ROUTES-"responses messages embeddings"}
for r in $ROUTES; do
  case "$r" in responses | messages | embeddings) ;; *) echo "ROUTES holds responses, messages and embeddings" >&2; exit 2 ;; esac
done
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_run_seconds
for c in $CONNECTIONS; do
  case "$c" in '' | *[!0-9]* | 0) echo "CONNECTIONS holds counts from 1 to 1024" >&2; exit 2 ;; esac
  [ "$c" -le 1024 ] || { echo "CONNECTIONS holds counts from 1 to 1024" >&2; exit 2; }
done
for n in "$CALLBACK_PERMITS" "$NGINX_WORKERS" "$WRK_THREADS"; do
  case "$n" in '' | *[!0-9]* | 0) echo "CALLBACK_PERMITS, NGINX_WORKERS and WRK_THREADS are counts from 1" >&2; exit 2 ;; esac
done
require_module_build

require_load_tools
set_pins

# ---- The mock provider ---------------------------------------------------------------------
start_chat_provider "$NGINX_WORKERS"

# ---- The gateway ---------------------------------------------------------------------------
# shellcheck disable=SC2086
start_server gateway env PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
  --callback-permits "$CALLBACK_PERMITS" --metrics-file "$WORK/metrics.json" \
  --provider-url "http://127.0.0.1:$NGINX_PORT/v1/chat/completions" \
  ${CAPTURE_SQLITE:+--capture-sqlite "$WORK/traffic.db"}
GATEWAY_PORT=$PORT
GATEWAY_PID=$SERVER_PID

GW="http://127.0.0.1:$GATEWAY_PORT/v1/chat/completions"
GW_RESPONSES="http://127.0.0.1:$GATEWAY_PORT/v1/responses"
GW_MESSAGES="http://127.0.0.1:$GATEWAY_PORT/v1/messages"
GW_EMBEDDINGS="http://127.0.0.1:$GATEWAY_PORT/v1/embeddings"
NG="http://127.0.0.1:$NGINX_PORT"
STREAM_BODY='{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}'
COLLECT_BODY='{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}'
RESPONSES_BODY='{"model":"bench-chat","stream":true,"input":"Say hello."}'
MESSAGES_BODY='{"model":"bench-chat","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"Say hello."}]}'
EMBEDDINGS_BODY='{"model":"bench-embed","input":["Say hello.","Bye."]}'

# The checks of lib.sh, as the bench's POST.
check_post() {
  local label=$1 expect=$2 url=$3 body=$4
  check "$label" "$expect" -X POST -H 'content-type: application/json' -H 'authorization: Bearer k' \
    --data-binary "$body" "$url"
}
check_post "gateway streamed" '"content":" today?"' "$GW" "$STREAM_BODY"
check_post "gateway streamed" 'data: [DONE]' "$GW" "$STREAM_BODY"
check_post "gateway collected" '"content":"Hello! How can I help you today?"' "$GW" "$COLLECT_BODY"
check_post "nginx stream" 'data: [DONE]' "$NG/direct/stream" "$STREAM_BODY"
for r in $ROUTES; do
  case "$r" in
    responses) check_post "gateway responses" 'event: response.completed' "$GW_RESPONSES" "$RESPONSES_BODY" ;;
    messages) check_post "gateway messages" 'event: message_stop' "$GW_MESSAGES" "$MESSAGES_BODY" ;;
    embeddings)
      check_post "gateway embeddings" '"model":"bench-embed","usage":{"prompt_tokens":5' "$GW_EMBEDDINGS" "$EMBEDDINGS_BODY"
      check_post "nginx embeddings" '"object":"embedding"' "$NG/direct/embeddings" "$EMBEDDINGS_BODY"
      ;;
  esac
done
check_post "nginx collected" '"object":"chat.completion"' "$NG/direct/collected" "$COLLECT_BODY"

# One wrk script per body: wrk sends the same POST on every request.
lua_script() {
  local file=$1 body=$2
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
    "$body" >"$file"
}
lua_script "$WORK/stream.lua" "$STREAM_BODY"
lua_script "$WORK/collect.lua" "$COLLECT_BODY"
lua_script "$WORK/responses.lua" "$RESPONSES_BODY"
lua_script "$WORK/messages.lua" "$MESSAGES_BODY"
lua_script "$WORK/embeddings.lua" "$EMBEDDINGS_BODY"
# The answer forms in table order, and the nginx run each is compared with.
FORMS="stream collect $ROUTES"
baseline_of() { case "$1" in collect | embeddings) echo "$1" ;; *) echo stream ;; esac; }
label_of() { case "$1" in stream) echo streamed ;; collect) echo collected ;; *) echo "$1" ;; esac; }

# The gateway's own means over one run, from its metrics snapshot before and after (the host
# rewrites it every 200 ms): a bridge call (queued to answered), the provider's first byte
# (attempt start to first byte), the whole request as the attempt guard sees it, and the
# bridge calls per request.
declare -A INSIDE
metrics_copy() { sleep 0.5; cp "$WORK/metrics.json" "$1" 2>/dev/null || echo '{}' >"$1"; }
inside_means() {
  "$PY" - "$1" "$2" <<'EOF'
import json, sys
try:
    a, b = (json.load(open(p)) for p in sys.argv[1:3])
    out = []
    for k in ("bridge_call_ms", "time_to_first_byte_ms", "request_duration_ms"):
        n = b[k]["count"] - a[k]["count"]
        out.append("%.3f" % ((b[k]["sum_ms"] - a[k]["sum_ms"]) / n) if n else "-")
    calls = b["bridge_call_ms"]["count"] - a["bridge_call_ms"]["count"]
    requests = b["request_duration_ms"]["count"] - a["request_duration_ms"]["count"]
    out.append("%.2f" % (calls / requests) if requests else "-")
    print(" ".join(out))
except Exception:
    print("- - - -")
EOF
}
# gw_run KEY CONNECTIONS URL SCRIPT: a wrk run of the gateway with its means beside it.
gw_run() {
  local key=$1
  if [ -n "$GATEWAY_DIED" ]; then RPS[$key]=died; P50[$key]=-; P99[$key]=-; BAD[$key]=-; INSIDE[$key]="- - - -"; return; fi
  metrics_copy "$WORK/before.json"
  wrk_run "$1" "$2" "$3" -s "$4"
  metrics_copy "$WORK/after.json"
  INSIDE[$key]=$(inside_means "$WORK/before.json" "$WORK/after.json")
  gateway_check "$key"
}

read -r load1 load5 load15 _ </proc/loadavg
echo "chat_load: $(nproc) CPUs, load average $load1 $load5 $load15 before the runs; ${DURATION}s per run;" \
  "$CALLBACK_PERMITS bridge threads; $NGINX_WORKERS nginx workers;" \
  "CPUs: gateway ${GATEWAY_CPUS:-any}, nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
# Warm-up: the gateway's and nginx's connections, caches and allocator arenas.
wrk_run warm-gw 8 "$GW" -s "$WORK/collect.lua" >/dev/null
# The runs of one connection count follow each other, baseline beside gateway.
for c in $CONNECTIONS; do
  wrk_run "ng-stream-$c" "$c" "$NG/direct/stream" -s "$WORK/stream.lua"
  gw_run "gw-stream-$c" "$c" "$GW" "$WORK/stream.lua"
  wrk_run "ng-collect-$c" "$c" "$NG/direct/collected" -s "$WORK/collect.lua"
  gw_run "gw-collect-$c" "$c" "$GW" "$WORK/collect.lua"
  for r in $ROUTES; do
    case "$r" in
      responses) gw_run "gw-responses-$c" "$c" "$GW_RESPONSES" "$WORK/responses.lua" ;;
      messages) gw_run "gw-messages-$c" "$c" "$GW_MESSAGES" "$WORK/messages.lua" ;;
      embeddings)
        wrk_run "ng-embeddings-$c" "$c" "$NG/direct/embeddings" -s "$WORK/embeddings.lua"
        gw_run "gw-embeddings-$c" "$c" "$GW_EMBEDDINGS" "$WORK/embeddings.lua"
        ;;
    esac
  done
done
read -r load1 load5 load15 _ </proc/loadavg
echo "load average after the runs: $load1 $load5 $load15"
if [ -n "${CAPTURE_SQLITE:-}" ]; then
  "$PY" - "$WORK/traffic.db" <<'EOF'
import os, sqlite3, sys
path = sys.argv[1]
with sqlite3.connect(path) as db:
    rows, payload = db.execute("SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM gateway_captures").fetchone()
    pages = db.execute("PRAGMA page_count").fetchone()[0] * db.execute("PRAGMA page_size").fetchone()[0]
files = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
per = lambda n: "%.0f" % (n / rows) if rows else "-"
print("capture store: %d rows; payload %s B/row; database pages %s B/row; files with the log %s B/row"
      % (rows, per(payload), per(pages), per(files)))
EOF
fi

echo
echo "latency in microseconds; 'x' columns are gateway / direct-to-nginx of the same answer form;"
echo "'added' is gateway minus direct; 'errors' counts non-2xx answers and socket errors of the gateway run"
printf '%-9s %5s | %9s %8s %8s %6s | %9s %8s %8s | %7s %6s %6s | %8s %8s\n' \
  answer conns "gw req/s" "gw p50" "gw p99" errors "ng req/s" "ng p50" "ng p99" "req/s x" "p50 x" "p99 x" \
  "added50" "added99"
for c in $CONNECTIONS; do
  for form in $FORMS; do
    gw="gw-$form-$c"
    ng="ng-$(baseline_of "$form")-$c"
    printf '%-9s %5s | %9s %8s %8s %6s | %9s %8s %8s | %7s %6s %6s | %8s %8s\n' \
      "$(label_of "$form")" "$c" \
      "${RPS[$gw]}" "${P50[$gw]}" "${P99[$gw]}" "${BAD[$gw]}" "${RPS[$ng]}" "${P50[$ng]}" "${P99[$ng]}" \
      "$(ratio "${RPS[$gw]}" "${RPS[$ng]}")" "$(ratio "${P50[$gw]}" "${P50[$ng]}")" \
      "$(ratio "${P99[$gw]}" "${P99[$ng]}")" "$(minus "${P50[$gw]}" "${P50[$ng]}")" \
      "$(minus "${P99[$gw]}" "${P99[$ng]}")"
  done
done
for c in $CONNECTIONS; do
  for form in stream collect $(case " $ROUTES " in *" embeddings "*) echo embeddings ;; esac); do
    [ "${BAD[ng-$form-$c]}" = 0 ] || echo "note: nginx $form at $c connections had ${BAD[ng-$form-$c]} errors"
  done
done
echo
echo "inside the gateway, means per run in milliseconds (from its metrics snapshot)"
printf '%-9s %5s | %12s %12s %12s %14s\n' answer conns "bridge call" "first byte" "request" "calls/request"
for c in $CONNECTIONS; do
  for form in $FORMS; do
    read -r bridge first whole calls <<<"${INSIDE[gw-$form-$c]:-- - - -}"
    printf '%-9s %5s | %12s %12s %12s %14s\n' "$(label_of "$form")" "$c" \
      "$bridge" "$first" "$whole" "$calls"
  done
done
echo "targets: added p99 <= 150 us at 1 connection; >= 45000 collected requests/s on 4 gateway cores"
if [ -n "$GATEWAY_DIED" ]; then
  echo "FAILED: the gateway died ($GATEWAY_DIED)" >&2
  exit 3
fi
