"""The control plane hears about every admitted request and every granted attempt exactly once,
whatever it answers and whenever the client leaves; a request that cannot go on has no body read
and no provider dialled for it."""
import json
import socket
import threading
import time

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung, start
from support.fake_provider_server import FakeProvider, openai_stream_reply
from support.gateway import PublicError, RunningGateway, ServedRoute, serving, wait_for_close

CHAT = "/v1/chat/completions"
COUNT_TOKENS = "/v1/messages/count_tokens"
KEY = {"authorization": "Bearer client-key"}
CANCELLED = {"failure_class": "cancelled", "safe_message": "gateway request was cancelled"}


class Served(ServedRoute):
    """A provider, a control plane admitting one route to it, and the gateway."""

    def __init__(self, script=None, config=None):
        self.provider = FakeProvider([openai_stream_reply(["Hel", "lo"])])
        self.provider.__enter__()
        self.admitted = admission([rung(self.provider.url())])
        self.plane = ChatControlPlane(self.admitted, script)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    @property
    def url(self):
        return self.gateway.url + CHAT

    def stop(self):
        """Stops the gateway, which first waits for the settlements it still owes."""
        self.gateway.stop()


@pytest.fixture
def serve():
    yield from serving(Served)


def request_head(path, headers, content_length):
    lines = ["POST %s HTTP/1.1" % path, "host: 127.0.0.1", "content-type: application/json"]
    lines += ["%s: %s" % item for item in headers.items()]
    lines.append("content-length: %d" % content_length)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(sock):
    """The response's status line and headers; fails when they do not come within the timeout."""
    received = b""
    while b"\r\n\r\n" not in received:
        piece = sock.recv(65536)
        assert piece, "the connection closed before a response: %r" % received
        received += piece
    return received.split(b"\r\n\r\n", 1)[0]


# ---- Authentication before the body ----------------------------------------------------------


@pytest.mark.parametrize("path,key", [(CHAT, {"authorization": "Bearer stolen"}), (COUNT_TOKENS, {"x-api-key": "stolen"})])
@pytest.mark.parametrize("declared", [60 * 1024 * 1024, 100 * 1024 * 1024])
def test_an_unauthenticated_request_is_refused_without_its_body_being_read(serve, path, key, declared):
    refused = PublicError({"status_code": 401, "code": "invalid_key", "message": "Invalid API key.",
                           "type": "authentication_error"})
    served = serve(script={"authenticate": refused})
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=5) as sock:
        # A large declared body of which only the start is ever sent: the answer comes at once.
        sock.sendall(request_head(path, key, declared) + b'{"model":"m","messages":[')
        head = read_head(sock)
    assert head.startswith(b"HTTP/1.1 401 "), head
    assert served.plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("path,key", [(CHAT, KEY), (COUNT_TOKENS, {"x-api-key": "client-key"})])
def test_an_authenticated_request_keeps_the_body_limit(serve, path, key):
    served = serve()
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=5) as sock:
        sock.sendall(request_head(path, key, 100 * 1024 * 1024) + b"{")
        head = read_head(sock)
    assert head.startswith(b"HTTP/1.1 413 "), head
    assert served.plane.methods_called() == ["authenticate"]


# ---- start_attempt answers that end the request -----------------------------------------------


def raises(exception):
    def answer(argument):
        raise exception
    return answer


@pytest.mark.parametrize("answer,status", [
    (raises(RuntimeError("control plane broke")), 500),
    (lambda argument: 42, 500),
    (lambda argument: "\ud800", 500),
    (raises(SystemExit(3)), 500),
    (PublicError({"status_code": 429, "code": "rate_limited", "message": "Slow down.", "type": "rate_limit_error"}), 429),
    (lambda argument: "not json", 500),
    (lambda argument: json.dumps({"route_depth": 0}), 500),
], ids=["raises", "not_a_str", "lone_surrogate", "exits", "public_error", "bad_json", "wrong_shape"])
def test_a_start_attempt_that_ends_the_request_abandons_it_once(serve, answer, status):
    served = serve(script={"start_attempt": answer})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == status, r.text
    served.stop()
    abandons = served.plane.arguments("abandon")
    assert [a["request_id"] for a in abandons] == ["req-1"]
    assert abandons[0]["failure"] == {"failure_class": "internal", "safe_message": "gateway attempt wire contract failed"}
    assert served.plane.arguments("settle") == []
    assert served.provider.requests == []


# ---- Answers that arrive after the client left ------------------------------------------------


def test_an_admission_granted_after_the_client_left_is_abandoned(serve):
    client_gone = threading.Event()
    admitted = {}

    def admit(argument):
        client_gone.wait(10)
        return json.dumps(admitted["value"])

    served = serve(script={"admit": admit})
    admitted["value"] = served.admitted
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=5) as sock:
        sock.sendall(request_head(CHAT, KEY, 2) + b"{}")
        served.plane.wait_for("admit")
        sock.shutdown(socket.SHUT_WR)
        wait_for_close(sock)
    client_gone.set()
    abandons = served.plane.wait_for("abandon")
    served.stop()
    assert [json.loads(a) for a in abandons] == [{"request_id": "req-1", "failure": CANCELLED}]
    assert served.plane.arguments("abandon") == [{"request_id": "req-1", "failure": CANCELLED}]
    assert "start_attempt" not in served.plane.methods_called()
    assert served.provider.requests == []


def test_an_attempt_granted_after_the_client_left_closes_the_request_alone(serve):
    served = serve()
    client_gone = threading.Event()

    def start_attempt(argument):
        # The client leaves while this call still runs.
        client_gone.wait(10)
        return start("att-1", 0)

    served.plane.script["start_attempt"] = start_attempt
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=5) as sock:
        sock.sendall(request_head(CHAT, KEY, 2) + b"{}")
        served.plane.wait_for("start_attempt")
        sock.shutdown(socket.SHUT_WR)
        wait_for_close(sock)
    client_gone.set()
    settles = served.plane.wait_for("settle")
    served.stop()
    # The granted attempt's settlement is the request's one close: no abandon goes with it.
    assert served.plane.arguments("abandon") == []
    assert len(settles) == 1
    settle = json.loads(settles[0])
    assert (settle["request_id"], settle["attempt_id"], settle["outcome"], settle["finalize"]) == (
        "req-1", "att-1", "failed", True)
    assert settle["failure"]["failure_class"] == "cancelled"
    assert settle["dispatched"] is False
    assert served.provider.requests == []


# ---- The request deadline after slow control-plane calls --------------------------------------


@pytest.mark.parametrize("slow", ["authenticate", "admit", "start_attempt"])
def test_no_provider_is_dialled_once_the_control_plane_used_up_the_request_time(serve, slow):
    served = serve(config={"request_timeout_seconds": 0.5})
    answer = served.plane.script[slow]

    def slowly(argument):
        time.sleep(0.8)
        return answer(argument) if callable(answer) else answer

    served.plane.script[slow] = slowly
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 503, r.text
    assert r.json()["error"] == {"message": "gateway execution deadline exceeded", "type": "api_error",
                                 "param": None, "code": "deadline_exceeded"}
    assert r.headers["retry-after"] == "2"
    served.stop()
    assert served.provider.requests == []
    assert served.plane.arguments("abandon") == []
    settles = served.plane.arguments("settle")
    assert [(s["attempt_id"], s["outcome"], s["finalize"], s["dispatched"], s["failure"]["failure_class"],
             s["failure"]["safe_message"]) for s in settles] == [
        ("att-1", "failed", True, False, "timeout", "gateway execution deadline exceeded")]
