"""End-to-end tests of the handler contract of the HTTP platform (tests/servers/http_test_server):
how a handler learns that its client left, over HTTP/1.1 and HTTP/2, and what a handler that
throws is answered and leaves in the diagnostic lines."""

import json
import socket

import pytest

from test_http_platform import SERVER, Server, wait_for

pytestmark = pytest.mark.skipif(not SERVER.exists(), reason=f"{SERVER} is not built")

PREFIX = "qvn-gateway-native: "
GENERIC = (b'{"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the '
           b'gateway operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}}')
BOUND = 10.0


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


def h2_connection(port):
    import h2.config
    import h2.connection

    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_request(sock, conn, stream_id, method, path, end_stream=True):
    headers = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "x")]
    conn.send_headers(stream_id, headers, end_stream=end_stream)
    sock.sendall(conn.data_to_send())


def client(http2):
    import httpx

    return httpx.Client(http1=not http2, http2=http2, timeout=10)


# --- a handler that throws --------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize(
    "query, text",
    [
        ("", "handler failed on purpose"),
        ("?after_ms=20", "handler failed on purpose"),  # thrown after the handler suspended
        ("?size=300", "handler failed on purpose" + "." * (240 - 25)),  # the text is cut at 240
    ],
)
def test_handler_exception_is_answered_500_with_one_line(http2, query, text):
    s = Server()
    try:
        with client(http2) as c:
            r = c.get(s.base + "/throw" + query)
            assert r.status_code == 500
            assert r.http_version == ("HTTP/2" if http2 else "HTTP/1.1")
            assert r.headers["content-type"] == "application/json"
            assert r.content == GENERIC
            # The connection goes on serving.
            assert c.get(s.base + "/text").content == b"hello\n"
    finally:
        s.close()
    lines = [line for line in s.proc.stderr.read().decode().splitlines() if line.startswith(PREFIX)]
    expected = {"event": "handler_exception", "path": "/throw", "error": text}
    assert lines == [PREFIX + json.dumps(expected, separators=(",", ":"))]


# --- a client that leaves ---------------------------------------------------------------------


def test_h1_departure_after_the_body_cancels_the_handler(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"GET /sleep?ms=60000 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert wait_for(lambda: server.stats()["sleepers_started"] == 1, timeout=BOUND)
    assert wait_for(lambda: server.stats()["handlers_cancelled"] == 1, timeout=BOUND)
    assert server.stats()["sleepers_finished"] == 0


def test_h1_departure_during_the_body_fails_the_read_instead(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
        assert wait_for(lambda: server.stats()["body_reads_started"] == 1, timeout=BOUND)
    # The handler was not cancelled: it saw the read fail and went on to answer.
    assert wait_for(lambda: server.stats()["body_reads_failed"] == 1, timeout=BOUND)


def test_h1_departure_after_pipelined_bytes_is_not_seen_by_the_handler(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"GET /sleep?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert wait_for(lambda: server.stats()["sleepers_started"] == 1, timeout=BOUND)
        s.sendall(b"GET /text HTTP/1.1\r\nHost: x\r\n\r\n")
    assert wait_for(lambda: server.stats()["sleepers_finished"] == 1, timeout=BOUND)
    assert server.stats()["handlers_cancelled"] == 0


def test_h1_request_pipelined_during_a_handler_is_answered_after_it(server):
    # The watch of the running request sees the next one arrive but leaves its bytes to the parser.
    with socket.create_connection(("127.0.0.1", server.port), timeout=BOUND) as s:
        s.sendall(b"GET /sleep?ms=100 HTTP/1.1\r\nHost: x\r\n\r\n")
        assert wait_for(lambda: server.stats()["sleepers_started"] == 1, timeout=BOUND)
        s.sendall(b"GET /text HTTP/1.1\r\nHost: x\r\n\r")
        s.sendall(b"\n")
        received = b""
        while received.count(b"HTTP/1.1 200") < 2 or not received.endswith(b"hello\n"):
            piece = s.recv(4096)
            assert piece, received
            received += piece
    first, second = received.split(b"HTTP/1.1 200")[1:]
    assert first.endswith(b"\r\n\r\nslept\n") and second.endswith(b"\r\n\r\nhello\n")
    assert server.stats()["handlers_cancelled"] == 0


def test_h2_stream_reset_and_connection_loss_cancel_the_handler(server):
    sock, conn = h2_connection(server.port)
    with sock:
        h2_request(sock, conn, 1, "GET", "/sleep?ms=60000")
        assert wait_for(lambda: server.stats()["sleepers_started"] == 1, timeout=BOUND)
        conn.reset_stream(1)
        sock.sendall(conn.data_to_send())
        assert wait_for(lambda: server.stats()["handlers_cancelled"] == 1, timeout=BOUND)
        h2_request(sock, conn, 3, "GET", "/sleep?ms=60000")
        assert wait_for(lambda: server.stats()["sleepers_started"] == 2, timeout=BOUND)
    assert wait_for(lambda: server.stats()["handlers_cancelled"] == 2, timeout=BOUND)
    assert server.stats()["sleepers_finished"] == 0


def test_h2_stream_reset_fails_a_waiting_body_read(server):
    sock, conn = h2_connection(server.port)
    with sock:
        h2_request(sock, conn, 1, "POST", "/echo", end_stream=False)
        conn.send_data(1, b"x" * 10)
        sock.sendall(conn.data_to_send())
        assert wait_for(lambda: server.stats()["body_reads_started"] == 1, timeout=BOUND)
        conn.reset_stream(1)
        sock.sendall(conn.data_to_send())
        assert wait_for(lambda: server.stats()["body_reads_failed"] == 1, timeout=BOUND)
