"""GET /v1/responses as a WebSocket, end to end: the built module serving a scripted control plane
in front of a scripted provider speaking the Responses event stream, driven by a raw-socket
WebSocket client so that every frame, close code and refusal is seen as sent.

The key is checked once before the upgrade; every "response.create" frame then runs through the
Responses handler in process and comes back as one text frame per event (the JSON the HTTP
stream carries in `data:`), ending with its terminal event, and the connection stays open."""
import hashlib
import json
import re
import threading

import httpx
import pytest

from support import ws_client
from support.admissions import ChatControlPlane, admission
from support.fake_provider_server import Cut, FakeProvider, Pause, Reply, Stall, sse_named
from support.gateway import (CLIENT_ADDRESS_LISTENERS, CLIENT_ADDRESSES, TRUSTED_TIERS, PublicError, RunningGateway,
                             ServedRoute, client_addresses_expected, client_addresses_sent, serving)
from support.sdk_server import node_packages_installed, run_client
from test_responses_route import TEXT_EVENTS, events_of, provider_events, provider_reply, remembered, responses_rung

RESPONSES = "/v1/responses"
KEY = {"authorization": "Bearer client-key"}
CREATE = {"type": "response.create", "model": "m", "input": "hi"}
FORWARDED_BODY = '{"input":"hi","model":"m","stream":true}'
COMPLETED = TEXT_EVENTS + ["response.completed"]

UPGRADE_REQUIRED = {"error": {
    "message": "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket connection, or POST "
               "the request over HTTP.", "type": "invalid_request_error", "param": None, "code": "upgrade_required"}}
BINARY_FRAME = ('{"type":"error","error":{"message":"Binary WebSocket frames are not supported. Send one JSON '
                'response.create object per text frame.","type":"invalid_request_error","param":null,'
                '"code":"invalid_request"},"status":400}')
PENDING_LIMIT = "Pending request limit exceeded"


class Served(ServedRoute):
    """A provider, a control plane admitting one streamed Responses route to it, and the gateway."""

    def __init__(self, replies, script=None, config=None, **admission_args):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        admission_args.setdefault("stream", True)
        base = {"remember": "{}"}
        base.update(script or {})
        self.plane = ChatControlPlane(admission([responses_rung(self.provider)], **admission_args), base)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    def connect(self, headers=KEY, **kwargs):
        return ws_client.connect(self.gateway.port, RESPONSES, headers, **kwargs)

    def socket(self, headers=KEY, source=None):
        connected = self.connect(headers, source=source)
        assert isinstance(connected, ws_client.WebSocket), connected
        return connected


@pytest.fixture
def serve():
    yield from serving(Served)


def types(events):
    return [event["type"] for event in events]


def error_frame(status, code, message, error_type="invalid_request_error", param=None):
    return json.dumps({"type": "error", "error": {"message": message, "type": error_type, "param": param,
                                                  "code": code}, "status": status}, separators=(",", ":"))


def frames_until_terminal(ws):
    """The raw text frames up to and including the terminal event."""
    out = []
    while True:
        frame = ws.receive_data()
        out.append(frame)
        if json.loads(frame).get("type") in ("response.completed", "response.failed", "response.incomplete",
                                             "error"):
            return out


# ---- Before the upgrade ----------------------------------------------------------------------------


@pytest.mark.parametrize("headers", [{}, KEY])
def test_a_get_without_an_upgrade_is_426_before_any_key_is_looked_at(serve, headers):
    served = serve([provider_reply(["x"])])
    answer = served.connect(headers, upgrade=False)
    assert isinstance(answer, ws_client.HttpAnswer)
    assert answer.status == 426
    assert answer.headers["content-type"] == "application/json"
    assert answer.json() == UPGRADE_REQUIRED
    with httpx.Client(http1=False, http2=True, timeout=20) as c:
        r = c.get(served.gateway.url + RESPONSES, headers=headers)
    assert r.status_code == 426 and r.json() == UPGRADE_REQUIRED
    assert served.plane.methods_called() == []


def test_a_missing_key_is_refused_before_the_upgrade(serve):
    served = serve([provider_reply(["x"])])
    answer = served.connect({})
    assert isinstance(answer, ws_client.HttpAnswer)
    assert answer.status == 401
    assert answer.json()["error"]["code"] == "invalid_key"
    assert answer.json()["error"]["type"] == "authentication_error"
    assert served.plane.methods_called() == []


def test_a_key_the_control_plane_refuses_is_its_error_and_no_upgrade(serve):
    refused = PublicError({"status_code": 401, "code": "invalid_key", "message": "unknown key",
                           "error_type": "authentication_error"})
    served = serve([provider_reply(["x"])], script={"authenticate": refused})
    answer = served.connect({"authorization": "Bearer nobody"})
    assert isinstance(answer, ws_client.HttpAnswer)
    assert answer.status == 401
    assert answer.json() == {"error": {"message": "unknown key", "type": "authentication_error", "param": None,
                                       "code": "invalid_key"}}
    assert served.plane.arguments("authenticate") == [{"raw_key": "nobody"}]
    assert served.plane.methods_called() == ["authenticate"]


def test_the_upgrade_selects_no_subprotocol(serve):
    served = serve([provider_reply(["x"])])
    with served.socket({**KEY, "sec-websocket-protocol": "chat"}) as ws:
        assert "sec-websocket-protocol" not in ws.headers
    assert served.plane.methods_called() == ["authenticate"]


# ---- Ordinary frames ---------------------------------------------------------------------------------


def test_a_response_create_frame_is_admitted_and_relayed_one_frame_per_event(serve):
    # A pause longer than the stream's keepalive interval: keepalive comments make no frames.
    frames = [sse_named([event]) for event in provider_events(["Hel", "lo"])]
    served = serve([Reply(pieces=frames[:5] + [Pause(1.3)] + frames[5:])])
    headers = {**KEY, "x-client-request-id": "client-9", "idempotency-key": "never-forwarded",
               "x-real-ip": "198.51.100.7", "user-agent": "ws-test"}
    with served.socket(headers) as ws:
        assert served.plane.methods_called() == ["authenticate"]
        ws.send_json(CREATE)
        raw = frames_until_terminal(ws)
    events = [json.loads(frame) for frame in raw]
    assert types(events) == COMPLETED
    assert [event["sequence_number"] for event in events] == list(range(len(events)))
    assert [event["delta"] for event in events if event["type"] == "response.output_text.delta"] == ["Hel", "lo"]
    # Each frame is the event's JSON exactly as the stream writes it: compact, nothing added.
    assert all(frame == json.dumps(json.loads(frame), separators=(",", ":"), ensure_ascii=False) for frame in raw)
    assert events[-1]["response"]["status"] == "completed"
    assert served.plane.raw_arguments("admit") == [
        '{"raw_key":"client-key","body":%s,"surface":"responses","idempotency_key":null,'
        '"client_request_id":"client-9","client_ip":"198.51.100.7","capture_session_id":null,"app_referer":null,'
        '"app_title":null,"user_agent":"ws-test","originator":null}' % json.dumps(FORWARDED_BODY)]
    # Authenticated before the upgrade, then again by the in-process request; never claimed.
    assert served.plane.methods_called() == ["authenticate", "authenticate", "admit", "start_attempt", "remember",
                                             "settle"]
    assert served.plane.raw_arguments("remember") == [remembered("Hello")]
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]


def test_the_frames_carry_what_the_http_stream_carries_in_its_data_lines(serve):
    served = serve([provider_reply(["Hel", "lo"])])
    headers = {**KEY, "user-agent": "same-client"}
    with served.socket(headers) as ws:
        ws.send_json(CREATE)
        raw = frames_until_terminal(ws)
    r = httpx.post(served.gateway.url + RESPONSES, headers=headers, content=FORWARDED_BODY.encode(), timeout=20)
    data = [line[len("data: "):] for line in r.text.split("\n") if line.startswith("data: ")]

    def timeless(text):
        return re.sub(r'"(created_at|completed_at)":\d+', '"\\1":0', text)

    assert [timeless(frame) for frame in raw] == [timeless(line) for line in data]
    assert served.plane.raw_arguments("admit")[0] == served.plane.raw_arguments("admit")[1]


def test_two_requests_in_sequence_on_one_connection(serve):
    served = serve([provider_reply(["first"]), provider_reply(["second"])])
    with served.socket() as ws:
        # Back to back: the second waits in the queue until the first's last frame was sent.
        ws.send_json(CREATE)
        ws.send_json(dict(CREATE, input="again"))
        first = ws.events_until_terminal()
        second = ws.events_until_terminal()
        ws.send_json(dict(CREATE, input="third"))  # the connection is still open
        third = ws.events_until_terminal()
    assert types(first) == types(second) == ["response.created", "response.in_progress", "response.output_item.added",
                                             "response.content_part.added", "response.output_text.delta",
                                             "response.output_text.done", "response.content_part.done",
                                             "response.output_item.done", "response.completed"]
    assert first[4]["delta"] == "first" and second[4]["delta"] == "second"
    assert types(third)[-1] == "response.completed"
    bodies = [a["body"] for a in served.plane.arguments("admit")]
    assert bodies == [FORWARDED_BODY, '{"input":"again","model":"m","stream":true}',
                      '{"input":"third","model":"m","stream":true}']
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"] * 3
    assert served.plane.methods_called().count("authenticate") == 4


def test_a_stream_that_ends_without_its_terminal_gets_the_incomplete_stream_frame(serve):
    refused = PublicError({"status_code": 503, "code": "continuation_unavailable", "message": "no",
                           "error_type": "api_error"})

    def remember(argument):
        # The first answer cannot be remembered: its stream ends without response.completed.
        if '"text":"Hello"' in argument:
            raise refused
        return "{}"

    served = serve([provider_reply(["Hel", "lo"]), provider_reply(["again"])], script={"remember": remember})
    with served.socket() as ws:
        ws.send_json(CREATE)
        events = ws.events_until_terminal()
        ws.send_json(CREATE)
        after = ws.events_until_terminal()
    assert types(events) == TEXT_EVENTS + ["error"]
    assert json.dumps(events[-1], separators=(",", ":")) == error_frame(
        502, "incomplete_stream", "The response stream ended before its terminal event. Resend the request.",
        "server_error")
    assert types(after)[-1] == "response.completed"


def test_an_error_answer_is_one_error_frame_with_its_status_and_retry_after(serve):
    throttled = PublicError({"status_code": 429, "code": "rate_limited", "message": "slow down",
                             "error_type": "rate_limit_error", "retry_after_seconds": 7})
    served = serve([provider_reply(["ok"])], script={"admit": throttled})
    with served.socket() as ws:
        ws.send_json(CREATE)
        frame = ws.receive_data()
        ws.send_json({"type": "response.create", "generate": False})
        prewarm = ws.events_until_terminal()
    assert frame == ('{"type":"error","error":{"message":"slow down","type":"rate_limit_error","param":null,'
                     '"code":"rate_limited"},"status":429,"headers":{"retry-after":"7"}}')
    assert types(prewarm)[-1] == "response.completed"


def test_a_collected_event_stream_body_is_relayed_event_by_event(serve):
    # The buffered output guardrail answers a stream as one whole event-stream body.
    served = serve([provider_reply(["secret ", "text"])], output_guardrail="buffer",
                   script={"enforce_output": json.dumps({"action": "modify", "replacement_text": "[redacted]"})})
    with served.socket() as ws:
        ws.send_json(CREATE)
        events = ws.events_until_terminal()
    assert types(events)[-1] == "response.completed"
    assert [event["sequence_number"] for event in events] == list(range(len(events)))
    assert "[redacted]" in json.dumps(events) and "secret" not in json.dumps(events)
    assert served.plane.methods_called()[-3:] == ["enforce_output", "remember", "settle"]


def test_a_provider_failure_ends_with_the_failed_event_and_the_connection_goes_on(serve):
    frames = [sse_named([event]) for event in provider_events(["Hel", "lo"])]
    served = serve([Reply(pieces=frames[:4] + [Cut()]), provider_reply(["fine"])], maximum_total_attempts=1)
    with served.socket() as ws:
        ws.send_json(CREATE)
        failed = ws.events_until_terminal()
        ws.send_json(CREATE)
        fine = ws.events_until_terminal()
    assert types(failed)[-1] == "response.failed"
    assert types(fine)[-1] == "response.completed"
    # The failed event goes out before its settlement.
    assert [s["outcome"] for s in served.plane.wait_for_arguments("settle", 2)] == ["failed", "completed"]


# ---- Frames the gateway answers itself ------------------------------------------------------------------


def test_a_binary_frame_gets_the_exact_error_frame_and_the_next_text_frame_is_served(serve):
    served = serve([provider_reply(["Hel", "lo"])])
    with served.socket() as ws:
        ws.send_binary(b'{"type":"response.create"}')
        assert ws.receive_data() == BINARY_FRAME
        ws.send_json(CREATE)
        events = ws.events_until_terminal()
    assert types(events) == COMPLETED
    assert served.plane.methods_called().count("admit") == 1


@pytest.mark.parametrize("text, frame", [
    ("", error_frame(400, "invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.")),
    ("[]", error_frame(400, "invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.")),
    ("null", error_frame(400, "invalid_json", "Request body must contain valid JSON. Re-encode the payload and resend.")),
    ('{"type":', error_frame(400, "invalid_json",
                             "Request body must contain valid JSON. Re-encode the payload and resend.")),
    ('{"model":"m"}', error_frame(400, "invalid_request",
                                  'WebSocket request frames must be tagged "type": "response.create".')),
    ('{"type":"response.cancel"}', error_frame(400, "invalid_request",
                                               'WebSocket request frames must be tagged "type": "response.create".')),
    ('{"type":7}', error_frame(400, "invalid_request",
                               'WebSocket request frames must be tagged "type": "response.create".')),
    ('{"type":"response.create","stream":false}',
     error_frame(400, "invalid_request", "The 'stream' parameter is not supported on /v1/responses.")),
    ('{"type":"response.create","generate":false,"gateway":null}',
     error_frame(400, "unsupported_parameter", "gateway requires generate=true. Remove gateway for a prewarm request.",
                 param="gateway")),
    ('{"type":"response.create","generate":false,"include":["message.output_text.logprobs"]}',
     error_frame(400, "invalid_request", "Responses probability output requires generate=true.")),
    ('{"type":"response.create","generate":false,"top_logprobs":0}',
     error_frame(400, "invalid_request", "Responses probability output requires generate=true.")),
])
def test_a_refused_frame_gets_its_exact_error_frame_and_the_connection_goes_on(serve, text, frame):
    served = serve([provider_reply(["x"])])
    with served.socket() as ws:
        ws.send_text(text)
        assert ws.receive_data() == frame
        ws.send_json({"type": "response.create", "generate": False})
        assert types(ws.events_until_terminal()) == ["response.created", "response.in_progress",
                                                     "response.completed"]
    assert served.plane.methods_called() == ["authenticate"]


def prewarm_sequence(response):
    """The sequence value a prewarm answer's id was made from."""
    for sequence in range(100000):
        seed = "prewarm:%d:%d" % (response["created_at"], sequence)
        if response["id"] == "resp_" + hashlib.sha256(seed.encode()).hexdigest()[:32]:
            return sequence
    raise AssertionError("no prewarm sequence gives %s" % response["id"])


def test_a_prewarm_is_answered_by_the_gateway_without_the_control_plane(serve):
    served = serve([provider_reply(["x"])])
    with served.socket() as ws:
        ws.send_json({"type": "response.create", "generate": False, "model": "gpt-warm", "stream": False,
                      "temperature": 0.25})
        first = ws.events_until_terminal()
        ws.send_json({"generate": False, "type": "response.create", "model": 42})
        second = ws.events_until_terminal()
    assert types(first) == types(second) == ["response.created", "response.in_progress", "response.completed"]
    assert [event["sequence_number"] for event in first] == [0, 1, 2]
    final = first[-1]["response"]
    assert (final["model"], final["status"], final["output"], final["temperature"]) == ("gpt-warm", "completed", [],
                                                                                        0.25)
    assert len({event["response"]["id"] for event in first}) == 1
    assert second[-1]["response"]["model"] == ""
    # Prewarm answers anywhere in the process take consecutive sequence values.
    assert prewarm_sequence(second[-1]["response"]) == prewarm_sequence(final) + 1
    assert served.plane.methods_called() == ["authenticate"]
    assert served.provider.requests == []


# ---- The pending queue, pings, and a client that leaves ------------------------------------------------


def stalled_reply(stall):
    """A Responses stream that stops after its first text delta until the stall is released."""
    frames = [sse_named([event]) for event in provider_events(["Hel", "lo"])]
    return Reply(pieces=frames[:4] + [stall] + frames[4:])


def receive_until_delta(ws):
    events = []
    while not events or events[-1]["type"] != "response.output_text.delta":
        events.append(ws.receive_json())
    return events


def test_eight_frames_wait_while_a_response_runs_and_are_taken_in_order(serve):
    stall = Stall(timeout=30)
    served = serve([stalled_reply(stall)])
    with served.socket() as ws:
        ws.send_json(CREATE)
        receive_until_delta(ws)
        for i in range(8):
            ws.send_json({"type": "response.create", "generate": False, "model": "warm-%d" % i})
        ws.send_ping(b"still there?")
        assert ws.receive() == ("pong", b"still there?")
        stall.event.set()
        rest = ws.events_until_terminal()
        assert types(rest)[-1] == "response.completed"
        models = []
        for _ in range(8):
            models.append(ws.events_until_terminal()[-1]["response"]["model"])
    assert models == ["warm-%d" % i for i in range(8)]
    assert served.plane.methods_called().count("admit") == 1


def test_a_ninth_waiting_frame_closes_the_connection_with_1009_and_cancels_the_run(serve):
    stall = Stall(timeout=30)
    served = serve([stalled_reply(stall)])
    try:
        with served.socket() as ws:
            ws.send_json(CREATE)
            receive_until_delta(ws)
            for i in range(9):
                ws.send_json({"type": "response.create", "generate": False, "model": "warm-%d" % i})
            closed = ws.receive()
            while isinstance(closed, tuple):
                closed = ws.receive()
            assert closed == ws_client.Closed(1009, PENDING_LIMIT)
            ws.send_close(1009)
        settle = json.loads(served.plane.wait_for("settle")[0])
        assert settle["outcome"] == "failed" and settle["failure"]["failure_class"] == "cancelled"
        # Frames still queued are never processed.
        assert served.plane.methods_called().count("admit") == 1
    finally:
        stall.event.set()


def test_a_client_closing_mid_run_settles_the_attempt_cancelled(serve):
    stall = Stall(timeout=30)
    served = serve([stalled_reply(stall)])
    try:
        with served.socket() as ws:
            ws.send_json(CREATE)
            seen = receive_until_delta(ws)
            assert seen[-1]["delta"] == "Hel"
            ws.send_close()
        settle = json.loads(served.plane.wait_for("settle")[0])
        assert settle["outcome"] == "failed"
        assert settle["failure"]["failure_class"] == "cancelled"
        assert "remember" not in served.plane.methods_called()
    finally:
        stall.event.set()


def test_the_frame_deadline_ends_the_run_with_its_failure_then_a_close_frame(serve):
    stall = Stall(timeout=30)
    served = serve([stalled_reply(stall)], config={"request_timeout_seconds": 1.5})
    try:
        with served.socket() as ws:
            ws.send_json(CREATE)
            receive_until_delta(ws)
            after = []
            while True:
                message = ws.receive()
                if isinstance(message, ws_client.Closed):
                    after.append((message.code, message.reason))
                    break
                if not isinstance(message, tuple):
                    after.append(json.loads(message))
            # The open items are closed, then the failed terminal and the close frame.
            assert [m["type"] if isinstance(m, dict) else m for m in after[-2:]] == [
                "response.failed", (1011, "gateway execution deadline exceeded")], after
            assert after[-2]["response"]["error"]["message"] == "gateway execution deadline exceeded"
        settle = json.loads(served.plane.wait_for("settle")[0])
        assert settle["outcome"] == "failed"
        assert settle["failure"]["failure_class"] == "timeout"
    finally:
        stall.event.set()


# ---- Addresses and sizes -------------------------------------------------------------------------------


def test_the_upgrade_peer_is_the_client_address_unless_a_trusted_proxy_names_one(serve):
    served = serve([provider_reply(["a"])], config={"trusted_proxy_networks": ["10.0.0.0/8"]})
    with served.socket({**KEY, "x-real-ip": "198.51.100.7", "x-forwarded-for": "203.0.113.9"}) as ws:
        ws.send_json(CREATE)
        assert types(ws.events_until_terminal())[-1] == "response.completed"
    assert served.plane.arguments("admit")[0]["client_ip"] == "127.0.0.1"


# Each frame's in-process request keeps the upgrade's peer and headers: the address found for it
# is the upgrade's, by the rule of the HTTP routes.
@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
def test_the_client_address_of_every_frame_is_found_through_trusted_proxies(serve, listener):
    served = serve([provider_reply(["a"])], config={**TRUSTED_TIERS, **listener})
    for name, peer, headers, _ in CLIENT_ADDRESSES:
        with served.socket({**KEY, **dict(headers)}, source=peer) as ws:
            ws.send_json(CREATE)
            assert types(ws.events_until_terminal())[-1] == "response.completed", name
    assert client_addresses_sent(served.plane.arguments("admit")) == client_addresses_expected()


def test_a_frame_beyond_16_mib_is_still_read(serve):
    served = serve([provider_reply(["x"])])
    with served.socket() as ws:
        ws.send_text(b"{" + b" " * (20 * 1024 * 1024))
        assert json.loads(ws.receive_data())["error"]["code"] == "invalid_json"
        ws.send_json({"type": "response.create", "generate": False})
        assert types(ws.events_until_terminal())[-1] == "response.completed"


# ---- The official OpenAI SDK for Node.js ---------------------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("openai", "ws"),
                    reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_drives_the_websocket_mode(serve):
    served = serve([provider_reply(["Hel", "lo"]), provider_reply(["again"])])
    result = run_client("responses_ws_client.mjs", served.gateway.url, [])
    assert result["first"]["types"] == COMPLETED
    assert result["first"]["text"] == "Hello"
    assert result["second"]["types"][-1] == "response.completed"
    assert result["second"]["text"] == "again"
    assert result["first"]["status"] == result["second"]["status"] == "completed"
    assert result["errors"] == []
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed", "completed"]
