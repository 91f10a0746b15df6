#!/usr/bin/env python3
"""Relay throughput of the Responses WebSocket mode against the HTTP/1.1 event stream.

One gateway (the built module, in this process) in front of a provider on 127.0.0.1 that answers
every request at once with the same Responses stream, so that each answer is 200 client events
(created, in_progress, the item and part openings, 192 text deltas, the closings and completed).
The same requests are then run in turn over one WebSocket (GET /v1/responses, one
"response.create" frame per run, one text frame per event) and over one keep-alive HTTP/1.1
connection (POST /v1/responses, the chunked event stream), and the events per second of each
are printed with their ratio. Both clients read raw sockets and parse only what they must to
find the end of a run. The control plane answers every call at once with a constant.

    bench/ws_relay.py [--build-dir build] [--runs 200] [--warmup 20]
"""
import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DELTAS = 192
EVENTS_PER_RUN = DELTAS + 8
TERMINAL = b'"type":"response.completed"'
KEY = "bench-key"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def provider_body():
    """A Responses provider stream of one message item in DELTAS pieces."""
    item = {"id": "msg_p1", "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    where = {"item_id": "msg_p1", "output_index": 0, "content_index": 0}
    text = "".join("w%d " % i for i in range(DELTAS))
    part = {"type": "output_text", "text": "", "annotations": []}
    done_part = dict(part, text=text)
    done_item = dict(item, status="completed", content=[done_part])
    response = {"id": "resp_provider", "object": "response", "status": "in_progress", "output": []}
    events = [("response.created", {"type": "response.created", "response": response}),
              ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                              "item": item}),
              ("response.content_part.added", dict(where, type="response.content_part.added", part=part))]
    events += [("response.output_text.delta", dict(where, type="response.output_text.delta", delta="w%d " % i,
                                                   logprobs=[])) for i in range(DELTAS)]
    events += [("response.output_text.done", dict(where, type="response.output_text.done", text=text)),
               ("response.content_part.done", dict(where, type="response.content_part.done", part=done_part)),
               ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                              "item": done_item}),
               ("response.completed", {"type": "response.completed", "response": dict(
                   response, status="completed", output=[done_item],
                   usage={"input_tokens": 7, "output_tokens": DELTAS, "total_tokens": 7 + DELTAS})})]
    return b"".join(b"event: " + name.encode() + b"\ndata: " + compact(data).encode() + b"\n\n"
                    for name, data in events)


class Provider:
    """Answers every POST with the whole answer (head and stream) in one write."""

    def __init__(self):
        body = provider_body()
        answer = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: %d\r\n\r\n" % len(body)
                  + body)

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                if length:
                    self.rfile.read(length)
                self.wfile.write(answer)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/v1/responses" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ControlPlane:
    """Constant answers; the admission routes every request to the provider."""

    def __init__(self, provider_url):
        rung = {"provider": "openai", "deployment_id": "dep-0", "exact_model_id": "", "dialect": "openai_responses",
                "url": provider_url, "headers": {}, "model_id": "provider-model", "timeout_seconds": 30.0,
                "upstream_payload": {"model": "provider-model", "input": "hi", "stream": True},
                "idempotency_key": "idem-0"}
        self.admission = compact({
            "request_id": "req-1", "alias": "bench", "alias_revision_id": "rev-1", "stream": True,
            "include_usage": False, "exact_model_id": "canonical-model", "route_reason": "primary", "route": [rung],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
            "output_guardrail": "off"})
        self.start = compact({"attempt_id": "att-1", "route_depth": 0})

    def authenticate(self, argument):
        return "{}"

    def admit(self, argument):
        return self.admission

    def start_attempt(self, argument):
        return self.start

    def remember(self, argument):
        return "{}"

    def settle(self, argument):
        return "{}"

    def abandon(self, argument):
        return "{}"

    def readiness(self, argument):
        return "true"

    def close_thread_resources(self, argument):
        pass


# ---- Clients -----------------------------------------------------------------------------------------


class Buffered:
    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()

    def fill(self):
        chunk = self.sock.recv(1 << 18)
        if not chunk:
            raise ConnectionError("connection closed")
        self.data += chunk

    def take(self, n):
        while len(self.data) < n:
            self.fill()
        out = bytes(self.data[:n])
        del self.data[:n]
        return out

    def until(self, marker):
        while True:
            at = self.data.find(marker)
            if at >= 0:
                out = bytes(self.data[:at + len(marker)])
                del self.data[:at + len(marker)]
                return out
            self.fill()


class WebSocketClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                           "Authorization: Bearer %s\r\n\r\n" % (key, KEY)).encode())
        self.io = Buffered(self.sock)
        head = self.io.until(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade refused: %r" % head[:200])
        payload = compact({"type": "response.create", "model": "bench", "input": "hi"}).encode()
        mask = b"\x00\x00\x00\x00"  # a zero mask leaves the payload as it is
        self.frame = bytes([0x81, 0x80 | 126]) + struct.pack("!H", len(payload)) + mask + payload \
            if len(payload) >= 126 else bytes([0x81, 0x80 | len(payload)]) + mask + payload

    def run(self):
        """One request; the number of text frames up to the terminal event."""
        self.sock.sendall(self.frame)
        events = 0
        while True:
            b0, b1 = self.io.take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.io.take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.io.take(8))[0]
            payload = self.io.take(n)
            if b0 & 0x0F != 0x1:
                continue
            events += 1
            if TERMINAL in payload[:48]:
                return events

    def close(self):
        self.sock.close()


class SseClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.io = Buffered(self.sock)
        body = compact({"model": "bench", "input": "hi", "stream": True}).encode()
        self.request = ("POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                        "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (KEY, len(body))).encode() + body

    def run(self):
        """One request; the number of events in its chunked body."""
        self.sock.sendall(self.request)
        head = self.io.until(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("request refused: %r" % head[:200])
        events = 0
        while True:
            size = int(self.io.until(b"\r\n")[:-2], 16)
            if size == 0:
                self.io.take(2)
                return events
            chunk = self.io.take(size + 2)
            events += chunk.count(b"\ndata: ")

    def close(self):
        self.sock.close()


def measure(client, runs, warmup):
    for _ in range(warmup):
        client.run()
    events = 0
    started = time.perf_counter()
    for _ in range(runs):
        got = client.run()
        if got != EVENTS_PER_RUN:
            raise RuntimeError("a run relayed %d events, expected %d" % (got, EVENTS_PER_RUN))
        events += got
    elapsed = time.perf_counter() - started
    return events / elapsed, elapsed / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()
    if not 1 <= args.runs <= 100000 or not 0 <= args.warmup <= 100000:
        parser.error("--runs must be 1 to 100000 and --warmup 0 to 100000")
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    import qvn_gateway_native as gateway

    provider = Provider()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    handle = gateway.shutdown_handle()
    listening = threading.Event()
    config = compact({"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": 1})
    server = threading.Thread(target=gateway.serve, args=(ControlPlane(provider.url()), config, handle, listening.set),
                              daemon=True)
    server.start()
    try:
        if not listening.wait(10):
            raise RuntimeError("the gateway did not start")
        results = {}
        for name, make in (("websocket", WebSocketClient), ("sse_http1", SseClient)):
            client = make(port)
            try:
                results[name] = measure(client, args.runs, args.warmup)
            finally:
                client.close()
    finally:
        handle.request_shutdown()
        server.join(20)
        provider.close()

    for name, (rate, per_run) in results.items():
        print("%-10s %9.0f events/s  %7.2f ms per %d-event run" % (name, rate, per_run * 1000, EVENTS_PER_RUN))
    print("ratio websocket / sse_http1: %.2f" % (results["websocket"][0] / results["sse_http1"][0]))


if __name__ == "__main__":
    main()
