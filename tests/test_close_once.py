"""The control plane hears of each admitted request's end exactly once (one final `settle` or one
`abandon`), whichever race ends it: a `start_attempt` answer that comes after the client left
(HTTP/1.1), or after its HTTP/2 stream was reset by the client or by the server; and no
`abandon` ever goes before the `start_attempt` the host is still running."""
import json
import socket
import threading
import time

import pytest

from support import h2_raw
from support.admissions import ChatControlPlane, admission, exhausted, rung, start
from support.fake_provider_server import FakeProvider, openai_stream_reply
from support.gateway import RunningGateway, ServedRoute, serving, wait_for_close

CHAT = "/v1/chat/completions"
BODY = json.dumps({"model": "test-alias", "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()


class Served(ServedRoute):
    """A provider, a control plane admitting a streamed Chat request to it whose start_attempt
    waits for `released` before it answers, and the gateway."""

    def __init__(self, answer):
        self.provider = FakeProvider([openai_stream_reply(["Hel", "lo"])])
        self.provider.__enter__()
        self.released = threading.Event()

        def start_attempt(argument):
            self.released.wait(10)
            return answer(argument)

        self.plane = ChatControlPlane(admission([rung(self.provider.url())], stream=True),
                                      {"start_attempt": start_attempt})
        self.gateway = RunningGateway(self.plane)
        self.gateway.__enter__()


@pytest.fixture
def serve():
    yield from serving(Served)


def granted(argument):
    return start("att-1", 0)


def raises(argument):
    raise RuntimeError("control plane broke")


def ended(argument):
    return exhausted()


# What the request's one close is, by the held start_attempt's answer: the attempt granted to
# nobody is settled (final, cancelled); an answer that grants nothing leaves the abandon; an
# answer that ends the request itself leaves nothing to send.
ANSWERS = [
    (granted, [("settle", True)]),
    (raises, [("abandon", None)]),
    (ended, []),
]


def closes(plane):
    """The calls that close the request, in order: ("settle", finalize) and ("abandon", None)."""
    with plane.lock:
        calls = list(plane.calls)
    out = []
    for method, argument, _ in calls:
        if method == "settle":
            out.append(("settle", json.loads(argument)["finalize"]))
        elif method == "abandon":
            out.append(("abandon", None))
    return out


def check_one_close(served, expected):
    # The close is due once the held call answers; the gateway is stopped only after it (a stop
    # does not wait for a host call whose caller has gone), with a moment for a second one.
    if expected:
        served.plane.wait_for(expected[0][0])
    time.sleep(0.3)
    served.gateway.stop()
    methods = served.plane.methods_called()
    assert methods[:3] == ["authenticate", "admit", "start_attempt"], methods
    assert closes(served.plane) == expected, methods
    if expected and expected[0][0] == "settle":
        settle = served.plane.arguments("settle")[0]
        assert (settle["attempt_id"], settle["outcome"], settle["failure"]["failure_class"], settle["dispatched"]) == (
            "att-1", "failed", "cancelled", False)
    assert served.provider.requests == []


@pytest.mark.parametrize("answer,expected", ANSWERS, ids=["granted", "raises", "exhausted"])
def test_http1_a_start_attempt_answered_after_the_client_left_ends_the_request_once(serve, answer, expected):
    served = serve(answer)
    head = ("POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer client-key\r\n"
            "content-type: application/json\r\ncontent-length: %d\r\n\r\n" % (CHAT, len(BODY))).encode()
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=5) as sock:
        sock.sendall(head + BODY)
        served.plane.wait_for("start_attempt")
        # The client leaves; the gateway notices (and closes) before the host answers.
        sock.shutdown(socket.SHUT_WR)
        wait_for_close(sock)
    served.released.set()
    check_one_close(served, expected)


def chat_request(client, stream):
    extra = [("authorization", "Bearer client-key"), ("content-type", "application/json"),
             ("content-length", str(len(BODY)))]
    return client.request_headers(stream, CHAT, extra=extra) + h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, stream, BODY)


# How the stream ends while start_attempt is held: the client's reset, or the server's reset of a
# stream whose window the client overflowed.
RESETS = {
    "client_reset": lambda: h2_raw.rst_stream(1, h2_raw.CANCEL),
    "server_reset": lambda: h2_raw.window_update(1, h2_raw.MAX_WINDOW),
}


@pytest.mark.parametrize("reset", sorted(RESETS))
@pytest.mark.parametrize("answer,expected", ANSWERS, ids=["granted", "raises", "exhausted"])
def test_http2_a_start_attempt_answered_after_the_stream_was_reset_ends_the_request_once(serve, answer, expected,
                                                                                          reset):
    served = serve(answer)
    with h2_raw.Client(served.gateway.port) as client:
        client.send(chat_request(client, 1))
        served.plane.wait_for("start_attempt")
        client.send(RESETS[reset]())
        assert client.round_trip()
        if reset == "server_reset":
            assert client.wait_for(lambda f: f[0] == h2_raw.RST_STREAM and f[2] == 1) is not None
        # The reset's cancellation reaches the handler on the server's own executor.
        time.sleep(0.2)
        served.released.set()
        check_one_close(served, expected)
