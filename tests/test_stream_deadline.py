"""How a stream ends when the gateway ends it: at the request deadline (a provider that streams
slowly but steadily) and at shutdown (streams still answering when the graceful bound runs out).
Either way the client is told how the answer ended (the failure frames of its surface) and the
control plane gets exactly one settlement for the attempt."""
import json
import threading
import time

import httpx
import pytest

from support import ws_client
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Pause, Reply, openai_text_stream, sse_named
from support.gateway import RunningGateway, ServedRoute, serving
from test_messages_route import anthropic_frames, anthropic_rung
from test_responses_route import provider_events, responses_rung

DEADLINE_MESSAGE = "gateway execution deadline exceeded"
CANCELLED_MESSAGE = "gateway request was cancelled"
TEXTS = ["w%d " % i for i in range(40)]


def slow(frames, pause):
    """The frames with a pause before each after the first few: slow, steady progress."""
    out = list(frames[:3])
    for frame in frames[3:]:
        out += [Pause(pause), frame]
    return Reply(pieces=out)


def chat_frames():
    return openai_text_stream(TEXTS)


def responses_frames():
    return [sse_named([event]) for event in provider_events(TEXTS)]


# Each surface: its path, client headers, provider rung, provider frames, and how its body ends.
SURFACES = {
    "chat": ("/v1/chat/completions", {"authorization": "Bearer client-key"},
             lambda p: rung(p.url()), chat_frames),
    "responses": ("/v1/responses", {"authorization": "Bearer client-key"},
                  responses_rung, responses_frames),
    "messages": ("/v1/messages", {"x-api-key": "client-key"},
                 lambda p: anthropic_rung(p.url("/v1/messages")), lambda: anthropic_frames(TEXTS)),
}


def blocks(body):
    return [b for b in body.split("\n\n") if b and not b.startswith(":")]


def data_of(block):
    for line in block.split("\n"):
        if line.startswith("data: "):
            return line[len("data: "):]
    return None


def event_of(block):
    for line in block.split("\n"):
        if line.startswith("event: "):
            return line[len("event: "):]
    return None


def failure_message(surface, body):
    """The message of the failure that ends the body, checked against the surface's shape."""
    got = blocks(body)
    if surface == "chat":
        assert got[-1] == "data: [DONE]", got[-3:]
        return json.loads(data_of(got[-2]))["error"]["message"]
    if surface == "responses":
        assert event_of(got[-1]) == "response.failed", got[-3:]
        return json.loads(data_of(got[-1]))["response"]["error"]["message"]
    assert event_of(got[-1]) == "error", got[-3:]
    return json.loads(data_of(got[-1]))["error"]["message"]


class Served(ServedRoute):
    """A slow provider for one surface, a control plane admitting a streamed route to it, and the
    gateway."""

    def __init__(self, surface, pause, config):
        path, self.headers, make_rung, make_frames = SURFACES[surface]
        self.provider = FakeProvider([slow(make_frames(), pause)])
        self.provider.__enter__()
        self.plane = ChatControlPlane(admission([make_rung(self.provider)], stream=True), {"remember": "{}"})
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()
        self.url = self.gateway.url + path


@pytest.fixture
def serve():
    yield from serving(Served)


def settles(plane):
    return [(s["outcome"], (s["failure"] or {}).get("failure_class")) for s in plane.arguments("settle")]


# ---- The request deadline ----------------------------------------------------------------------


@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_a_stream_cut_by_the_request_deadline_ends_with_its_failure_frames(serve, surface):
    served = serve(surface, 0.2, {"request_timeout_seconds": 2.5})
    with httpx.Client(timeout=20) as c, c.stream("POST", served.url, headers=served.headers,
                                                  content=b'{"stream":true}') as r:
        body = b"".join(r.iter_raw()).decode()
        assert r.status_code == 200, body
    assert failure_message(surface, body) == DEADLINE_MESSAGE, body[-600:]
    served.plane.wait_for("settle")
    assert settles(served.plane) == [("failed", "timeout")], served.plane.arguments("settle")


def test_a_websocket_run_cut_by_the_frame_deadline_ends_with_its_failure_then_a_close(serve):
    served = serve("responses", 0.2, {"request_timeout_seconds": 2.5})
    with ws_client.connect(served.gateway.port, "/v1/responses", served.headers) as ws:
        ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
        events = ws.events_until_terminal()
        assert events[-1]["type"] in ("response.failed", "error"), events[-1]
        assert DEADLINE_MESSAGE in json.dumps(events[-1])
        closed = ws.receive()
        assert isinstance(closed, ws_client.Closed), closed
        assert closed.code == 1011
    served.plane.wait_for("settle")
    assert settles(served.plane) == [("failed", "timeout")]


# ---- Shutdown ------------------------------------------------------------------------------------


class Reader:
    """Reads one streamed answer on a thread of its own (through `client` when one is given),
    noting when each piece arrived."""

    def __init__(self, url, headers, client=None):
        self.pieces = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(url, headers, client), daemon=True)
        self.thread.start()

    def _run(self, url, headers, client):
        own = client is None
        c = httpx.Client(timeout=20) if own else client
        try:
            with c.stream("POST", url, headers=headers, content=b'{"stream":true}') as r:
                for piece in r.iter_raw():
                    with self.lock:
                        self.pieces.append((time.monotonic(), piece.decode()))
        except httpx.HTTPError as e:
            self.error = e
        finally:
            if own:
                c.close()
            self.done.set()

    def text(self):
        with self.lock:
            return "".join(text for _, text in self.pieces)

    def last_at(self):
        """When the last piece arrived (None before the first)."""
        with self.lock:
            return self.pieces[-1][0] if self.pieces else None

    def wait_for(self, needle, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.text():
                return True
            time.sleep(0.01)
        return False


@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_streams_answering_at_shutdown_are_settled_cancelled_and_told(serve, surface, capfd):
    served = serve(surface, 0.5, {"graceful_timeout_seconds": 0.3})
    readers = [Reader(served.url, served.headers) for _ in range(3)]
    for reader in readers:
        assert reader.wait_for("w1 "), reader.text()
    served.gateway.stop()
    for reader in readers:
        assert reader.done.wait(10)
        assert failure_message(surface, reader.text()) == CANCELLED_MESSAGE
    assert settles(served.plane) == [("failed", "cancelled")] * 3
    for settle in served.plane.arguments("settle"):
        assert settle["usage_incomplete_due_to_disconnect"] is True
    assert "settlement_give_up" not in capfd.readouterr().err


def test_a_collected_answer_still_waiting_at_shutdown_is_closed_with_the_control_plane(capfd):
    """A handler still in its ladder when the graceful bound runs out is cancelled while the bridge
    runs: its request is closed with the control plane instead of being given up at teardown."""
    with FakeProvider([Reply(pieces=[Pause(30)] + openai_text_stream(["late"]))]) as provider:
        plane = ChatControlPlane(admission([rung(provider.url())]))
        gateway = RunningGateway(plane, {"graceful_timeout_seconds": 0.3})
        gateway.__enter__()
        try:
            answered = threading.Event()

            def ask():
                try:
                    with httpx.Client(timeout=20) as c:
                        c.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer client-key"},
                               content=b"{}")
                except httpx.HTTPError:
                    pass
                answered.set()

            threading.Thread(target=ask, daemon=True).start()
            plane.wait_for("start_attempt")
            assert provider.wait_for_requests(1)
            gateway.stop()
            assert answered.wait(10)
        finally:
            gateway.__exit__(None, None, None)
    closed = plane.methods_called().count("settle") + plane.methods_called().count("abandon")
    assert closed >= 1, plane.methods_called()
    assert "settlement_give_up" not in capfd.readouterr().err
