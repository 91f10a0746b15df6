#!/usr/bin/env bash
# Heap allocation calls per Chat request (or streamed Responses or Messages request): the gateway's host (bench/chat_host.py) runs under
# heaptrack in front of the nginx mock provider of bench/chat_load.sh, twice: once answering one
# request and once answering that one and a wrk load besides. The calls of the second run beyond
# the first, over the requests wrk had answered, are the calls per request (the process's start
# and stop cancel out). Printed: requests, calls, calls per request and, with TOP, the call
# sites of the loaded run by number of calls (heaptrack_print's list of allocators). Traffic
# stays on 127.0.0.1; every server started is stopped.
#
#   bench/heap_calls.sh [build-dir] [seconds]
# Environment:
#   CONNECTIONS      connections of the load, default 64
#   FORM             collect (default) or stream: the Chat body the load sends; responses or
#                    messages: a streamed /v1/responses or /v1/messages request instead (the bodies
#                    of bench/chat_load.sh)
#   CALLBACK_PERMITS bridge threads, default 4
#   NGINX_WORKERS    nginx worker processes, default 2
#   GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS   CPU lists (taskset -c), as in bench/chat_load.sh
#   TOP              call sites listed, default 0 (none)
#   KEEP             a folder the heaptrack files are copied to
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-5}
CONNECTIONS=${CONNECTIONS:-64}
FORM=${FORM:-collect}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
TOP=${TOP:-0}
PY=/usr/bin/python3

case "$DURATION" in '' | *[!0-9]* | 0) echo "seconds must be a whole number from 1 to 120" >&2; exit 2 ;; esac
[ "$DURATION" -le 120 ] || { echo "seconds must be a whole number from 1 to 120" >&2; exit 2; }
case "$FORM" in
  collect | stream | responses | messages) ;;
  *) echo "FORM is collect, stream, responses or messages" >&2; exit 2 ;;
esac
case "$TOP" in '' | *[!0-9]*) echo "TOP is a count" >&2; exit 2 ;; esac
[ -e "$BUILD_DIR/python" ] || { echo "configure $BUILD_DIR with -DQVN_BUILD_PYTHON=ON and build qvn_gateway_native" >&2; exit 1; }
command -v heaptrack >/dev/null && command -v heaptrack_print >/dev/null ||
  { echo "heaptrack is missing (Debian: heaptrack)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_load_tools
require_counts "CONNECTIONS, CALLBACK_PERMITS and NGINX_WORKERS are counts from 1" \
  "$CONNECTIONS" "$CALLBACK_PERMITS" "$NGINX_WORKERS"
set_pins
start_chat_provider "$NGINX_WORKERS"

ROUTE_PATH=/v1/chat/completions
case "$FORM" in
  collect)
    BODY='{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}'
    EXPECT='"content":"Hello! How can I help you today?"' ;;
  stream)
    BODY='{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}'
    EXPECT='data: [DONE]' ;;
  responses)
    ROUTE_PATH=/v1/responses
    BODY='{"model":"bench-chat","stream":true,"input":"Say hello."}'
    EXPECT='event: response.completed' ;;
  messages)
    ROUTE_PATH=/v1/messages
    BODY='{"model":"bench-chat","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"Say hello."}]}'
    EXPECT='event: message_stop' ;;
esac
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
  "$BODY" >"$WORK/load.lua"

# heaptrack_run NAME LOADED: the host under heaptrack on a free port, one checked request, wrk's
# load when LOADED is 1, then a graceful stop; CALLS[NAME] and REQUESTS[NAME] are set.
declare -A CALLS REQUESTS
heaptrack_run() {
  local name=$1 loaded=$2 port host child
  port=$(free_port)
  # shellcheck disable=SC2086
  PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN heaptrack -o "$WORK/heap-$name" "$PY" "$HERE/chat_host.py" \
    --port "$port" --callback-permits "$CALLBACK_PERMITS" \
    --provider-url "http://127.0.0.1:$NGINX_PORT/v1/chat/completions" </dev/null >"$WORK/heap-$name.log" 2>&1 &
  host=$!
  PIDS+=("$host")
  for _ in $(seq 600); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health/live" && break
    kill -0 "$host" 2>/dev/null || { echo "the host under heaptrack exited:" >&2; cat "$WORK/heap-$name.log" >&2; exit 1; }
    sleep 0.05
  done
  GW="http://127.0.0.1:$port$ROUTE_PATH"
  check "gateway $name" "$EXPECT" -X POST -H 'content-type: application/json' -H 'authorization: Bearer k' \
    --data-binary "$BODY" "$GW"
  REQUESTS[$name]=0
  if [ "$loaded" = 1 ]; then
    # shellcheck disable=SC2086
    ${LOAD_PIN:-} wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s -s "$WORK/load.lua" "$GW" \
      >"$WORK/wrk-$name.txt" 2>&1 || true
    REQUESTS[$name]=$(awk '/ requests in / {print $1}' "$WORK/wrk-$name.txt")
    local bad
    bad=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' \
      "$WORK/wrk-$name.txt")
    [ "$bad" = 0 ] || { echo "the load had $bad failed requests:" >&2; cat "$WORK/wrk-$name.txt" >&2; exit 1; }
  fi
  # The host is heaptrack's child: stopped gracefully, heaptrack then writes its file.
  child=$(pgrep -P "$host" -f chat_host.py | head -n1 || true)
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  local file
  file=$(ls "$WORK/heap-$name".*zst 2>/dev/null | head -n1 || true)
  [ -n "$file" ] || file=$(ls "$WORK/heap-$name"* | grep -v '\.log$' | head -n1)
  heaptrack_print -f "$file" --print-allocators 1 --print-peaks 0 --print-leaks 0 --print-temporary 0 \
    >"$WORK/print-$name.txt" 2>/dev/null || true
  CALLS[$name]=$(awk '/^calls to allocation functions:/ {print $5}' "$WORK/print-$name.txt")
  [ -n "${CALLS[$name]}" ] || { echo "heaptrack_print gave no totals for $name" >&2; tail -n 20 "$WORK/print-$name.txt" >&2; exit 1; }
  [ -z "${KEEP:-}" ] || { mkdir -p "$KEEP"; cp "$file" "$WORK/print-$name.txt" "$KEEP/"; }
}

heaptrack_run idle 0
heaptrack_run loaded 1

echo "heap calls: $FORM at $CONNECTIONS connections for ${DURATION}s; CPUs: gateway ${GATEWAY_CPUS:-any}," \
  "nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
printf '%-10s %10s %12s\n' run requests "alloc calls"
printf '%-10s %10s %12s\n' idle 1 "${CALLS[idle]}"
printf '%-10s %10s %12s\n' loaded "$((REQUESTS[loaded] + 1))" "${CALLS[loaded]}"
awk -v a="${CALLS[loaded]}" -v b="${CALLS[idle]}" -v n="${REQUESTS[loaded]}" \
  'BEGIN { if (n > 0) printf "allocation calls per request: %.1f\n", (a - b) / n; else print "no requests answered" }'

if [ "$TOP" -gt 0 ]; then
  echo
  echo "call sites of the loaded run by calls (heaptrack_print)"
  awk '/^MOST CALLS TO ALLOCATION FUNCTIONS/ {on = 1; next} on && /^[A-Z][A-Z ]+$/ {exit} on' \
    "$WORK/print-loaded.txt" | awk -v top="$TOP" '/^[0-9]+ calls to allocation functions/ {n++} n > top {exit} {print "  " $0}'
fi
