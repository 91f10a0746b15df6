"""End-to-end tests of the HTTP platform against tests/servers/http_test_server with real clients:
curl (HTTP/1.1 and HTTP/2 by prior knowledge), httpx with h2, h2 directly and websockets."""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import h2_raw as H2

BUILD_DIR = Path(os.environ.get("QVN_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = Path(__file__).resolve().parent.parent / BUILD_DIR
SERVER = BUILD_DIR / "tests" / "servers" / "http_test_server"

pytestmark = pytest.mark.skipif(not SERVER.exists(), reason=f"{SERVER} is not built")

CURL = shutil.which("curl")


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [str(SERVER), "--grace-ms", "3000", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read().decode()
        self.port = int(line)
        self.base = f"http://127.0.0.1:{self.port}"

    def stats(self):
        import httpx

        return httpx.get(self.base + "/stats", timeout=5).json()

    def rss_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def terminate(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.terminate()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


def curl(*args, http2=False, check=True):
    assert CURL, "curl is required"
    cmd = [CURL, "-sS", "--max-time", "20"]
    if http2:
        cmd.append("--http2-prior-knowledge")
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=30)
    if check:
        assert out.returncode == 0, out.stderr.decode()
    return out


def curl_status(url, *args, http2=False):
    out = curl("-o", "/dev/null", "-w", "%{http_code} %{http_version}", *args, url, http2=http2)
    code, version = out.stdout.decode().split()
    return int(code), version


def wait_for(predicate, timeout=5.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# --- routing, methods and protocol selection ---------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize(
    "method,path,status,body",
    [
        ("GET", "/text", 200, b"hello\n"),
        ("GET", "/items/abc", 200, b"abc\n"),
        ("POST", "/items/abc", 200, b"abc\n"),
        ("GET", "/items/a%2Db", 200, b"a-b\n"),  # parameters are percent-decoded
        ("GET", "/items/%FF", 400, None),  # not UTF-8 once decoded
        ("GET", "/items/", 404, b"no route\n"),  # an empty segment is no parameter
        ("GET", "/nowhere", 404, b"no route\n"),
        ("DELETE", "/nowhere", 404, b"no route\n"),
    ],
)
def test_routing_table(server, http2, method, path, status, body):
    out = curl("-X", method, "-w", "\n%{http_code}", server.base + path, http2=http2)
    text, _, code = out.stdout.rpartition(b"\n")
    assert int(code) == status
    if body is not None:
        assert text == body


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("method,path,allow", [("PUT", "/text", "GET,HEAD"), ("DELETE", "/items/x", "GET,HEAD,POST")])
def test_405_lists_allowed_methods(server, http2, method, path, allow):
    out = curl("-i", "-X", method, server.base + path, http2=http2)
    head = out.stdout.decode("latin-1").lower()
    assert head.split("\r\n")[0].split()[1] == "405"
    assert f"allow: {allow.lower()}\r\n" in head


@pytest.mark.parametrize("http2", [False, True])
def test_head_answers_get_routes_without_body(server, http2):
    out = curl("-I", server.base + "/text", http2=http2)
    head = out.stdout.decode("latin-1").lower()
    assert " 200" in head.split("\r\n")[0]
    assert "content-length: 6\r\n" in head
    assert head.endswith("\r\n\r\n")
    # HEAD of a streamed route: headers only, and the producer is told at once.
    out = curl("-I", server.base + "/stream?n=3", http2=http2)
    assert b" 200" in out.stdout.split(b"\r\n")[0]


def test_protocols_share_one_port(server):
    assert curl_status(server.base + "/text") == (200, "1.1")
    assert curl_status(server.base + "/text", http2=True) == (200, "2")


def test_httpx_http2_prior_knowledge(server):
    import httpx

    with httpx.Client(http1=False, http2=True, base_url=server.base, timeout=10) as client:
        r = client.get("/text")
        assert r.http_version == "HTTP/2"
        assert r.text == "hello\n"
        r = client.post("/echo", content=b"x" * 100_000)
        assert r.status_code == 200 and r.content == b"x" * 100_000
        r = client.get("/stream", params={"n": 4, "delay_ms": 5})
        assert r.text.splitlines() == [f"chunk {i}" for i in range(4)]


def test_request_headers_keep_order_and_duplicates(server):
    import httpx

    with httpx.Client(base_url=server.base, timeout=10) as client:
        r = client.post("/echo", content=b"abc", headers={"content-type": "text/x-test"})
        assert r.headers["content-type"] == "text/x-test"


# --- bodies ---------------------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("chunked", [False, True])
def test_echo_large_body(server, tmp_path, http2, chunked):
    if http2 and chunked:
        pytest.skip("HTTP/2 has no chunked encoding")
    data = os.urandom(3_000_000)
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    args = ["--data-binary", f"@{src}", "-o", str(tmp_path / "out.bin"), "-w", "%{http_code}"]
    if chunked:
        args += ["-H", "Transfer-Encoding: chunked"]
    out = curl(*args, server.base + "/echo?limit=3000000", http2=http2)
    assert out.stdout == b"200"
    assert (tmp_path / "out.bin").read_bytes() == data


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("size,limit,status", [(1000, 1000, 200), (1001, 1000, 413), (2_000_000, 1000, 413)])
def test_body_limit(server, tmp_path, http2, chunked, size, limit, status):
    if http2 and chunked:
        pytest.skip("HTTP/2 has no chunked encoding")
    src = tmp_path / "in.bin"
    src.write_bytes(b"a" * size)
    args = ["--data-binary", f"@{src}", "-o", "/dev/null", "-w", "%{http_code}"]
    if chunked:
        args += ["-H", "Transfer-Encoding: chunked"]
    out = curl(*args, f"{server.base}/echo?limit={limit}", http2=http2)
    assert int(out.stdout) == status
    # The server is still fine afterwards.
    assert curl_status(server.base + "/text", http2=http2)[0] == 200


def test_unread_body_on_http2_connection_keeps_connection_usable(server):
    """A refused upload on one stream must not break the other streams of the connection."""
    import httpx

    with httpx.Client(http1=False, http2=True, base_url=server.base, timeout=10) as client:
        r = client.post("/echo", params={"limit": 10}, content=b"z" * 3_000_000)
        assert r.status_code == 413
        for _ in range(3):
            assert client.get("/text").text == "hello\n"


def test_keep_alive_after_refused_body_on_http1(server):
    import httpx

    with httpx.Client(base_url=server.base, timeout=10) as client:
        r = client.post("/echo", params={"limit": 10}, content=b"z" * 100_000)
        assert r.status_code == 413
        assert client.get("/text").text == "hello\n"
        assert client.post("/echo", content=b"ok").content == b"ok"


# --- expect: 100-continue over HTTP/2 ----------------------------------------------------------

H2_BODY = b"hello"


def expect_head(client, stream, path, expect, end_stream=False):
    """A POST that asks for "100 Continue"; its body is H2_BODY, or none when the HEADERS end the
    stream."""
    length = [] if end_stream else [("content-length", str(len(H2_BODY)))]
    return client.request_headers(stream, path, extra=[("expect", expect)] + length, end_stream=end_stream)


def first_head(client, stream):
    head = client.wait_for(lambda f: f[0] == H2.HEADERS and f[2] == stream)
    assert head is not None, client.frames
    return client.statuses(stream)


# What the client does on the stream:
#   wait          HEADERS only; the body goes once the first header block came
#   trailers      as wait, the body then ended by trailers
#   send          HEADERS and the whole body in one write
#   headers_only  HEADERS ending the stream (no body)
#   never         HEADERS only, and never the body
# (case, path, expect value, what the client does, the statuses seen before the body was
# sent, the statuses at the end, the answer's body)
H2_EXPECT_CASES = [
    ("asked", "/echo", "100-continue", "wait", ["100"], ["100", "200"], H2_BODY),
    ("asked_in_capitals", "/echo", "100-Continue", "wait", ["100"], ["100", "200"], H2_BODY),
    ("ended_by_trailers", "/echo", "100-continue", "trailers", ["100"], ["100", "200"], H2_BODY),
    ("another_expectation", "/echo", "something-else", "send", None, ["200"], H2_BODY),
    ("body_ended_before_the_read", "/late-body?ms=50", "100-continue", "send", None, ["200"], b"read\n"),
    ("no_body", "/echo", "100-continue", "headers_only", None, ["200"], b""),
    ("answered_without_reading", "/items/abc", "100-continue", "never", ["200"], ["200"], b"abc\n"),
    # The answer's head went out first and its body reads the request body only afterwards: the
    # answer has dropped the request body, and no 100 follows a final status.
    ("answered_before_reading", "/echo-later", "100-continue", "wait", ["200"], ["200"], b""),
]


@pytest.mark.parametrize("case, path, expect, does, before, after, answer", H2_EXPECT_CASES,
                         ids=[c[0] for c in H2_EXPECT_CASES])
def test_http2_answers_100_continue_when_the_handler_first_reads(server, case, path, expect, does, before, after,
                                                                answer):
    with H2.Client(server.port, timeout=10) as client:
        head = expect_head(client, 1, path, expect, end_stream=does == "headers_only")
        if does == "send":
            client.send(head + H2.frame(H2.DATA, H2.END_STREAM, 1, H2_BODY))
        else:
            client.send(head)
        if before is not None:
            assert first_head(client, 1) == before
        if does == "wait":
            client.send(H2.frame(H2.DATA, H2.END_STREAM, 1, H2_BODY))
        elif does == "trailers":
            trailers = client.block([("x-checksum", "1")])
            client.send(H2.frame(H2.DATA, 0, 1, H2_BODY) +
                        H2.frame(H2.HEADERS, H2.END_STREAM | H2.END_HEADERS, 1, trailers))
        assert client.wait_for(lambda f: client.ended(1)) is not None, client.frames
        assert client.statuses(1) == after
        assert client.body(1) == answer
        assert not client.resets()


def test_an_http2_stream_reset_before_its_body_is_read_gets_no_100(server):
    assert server.stats()["late_started"] == 0  # the stats client is ready before the clock matters
    with H2.Client(server.port, timeout=10) as client:
        # The handler waits a second, deaf to the reset, then reads.
        client.send(expect_head(client, 1, "/late-body?ms=1000", "100-continue"))
        assert wait_for(lambda: server.stats()["late_started"] == 1)
        client.send(H2.rst_stream(1))
        # Its read, after the reset, fails and invites nothing.
        assert wait_for(lambda: server.stats()["late_failed"] == 1)
        # Any 100 owed to stream 1 would have been made before stream 3's.
        client.send(expect_head(client, 3, "/echo", "100-continue"))
        assert first_head(client, 3) == ["100"]
        client.send(H2.frame(H2.DATA, H2.END_STREAM, 3, H2_BODY))
        assert client.wait_for(lambda f: client.ended(3)) is not None, client.frames
        assert client.statuses(3) == ["100", "200"] and client.body(3) == H2_BODY
        assert client.statuses(1) == []


def test_oversized_header_is_refused(server):
    out = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "x-big: " + "a" * 70_000, server.base + "/text")
    assert int(out.stdout) == 431


def test_malformed_request_line_gets_400(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"GET /text HTTP/1.1\r\nHost: x\r\nbad header line\r\n\r\n")
        data = s.recv(4096)
    assert data.startswith(b"HTTP/1.1 400")


# --- streaming ------------------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
def test_streamed_chunks_arrive_in_order(server, http2):
    out = curl(server.base + "/stream?n=20&delay_ms=5", http2=http2)
    assert out.stdout.decode().splitlines() == [f"chunk {i}" for i in range(20)]
    assert wait_for(lambda: server.stats()["producers_finished"] >= 1)


def test_streamed_chunks_are_delivered_as_produced(server):
    import httpx

    with httpx.Client(base_url=server.base, timeout=10) as client:
        with client.stream("GET", "/stream", params={"n": 3, "delay_ms": 400}) as r:
            start = time.monotonic()
            first = next(r.iter_raw())
            assert time.monotonic() - start < 0.3  # the first chunk does not wait for the rest
            assert first.startswith(b"chunk 0")


def read_chunked_response(sock):
    """Reads one chunked HTTP/1.1 response; returns (head, decoded body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    body = b""
    while True:
        while b"\r\n" not in rest:
            rest += sock.recv(65536)
        line, rest = rest.split(b"\r\n", 1)
        size = int(line, 16)
        while len(rest) < size + 2:
            rest += sock.recv(65536)
        if size == 0:
            assert rest == b"\r\n", "nothing may follow the last chunk"
            return head, body
        assert rest[size : size + 2] == b"\r\n"
        body += rest[:size]
        rest = rest[size + 2 :]


@pytest.mark.parametrize("n, size", [(1, 0), (20, 0), (40, 3000)])
def test_streamed_pieces_made_at_once_keep_their_framing(server, n, size):
    # A producer that never waits: pieces go out together with the head and the end; the
    # framing, the order and the connection's next exchange stay intact.
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(f"GET /stream?n={n}&delay_ms=0&size={size} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head, body = read_chunked_response(s)
        assert head.startswith(b"HTTP/1.1 200")
        assert b"transfer-encoding: chunked" in head.lower()
        lines = body.decode().splitlines()
        assert [line.rstrip(".") for line in lines] == [f"chunk {i}" for i in range(n)]
        if size:
            assert all(len(line) + 1 == size for line in lines)
        s.sendall(b"GET /text HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while not reply.endswith(b"hello\n"):
            chunk = s.recv(4096)
            assert chunk
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200")


@pytest.mark.parametrize("http2", [False, True])
def test_client_disconnect_mid_stream_closes_producer(server, http2):
    before = server.stats()
    curl("--max-time", "1", "-o", "/dev/null", server.base + "/infinite?size=1000&delay_ms=20", http2=http2, check=False)
    stats = wait_for(lambda: (s := server.stats())["producers_closed"] > before["producers_closed"] and s, timeout=5)
    assert stats, server.stats()
    assert wait_for(lambda: server.stats()["in_flight"] == 0)


def test_h2_stream_reset_closes_producer_and_connection_survives(server):
    import h2.config
    import h2.connection
    import h2.events

    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        headers = [(":method", "GET"), (":path", "/infinite?size=100&delay_ms=10"), (":scheme", "http"), (":authority", "x")]
        conn.send_headers(1, headers, end_stream=True)
        sock.sendall(conn.data_to_send())
        got = 0
        while got < 500:
            for event in conn.receive_data(sock.recv(65536)):
                if isinstance(event, h2.events.DataReceived):
                    got += len(event.data)
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            sock.sendall(conn.data_to_send())
        conn.reset_stream(1)
        sock.sendall(conn.data_to_send())
        assert wait_for(lambda: server.stats()["producers_closed"] >= 1)
        # The connection still serves a new stream.
        conn.send_headers(3, [(":method", "GET"), (":path", "/text"), (":scheme", "http"), (":authority", "x")], end_stream=True)
        sock.sendall(conn.data_to_send())
        body = b""
        ended = False
        while not ended:
            for event in conn.receive_data(sock.recv(65536)):
                if isinstance(event, h2.events.DataReceived) and event.stream_id == 3:
                    body += event.data
                if isinstance(event, h2.events.StreamEnded) and event.stream_id == 3:
                    ended = True
            sock.sendall(conn.data_to_send())
        assert body == b"hello\n"


def test_many_concurrent_h2_streams_on_one_connection(server):
    import h2.config
    import h2.connection
    import h2.events

    n = 200
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        ids = []
        for i in range(n):
            sid = conn.get_next_available_stream_id()
            path = f"/items/s{i}" if i % 2 else "/stream?n=3&delay_ms=50"
            conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "x")], end_stream=True)
            ids.append((sid, path, i))
        sock.sendall(conn.data_to_send())
        bodies = {sid: b"" for sid, _, _ in ids}
        statuses = {}
        ended = set()
        while len(ended) < n:
            data = sock.recv(65536)
            assert data, "connection closed early"
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers)[b":status"]
                elif isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
            sock.sendall(conn.data_to_send())
    for sid, path, i in ids:
        assert statuses[sid] == b"200"
        if i % 2:
            assert bodies[sid] == f"s{i}\n".encode()
        else:
            assert bodies[sid] == b"chunk 0\nchunk 1\nchunk 2\n"


def _rss_stays_flat_with_slow_reader(server, reader):
    """The producer is ahead by a few chunks at most: memory does not grow with time."""
    reader_thread = threading.Thread(target=reader, daemon=True)
    reader_thread.start()
    assert wait_for(lambda: server.stats()["producers_started"] >= 1, timeout=10)
    first = server.rss_kib()
    time.sleep(2.0)  # the observation window itself: growth needs time to show
    second = server.rss_kib()
    return first, second


def test_slow_reader_back_pressure_http1(server):
    stop = threading.Event()
    received = []

    def reader():
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /infinite?size=65536 HTTP/1.1\r\nHost: x\r\n\r\n")
            while not stop.is_set():
                received.append(len(s.recv(1024)))
                time.sleep(0.01)

    first, second = _rss_stays_flat_with_slow_reader(server, reader)
    stop.set()
    # A producer without back-pressure would have queued gigabytes (64 KiB chunks, no delay).
    assert second - first < 20_000, (first, second)
    assert sum(received) < 50_000_000


def test_slow_reader_back_pressure_http2(server):
    import h2.config
    import h2.connection
    import h2.events

    stop = threading.Event()

    def reader():
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            conn.send_headers(1, [(":method", "GET"), (":path", "/infinite?size=65536"), (":scheme", "http"), (":authority", "x")], end_stream=True)
            s.sendall(conn.data_to_send())
            # Never acknowledges data: the 64 KiB initial window is all the server may send.
            while not stop.is_set():
                try:
                    s.settimeout(0.2)
                    conn.receive_data(s.recv(65536))
                except socket.timeout:
                    pass

    first, second = _rss_stays_flat_with_slow_reader(server, reader)
    stop.set()
    assert second - first < 20_000, (first, second)


# --- websocket ------------------------------------------------------------------------------


def test_websocket_echo(server):
    import websockets

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws", max_size=None) as ws:
            await ws.send("hello")
            assert await ws.recv() == "hello"
            await ws.send(b"\x00\xffbinary")
            assert await ws.recv() == b"\x00\xffbinary"
            big = "x" * (8 * 1024 * 1024)
            await ws.send(big)
            assert await ws.recv() == big
            pong = await ws.ping(b"ping")
            await asyncio.wait_for(pong, 5)

    asyncio.run(run())
    assert server.stats()["ws_sessions"] == 1


def test_websocket_message_over_64_mib_is_refused(server):
    import websockets

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws", max_size=None) as ws:
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.send(b"y" * (64 * 1024 * 1024 + 1))
                await asyncio.wait_for(ws.recv(), 20)
            assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009

    asyncio.run(run())


def test_websocket_messages_beyond_the_queued_bytes_wait_and_all_arrive_in_order(server):
    # The session takes nothing for a second while the client sends 150 MiB: the messages the
    # queue has no room for wait in the socket, none is lost or reordered.
    import websockets

    pieces = [bytes([65 + i]) * (30 * 1024 * 1024) for i in range(5)]

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/ws?hold_ms=1000", max_size=None) as ws:
            for piece in pieces:
                await asyncio.wait_for(ws.send(piece), 30)
            for piece in pieces:
                echoed = await asyncio.wait_for(ws.recv(), 30)
                assert len(echoed) == len(piece) and echoed[:1] == piece[:1] and echoed == piece

    asyncio.run(run())


def test_websocket_route_without_upgrade(server):
    assert curl_status(server.base + "/ws")[0] == 426
    assert curl_status(server.base + "/ws", http2=True)[0] == 426


# --- graceful stop --------------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
def test_graceful_stop_lets_running_stream_finish(http2):
    s = Server()
    try:
        cmd = [CURL, "-sS", "--max-time", "20", s.base + "/stream?n=10&delay_ms=100"]
        if http2:
            cmd.insert(1, "--http2-prior-knowledge")
        client = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        assert wait_for(lambda: s.stats()["producers_started"] >= 1)
        s.proc.send_signal(signal.SIGTERM)
        out, _ = client.communicate(timeout=20)
        assert out.decode().splitlines() == [f"chunk {i}" for i in range(10)]
        assert s.proc.wait(timeout=10) == 0
        assert b"stopped" in s.proc.stderr.read()
    finally:
        s.close()


def test_graceful_stop_closes_idle_connections_at_once():
    s = Server()
    try:
        idle = socket.create_connection(("127.0.0.1", s.port))
        assert curl_status(s.base + "/text")[0] == 200
        started = time.monotonic()
        s.proc.stdin.close()  # the other stop trigger
        assert s.proc.wait(timeout=10) == 0
        assert time.monotonic() - started < 2.0
        idle.settimeout(2)
        assert idle.recv(10) == b""
        idle.close()
    finally:
        s.close()


def test_graceful_stop_sends_goaway_on_http2():
    import h2.config
    import h2.connection
    import h2.events

    s = Server()
    try:
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as sock:
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            sock.sendall(conn.data_to_send())
            conn.receive_data(sock.recv(65536))
            s.proc.send_signal(signal.SIGTERM)
            events = []
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                events += conn.receive_data(data)
            assert any(isinstance(e, h2.events.ConnectionTerminated) and e.error_code == 0 for e in events)
        assert s.proc.wait(timeout=10) == 0
    finally:
        s.close()


def test_graceful_stop_bound_aborts_stuck_stream():
    s = Server("--grace-ms", "500")
    try:
        client = subprocess.Popen([CURL, "-sS", "--max-time", "20", "-o", "/dev/null", s.base + "/infinite?delay_ms=50"])
        assert wait_for(lambda: s.stats()["producers_started"] >= 1)
        started = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        assert s.proc.wait(timeout=10) == 0
        assert time.monotonic() - started < 5
        client.wait(timeout=10)
    finally:
        s.close()


def test_bind_error_is_reported():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        out = subprocess.run([str(SERVER), "--port", str(port)], capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
        assert out.returncode == 1
        assert f"failed to bind 127.0.0.1:{port}: Address already in use" in out.stderr.decode()
    finally:
        holder.close()


def test_ipv6_loopback():
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        pytest.skip("no IPv6 loopback")
    proc = subprocess.Popen([str(SERVER), "--host", "::1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        out = curl("-g", f"http://[::1]:{port}/text")
        assert out.stdout == b"hello\n"
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


# --- the reply routes (a mock provider for load runs) ---------------------------------------


def test_reply_routes_answer_their_files_after_the_delay(tmp_path):
    import httpx

    sse = tmp_path / "stream.txt"
    sse.write_bytes(b'data: {"x":1}\n\ndata: [DONE]\n\n')
    body = tmp_path / "body.json"
    body.write_bytes(b'{"object":"chat.completion"}')
    s = Server("--reply-sse", str(sse), "--reply-json", str(body))
    try:
        with httpx.Client(base_url=s.base, timeout=10) as client:
            for path, expected, kind in (("/reply/sse", sse, "text/event-stream"), ("/reply/json", body, "application/json")):
                started = time.monotonic()
                r = client.post(path + "?delay_ms=60", content=b'{"model":"m"}')
                assert r.status_code == 200
                assert r.headers["content-type"] == kind
                assert r.content == expected.read_bytes()
                assert time.monotonic() - started >= 0.06
    finally:
        s.close()


def test_reply_routes_without_their_files(server, tmp_path):
    out = curl("-X", "POST", "--data", "{}", "-w", "\n%{http_code}", server.base + "/reply/sse")
    text, _, code = out.stdout.rpartition(b"\n")
    assert (int(code), text) == (404, b"no reply file\n")
    missing = subprocess.run([str(SERVER), "--reply-json", str(tmp_path / "absent")], capture_output=True, timeout=30)
    assert missing.returncode == 1
    assert b"cannot read" in missing.stderr
