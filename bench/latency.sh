#!/usr/bin/env bash
# Latency of the gateway's cheapest answers against the floors of the same run: nginx answering a
# static 200 and the minimal Beast server, both at 1 connection; the gateway's /health/live
# (native) at 1 and 64 connections; /health/ready (one control-plane call) at 1 connection;
# /v1/models (one control-plane call answered by a constant) at 64 connections; and the CPU the
# gateway process burns over 10 s without any request. With BEFORE_BUILD set, a second gateway
# built from another tree is measured in the same run, run beside run, for before/after ratios.
# Traffic stays on 127.0.0.1; every run is bounded in time; every server started is stopped.
#
#   bench/latency.sh [build-dir] [seconds-per-run]
# Environment:
#   BEFORE_BUILD      another build directory (python/ and bench/minimal_beast_server) to compare
#   CALLBACK_PERMITS  bridge threads, default 4
#   GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS
#                     CPU lists (taskset -c) for the gateway (and the Beast server), nginx and wrk;
#                     unset runs unpinned. E.g. GATEWAY_CPUS=0-3 NGINX_CPUS=4,5 LOAD_CPUS=6,7.
#   IDLE_SECONDS      length of the idle CPU measurement, default 10
#   CHAT=1            also runs bench/chat_load.sh at 1 connection (Chat only) for its added p99
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-5}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
IDLE_SECONDS=${IDLE_SECONDS:-10}
BEFORE_BUILD=${BEFORE_BUILD:-}
PY=/usr/bin/python3

case "$DURATION" in '' | *[!0-9]* | 0) echo "seconds-per-run must be a whole number from 1 to 60" >&2; exit 2 ;; esac
[ "$DURATION" -le 60 ] || { echo "seconds-per-run must be a whole number from 1 to 60" >&2; exit 2; }
case "$IDLE_SECONDS" in '' | *[!0-9]* | 0) echo "IDLE_SECONDS is a whole number from 1" >&2; exit 2 ;; esac
case "$CALLBACK_PERMITS" in '' | *[!0-9]* | 0) echo "CALLBACK_PERMITS is a count from 1" >&2; exit 2 ;; esac
BUILDS=("$BUILD_DIR")
if [ -n "$BEFORE_BUILD" ]; then
  BEFORE_BUILD=$(cd "$BEFORE_BUILD" && pwd)
  BUILDS=("$BEFORE_BUILD" "$BUILD_DIR")
fi
for b in "${BUILDS[@]}"; do
  [ -e "$b/python" ] || { echo "$b has no python/: build qvn_gateway_native there" >&2; exit 1; }
done
BEAST="$BUILD_DIR/bench/minimal_beast_server"
[ -x "$BEAST" ] || { echo "build $BEAST first (cmake --build $BUILD_DIR --target minimal_beast_server)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_load_tools
set_pins

# ---- nginx: a static 200 with the body /health/live answers ----------------------------------
mkdir -p "$WORK/www/health"
printf '{"status":"live"}' >"$WORK/www/health/live"
start_nginx 1 '    location = /health/live { default_type application/json; }' /health/live

# shellcheck disable=SC2086
start_server beast $GATEWAY_PIN "$BEAST"
BEAST_PORT=$PORT

# One gateway per build, labelled gw0 (BEFORE_BUILD when given) and gw1.
declare -A GW_PORT GW_PID
i=0
for b in "${BUILDS[@]}"; do
  # shellcheck disable=SC2086
  start_server "gw$i" env PYTHONPATH="$b/python" $GATEWAY_PIN "$PY" "$HERE/gateway_host.py" \
    --callback-permits "$CALLBACK_PERMITS"
  GW_PORT[gw$i]=$PORT
  GW_PID[gw$i]=$SERVER_PID
  i=$((i + 1))
done
GATEWAYS=$(for ((j = 0; j < ${#BUILDS[@]}; j++)); do printf 'gw%d ' "$j"; done)

AUTH="Authorization: Bearer k"
check nginx '"live"' "http://127.0.0.1:$NGINX_PORT/health/live"
check beast '"live"' "http://127.0.0.1:$BEAST_PORT/health/live"
for g in $GATEWAYS; do
  check "$g /health/live" '"live"' "http://127.0.0.1:${GW_PORT[$g]}/health/live"
  check "$g /health/ready" 'ready' "http://127.0.0.1:${GW_PORT[$g]}/health/ready"
  check "$g /v1/models" 'bench-chat' -H "$AUTH" "http://127.0.0.1:${GW_PORT[$g]}/v1/models"
done

# utime + stime of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A IDLE
idle_cpu() {
  local key=$1 pid=$2 a b
  a=$(cpu_ticks "$pid")
  sleep "$IDLE_SECONDS"
  b=$(cpu_ticks "$pid")
  IDLE[$key]=$(awk -v a="$a" -v b="$b" -v hz="$(getconf CLK_TCK)" -v s="$IDLE_SECONDS" \
    'BEGIN { printf "%.2f", (b - a) / hz / s * 100 }')
}

read -r load1 load5 load15 _ </proc/loadavg
echo "latency: $(nproc) CPUs, load average $load1 $load5 $load15 before the runs; ${DURATION}s per run;" \
  "$CALLBACK_PERMITS bridge threads; CPUs: gateway ${GATEWAY_CPUS:-any}, nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
# Warm-up: connections, caches and allocator arenas.
wrk_run warm-ng 8 "http://127.0.0.1:$NGINX_PORT/health/live" >/dev/null
for g in $GATEWAYS; do wrk_run "warm-$g" 8 "http://127.0.0.1:${GW_PORT[$g]}/v1/models" -H "$AUTH" >/dev/null; done
# Runs of one kind follow each other, baseline beside gateway(s).
wrk_run ng-live-1 1 "http://127.0.0.1:$NGINX_PORT/health/live"
wrk_run beast-live-1 1 "http://127.0.0.1:$BEAST_PORT/health/live"
for g in $GATEWAYS; do wrk_run "$g-live-1" 1 "http://127.0.0.1:${GW_PORT[$g]}/health/live"; done
for g in $GATEWAYS; do wrk_run "$g-ready-1" 1 "http://127.0.0.1:${GW_PORT[$g]}/health/ready"; done
wrk_run beast-live-64 64 "http://127.0.0.1:$BEAST_PORT/health/live"
for g in $GATEWAYS; do wrk_run "$g-live-64" 64 "http://127.0.0.1:${GW_PORT[$g]}/health/live"; done
for g in $GATEWAYS; do wrk_run "$g-models-64" 64 "http://127.0.0.1:${GW_PORT[$g]}/v1/models" -H "$AUTH"; done
sleep 1
for g in $GATEWAYS; do idle_cpu "$g" "${GW_PID[$g]}"; done
read -r load1 load5 load15 _ </proc/loadavg
echo "load average after the runs: $load1 $load5 $load15"


echo
echo "latency in microseconds; 'base' is the baseline each row is read against"
printf '%-6s %-22s %5s | %9s %8s %8s %6s | %-6s %9s %8s | %7s %6s\n' \
  build run conns "req/s" p50 p99 errors base "base r/s" "base p50" "req/s x" "p50 x"
row() {
  local label=$1 name=$2 conns=$3 key=$4 base=$5 blabel=$6
  printf '%-6s %-22s %5s | %9s %8s %8s %6s | %-6s %9s %8s | %7s %6s\n' "$label" "$name" "$conns" \
    "${RPS[$key]}" "${P50[$key]}" "${P99[$key]}" "${BAD[$key]}" "$blabel" "${RPS[$base]}" "${P50[$base]}" \
    "$(ratio "${RPS[$key]}" "${RPS[$base]}")" "$(ratio "${P50[$key]}" "${P50[$base]}")"
}
row floor "nginx static 200" 1 ng-live-1 ng-live-1 nginx
row floor "minimal Beast" 1 beast-live-1 ng-live-1 nginx
row floor "minimal Beast" 64 beast-live-64 beast-live-64 beast
for g in $GATEWAYS; do
  label=$([ -n "$BEFORE_BUILD" ] && [ "$g" = gw0 ] && echo before || echo after)
  row "$label" "/health/live" 1 "$g-live-1" ng-live-1 nginx
  row "$label" "/health/ready" 1 "$g-ready-1" ng-live-1 nginx
  row "$label" "/health/live" 64 "$g-live-64" beast-live-64 beast
  row "$label" "/v1/models" 64 "$g-models-64" beast-live-64 beast
done
echo
printf '%-6s | %18s %18s %20s %16s\n' build "live p50 / nginx" "one call adds p50" "no-op calls/s (64)" "idle CPU % (${IDLE_SECONDS}s)"
for g in $GATEWAYS; do
  label=$([ -n "$BEFORE_BUILD" ] && [ "$g" = gw0 ] && echo before || echo after)
  printf '%-6s | %18s %18s %20s %16s\n' "$label" "$(ratio "${P50[$g-live-1]}" "${P50[ng-live-1]}")" \
    "$(minus "${P50[$g-ready-1]}" "${P50[$g-live-1]}") us" "${RPS[$g-models-64]}" "${IDLE[$g]}"
done
echo "targets: live p50 <= 1.3x nginx at 1 connection; one call adds <= 15 us p50; >= 200000 calls/s; idle ~0 %"

if [ "${CHAT:-0}" = 1 ]; then
  echo
  for b in "${BUILDS[@]}"; do
    echo "chat_load at 1 connection, Chat only: $b"
    CONNECTIONS=1 ROUTES="" "$HERE/chat_load.sh" "$b" "$DURATION" | sed -n '/^answer/,/^$/p'
  done
fi
