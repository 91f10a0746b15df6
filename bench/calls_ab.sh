#!/usr/bin/env bash
# Requests/s of two builds run in turn: each round loads the first build's gateway, then the
# second's (bench/gateway_host.py, whose control plane answers at once), so that the machine's
# drift over the run falls on both alike; every run and each build's median are printed, with
# the ratio of the medians. Traffic stays on 127.0.0.1; every run is bounded in time; every
# server started is stopped.
#
#   bench/calls_ab.sh before-build after-build [rounds] [seconds-per-run]
# Environment:
#   CALL_PATH         the path loaded, default /v1/models (one control-plane call); /health/live
#                     for the native floor
#   CONNECTIONS       default 64
#   WRK_THREADS       wrk threads, default 2
#   CALLBACK_PERMITS  bridge threads, default 4
#   GATEWAY_CPUS, LOAD_CPUS
#                     CPU lists (taskset -c) for the gateways and wrk, as in bench/latency.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: bench/calls_ab.sh before-build after-build [rounds] [seconds-per-run]" >&2; exit 2; }
BEFORE=$(cd "$1" && pwd)
AFTER=$(cd "$2" && pwd)
ROUNDS=${3:-6}
DURATION=${4:-4}
CALL_PATH=${CALL_PATH:-/v1/models}
CONNECTIONS=${CONNECTIONS:-64}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_counts "rounds, seconds, CONNECTIONS and CALLBACK_PERMITS are counts from 1" \
  "$ROUNDS" "$DURATION" "$CONNECTIONS" "$CALLBACK_PERMITS"
[ "$DURATION" -le 60 ] || { echo "seconds-per-run is at most 60" >&2; exit 2; }
require_module_builds "$BEFORE" "$AFTER"
require_load_tools
set_pins

declare -A GW_PORT GW_PID
for label in before after; do
  build=$BEFORE
  [ "$label" = after ] && build=$AFTER
  # shellcheck disable=SC2086
  start_server "$label" env PYTHONPATH="$build/python" $GATEWAY_PIN "$PY" "$HERE/gateway_host.py" \
    --callback-permits "$CALLBACK_PERMITS"
  GW_PORT[$label]=$PORT
  GW_PID[$label]=$SERVER_PID
  check "$label $CALL_PATH" '' -H "Authorization: Bearer k" "http://127.0.0.1:$PORT$CALL_PATH"
done

echo "calls_ab: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $CALL_PATH at $CONNECTIONS connections," \
  "$ROUNDS rounds of ${DURATION}s; CPUs: gateway ${GATEWAY_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
declare -A RUNS
for round in $(seq "$ROUNDS"); do
  for label in before after; do
    wrk_run "$label-$round" "$CONNECTIONS" "http://127.0.0.1:${GW_PORT[$label]}$CALL_PATH" -H "Authorization: Bearer k"
    gateway_check "$label-$round" "${GW_PID[$label]}" "$WORK/$label.log"
    [ -z "$GATEWAY_DIED" ] || exit 1
    RUNS[$label]="${RUNS[$label]:-} ${RPS[$label-$round]}"
    printf 'round %d %-6s %12s req/s\n' "$round" "$label" "${RPS[$label-$round]}"
  done
done

B=$(echo "${RUNS[before]}" | median)
A=$(echo "${RUNS[after]}" | median)
printf 'median before %.0f req/s, after %.0f req/s, after/before %s\n' "$B" "$A" "$(ratio "$A" "$B")"
