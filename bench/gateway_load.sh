#!/usr/bin/env bash
# Load figures for the gateway's operational endpoints against minimal servers measured in the
# same run: requests/s and p99 latency of GET /health/live (answered natively) and GET /v1/models
# (a round trip through the bridge threads into Python) over HTTP/1.1 (wrk) and cleartext HTTP/2
# with prior knowledge (h2load), at 1, 64 and 256 connections. The baselines are a bare Beast
# server (HTTP/1.1) and a bare nghttp2 server (HTTP/2), both answering /health/live with the same
# body. Traffic stays on 127.0.0.1; every run is bounded in time; every server started is stopped.
#
#   bench/gateway_load.sh [build-dir] [seconds-per-run]
# Environment: CONNECTIONS (default "1 64 256"), H2_STREAMS (concurrent streams per HTTP/2
# connection, default 1), CALLBACK_PERMITS (bridge threads, default 4).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-5}
CONNECTIONS=${CONNECTIONS:-"1 64 256"}
H2_STREAMS=${H2_STREAMS:-1}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
PY=/usr/bin/python3
BEAST="$BUILD_DIR/bench/minimal_beast_server"
H2="$BUILD_DIR/bench/minimal_h2_server"

case "$DURATION" in '' | *[!0-9]* | 0) echo "seconds-per-run must be a whole number from 1 to 60" >&2; exit 2 ;; esac
[ "$DURATION" -le 60 ] || { echo "seconds-per-run must be a whole number from 1 to 60" >&2; exit 2; }
for c in $CONNECTIONS; do
  case "$c" in '' | *[!0-9]* | 0) echo "CONNECTIONS holds counts from 1 to 1024" >&2; exit 2 ;; esac
  [ "$c" -le 1024 ] || { echo "CONNECTIONS holds counts from 1 to 1024" >&2; exit 2; }
done
for binary in "$BEAST" "$H2"; do
  [ -x "$binary" ] || { echo "build $binary first (cmake --build $BUILD_DIR --target $(basename "$binary"))" >&2; exit 1; }
done
[ -e "$BUILD_DIR/python" ] || { echo "configure $BUILD_DIR with -DQVN_BUILD_PYTHON=ON and build qvn_gateway_native" >&2; exit 1; }
for tool in wrk h2load curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian: wrk, nghttp2-client, curl)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
WRK_THREADS=${WRK_THREADS:-4}

start_server gateway env PYTHONPATH="$BUILD_DIR/python" "$PY" "$HERE/gateway_host.py" --callback-permits "$CALLBACK_PERMITS"
GATEWAY_PORT=$PORT
GATEWAY_PID=$SERVER_PID
start_server beast "$BEAST"
BEAST_PORT=$PORT
start_server h2 "$H2"
H2_PORT=$PORT

AUTH="Authorization: Bearer k"
# Every target must answer 200 before it is loaded: a load of 401s or 404s measures nothing.
check "gateway HTTP/1.1 /health/live" '"live"' "http://127.0.0.1:$GATEWAY_PORT/health/live"
check "gateway HTTP/2 /health/live" '"live"' --http2-prior-knowledge "http://127.0.0.1:$GATEWAY_PORT/health/live"
check "gateway HTTP/1.1 /v1/models" 'bench-chat' -H "$AUTH" "http://127.0.0.1:$GATEWAY_PORT/v1/models"
check "gateway HTTP/2 /v1/models" 'bench-chat' --http2-prior-knowledge -H "$AUTH" "http://127.0.0.1:$GATEWAY_PORT/v1/models"
check "Beast baseline" '"live"' "http://127.0.0.1:$BEAST_PORT/health/live"
check "nghttp2 baseline" '"live"' --http2-prior-knowledge "http://127.0.0.1:$H2_PORT/health/live"

gw_run() {
  local runner=$1 key=$2
  shift 2
  if [ -n "$GATEWAY_DIED" ]; then RPS[$key]=died; P99[$key]=-; BAD[$key]=-; return; fi
  "$runner" "$key" "$@"
  gateway_check "$key"
}
threads_for() { local c=$1; echo $(( c < 4 ? c : 4 )); }

# h2load has no percentiles of its own: its per-request log (duration in microseconds) gives p99.
h2_run() {
  local key=$1 conns=$2 url=$3
  shift 3
  rm -f "$WORK/h2.log"
  h2load -t"$(threads_for "$conns")" -c"$conns" -m"$H2_STREAMS" -D "$DURATION" -T 10 -N 10 --log-file="$WORK/h2.log" "$@" "$url" \
    >"$WORK/h2.txt" 2>&1 || true
  RPS[$key]=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) == "req/s,") print $(i-1)}' "$WORK/h2.txt")
  P99[$key]=$( (sort -n -k3 "$WORK/h2.log" 2>/dev/null || true) | awk '{d[NR] = $3} END {if (NR) {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.1f", d[i]} else printf "-"}')
  BAD[$key]=$(awk '/^requests:/ {n += $(NF-5) + $(NF-3) + $(NF-1)} /^status codes:/ {n += $(NF-5) + $(NF-3) + $(NF-1)} END {print n + 0}' "$WORK/h2.txt")
  if [ "$(awk '/^requests:/ {print $8}' "$WORK/h2.txt")" = 0 ] || [ -z "${RPS[$key]}" ]; then
    RPS[$key]="-"
    echo "h2load failed for $key:" >&2
    grep -iE 'error|fail|connect' "$WORK/h2.txt" | head -n 5 >&2 || true
  fi
}

GW="http://127.0.0.1:$GATEWAY_PORT"
read -r load1 load5 load15 _ </proc/loadavg
echo "gateway_load: $(nproc) CPUs, load average $load1 $load5 $load15 before the runs; ${DURATION}s per run;" \
  "HTTP/2 at $H2_STREAMS stream(s) per connection; $CALLBACK_PERMITS bridge threads"
for c in $CONNECTIONS; do
  gw_run wrk_run "h1 live gw $c" "$c" "$GW/health/live"
  gw_run wrk_run "h1 models gw $c" "$c" "$GW/v1/models" -H "$AUTH"
  wrk_run "h1 live base $c" "$c" "http://127.0.0.1:$BEAST_PORT/health/live"
  gw_run h2_run "h2 live gw $c" "$c" "$GW/health/live"
  gw_run h2_run "h2 models gw $c" "$c" "$GW/v1/models" -H "$AUTH"
  h2_run "h2 live base $c" "$c" "http://127.0.0.1:$H2_PORT/health/live"
done
read -r load1 load5 load15 _ </proc/loadavg
echo "load average after the runs: $load1 $load5 $load15"


echo
echo "requests/s and p99 latency (microseconds); ratios are gateway / baseline on /health/live of the same protocol;"
echo "'errors' counts non-2xx answers, socket errors and failed requests of the gateway run"
printf '%-8s %-13s %5s | %10s %9s %6s | %10s %9s | %9s %9s\n' \
  protocol path conns "gw req/s" "gw p99" errors "base req/s" "base p99" "req/s x" "p99 x"
for proto in h1 h2; do
  for path in live models; do
    for c in $CONNECTIONS; do
      gw="$proto $path gw $c"
      base="$proto live base $c"
      printf '%-8s %-13s %5s | %10s %9s %6s | %10s %9s | %9s %9s\n' \
        "$([ "$proto" = h1 ] && echo HTTP/1.1 || echo HTTP/2)" \
        "$([ "$path" = live ] && echo /health/live || echo /v1/models)" "$c" \
        "${RPS[$gw]}" "${P99[$gw]}" "${BAD[$gw]}" "${RPS[$base]}" "${P99[$base]}" \
        "$(ratio "${RPS[$gw]}" "${RPS[$base]}")" "$(ratio "${P99[$gw]}" "${P99[$base]}")"
    done
  done
done
for c in $CONNECTIONS; do
  for proto in h1 h2; do
    [ "${BAD[$proto live base $c]}" = 0 ] || echo "note: baseline $proto at $c connections had ${BAD[$proto live base $c]} errors"
  done
done
if [ -n "$GATEWAY_DIED" ]; then
  echo "FAILED: the gateway died ($GATEWAY_DIED)" >&2
  exit 3
fi
