#!/usr/bin/env python3
"""Provider requests in flight while HTTP/2 clients reset their streamed Chat requests.

The gateway (in this process, `max_active_requests` 64 by default) admits every request to a
provider on 127.0.0.1 that streams a chunk every 20 ms for four seconds and counts a request as
ended the moment its connection closes (asyncio sees the close at once, unlike a threaded server
that notices only at its next write). A client sends `--streams` requests, `--batch` at a time,
each batch reset 0-30 ms after it was written; a connection ended by the reset budget is replaced.
The report gives the provider requests and the most that were ever in flight at once, which the
permits bound.

    PYTHONPATH=build/python bench/h2_reset_permits.py [--streams 12000] [--batch 50] [--permits 64]
"""
import argparse
import asyncio
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import h2_raw as H  # noqa: E402
from support.admissions import ChatControlPlane, admission, rung  # noqa: E402
from support.gateway import RunningGateway  # noqa: E402

CHUNK = (b'data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,'
         b'"delta":{"content":"x"},"finish_reason":null}]}\n\n')
BODY = json.dumps({"model": "test-alias", "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.active = self.peak = self.total = 0

    def begin(self):
        with self.lock:
            self.active += 1
            self.total += 1
            self.peak = max(self.peak, self.active)

    def end(self):
        with self.lock:
            self.active -= 1


def provider(counter):
    class Streaming(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport, self.buffer, self.live, self.task = transport, b"", False, None

        def data_received(self, data):
            self.buffer += data
            head, found, rest = self.buffer.partition(b"\r\n\r\n")
            if not found or self.live:
                return
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(rest) < length:
                return
            self.buffer, self.live = rest[length:], True
            counter.begin()
            self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                 b"transfer-encoding: chunked\r\n\r\n")
            self.task = asyncio.get_event_loop().create_task(self.stream())

        async def stream(self):
            for _ in range(200):
                self.transport.write(b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK))
                await asyncio.sleep(0.02)

        def connection_lost(self, exc):
            if self.live:
                counter.end()
            if self.task:
                self.task.cancel()

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(Streaming, "127.0.0.1", 0))
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return server.sockets[0].getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", type=int, default=12000)
    parser.add_argument("--batch", type=int, default=50)
    parser.add_argument("--permits", type=int, default=64)
    args = parser.parse_args()
    counter = Counter()
    port = provider(counter)
    plane = ChatControlPlane(admission([rung("http://127.0.0.1:%d/v1/chat/completions" % port)], stream=True))
    extra = [("authorization", "Bearer client-key"), ("content-type", "application/json"),
             ("content-length", str(len(BODY)))]
    with RunningGateway(plane, {"max_active_requests": args.permits}) as gateway:
        client, stream, sent, connections = H.Client(gateway.port, timeout=30), 1, 0, 1
        started = time.monotonic()
        while sent < args.streams:
            ids = list(range(stream, stream + 2 * args.batch, 2))
            stream += 2 * args.batch
            sent += args.batch
            client.send(b"".join(client.request_headers(s, "/v1/chat/completions", extra=extra) +
                                 H.frame(H.DATA, H.END_STREAM, s, BODY) for s in ids))
            time.sleep(random.uniform(0, 0.03))
            client.send(b"".join(H.rst_stream(s) for s in ids))
            client.drain(0)
            if client.closed or client.goaway():
                client.close()
                client, stream, connections = H.Client(gateway.port, timeout=30), 1, connections + 1
        client.close()
        time.sleep(1)
    print(json.dumps({"streams": sent, "batch": args.batch, "permits": args.permits, "connections": connections,
                      "seconds": round(time.monotonic() - started, 1), "provider_requests": counter.total,
                      "peak_in_flight": counter.peak}))


if __name__ == "__main__":
    main()
