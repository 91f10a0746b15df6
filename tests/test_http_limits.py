"""What `serve` does with hostile HTTP/1.1 clients, on raw sockets: transfer codings it cannot
frame, chunked bodies with invalid framing or endless metadata, silent, trickling and idle
connections (with the configured timeouts), and the bound on open connections."""

import json
import socket
import time

import pytest

from support.gateway import FakeControlPlane, RunningGateway

SMUGGLED = b"GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n"
SHORT = {"header_timeout_seconds": 0.3, "idle_timeout_seconds": 0.3, "body_timeout_seconds": 0.3}


def connect(gateway):
    return socket.create_connection(("127.0.0.1", gateway.port), timeout=5)


def read_until_closed(sock, limit=3.0):
    """Everything the server sends until it closes (True), or until `limit` passes (False)."""
    sock.settimeout(limit)
    out = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return out, False
        except ConnectionResetError:
            return out, True
        if not chunk:
            return out, True
        out += chunk
    return out, False


def send_quietly(sock, data):
    """Sends what the server still takes (it may close on a refusal before reading it all)."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def json_body(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode("latin-1"), json.loads(body)


# The key is authenticated before a body is read: requests that reach their body carry one.
AUTH = b"Authorization: Bearer sk-test\r\n"


@pytest.fixture
def gateway():
    with RunningGateway(FakeControlPlane({"authenticate": "{}"}), SHORT) as running:
        yield running


@pytest.mark.parametrize(
    "framing",
    [
        b"Transfer-Encoding: gzip\r\n",
        b"Transfer-Encoding: chunked, gzip\r\n",
        b"Transfer-Encoding: gzip\r\nContent-Length: %d\r\n" % len(SMUGGLED),
        b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(SMUGGLED),
    ],
)
def test_transfer_codings_without_a_final_chunked_are_refused_and_never_read_as_a_next_request(gateway, framing):
    with connect(gateway) as sock:
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + SMUGGLED)
        answer, closed = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    assert closed


@pytest.mark.parametrize(
    "body",
    [
        b"zz\r\n{}\r\n0\r\n\r\n",  # not a chunk size
        b"2\r\n{}EXTRA\r\n0\r\n\r\n",  # more data than the size line said
        b"fffffffffffffffffffff\r\n",  # a size beyond 64 bits
        b"2;ext=" + b"e" * 65536,  # a chunk extension without end
        b"0" * 65536 + b"2\r\n{}\r\n0\r\n\r\n",  # a zero-padded size line without end
        b"2\r\n{}\r\n0\r\nx-trailer: " + b"t" * 65536,  # a trailer without end
    ],
    ids=["bad-size", "overlong-data", "size-overflow", "extension", "zero-padding", "trailer"],
)
def test_invalid_chunked_framing_is_answered_400_invalid_request_then_closed(gateway, body):
    with connect(gateway) as sock:
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n")
        send_quietly(sock, body + SMUGGLED)
        answer, closed = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    head, error = json_body(answer)
    assert "connection: close" in head.lower()
    assert error["error"]["code"] == "invalid_request"
    assert error["error"]["type"] == "invalid_request_error"
    assert error["error"]["message"] == "Request body framing is invalid. Re-encode the body and resend."
    assert answer.count(b"HTTP/1.1 ") == 1
    assert closed
    assert gateway.control_plane.methods_called() == ["authenticate"]


def test_a_body_above_the_limit_is_still_413(gateway):
    with connect(gateway) as sock:
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + AUTH + b"Content-Length: 67108865\r\n\r\n")
        answer, _ = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 413 "), answer
    assert json_body(answer)[1]["error"]["code"] == "request_too_large"


@pytest.mark.parametrize(
    "sent",
    [
        b"",
        b"GET /health/live HTTP/1.1\r\nHost: x\r\n",
        b"PRI * HTTP/2.0\r\n",
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + AUTH + b"Content-Length: 100\r\n\r\n{",
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n5\r\n{",
    ],
    ids=["silent", "partial-head", "partial-preface", "stalled-body", "stalled-chunked-body"],
)
def test_silent_and_stalled_connections_are_closed_without_an_answer(gateway, sent):
    with connect(gateway) as sock:
        sock.sendall(sent)
        answer, closed = read_until_closed(sock)
    assert closed
    assert answer == b""


def test_an_idle_kept_alive_connection_is_closed_after_its_answer(gateway):
    with connect(gateway) as sock:
        sock.sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n")
        answer, closed = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    assert closed


def test_a_head_trickled_a_byte_at_a_time_is_cut():
    with RunningGateway(FakeControlPlane(), SHORT) as gateway, connect(gateway) as sock:
        head = b"GET /health/live HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"p" * 200 + b"\r\n\r\n"
        sock.settimeout(0.05)
        cut = False
        for i in range(len(head)):
            try:
                sock.sendall(head[i:i + 1])
                if sock.recv(1) == b"":
                    cut = True
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                cut = True
                break
        assert cut


def test_the_connection_bound_evicts_an_idle_connection_for_a_new_one():
    with RunningGateway(FakeControlPlane(), {"max_connections": 2}) as gateway:
        oldest = connect(gateway)
        time.sleep(0.1)  # so that the two became idle in a known order
        younger = connect(gateway)
        time.sleep(0.1)
        with oldest, younger:
            # Both are idle: a third connection is served, the oldest is closed for it.
            with connect(gateway) as newcomer:
                newcomer.sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer, _ = read_until_closed(newcomer)
                assert answer.startswith(b"HTTP/1.1 200 "), answer
            assert read_until_closed(oldest) == (b"", True)
            younger.sendall(b"GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer, _ = read_until_closed(younger)
            assert answer.startswith(b"HTTP/1.1 200 "), answer


def test_timeout_and_bound_keys_are_read_from_the_object_form_only():
    import qvn_gateway_native as gw

    for key, value in (("header_timeout_seconds", None), ("idle_timeout_seconds", "1"),
                       ("body_timeout_seconds", 1e300), ("max_connections", -1)):
        with pytest.raises(ValueError) as raised:
            gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": 0, key: value}))
        assert "`%s`" % key in str(raised.value)
    with pytest.raises(ValueError, match="invalid length 14"):
        gw.serve(FakeControlPlane(), json.dumps(["127.0.0.1", 0] + [1] * 12))
