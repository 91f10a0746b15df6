# Shared steps of the load scripts (sourced, not run): a work folder whose servers are stopped on
# exit, servers that print their port, nginx serving static files, wrk runs read into tables, and
# the checks that a target answers before it is loaded. Expects PY and, for wrk_run, DURATION.

# "taskset -c LIST" when a CPU list is given, nothing otherwise.
pin() { [ -n "${1:-}" ] && echo "taskset -c $1" || true; }

# The pins of the gateway, nginx and wrk from GATEWAY_CPUS, NGINX_CPUS and LOAD_CPUS.
set_pins() {
  GATEWAY_PIN=$(pin "${GATEWAY_CPUS:-}")
  NGINX_PIN=$(pin "${NGINX_CPUS:-}")
  LOAD_PIN=$(pin "${LOAD_CPUS:-}")
}

# Exits unless wrk, curl, nginx and taskset are all installed.
require_load_tools() {
  local tool
  for tool in wrk curl nginx taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (Debian: wrk, curl, nginx, util-linux)" >&2; exit 1; }
  done
}

# Exits with the message unless every value after it is a whole number from 1.
require_counts() {
  local message=$1 n
  shift
  for n in "$@"; do
    case "$n" in '' | *[!0-9]* | 0) echo "$message" >&2; exit 2 ;; esac
  done
}

# Exits unless DURATION, the seconds of each run, is a whole number from 1 to 120.
require_run_seconds() {
  case "$DURATION" in '' | *[!0-9]* | 0) echo "seconds-per-run must be a whole number from 1 to 120" >&2; exit 2 ;; esac
  [ "$DURATION" -le 120 ] || { echo "seconds-per-run must be a whole number from 1 to 120" >&2; exit 2; }
}

# Exits unless BUILD_DIR holds the module.
require_module_build() {
  [ -e "$BUILD_DIR/python" ] || { echo "configure $BUILD_DIR with -DQVN_BUILD_PYTHON=ON and build qvn_gateway_native" >&2; exit 1; }
}

# Exits unless every build folder given holds the module (scripts that compare builds).
require_module_builds() {
  local b
  for b in "$@"; do
    [ -e "$b/python" ] || { echo "$b has no python/: build qvn_gateway_native there" >&2; exit 1; }
  done
}

# The median of the numbers read (whitespace apart; "-" entries skipped), "-" when there are none.
median() {
  tr ' ' '\n' | grep -v -e '^$' -e '^-$' | sort -g |
    awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  # A server that ignores TERM for 10 s is killed.
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts a server that prints its port on stdout; sets PORT and SERVER_PID.
start_server() {
  local name=$1
  shift
  "$@" </dev/null >"$WORK/$name.port" 2>"$WORK/$name.log" &
  PIDS+=($!)
  local pid=$!
  SERVER_PID=$pid
  # SERVER_START_TICKS of 50 ms (default 10 s); a server under valgrind needs more.
  for _ in $(seq "${SERVER_START_TICKS:-200}"); do
    [ -s "$WORK/$name.port" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "$name exited before listening:" >&2; cat "$WORK/$name.log" >&2; exit 1; }
    sleep 0.05
  done
  PORT=$(head -n1 "$WORK/$name.port")
  [ -n "$PORT" ] || { echo "$name did not start listening" >&2; exit 1; }
}

# nginx in the foreground, unprivileged, serving $WORK/www with the given workers and `location`
# blocks, on a free port (NGINX_PORT, NGINX_PID); pinned by $NGINX_PIN. Returns once a request
# for the probe path (with the curl arguments after it) answers.
start_nginx() {
  local workers=$1 locations=$2 probe=$3
  shift 3
  mkdir -p "$WORK/www" "$WORK/nginx"
  NGINX_PORT=$(free_port)
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  etag off;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    root $WORK/www;
$locations
  }
}
EOF
  local run=()
  if [ "$(id -u)" = 0 ]; then
    # As root, nginx itself runs as nobody: it only needs to read its files and write its temp dir.
    chown -R nobody:nogroup "$WORK/nginx"
    chmod -R a+rX "$WORK/www"
    run=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  # shellcheck disable=SC2086
  ${NGINX_PIN:-} "${run[@]}" nginx -e stderr -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" </dev/null \
    >"$WORK/nginx.log" 2>&1 &
  PIDS+=($!)
  NGINX_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$@" "http://127.0.0.1:$NGINX_PORT$probe" && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || { echo "nginx exited:" >&2; cat "$WORK/nginx.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "nginx did not answer" >&2
  exit 1
}

# The mock provider of the Chat benchmarks, on nginx (sets NGINX_PORT): a short answer in the
# OpenAI-compatible stream form (role, five content pieces, the finish, usage, [DONE]) at
# /v1/chat/completions and /direct/stream, and the chat.completion a collected answer of it reads
# as at /direct/collected, each answering POST.
start_chat_provider() {
  local workers=$1
  mkdir -p "$WORK/www/v1/chat" "$WORK/www/direct" "$WORK/nginx"
  "$PY" - "$WORK/www" <<'EOF'
import json, sys
root = sys.argv[1]
def compact(v): return json.dumps(v, separators=(",", ":"))
def chunk(delta, finish=None, usage=None):
    value = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1733788800,
             "model": "provider-model", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        value["choices"] = []
        value["usage"] = usage
    return value
pieces = ["Hello", "! How", " can I", " help you", " today?"]
usage = {"prompt_tokens": 9, "completion_tokens": 8, "total_tokens": 17}
frames = [chunk({"role": "assistant", "content": ""})] + [chunk({"content": p}) for p in pieces]
frames += [chunk({}, "stop"), chunk({}, usage=usage)]
sse = "".join("data: " + compact(f) + "\n\n" for f in frames) + "data: [DONE]\n\n"
completion = {"id": "chatcmpl-bench", "object": "chat.completion", "created": 1733788800, "model": "provider-model",
              "choices": [{"index": 0, "message": {"role": "assistant", "content": "".join(pieces), "refusal": None},
                           "finish_reason": "stop", "logprobs": None}], "usage": usage}
# An embeddings answer for two inputs of 64 dimensions each (the body /v1/embeddings reads).
vector = lambda seed: [round(((seed * 7919 + i * 104729) % 2001 - 1000) / 1000.0, 6) for i in range(64)]
embeddings = {"object": "list", "model": "provider-embed",
              "data": [{"object": "embedding", "index": i, "embedding": vector(i + 1)} for i in range(2)],
              "usage": {"prompt_tokens": 5, "total_tokens": 5}}
for path, text in (("v1/chat/completions", sse), ("direct/stream", sse), ("direct/collected", compact(completion)),
                   ("v1/embeddings", compact(embeddings)), ("direct/embeddings", compact(embeddings))):
    with open(root + "/" + path, "w") as f:
        f.write(text)
EOF
  # nginx answers POST to a static file with 405; error_page turns that into the file itself
  # (the internal redirect is a GET).
  start_nginx "$workers" '    location = /v1/chat/completions { default_type text/event-stream; error_page 405 =200 $uri; }
    location = /direct/stream { default_type text/event-stream; error_page 405 =200 $uri; }
    location = /direct/collected { default_type application/json; error_page 405 =200 $uri; }
    location = /v1/embeddings { default_type application/json; error_page 405 =200 $uri; }
    location = /direct/embeddings { default_type application/json; error_page 405 =200 $uri; }' \
    /direct/collected -X POST
}

# Every target must answer 200 with the expected text before it is loaded: a load of errors
# measures nothing. The rest are curl arguments, the URL last.
check() {
  local label=$1 expect=$2
  shift 2
  local body
  body=$(curl -sS --max-time 5 --fail "$@") || {
    echo "$label: request failed" >&2
    [ -f "$WORK/gateway.log" ] && tail -n 20 "$WORK/gateway.log" >&2
    exit 1
  }
  case "$body" in *"$expect"*) ;; *) echo "$label: unexpected body $body" >&2; exit 1 ;; esac
}

# Latency texts ("850.00us", "1.25ms", "2.00s") as microseconds, and as milliseconds.
to_us() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); printf "%.1f", t }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); printf "%.1f", t * 1000 }
    else if (t ~ /m$/) { sub(/m$/, "", t); printf "%.1f", t * 60000000 }
    else if (t ~ /s$/) { sub(/s$/, "", t); printf "%.1f", t * 1000000 }
    else printf "-" }'
}
to_ms() {
  local us
  us=$(to_us "$1")
  awk -v u="$us" 'BEGIN { if (u !~ /^[0-9.]+$/) print "-"; else printf "%.3f", u / 1000 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
minus() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/) print "-"; else printf "%.1f", a - b }'
}

# wrk --latency for DURATION seconds into RPS, P50, P99 (microseconds) and BAD (non-2xx answers
# and socket errors) under `key`; the rest are wrk arguments. Threads: at most WRK_THREADS (2).
declare -A RPS P50 P99 BAD
wrk_run() {
  local key=$1 conns=$2 url=$3 threads limit=${WRK_THREADS:-2}
  shift 3
  threads=$((conns < limit ? conns : limit))
  # shellcheck disable=SC2086
  ${LOAD_PIN:-} wrk -t"$threads" -c"$conns" -d"${DURATION}s" --timeout 10s --latency "$@" "$url" \
    >"$WORK/wrk-$key.txt" 2>&1 || true
  local out="$WORK/wrk-$key.txt"
  RPS[$key]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  P50[$key]=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
  P99[$key]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  BAD[$key]=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' "$out")
  case "${RPS[$key]}" in '' | 0 | 0.00) RPS[$key]="-"; echo "wrk failed for $key:" >&2; tail -n 5 "$out" >&2 ;; esac
}

# A gateway that dies under load is a result: gateway_check reports it once (GATEWAY_DIED) with
# the tail of its log, and the callers skip its later runs.
GATEWAY_DIED=""
gateway_check() {
  local key=$1 pid=${2:-$GATEWAY_PID} log=${3:-$WORK/gateway.log} status=0
  [ -z "$GATEWAY_DIED" ] || return 0
  kill -0 "$pid" 2>/dev/null && return 0
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" -gt 128 ]; then GATEWAY_DIED="killed by signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
  else GATEWAY_DIED="exit status $status"; fi
  GATEWAY_DIED="$GATEWAY_DIED, noticed after '$key'"
  echo "the gateway died: $GATEWAY_DIED; its log:" >&2
  tail -n 20 "$log" >&2 || true
}
