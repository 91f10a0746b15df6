#!/usr/bin/env python3
"""Server-reset streams on one HTTP/2 connection (MadeYouReset): resident memory and host calls.

A gateway runs in a child process with a host that answers "authenticate" at once and counts
every call by method. One client connection sends a burst of N streams, each a complete Chat
request (HEADERS and DATA with END_STREAM) followed by a frame that makes the server reset it:
a stream WINDOW_UPDATE taking the window past 2^31-1 (`window`), trailers carrying `:method`
(`trailers`), DATA past `content-length` (`overlong`), or the client's own RST_STREAM
(`client`). The burst is written as fast as the socket takes it while a thread reads what comes
back. The child's VmRSS (from /proc) is sampled every 10 ms from just before the burst until two
seconds after it; the report gives the streams the server took before it closed the connection,
the resets and GOAWAY it sent, the peak growth of the resident set over the baseline, and the
host calls by method. Everything stays on 127.0.0.1; the gateway is stopped at the end.

    bench/h2_reset_flood.py [--build-dir build] [--streams 40000] [--kinds window,trailers,overlong,client]
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from support import h2_raw  # noqa: E402

PY = "/usr/bin/python3"
BODY = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}).encode()
AUTH = [("authorization", "Bearer client-key"), ("content-type", "application/json")]

HOST = r'''
import collections, json, socket, sys, threading
import qvn_gateway_native as gw
counts = collections.Counter()
lock = threading.Lock()
class Plane:
    def __getattr__(self, method):
        if method.startswith("__"):
            raise AttributeError(method)
        def call(argument):
            with lock:
                counts[method] += 1
            return "{}"
        return call
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
handle = gw.shutdown_handle()
def stop_on_eof():
    sys.stdin.read(); handle.request_shutdown()
threading.Thread(target=stop_on_eof, daemon=True).start()
config = {"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": 2}
gw.serve(Plane(), json.dumps(config), handle, lambda: print(port, flush=True))
with lock:
    print(json.dumps(dict(counts)), flush=True)
'''


def offender(kind, client, stream):
    extra = AUTH + [("content-length", str(len(BODY)))]
    head = client.request_headers(stream, "/v1/chat/completions", extra=extra)
    if kind == "trailers":
        trailers = client.block([(":method", "POST")])
        return (head + h2_raw.frame(h2_raw.DATA, 0, stream, BODY) +
                h2_raw.frame(h2_raw.HEADERS, h2_raw.END_STREAM | h2_raw.END_HEADERS, stream, trailers))
    if kind == "overlong":
        return head + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, stream, BODY + b" ")
    whole = head + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, stream, BODY)
    if kind == "client":
        return whole + h2_raw.rst_stream(stream, h2_raw.CANCEL)
    return whole + h2_raw.window_update(stream, h2_raw.MAX_WINDOW)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run(build_dir, kind, streams):
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"))
    child = subprocess.Popen([PY, "-c", HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        port = int(child.stdout.readline())
        # Warm-up: a few streams of the same kind on a connection of their own.
        with h2_raw.Client(port) as warm:
            warm.send(b"".join(offender(kind, warm, 1 + 2 * i) for i in range(50)))
            warm.round_trip()
        time.sleep(0.5)
        baseline = rss_kib(child.pid)
        peak = [baseline]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kib(child.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        client = h2_raw.Client(port, timeout=30)
        # Frames are made first, so that the burst is as fast as the socket takes it.
        burst = [offender(kind, client, 1 + 2 * i) for i in range(streams)]
        reader = threading.Thread(target=lambda: client.wait_closed(30.0), daemon=True)
        reader.start()
        started = time.monotonic()
        written = 0
        for i in range(0, streams, 100):
            if not client.send(b"".join(burst[i:i + 100])):
                break
            written = min(streams, i + 100)
        elapsed = time.monotonic() - started
        reader.join(10.0)
        time.sleep(2.0)
        sampling.set()
        sampler.join()
        goaway = client.goaway()
        resets = len(client.resets())
        client.close()
        child.stdin.close()
        counts = json.loads(child.stdout.readline() or "{}")
        child.wait(timeout=30)
        return {
            "kind": kind, "streams": streams, "written": written, "write_seconds": round(elapsed, 3),
            "goaway": goaway, "server_resets": resets,
            "rss_baseline_mib": round(baseline / 1024, 1), "rss_peak_growth_mib": round((peak[0] - baseline) / 1024, 1),
            "host_calls": counts,
        }
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--streams", type=int, default=40000)
    parser.add_argument("--kinds", default="window,trailers,overlong,client")
    args = parser.parse_args()
    for kind in args.kinds.split(","):
        print(json.dumps(run(os.path.abspath(args.build_dir), kind, args.streams)), flush=True)


if __name__ == "__main__":
    main()
