"""Stopping the gateway with work in flight. The stop keeps two bounds: connections may finish
for one graceful bound G, then work that outlives its handler (a stream still answering, a
WebSocket response) may finish until the drain deadline 2G, when it is asked to end with its
surface's failure frames. Requests not yet answered at G close without bytes, and whatever the
host opened for them (an admission, a granted attempt) is ended toward it exactly once, while
the bridge still runs, even when the host answers after the request was stopped."""
import json
import socket
import threading
import time

import httpx
import pytest

from support import ws_client
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Reply, Stall, openai_text_stream
from support.gateway import RunningGateway, left_since, process_resources
from test_responses_route import responses_rung
from test_responses_ws import provider_reply, stalled_reply
from test_stream_deadline import CANCELLED_MESSAGE, SURFACES, Reader, Served, blocks, chat_frames, data_of, \
    event_of, failure_message, settles, slow

# What the stop itself may add after the drain deadline: the stopped tasks' bound, and what a busy
# machine adds to the polls and the hand-offs.
STOPPED_TASKS_BOUND = 2.0
SLACK = 0.75


def completed(surface, body):
    """Whether the body is the surface's whole successful answer."""
    got = blocks(body)
    if surface == "chat":
        return got[-1] == "data: [DONE]" and "error" not in json.loads(data_of(got[-2]))
    if surface == "responses":
        return event_of(got[-1]) == "response.completed"
    return event_of(got[-1]) == "message_stop"


def stop_timed(gateway):
    started = time.monotonic()
    gateway.handle.request_shutdown()
    gateway.thread.join(30)
    assert not gateway.thread.is_alive(), "serve did not return"
    return started, time.monotonic() - started


@pytest.fixture
def served():
    made = []

    def make(*args, **kwargs):
        made.append(Served(*args, **kwargs))
        return made[-1]

    yield make
    for s in made:
        s.provider.close()


# ---- Streams answering at the bound ------------------------------------------------------------------


def stopped_while_streaming(served, surface, pause, graceful):
    """A slow stream of `surface` under way when the stop comes: the route, the reader, when the
    stop was asked and how long serve took to return."""
    s = served(surface, pause, {"graceful_timeout_seconds": graceful})
    reader = Reader(s.url, s.headers)
    assert reader.wait_for("w1 "), reader.text()
    started, took = stop_timed(s.gateway)
    assert reader.done.wait(10)
    return s, reader, started, took


@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_a_stream_that_ends_inside_the_drain_runs_to_its_end(served, surface):
    """Its rest takes about 1.3 G: it is not cut at G, and serve returns once it ended."""
    graceful = 1.5
    s, reader, started, took = stopped_while_streaming(served, surface, 0.055, graceful)
    body = reader.text()
    assert completed(surface, body), body[-400:]
    assert CANCELLED_MESSAGE not in body
    assert reader.last_at() - started > graceful, "the stream ended before the bound: nothing was tested"
    assert took < 2 * graceful + SLACK, took
    assert settles(s.plane) == [("completed", None)]


@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_a_stream_that_outlasts_the_drain_ends_with_its_failure_frames_at_the_drain_deadline(served, surface, capfd):
    graceful = 0.5
    s, reader, started, took = stopped_while_streaming(served, surface, 0.2, graceful)
    assert failure_message(surface, reader.text()) == CANCELLED_MESSAGE
    # Told at the drain deadline, not at the first bound.
    assert 2 * graceful - 0.1 < reader.last_at() - started < 2 * graceful + SLACK, reader.last_at() - started
    assert took < 2 * graceful + STOPPED_TASKS_BOUND + SLACK, took
    assert settles(s.plane) == [("failed", "cancelled")]
    assert "settlement_give_up" not in capfd.readouterr().err


def test_over_http2_a_stream_answering_runs_on_while_one_not_yet_answered_closes_at_the_bound():
    """Two streams of one HTTP/2 connection: the one still before its first byte at G is reset
    then; the one answering completes inside the drain."""
    graceful = 1.5
    pause = 0.055
    answering = slow(chat_frames(), pause)
    stall = Stall(timeout=30)
    with FakeProvider([answering, Reply(pieces=[stall])]) as provider:
        plane = ChatControlPlane(admission([rung(provider.url())], stream=True))
        gateway = RunningGateway(plane, {"graceful_timeout_seconds": graceful})
        gateway.__enter__()
        try:
            url = gateway.url + "/v1/chat/completions"
            headers = {"authorization": "Bearer client-key"}
            with httpx.Client(http2=True, timeout=30) as client:
                first = Reader(url, headers, client)
                assert first.wait_for("w1 "), first.text()
                second = Reader(url, headers, client)
                assert provider.wait_for_requests(2)
                started, took = stop_timed(gateway)
                assert first.done.wait(10) and second.done.wait(10)
            assert completed("chat", first.text()), first.text()[-300:]
            assert second.text() == "" and second.error is not None, (second.text(), second.error)
            assert took < 2 * graceful + SLACK, took
        finally:
            stall.event.set()
            if gateway.thread.is_alive():
                gateway.stop()
    outcomes = sorted(settles(plane))
    assert outcomes == [("completed", None), ("failed", "cancelled")], outcomes


# ---- Host calls under way at the stop ----------------------------------------------------------------


class SlowHost(ChatControlPlane):
    """Admits a collected Chat request; `slow` takes `seconds` to answer."""

    def __init__(self, provider, slow, seconds):
        super().__init__(admission([rung(provider.url())]))
        self.entered = threading.Event()
        self.left = threading.Event()
        answer = self.script[slow]

        def slowly(argument):
            self.entered.set()
            time.sleep(seconds)
            try:
                return answer(argument) if callable(answer) else answer
            finally:
                self.left.set()

        self.script[slow] = slowly

    def ends(self):
        """Each request end the host heard, as (method, request id, outcome)."""
        out = []
        for method, argument in (("abandon", a) for a in self.arguments("abandon")):
            out.append((method, argument["request_id"], None))
        for argument in self.arguments("settle"):
            if argument.get("finalize", True):
                out.append(("settle", argument["request_id"], argument["outcome"]))
        return sorted(out)


def ask_in_background(url):
    answered = []

    def ask():
        try:
            with httpx.Client(timeout=30) as c:
                answered.append(c.post(url + "/v1/chat/completions", headers={"authorization": "Bearer client-key"},
                                       content=b"{}").status_code)
        except httpx.HTTPError as e:
            answered.append(type(e).__name__)

    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    return thread, answered


# What the host hears for each method that is slow at the stop: the admission it made is
# abandoned, the attempt it granted settled as cancelled; a slow authenticate opens nothing, and
# no admit follows it.
SLOW_CALLS = {
    "authenticate": (["authenticate"], []),
    "admit": (["authenticate", "admit", "abandon"], [("abandon", "req-1", None)]),
    "start_attempt": (["authenticate", "admit", "start_attempt", "settle"], [("settle", "req-1", "failed")]),
}


@pytest.mark.parametrize("slow", sorted(SLOW_CALLS))
def test_a_host_call_running_at_the_stop_has_what_it_opened_ended_once(slow, capfd):
    methods, ends = SLOW_CALLS[slow]
    graceful, seconds = 0.5, 2.0
    before = process_resources()
    with FakeProvider([Reply(pieces=openai_text_stream(["late"]))]) as provider:
        plane = SlowHost(provider, slow, seconds)
        gateway = RunningGateway(plane, {"graceful_timeout_seconds": graceful})
        gateway.__enter__()
        asker, answered = ask_in_background(gateway.url)
        assert plane.entered.wait(10)
        started, took = stop_timed(gateway)
        asker.join(10)
        # The client's request closed at the bound, without an answer (a close or a reset).
        assert answered in (["RemoteProtocolError"], ["ReadError"]), answered
        # serve waits for the host's answer, then for what the answer owes.
        assert plane.left.is_set()
        assert took < seconds + STOPPED_TASKS_BOUND + SLACK, took
        assert provider.requests == [], "nothing is dispatched for a request already stopped"
    assert plane.methods_called() == methods
    assert plane.ends() == ends
    if slow == "start_attempt":
        settle = plane.arguments("settle")[0]
        assert (settle["attempt_id"], settle["failure"]["failure_class"]) == ("att-1", "cancelled")
    assert "settlement_give_up" not in capfd.readouterr().err
    assert left_since(before) == ([], [])


def test_a_slow_authenticate_whose_client_left_is_followed_by_no_admit():
    with FakeProvider([Reply(pieces=openai_text_stream(["late"]))]) as provider:
        plane = SlowHost(provider, "authenticate", 1.0)
        with RunningGateway(plane) as gateway:
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as sock:
                sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\n"
                             b"content-length: 2\r\n\r\n{}")
                assert plane.entered.wait(10)
            assert plane.left.wait(10)
            # The pair's second call would have followed at once.
            time.sleep(0.3)
            assert plane.methods_called() == ["authenticate"]


# ---- The Responses WebSocket --------------------------------------------------------------------------


def ws_served(reply, graceful):
    provider = FakeProvider([reply])
    provider.__enter__()
    plane = ChatControlPlane(admission([responses_rung(provider)], stream=True), {"remember": "{}"})
    gateway = RunningGateway(plane, {"graceful_timeout_seconds": graceful})
    gateway.__enter__()
    return provider, plane, gateway


def receive_until_closed(ws):
    """Every message up to the close frame (parsed), then the close frame; the client answers it
    and closes its socket, as a client does."""
    out = []
    while True:
        message = ws.receive()
        if isinstance(message, ws_client.Closed):
            ws.send_close(1000)
            ws.close()
            return out, message
        if isinstance(message, str):
            out.append(json.loads(message))


@pytest.mark.parametrize("moment", ["before its first event", "after its first delta"])
def test_a_websocket_response_under_way_at_the_stop_ends_with_its_failure_and_a_close_frame(moment):
    graceful = 0.5
    stall = Stall(timeout=30)
    reply = Reply(pieces=[stall]) if moment == "before its first event" else stalled_reply(stall)
    before = process_resources()
    provider, plane, gateway = ws_served(reply, graceful)
    try:
        with ws_client.connect(gateway.port, "/v1/responses", {"authorization": "Bearer client-key"}) as ws:
            ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
            assert provider.wait_for_requests(1)
            if moment == "after its first delta":
                while ws.receive_json()["type"] != "response.output_text.delta":
                    pass
            result = {}
            reader = threading.Thread(target=lambda: result.update(zip(("frames", "closed"), receive_until_closed(ws))))
            reader.start()
            started, took = stop_timed(gateway)
            reader.join(10)
        frames, closed = result["frames"], result["closed"]
        last = frames[-1]
        if moment == "before its first event":
            # No event stream had begun: the WebSocket mode's error frame, as for any failure then.
            assert last == {"type": "error", "error": {"message": CANCELLED_MESSAGE, "type": "api_error",
                                                       "param": None, "code": "request_cancelled"},
                            "status": 499}, last
        else:
            assert last["type"] == "response.failed", last
            assert last["response"]["error"]["message"] == CANCELLED_MESSAGE
        assert (closed.code, closed.reason) == (1001, CANCELLED_MESSAGE)
        # Ended at the drain deadline, and serve returns once the client has closed in turn.
        assert 2 * graceful - 0.1 < took < 2 * graceful + SLACK, took
        assert settles(plane) == [("failed", "cancelled")]
    finally:
        stall.event.set()
        if gateway.thread.is_alive():
            gateway.stop()
        provider.close()
    assert left_since(before) == ([], [])


def test_an_idle_websocket_gets_a_close_frame_once_the_bound_ran_out():
    graceful = 0.5
    provider, plane, gateway = ws_served(provider_reply(["done"]), graceful)
    try:
        with ws_client.connect(gateway.port, "/v1/responses", {"authorization": "Bearer client-key"}) as ws:
            ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
            assert ws.events_until_terminal()[-1]["type"] == "response.completed"
            result = {}
            reader = threading.Thread(target=lambda: result.update(zip(("frames", "closed"), receive_until_closed(ws))))
            reader.start()
            started, took = stop_timed(gateway)
            reader.join(10)
        assert result["frames"] == []
        assert (result["closed"].code, result["closed"].reason) == (1001, CANCELLED_MESSAGE)
        assert graceful - 0.1 < took < graceful + SLACK, took
    finally:
        if gateway.thread.is_alive():
            gateway.stop()
        provider.close()
