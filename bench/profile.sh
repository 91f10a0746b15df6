#!/usr/bin/env bash
# Where the gateway's CPU goes under the collected Chat load: the set-up of bench/chat_load.sh
# (bench/chat_host.py in front of nginx serving the mock provider), one wrk run straight to
# nginx and one to the gateway without the profiler for the rates and the CPU each spends per
# request (the process's CPU seconds over the run / requests answered), then a `perf record` of
# the gateway under the same load. Printed: requests/s and CPU per request of both as ratios,
# the share of the samples by library (kernel, libc, libstdc++, the gateway's own code, libcurl,
# Boost, Python, other), by thread kind (runtime workers, bridge threads, the rest), and the top
# functions. Traffic stays on 127.0.0.1; every server started is stopped.
#
#   bench/profile.sh [build-dir] [seconds-per-run]
# Environment:
#   CONNECTIONS      connections of the runs, default 64
#   FORM             collect (default) or stream: the body the load sends
#   CALLBACK_PERMITS bridge threads, default 4
#   NGINX_WORKERS    nginx worker processes, default 2
#   GATEWAY_CPUS, NGINX_CPUS, LOAD_CPUS   CPU lists (taskset -c), as in bench/chat_load.sh
#   PERF_FREQUENCY   samples per second per CPU, default 999
#   CALL_GRAPH       perf's --call-graph mode (fp, dwarf, lbr), default fp; with dwarf the
#                    callers of CALLERS_OF are printed meaningfully (the build has no frame pointers)
#   CALLERS_OF       a symbol whose callers are printed (e.g. __vfscanf_internal), default none
#   TOP              functions listed, default 40
#   KEEP             a folder the perf.data and the reports are copied to
#   SYSCALLS         1: one more run under `perf trace -s`, printing the system calls per request
#                    by thread kind (counts that do not move with the machine's speed)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-${QVN_BUILD_DIR:-$HERE/../build}}" && pwd)
DURATION=${2:-10}
CONNECTIONS=${CONNECTIONS:-64}
FORM=${FORM:-collect}
CALLBACK_PERMITS=${CALLBACK_PERMITS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-2}
PERF_FREQUENCY=${PERF_FREQUENCY:-999}
CALL_GRAPH=${CALL_GRAPH:-fp}
TOP=${TOP:-40}
PY=/usr/bin/python3

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
require_run_seconds
case "$FORM" in collect | stream) ;; *) echo "FORM is collect or stream" >&2; exit 2 ;; esac
case "$CALL_GRAPH" in fp | dwarf | dwarf,* | lbr) ;; *) echo "CALL_GRAPH is fp, dwarf or lbr" >&2; exit 2 ;; esac
require_module_build
command -v perf >/dev/null || { echo "perf is missing (Debian: linux-perf)" >&2; exit 1; }

require_load_tools
require_counts "CONNECTIONS, CALLBACK_PERMITS, NGINX_WORKERS, PERF_FREQUENCY and TOP are counts from 1" \
  "$CONNECTIONS" "$CALLBACK_PERMITS" "$NGINX_WORKERS" "$PERF_FREQUENCY" "$TOP"
set_pins

start_chat_provider "$NGINX_WORKERS"
# shellcheck disable=SC2086
start_server gateway env PYTHONPATH="$BUILD_DIR/python" $GATEWAY_PIN "$PY" "$HERE/chat_host.py" \
  --callback-permits "$CALLBACK_PERMITS" \
  --provider-url "http://127.0.0.1:$NGINX_PORT/v1/chat/completions"
GATEWAY_PORT=$PORT
GATEWAY_PID=$SERVER_PID

GW="http://127.0.0.1:$GATEWAY_PORT/v1/chat/completions"
NG="http://127.0.0.1:$NGINX_PORT"
if [ "$FORM" = collect ]; then
  BODY='{"model":"bench-chat","stream":false,"messages":[{"role":"user","content":"Say hello."}]}'
  DIRECT="$NG/direct/collected"
  check "gateway collected" '"content":"Hello! How can I help you today?"' -X POST \
    -H 'content-type: application/json' -H 'authorization: Bearer k' --data-binary "$BODY" "$GW"
else
  BODY='{"model":"bench-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]}'
  DIRECT="$NG/direct/stream"
  check "gateway streamed" 'data: [DONE]' -X POST \
    -H 'content-type: application/json' -H 'authorization: Bearer k' --data-binary "$BODY" "$GW"
fi
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer k"\n' \
  "$BODY" >"$WORK/load.lua"

# CPU seconds (user + system) of a process and its children's threads, as clock ticks, summed
# over the given pids and their child processes (nginx's workers).
ticks_of() {
  local total=0 pid child
  for pid in "$@"; do
    for child in $pid $(pgrep -P "$pid" || true); do
      [ -r "/proc/$child/stat" ] || continue
      total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$child/stat")))
    done
  done
  echo "$total"
}
HZ=$(getconf CLK_TCK)
# cpu_run KEY URL PIDS...: a wrk run with the CPU the pids spent over it, in µs per request.
declare -A CPU_US
cpu_run() {
  local key=$1 url=$2 before after
  shift 2
  before=$(ticks_of "$@")
  wrk_run "$key" "$CONNECTIONS" "$url" -s "$WORK/load.lua"
  after=$(ticks_of "$@")
  CPU_US[$key]=$(awk -v t=$((after - before)) -v hz="$HZ" -v rps="${RPS[$key]}" -v d="$DURATION" \
    'BEGIN { if (rps !~ /^[0-9.]+$/ || rps == 0) print "-"; else printf "%.1f", t / hz * 1e6 / (rps * d) }')
}

read -r load1 load5 load15 _ </proc/loadavg
echo "profile: $(nproc) CPUs, load average $load1 $load5 $load15; ${DURATION}s per run; $FORM Chat at" \
  "$CONNECTIONS connections; $CALLBACK_PERMITS bridge threads; CPUs: gateway ${GATEWAY_CPUS:-any}," \
  "nginx ${NGINX_CPUS:-any}, wrk ${LOAD_CPUS:-any}"
DURATION_WARM=$DURATION
DURATION=3 wrk_run warm "$CONNECTIONS" "$GW" -s "$WORK/load.lua"
DURATION=$DURATION_WARM
cpu_run direct "$DIRECT" "$NGINX_PID"
cpu_run gateway "$GW" "$GATEWAY_PID"
gateway_check gateway
[ -z "$GATEWAY_DIED" ] || exit 3

# The profiled run: perf follows every thread of the gateway's process.
graph=(-g)
[ "$CALL_GRAPH" = fp ] || graph=(--call-graph "$CALL_GRAPH")
perf record -q -F "$PERF_FREQUENCY" "${graph[@]}" -p "$GATEWAY_PID" -o "$WORK/perf.data" \
  -- sleep "$DURATION" >"$WORK/perf-record.log" 2>&1 &
PERF_PID=$!
sleep 0.2
wrk_run profiled "$CONNECTIONS" "$GW" -s "$WORK/load.lua"
wait "$PERF_PID" || { echo "perf record failed:" >&2; cat "$WORK/perf-record.log" >&2; exit 1; }
gateway_check profiled

if [ "${SYSCALLS:-0}" = 1 ]; then
  perf trace -s -p "$GATEWAY_PID" -o "$WORK/trace.txt" -- sleep "$DURATION" >"$WORK/perf-trace.log" 2>&1 &
  TRACE_PID=$!
  sleep 0.2
  wrk_run traced "$CONNECTIONS" "$GW" -s "$WORK/load.lua"
  wait "$TRACE_PID" || { echo "perf trace failed:" >&2; cat "$WORK/perf-trace.log" >&2; exit 1; }
  gateway_check traced
fi

perf report -i "$WORK/perf.data" --no-children --sort dso,sym --stdio -q --percent-limit 0 -g none \
  >"$WORK/by-symbol.txt" 2>/dev/null
perf report -i "$WORK/perf.data" --no-children --sort dso --stdio -q -g none >"$WORK/by-dso.txt" 2>/dev/null
perf report -i "$WORK/perf.data" --no-children --sort comm --stdio -q -g none >"$WORK/by-thread.txt" 2>/dev/null

echo
echo "requests/s and CPU per request (µs; the process's CPU seconds over the run / requests answered)"
printf '%-22s %10s %10s %8s\n' target "req/s" "CPU µs" errors
printf '%-22s %10s %10s %8s\n' "nginx direct" "${RPS[direct]}" "${CPU_US[direct]}" "${BAD[direct]}"
printf '%-22s %10s %10s %8s\n' gateway "${RPS[gateway]}" "${CPU_US[gateway]}" "${BAD[gateway]}"
printf '%-22s %10s %10s %8s\n' "gateway under perf" "${RPS[profiled]}" - "${BAD[profiled]}"
echo "gateway / nginx: req/s $(ratio "${RPS[gateway]}" "${RPS[direct]}")×, CPU per request" \
  "$(ratio "${CPU_US[gateway]}" "${CPU_US[direct]}")×"

echo
echo "samples by library"
awk '
  NF >= 2 { pct = $1; sub(/%$/, "", pct); dso = $2
    if (dso ~ /kernel|^\[unknown\]$/) k = "kernel"
    else if (dso ~ /^(libc\.so|libc-|libm\.so|ld-linux|\[vdso\])/) k = "libc"
    else if (dso ~ /^libstdc\+\+/) k = "libstdc++"
    else if (dso ~ /^qvn_gateway_native/) k = "own"
    else if (dso ~ /^(libcurl|libnghttp2|libssl|libcrypto|libz\.so|libbrotli|libzstd|libidn2|libpsl)/) k = "libcurl"
    else if (dso ~ /^libboost/) k = "Boost"
    else if (dso ~ /^(libpython|python3)/ || dso ~ /cpython/) k = "Python"
    else k = "other"
    share[k] += pct; detail[k] = detail[k] sprintf(" %s %.1f%%", dso, pct) }
  END { n = split("kernel libc libstdc++ own libcurl Boost Python other", order, " ")
        for (i = 1; i <= n; i++) if (share[order[i]] > 0)
          printf "  %-10s %5.1f %%  (%s)\n", order[i], share[order[i]], substr(detail[order[i]], 2) }' \
  "$WORK/by-dso.txt"

echo
echo "samples by thread"
awk '
  NF >= 2 { pct = $1; sub(/%$/, "", pct); comm = $2
    if (comm ~ /^qvn-worker/) k = "runtime workers"
    else if (comm ~ /^gateway-bridge/) k = "bridge threads"
    else k = "other (" comm ")"
    share[k] += pct }
  END { for (k in share) printf "  %-24s %5.1f %%\n", k, share[k] }' "$WORK/by-thread.txt" | sort -k1,1

echo
echo "top $TOP functions (self)"
head -n "$TOP" "$WORK/by-symbol.txt" | awk '{printf "  %s\n", $0}'

if [ "${SYSCALLS:-0}" = 1 ]; then
  echo
  echo "system calls per request under perf trace (${RPS[traced]} requests/s while traced)"
  # perf trace -s prints, per thread, "name (tid), N events" and then one row per system call.
  awk -v rps="${RPS[traced]}" -v d="$DURATION" '
    /^ [^ ].* \([0-9]+\), [0-9]+ events/ {
      kind = $1 ~ /^qvn-worker/ ? "runtime workers" : ($1 ~ /^gateway-bridge/ ? "bridge threads" : "other")
      next }
    kind != "" && $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ { calls[kind " " $1] += $2 }
    END { if (rps !~ /^[0-9.]+$/ || rps == 0) exit
          for (k in calls) { n = calls[k] / (rps * d); if (n >= 0.05) printf "  %-40s %6.2f\n", k, n } }' \
    "$WORK/trace.txt" | sort
fi

if [ -n "${CALLERS_OF:-}" ]; then
  echo
  echo "callers of $CALLERS_OF"
  perf report -i "$WORK/perf.data" --no-children --symbols "$CALLERS_OF" --stdio -q -g graph,0.5,callee \
    --percent-limit 0 2>/dev/null | head -n 80 | awk '{printf "  %s\n", $0}'
fi
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp "$WORK/perf.data" "$WORK/by-symbol.txt" "$WORK/by-dso.txt" "$WORK/by-thread.txt" "$KEEP/"
  echo "kept perf.data and the reports in $KEEP"
fi
