#!/usr/bin/env bash
# Instructions the gateway runs per request, counted by callgrind: unlike timings on a shared
# machine, the count repeats from run to run. After a warm-up, REQUESTS sequential requests go
# over one kept-alive connection to /v1/models (bench/gateway_host.py, one control-plane call
# answered by a constant), to /v1/chat/completions and /v1/responses, collected and streamed, and
# to /v1/messages, streamed (bench/chat_host.py in front of nginx serving the mock provider of
# bench/chat_load.sh, with the bodies bench/chat_load.sh sends). Reported: the instructions
# of the busiest thread (the worker that served the connection) divided by the requests, and
# those of all the bridge threads together. Traffic stays on 127.0.0.1; every server started is
# stopped.
#
#   bench/instructions.sh [build-dir] [requests]
# ONLY="NAME ..." measures only those rows (models chat-collected chat-streamed responses-streamed
# responses-collected messages-streamed).
# KEEP_PROFILES=DIR keeps the callgrind dumps there (DIR/NAME/), for callgrind_annotate.
# The module is copied without its debug information first (valgrind cannot read it whole).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
REQUESTS=${2:-200}
PY=/usr/bin/python3

case "$REQUESTS" in '' | *[!0-9]* | 0) echo "requests must be a whole number from 1" >&2; exit 2 ;; esac
[ -e "$BUILD_DIR/python" ] || { echo "$BUILD_DIR has no python/: build qvn_gateway_native there" >&2; exit 1; }
for tool in valgrind callgrind_control objcopy; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian: valgrind, binutils)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_load_tools
set_pins
SERVER_START_TICKS=1200

mkdir -p "$WORK/module"
for f in "$BUILD_DIR"/python/*; do
  case "$f" in
    *.so) objcopy --strip-debug "$f" "$WORK/module/$(basename "$f")" ;;
    *) cp "$f" "$WORK/module/" ;;
  esac
done

# libhwy (pulled in by FFmpeg's image codecs) reads its timer with rdtscp when it loads, which
# valgrind 3.19 cannot run: a preloaded stand-in for that one function keeps the module loadable.
PRELOAD=""
# (grep without -q reads all of ldd's output: stopping early would fail the pipe.)
if ldd "$BUILD_DIR"/python/*.so | grep 'libhwy\.so' >/dev/null; then
  printf 'unsigned long _ZN3hwy8platform15TimerResolutionEv(void) { return 1; }\n' >"$WORK/hwy_timer.c"
  echo 'HWY_0 { global: _ZN3hwy8platform15TimerResolutionEv; };' >"$WORK/hwy_timer.map"
  cc -shared -fPIC -O2 -Wl,--version-script="$WORK/hwy_timer.map" -o "$WORK/hwy_timer.so" "$WORK/hwy_timer.c"
  PRELOAD="$WORK/hwy_timer.so"
fi

start_chat_provider 1

# Sends N requests over one connection; every answer must be a 200 (holding EXPECT when set: a
# stream that failed is a 200 too).
cat >"$WORK/client.py" <<'EOF'
import http.client, sys
port, count, path, body, expect = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].encode()
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
headers = {"authorization": "Bearer k", "content-type": "application/json"}
for _ in range(count):
    connection.request("POST" if body else "GET", path, body.encode() or None, headers)
    answer = connection.getresponse()
    data = answer.read()
    if answer.status != 200 or expect not in data:
        sys.exit("answer %d: %r" % (answer.status, data[:200]))
EOF

# measure NAME PATH BODY -- host command...: prints instructions per request. Every answer must
# hold EXPECT (empty: any 200 does).
EXPECT=
measure() {
  local name=$1 path=$2 body=$3
  shift 4
  case " ${ONLY:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  local out="$WORK/cg-$name"
  mkdir -p "$out"
  start_server "gw-$name" env PYTHONPATH="$WORK/module" ${PRELOAD:+LD_PRELOAD="$PRELOAD"} valgrind --tool=callgrind --separate-threads=yes \
    --callgrind-out-file="$out/cg.out" "$PY" "$@"
  local port=$PORT pid=$SERVER_PID
  "$PY" "$WORK/client.py" "$port" 20 "$path" "$body" "$EXPECT"
  callgrind_control -z "$pid" >/dev/null 2>&1 || { echo "callgrind_control failed for $name" >&2; exit 1; }
  "$PY" "$WORK/client.py" "$port" "$REQUESTS" "$path" "$body" "$EXPECT"
  callgrind_control -d "$pid" >/dev/null 2>&1 || { echo "callgrind_control failed for $name" >&2; exit 1; }
  stop_pid "$pid"
  # The dump after the zeroing holds one file per thread, each with its "summary:" total. Thread
  # names are not in the dumps: the bridge threads are the ones that ran the interpreter, and a
  # worker never does.
  local busiest=0 bridge=0 file total
  for file in "$out"/cg.out.1-*; do
    total=$(awk '/^summary:/ {print $2}' "$file")
    [ -n "$total" ] || continue
    [ "$total" -gt "$busiest" ] && busiest=$total
    if grep -q "_PyEval_EvalFrameDefault" "$file"; then bridge=$((bridge + total)); fi
  done
  printf '%-22s %12d %16d\n' "$name" $((busiest / REQUESTS)) $((bridge / REQUESTS))
  if [ -n "${KEEP_PROFILES:-}" ]; then mkdir -p "$KEEP_PROFILES/$name" && cp "$out"/cg.out* "$KEEP_PROFILES/$name/"; fi
}

printf '%-22s %12s %16s\n' "request" "worker/req" "bridge/req"
measure models /v1/models "" -- "$HERE/gateway_host.py"
provider="http://127.0.0.1:$NGINX_PORT/v1/chat/completions"
measure chat-collected /v1/chat/completions \
  '{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}' \
  -- "$HERE/chat_host.py" --provider-url "$provider"
measure chat-streamed /v1/chat/completions \
  '{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}' \
  -- "$HERE/chat_host.py" --provider-url "$provider"
EXPECT='event: response.completed'
measure responses-streamed /v1/responses '{"model":"bench-chat","stream":true,"input":"Say hello."}' \
  -- "$HERE/chat_host.py" --provider-url "$provider"
EXPECT='"status":"completed"'
measure responses-collected /v1/responses '{"model":"bench-chat","stream":false,"input":"Say hello."}' \
  -- "$HERE/chat_host.py" --provider-url "$provider"
EXPECT='event: message_stop'
measure messages-streamed /v1/messages \
  '{"model":"bench-chat","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"Say hello."}]}' \
  -- "$HERE/chat_host.py" --provider-url "$provider"
