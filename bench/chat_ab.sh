#!/usr/bin/env bash
# Chat latency at 1 connection of two builds run in turn, beside the same request sent straight
# to the mock provider: each round loads nginx directly, then the first build's gateway, then the
# second's (bench/chat_host.py in front of nginx, as in bench/chat_load.sh), collected and then
# streamed, so that the machine's drift over the run falls on all three alike. Printed: every
# run's p50/p99 and, per build and answer form, the medians over the rounds of p50, p99 and the
# latency added to the direct run of the same round. Traffic stays on 127.0.0.1; every run is
# bounded in time; every server started is stopped.
#
#   bench/chat_ab.sh before-build after-build [rounds] [seconds-per-run]
# Environment:
#   CALLBACK_PERMITS  bridge threads, default 4
#   NGINX_WORKERS     nginx worker processes, default 2
#   GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS
#                     CPU lists (taskset -c), as in bench/chat_load.sh
#   PROVIDER_DELAY_MS the provider answers this many milliseconds after each request (a provider
#                     farther away than one on the same host): the same answers are served by
#                     the project's test server (tests/servers/http_test_server of the build in
#                     PROVIDER_BUILD, default ./build) on NGINX_CPUS instead of nginx; default 0,
#                     nginx
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: bench/chat_ab.sh before-build after-build [rounds] [seconds-per-run]" >&2; exit 2; }
BEFORE=$(cd "$1" && pwd)
AFTER=$(cd "$2" && pwd)
ROUNDS=${3:-5}
DURATION=${4:-4}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
PROVIDER_DELAY_MS=${PROVIDER_DELAY_MS:-0}
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_counts "rounds, seconds, CALLBACK_PERMITS and NGINX_WORKERS are counts from 1" \
  "$ROUNDS" "$DURATION" "$CALLBACK_PERMITS" "$NGINX_WORKERS"
[ "$DURATION" -le 60 ] || { echo "seconds-per-run is at most 60" >&2; exit 2; }
case "$PROVIDER_DELAY_MS" in '' | *[!0-9]*) echo "PROVIDER_DELAY_MS is a whole number of milliseconds" >&2; exit 2 ;; esac
require_module_builds "$BEFORE" "$AFTER"
require_load_tools
set_pins

start_chat_provider "$NGINX_WORKERS"
NG="http://127.0.0.1:$NGINX_PORT"
PROVIDER_URL=$NG/v1/chat/completions
DIRECT_COLLECTED=$NG/direct/collected
DIRECT_STREAM=$NG/direct/stream
if [ "$PROVIDER_DELAY_MS" -gt 0 ]; then
  PROVIDER_SERVER=$(cd "${PROVIDER_BUILD:-$HERE/../build}" && pwd)/tests/servers/http_test_server
  [ -x "$PROVIDER_SERVER" ] || { echo "build tests/servers/http_test_server (or set PROVIDER_BUILD)" >&2; exit 1; }
  # shellcheck disable=SC2086
  start_server provider $NGINX_PIN "$PROVIDER_SERVER" --workers "$NGINX_WORKERS" \
    --reply-sse "$WORK/www/direct/stream" --reply-json "$WORK/www/direct/collected"
  PROVIDER_URL="http://127.0.0.1:$PORT/reply/sse?delay_ms=$PROVIDER_DELAY_MS"
  DIRECT_COLLECTED="http://127.0.0.1:$PORT/reply/json?delay_ms=$PROVIDER_DELAY_MS"
  DIRECT_STREAM=$PROVIDER_URL
fi
declare -A GW_URL GW_PID
for label in before after; do
  build=$BEFORE
  [ "$label" = after ] && build=$AFTER
  # shellcheck disable=SC2086
  start_server "$label" env PYTHONPATH="$build/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
    --callback-permits "$CALLBACK_PERMITS" --provider-url "$PROVIDER_URL"
  GW_URL[$label]="http://127.0.0.1:$PORT/v1/chat/completions"
  GW_PID[$label]=$SERVER_PID
done

write_lua() {
  printf 'wrk.method = "POST"\nwrk.body = [[{"model":"bench-chat","stream":%s,"messages":[{"role":"user","content":"Say hello."}]}]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
    "$2" >"$1"
}
write_lua "$WORK/collect.lua" false
write_lua "$WORK/stream.lua" true
for label in before after; do
  check "$label collected" '"content":"Hello! How can I help you today?"' -X POST -H 'content-type: application/json' \
    -H 'authorization: Bearer k' --data-binary '{"model":"bench-chat","messages":[{"role":"user","content":"Say hello."}]}' \
    "${GW_URL[$label]}"
  saved=$DURATION
  DURATION=2
  wrk_run "warm-$label" 8 "${GW_URL[$label]}" -s "$WORK/collect.lua"
  DURATION=$saved
done

echo "chat_ab: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${DURATION}s at 1 connection;" \
  "CPUs: gateway ${GATEWAY_CPUS:-any}, nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}; provider delay ${PROVIDER_DELAY_MS} ms"
declare -A SERIES
for round in $(seq "$ROUNDS"); do
  for form in collect stream; do
    direct=$DIRECT_COLLECTED
    [ "$form" = stream ] && direct=$DIRECT_STREAM
    wrk_run "ng-$form-$round" 1 "$direct" -s "$WORK/$form.lua"
    for label in before after; do
      key="$label-$form-$round"
      wrk_run "$key" 1 "${GW_URL[$label]}" -s "$WORK/$form.lua"
      gateway_check "$key" "${GW_PID[$label]}" "$WORK/$label.log"
      [ -z "$GATEWAY_DIED" ] || exit 1
      SERIES[$label-$form-p50]="${SERIES[$label-$form-p50]:-} ${P50[$key]}"
      SERIES[$label-$form-p99]="${SERIES[$label-$form-p99]:-} ${P99[$key]}"
      SERIES[$label-$form-a50]="${SERIES[$label-$form-a50]:-} $(minus "${P50[$key]}" "${P50[ng-$form-$round]}")"
      SERIES[$label-$form-a99]="${SERIES[$label-$form-a99]:-} $(minus "${P99[$key]}" "${P99[ng-$form-$round]}")"
    done
    printf 'round %d %-7s direct %6s/%6s us  before %6s/%6s us  after %6s/%6s us (p50/p99)\n' "$round" "$form" \
      "${P50[ng-$form-$round]}" "${P99[ng-$form-$round]}" "${P50[before-$form-$round]}" "${P99[before-$form-$round]}" \
      "${P50[after-$form-$round]}" "${P99[after-$form-$round]}"
  done
done

echo "medians over the rounds (us)      p50      p99  added p50  added p99"
for form in collect stream; do
  for label in before after; do
    printf '%-9s %-22s %8s %8s %10s %10s\n' "$form" "$label" \
      "$(echo "${SERIES[$label-$form-p50]}" | median)" "$(echo "${SERIES[$label-$form-p99]}" | median)" \
      "$(echo "${SERIES[$label-$form-a50]}" | median)" "$(echo "${SERIES[$label-$form-a99]}" | median)"
  done
done
