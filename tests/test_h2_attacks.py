"""What the server does with hostile HTTP/2 (and a few HTTP/1.1) clients, on raw frames: streams the
server must reset (MadeYouReset) count against the connection's reset budget and cost no host call
past `authenticate`; a body cut by a reset is never read as complete; an unfinished header block
is timed like an HTTP/1.1 head; a stream id going backwards and a SETTINGS frame overflowing a
window are connection errors; an HTTP/1.1 request names its Host once."""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

import httpx
import pytest

from support import h2_raw
from support.gateway import FakeControlPlane, RunningGateway, eventually

CHAT = "/v1/chat/completions"
BODY = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}).encode()
AUTH = [("authorization", "Bearer client-key"), ("content-type", "application/json")]

BUILD_DIR = Path(os.environ.get("QVN_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = Path(__file__).resolve().parent.parent / BUILD_DIR
TEST_SERVER = BUILD_DIR / "tests" / "servers" / "http_test_server"


def complete_request(client, stream, body=BODY, length=None):
    extra = AUTH + [("content-length", str(len(body) if length is None else length))]
    return client.request_headers(stream, CHAT, extra=extra) + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, stream, body)


# A complete Chat request followed by a frame that makes the server reset its stream, or by the
# client's own reset.
def window_overflow(client, stream):
    return complete_request(client, stream) + h2_raw.window_update(stream, h2_raw.MAX_WINDOW)


def trailers_with_method(client, stream):
    extra = AUTH + [("content-length", str(len(BODY)))]
    trailers = client.block([(":method", "POST")])
    return (client.request_headers(stream, CHAT, extra=extra) + h2_raw.frame(h2_raw.DATA, 0, stream, BODY) +
            h2_raw.frame(h2_raw.HEADERS, h2_raw.END_STREAM | h2_raw.END_HEADERS, stream, trailers))


def data_past_length(client, stream):
    return complete_request(client, stream, body=BODY + b" ", length=len(BODY))


def client_reset(client, stream):
    return complete_request(client, stream) + h2_raw.rst_stream(stream, h2_raw.CANCEL)


def mixed(client, stream):
    return (client_reset if (stream // 2) % 2 else window_overflow)(client, stream)


OFFENDERS = {f.__name__: f for f in (window_overflow, trailers_with_method, data_past_length, mixed)}


@pytest.fixture
def gateway():
    with RunningGateway(FakeControlPlane({"authenticate": "{}"})) as running:
        yield running


def flood(port, offender, streams=4000, batch=50, limit=20.0):
    """Sends up to `streams` offending streams on one connection, `batch` to a write, reading
    what comes back, until a GOAWAY arrives (or the connection closes, or `limit` passes);
    (streams sent, client)."""
    client = h2_raw.Client(port)
    sent = 0
    deadline = time.monotonic() + limit
    stream = 1
    while sent < streams and time.monotonic() < deadline and not client.closed and client.goaway() is None:
        chunk = b"".join(offender(client, stream + 2 * i) for i in range(batch))
        if not client.send(chunk):
            break
        stream += 2 * batch
        sent += batch
        client.drain()
    client.wait_for(lambda f: f[0] == h2_raw.GOAWAY, limit=3.0)
    return sent, client


@pytest.mark.parametrize("offender", sorted(OFFENDERS))
def test_streams_the_server_resets_count_against_the_reset_budget_and_cost_no_host_call(gateway, offender):
    sent, client = flood(gateway.port, OFFENDERS[offender])
    with client:
        # The budget is a burst of 1,000 resets (and 33 a second): the connection ends soon after
        # with GOAWAY (which a client still sending may lose to the close's reset).
        assert client.wait_closed(5.0), "still open after %d reset streams" % sent
        assert sent < 3000, sent
        if goaway := client.goaway():
            assert goaway[1] == h2_raw.ENHANCE_YOUR_CALM
            assert goaway[0] < 2 * 1400, goaway
    time.sleep(0.3)
    methods = gateway.control_plane.methods_called()
    # A reset stream reaches no host method past authenticate, and most reach none at all.
    assert set(methods) <= {"authenticate"}, sorted(set(methods))
    assert len(methods) < sent // 10, (len(methods), sent)


def test_client_resets_within_the_budget_keep_the_connection(gateway):
    # A few hundred resets in a row are within the burst: the connection still serves.
    sent, client = flood(gateway.port, client_reset, streams=300)
    with client:
        assert client.goaway() is None
        stream = 2 * sent + 1
        client.send(client.request_headers(stream, "/health/live", method="GET", end_stream=True))
        reply = client.wait_for(lambda f: f[0] == h2_raw.HEADERS and f[2] == stream)
        assert reply is not None


# ---- A body cut by a reset -------------------------------------------------------------------


@pytest.fixture
def test_server():
    if not TEST_SERVER.exists():
        pytest.skip(f"{TEST_SERVER} is not built")
    proc = subprocess.Popen([str(TEST_SERVER), "--grace-ms", "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        port = int(proc.stdout.readline())
        yield port
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stats(port):
    return httpx.get("http://127.0.0.1:%d/stats" % port, timeout=5).json()


def test_a_body_held_when_its_stream_is_reset_is_read_as_failed_not_as_empty(test_server):
    with h2_raw.Client(test_server) as client:
        body = b"hello"
        headers = client.request_headers(1, "/late-body?ms=500", extra=[("content-length", str(len(body)))])
        client.send(headers + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, 1, body))
        assert eventually(lambda: stats(test_server)["late_started"] == 1, timeout=5.0)
        # The whole body is held, unread, when the client makes the server reset the stream; the
        # handler reads it only afterwards.
        client.send(h2_raw.window_update(1, h2_raw.MAX_WINDOW))
        assert client.wait_for(lambda f: f[0] == h2_raw.RST_STREAM and f[2] == 1) is not None
        done = lambda s: s["late_whole"] + s["late_empty"] + s["late_failed"] == 1  # noqa: E731
        assert eventually(lambda: done(stats(test_server)), timeout=5.0)
        s = stats(test_server)
        assert (s["late_whole"], s["late_empty"], s["late_failed"]) == (0, 0, 1), s


# ---- Unfinished header blocks ----------------------------------------------------------------

HEAD_TIMEOUT = {"header_timeout_seconds": 0.5, "idle_timeout_seconds": 4}


@pytest.mark.parametrize("then", ["silence", "empty_continuations"])
def test_an_unfinished_header_block_is_closed_at_the_head_timeout(then):
    with RunningGateway(FakeControlPlane(), HEAD_TIMEOUT) as gateway:
        with h2_raw.Client(gateway.port) as client:
            client.send(client.request_headers(1, "/health/live", method="GET", end_stream=True, end_headers=False))
            started = time.monotonic()
            closed = False
            # Slower than nghttp2's own bound on the number of CONTINUATION frames would catch.
            while time.monotonic() - started < 2.5 and not closed:
                if then == "empty_continuations":
                    client.send(h2_raw.frame(h2_raw.CONTINUATION, 0, 1))
                closed = client.wait_closed(0.4)
            assert closed, "still open %.1f s after an unfinished header block" % (time.monotonic() - started)


def test_connections_with_only_unfinished_header_blocks_are_evicted_for_a_new_client():
    config = {"max_connections": 2, "header_timeout_seconds": 30, "idle_timeout_seconds": 30}
    with RunningGateway(FakeControlPlane(), config) as gateway:
        holders = [h2_raw.Client(gateway.port) for _ in range(2)]
        try:
            for client in holders:
                assert client.round_trip()
                client.send(client.request_headers(1, "/health/live", method="GET", end_stream=True,
                                                   end_headers=False))
            # (Nothing but CONTINUATION may follow: no PING tells when the server has read them.)
            time.sleep(0.3)
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=5) as newcomer:
                newcomer.sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                newcomer.settimeout(5)
                answer = b""
                try:
                    while piece := newcomer.recv(65536):
                        answer += piece
                except (socket.timeout, ConnectionResetError):
                    pass
                assert answer.startswith(b"HTTP/1.1 200 "), answer
            assert any(client.wait_closed(3.0) for client in holders)
        finally:
            for client in holders:
                client.close()


# ---- Connection errors -----------------------------------------------------------------------


@pytest.mark.parametrize("first,then", [(5, 3), (2 ** 31 - 1, 1)], ids=["3_after_5", "1_after_max"])
def test_a_stream_id_going_backwards_is_a_connection_error(gateway, first, then):
    with h2_raw.Client(gateway.port) as client:
        client.send(client.request_headers(first, "/health/live", method="GET", end_stream=True))
        assert client.wait_for(lambda f: f[0] == h2_raw.DATA and f[2] == first and f[1] & h2_raw.END_STREAM)
        client.send(client.request_headers(then, "/health/live", method="GET", end_stream=True))
        assert client.wait_for(lambda f: f[0] == h2_raw.GOAWAY) is not None
        assert client.goaway()[1] == h2_raw.PROTOCOL_ERROR
        assert client.wait_closed(3.0)


def test_trailers_on_a_stream_the_server_reset_are_ignored(gateway):
    with h2_raw.Client(gateway.port) as client:
        extra = AUTH + [("content-length", str(len(BODY)))]
        client.send(client.request_headers(1, CHAT, extra=extra) + h2_raw.window_update(1, h2_raw.MAX_WINDOW))
        assert client.wait_for(lambda f: f[0] == h2_raw.RST_STREAM and f[2] == 1) is not None
        client.send(h2_raw.frame(h2_raw.HEADERS, h2_raw.END_STREAM | h2_raw.END_HEADERS, 1,
                                 client.block([("x-trailer", "1")])))
        client.send(client.request_headers(3, "/health/live", method="GET", end_stream=True))
        assert client.wait_for(lambda f: f[0] == h2_raw.HEADERS and f[2] == 3) is not None
        assert client.goaway() is None


def test_a_settings_frame_overflowing_an_open_stream_window_is_a_flow_control_connection_error(gateway):
    with h2_raw.Client(gateway.port) as client:
        # An open stream: its body never comes.
        client.send(client.request_headers(1, CHAT, extra=AUTH + [("content-length", "10")]))
        client.send(h2_raw.window_update(1, h2_raw.MAX_WINDOW - 65535))
        assert client.round_trip()
        client.send(h2_raw.frame(h2_raw.SETTINGS, 0, 0, (h2_raw.INITIAL_WINDOW_SIZE).to_bytes(2, "big") +
                                 (65536).to_bytes(4, "big")))
        assert client.wait_for(lambda f: f[0] == h2_raw.GOAWAY) is not None
        assert client.goaway()[1] == h2_raw.FLOW_CONTROL_ERROR
        assert client.wait_closed(3.0)


@pytest.mark.parametrize("head,status", [
    (b"GET /health/live HTTP/1.1\r\n\r\n", 400),
    (b"GET /health/live HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    (b"GET /health/live HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400),
    (b"GET /health/live HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    (b"GET /health/live HTTP/1.0\r\n\r\n", 200),
    (b"GET /health/live HTTP/1.1\r\nHost: a\r\n\r\n", 200),
], ids=["none", "two", "two_same", "two_http10", "none_http10", "one"])
def test_an_http1_request_names_its_host_exactly_once(gateway, head, status):
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=5) as sock:
        sock.sendall(head)
        answer = sock.recv(65536)
        assert answer.split(b" ")[1] == b"%d" % status, answer
