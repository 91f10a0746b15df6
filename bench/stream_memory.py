#!/usr/bin/env python3
"""Memory per open stream: the gateway's resident memory while N streamed Chat requests are held open.

The gateway (bench/chat_host.py, every control-plane answer prepared in advance) relays to a slow
provider run here: it answers each request with a stream head and its first content frame, then
stalls until the bench releases it. Clients (asyncio, HTTP/1.1, one connection each) open the
streams in steps and wait until each has received the first content chunk, so every stream is
past admission, committed and relaying. The gateway's VmRSS (from /proc) is read after a warm-up,
after each step and after release; bytes per stream are the growth over the baseline divided by
the streams open, and the slope of a least-squares fit over the steps. Everything stays on
127.0.0.1; the gateway is stopped at the end.

    bench/stream_memory.py [--build-dir build] [--streams 1000] [--steps 4] [--gateway-cpus 0-3]
"""
import argparse
import asyncio
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
FIRST_CONTENT = "Hel"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def frame(delta, finish=None, usage=None):
    value = {"id": "chatcmpl-slow", "object": "chat.completion.chunk", "created": 1733788800,
             "model": "provider-model", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        value["choices"] = []
        value["usage"] = usage
    return ("data: " + compact(value) + "\n\n").encode()


def chunked(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
        b"cache-control: no-cache\r\n\r\n")
FIRST = chunked(frame({"role": "assistant", "content": ""}) + frame({"content": FIRST_CONTENT}))
REST = chunked(frame({"content": "lo"}) + frame({}, "stop")
               + frame({}, usage={"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11})
               + b"data: [DONE]\n\n") + b"0\r\n\r\n"


class SlowProvider:
    """Answers every POST with a stream head and its first content frame, then waits for `release`."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.release = None
        self.started = threading.Event()
        self.stalled = 0
        self.thread = threading.Thread(target=self._run, name="slow-provider", daemon=True)
        self.port = None

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.release = asyncio.Event()
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096))
        self.port = server.sockets[0].getsockname()[1]
        self.started.set()
        self.loop.run_forever()
        server.close()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if length:
                    await reader.readexactly(length)
                writer.write(HEAD + FIRST)
                await writer.drain()
                self.stalled += 1
                await self.release.wait()
                writer.write(REST)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def start(self):
        self.thread.start()
        self.started.wait(10)
        return self

    def set_release(self, released):
        def apply():
            if released:
                self.release.set()
            else:
                self.release.clear()
        self.loop.call_soon_threadsafe(apply)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon", "VmHWM", "Threads"):
                values[name] = int(rest.split()[0])
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":")[0] if ":" in target else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    values["fds"] = sum(kinds.values())
    values["fd kinds"] = kinds
    return values


class Stream:
    """One client connection holding a streamed request open."""

    def __init__(self, port, body):
        self.port = port
        self.body = body
        self.first = asyncio.Event()
        self.done = asyncio.Event()
        self.error = None
        self.received = b""

    async def run(self):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            request = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer k\r\n"
                       b"content-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(self.body), self.body))
            writer.write(request)
            await writer.drain()
            marker = ('"content":"%s"' % FIRST_CONTENT).encode()
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.received += data
                if len(self.received) >= 12 and not self.first.is_set() and not self.received.startswith(b"HTTP/1.1 200"):
                    self.error = "answered " + self.received.split(b"\r\n", 1)[0].decode("latin-1")
                    break
                if not self.first.is_set() and marker in self.received:
                    self.first.set()
                # Only what is needed to see the end is kept.
                if b"data: [DONE]" in self.received:
                    break
                self.received = self.received[-64:] if self.first.is_set() else self.received
            writer.close()
        except Exception as e:  # reported by the bench
            self.error = repr(e)
        finally:
            self.done.set()
            self.first.set()


def start_gateway(args, provider_port, limit):
    cmd = [PY, os.path.join(HERE, "chat_host.py"), "--provider-url",
           "http://127.0.0.1:%d/v1/chat/completions" % provider_port,
           "--callback-permits", str(args.callback_permits),
           "--max-active-requests", str(limit), "--timeout-seconds", "600"]
    if args.gateway_cpus:
        cmd = ["taskset", "-c", args.gateway_cpus] + cmd
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(args.build_dir), "python"))
    # taskset execs the host, so the child's pid is the gateway's own. Its log goes to a file: a
    # pipe nobody reads could fill and stall it.
    log = tempfile.TemporaryFile(mode="w+")
    gateway = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log, env=env, text=True)
    line = gateway.stdout.readline().strip()
    if not line.isdigit():
        gateway.kill()
        gateway.wait()
        log.seek(0)
        raise SystemExit("the gateway did not start: %s %s" % (line, log.read()[-2000:]))
    return gateway, int(line)


async def open_streams(port, count, body, opening, timeout=60.0):
    """Opens `count` streams (at most `opening` connecting at once) and waits for each one's
    first content chunk; yields the streams and the running tasks."""
    streams = [Stream(port, body) for _ in range(count)]
    tasks = []
    gate = asyncio.Semaphore(opening)

    async def launch(stream):
        async with gate:
            tasks.append(asyncio.create_task(stream.run()))
            await stream.first.wait()

    try:
        await asyncio.wait_for(asyncio.gather(*(launch(s) for s in streams)), timeout)
    except asyncio.TimeoutError:
        waiting = sum(1 for s in streams if not s.first.is_set())
        raise SystemExit("%d of %d streams got no first chunk within %.0f s" % (waiting, count, timeout))
    return streams, tasks


def fit_slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")


async def bench(args):
    provider = SlowProvider().start()
    limit = max(4 * args.streams, 64)
    gateway, port = start_gateway(args, provider.port, limit)
    pid = gateway.pid
    body = compact({"model": "bench-chat", "stream": True,
                    "messages": [{"role": "user", "content": "Say hello."}]}).encode()
    try:
        # Warm-up: streams opened, released and finished, so the pools, caches and arenas a
        # stream uses exist before the baseline.
        provider.set_release(False)
        warm, warm_tasks = await open_streams(port, args.warmup, body, args.opening)
        provider.set_release(True)
        await asyncio.gather(*warm_tasks)
        failed = [s.error for s in warm if s.error]
        if failed:
            raise SystemExit("warm-up streams failed: %s" % failed[:3])
        provider.set_release(False)
        await asyncio.sleep(args.settle)
        base = proc_status(pid)
        print("stream_memory: %d streams in %d steps; gateway pid %d on CPUs %s; %d bridge threads; "
              "max_active_requests %d; RLIMIT_NOFILE %d" % (
                  args.streams, args.steps, pid, args.gateway_cpus or "any", args.callback_permits, limit,
                  resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
        print("%8s %12s %12s %10s %8s %6s" % ("open", "VmRSS KiB", "RssAnon KiB", "B/stream", "threads", "fds"))
        print("%8d %12d %12d %10s %8d %6d" % (0, base["VmRSS"], base["RssAnon"], "-", base["Threads"], base["fds"]))
        held, tasks = [], []
        points = [(0, base["VmRSS"] * 1024)]
        step_size = args.streams // args.steps
        for step in range(args.steps):
            count = step_size if step < args.steps - 1 else args.streams - step_size * (args.steps - 1)
            streams, step_tasks = await open_streams(port, count, body, args.opening)
            held += streams
            tasks += step_tasks
            failed = [s.error for s in held if s.error or s.done.is_set()]
            if failed:
                raise SystemExit("%d streams ended early: %s" % (len(failed), failed[:3]))
            await asyncio.sleep(args.settle)
            now = proc_status(pid)
            points.append((len(held), now["VmRSS"] * 1024))
            per = (now["VmRSS"] - base["VmRSS"]) * 1024 / len(held)
            print("%8d %12d %12d %10.0f %8d %6d" % (len(held), now["VmRSS"], now["RssAnon"], per, now["Threads"],
                                                   now["fds"]))
        if args.hold:
            print("holding %d streams open for %.0f s (gateway pid %d)" % (len(held), args.hold, pid), flush=True)
            await asyncio.sleep(args.hold)
        provider.set_release(True)
        await asyncio.wait_for(asyncio.gather(*tasks), 120)
        complete = sum(1 for s in held if b"data: [DONE]" in s.received and not s.error)
        await asyncio.sleep(args.settle)
        after = proc_status(pid)
        top = points[-1]
        print("descriptors with %d streams open: %s" % (len(held), ", ".join(
            "%s %d" % kv for kv in sorted(now["fd kinds"].items()))))
        print("released: %d of %d streams completed with [DONE]; VmRSS %d KiB afterwards (peak %d KiB)" % (
            complete, len(held), after["VmRSS"], after["VmHWM"]))
        # Resident memory after the burst, read every half second until it is back within 20 %
        # of the baseline or --recover seconds have passed.
        waited = args.settle
        while after["VmRSS"] > base["VmRSS"] * 1.2 and waited < args.recover:
            await asyncio.sleep(0.5)
            waited += 0.5
            after = proc_status(pid)
        print("after the burst: VmRSS %d KiB %.1f s after the streams ended, %.2fx the baseline (%s); %d fds" % (
            after["VmRSS"], waited, after["VmRSS"] / base["VmRSS"],
            "back within 20 %" if after["VmRSS"] <= base["VmRSS"] * 1.2 else "not back within 20 %", after["fds"]))
        print("per open stream: %.0f bytes (growth over the baseline / streams open), %.0f bytes (slope over the "
              "steps)" % ((top[1] - points[0][1]) / top[0], fit_slope(points)))
        if complete != len(held):
            raise SystemExit("not every stream completed after release")
    finally:
        gateway.send_signal(signal.SIGTERM)
        try:
            gateway.wait(20)
        except subprocess.TimeoutExpired:
            gateway.kill()
            gateway.wait()
        provider.set_release(True)
        provider.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--steps", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--opening", type=int, default=64, help="connections being opened at once")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds to wait before each reading")
    parser.add_argument("--recover", type=float, default=10.0,
                        help="seconds after the streams end to wait for VmRSS to come back within 20 %% of the baseline")
    parser.add_argument("--hold", type=float, default=0.0, help="seconds to keep the streams open at the top")
    parser.add_argument("--callback-permits", type=int, default=4)
    parser.add_argument("--gateway-cpus", default="", help="taskset CPU list for the gateway")
    args = parser.parse_args()
    if not 1 <= args.steps <= args.streams <= 20000:
        parser.error("need 1 <= steps <= streams <= 20000")
    if not os.path.isdir(os.path.join(args.build_dir, "python")):
        parser.error("build qvn_gateway_native in %s first" % args.build_dir)
    # Each open stream holds a client socket and a provider socket here and two in the gateway,
    # which inherits this limit.
    needed = 2 * (args.streams + args.warmup) + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            parser.error("RLIMIT_NOFILE allows %d descriptors; %d streams need %d" % (hard, args.streams, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    # A terminated bench still stops the gateway it started (bench's finally block runs).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    asyncio.run(bench(args))


if __name__ == "__main__":
    main()
