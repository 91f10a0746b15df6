"""Captured Messages and Responses exchanges end to end: the built module with a collector whose
host begins the capture while it admits, in front of a scripted provider, collected and streamed
over HTTP/1.1 and HTTP/2, and Responses over a WebSocket; every record reaches a Python sink (one
record per call) or a batch sink with the response the client received. A client that leaves
mid-stream still finishes its capture."""
import json
import threading

import httpx
import pytest

import qvn_gateway_native as gw
from support import ws_client
from support.admissions import ChatControlPlane, admission
from support.fake_provider_server import FakeProvider, Reply, Stall, sse_named
from support.gateway import RunningGateway, eventually
from test_messages_route import anthropic_frames, anthropic_reply, anthropic_rung
from test_responses_route import provider_events, provider_reply, responses_rung

MESSAGES = "/v1/messages"
RESPONSES = "/v1/responses"
KEYS = {MESSAGES: {"x-api-key": "client-key"}, RESPONSES: {"authorization": "Bearer client-key"}}
PROTOCOLS = {MESSAGES: "messages", RESPONSES: "responses"}
SCOPE = {"organization_id": "org", "identity_id": "ident", "application_id": "app"}


def config(**overrides):
    value = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 << 20,
        "maximum_request_bytes": 1 << 20,
        "maximum_response_bytes": 1 << 20,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    value.update(overrides)
    return json.dumps(value)


class Records:
    """What a sink received, as parsed records, whichever the sink's calling convention."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.calls = []

    def one(self, text):
        with self.lock:
            self.calls.append(1)
            self.records.append(json.loads(text))

    def batch(self, texts):
        with self.lock:
            self.calls.append(len(texts))
            self.records.extend(json.loads(text) for text in texts)
        return [True] * len(texts)

    def ids(self):
        with self.lock:
            return [record["request"]["request_id"] for record in self.records]


def collector_for(mode, records, **overrides):
    """A collector in the given mode: "sync" (a record per call, the completing call waits for the
    sink), "async" (the same sink, queued) or "batched" (groups of records)."""
    if mode == "batched":
        return gw.CaptureCollector.batched(config(asynchronous_delivery=True, **overrides), records.batch)
    return gw.CaptureCollector(config(asynchronous_delivery=mode == "async", **overrides), records.one)


class Captured:
    """A provider, a control plane whose admit begins a capture of each admitted request (ids
    "req-1", "req-2", ... in order), and the gateway serving with the collector."""

    def __init__(self, path, replies, collector, stream):
        self.path = path
        self.collector = collector
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        rung = anthropic_rung(self.provider.url(MESSAGES)) if path == MESSAGES else responses_rung(self.provider)
        self.admissions = 0
        lock = threading.Lock()

        def admit(argument):
            with lock:
                self.admissions += 1
                request_id = "req-%d" % self.admissions
            assert collector.begin(json.dumps({
                "request_id": request_id, "scope": SCOPE, "protocol": PROTOCOLS[path], "model_id": "m-1",
                "context": {"schema_version": 1, "request": {"messages": [{"role": "user", "content": "hi"}]}}}))
            return json.dumps(admission([rung], request_id=request_id, stream=stream))

        self.plane = ChatControlPlane(admission([rung], stream=stream), {"admit": admit, "remember": "{}"})
        self.gateway = RunningGateway(self.plane, capture=collector)
        self.gateway.__enter__()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.gateway.__exit__(None, None, None)
        finally:
            self.provider.close()

    @property
    def url(self):
        return self.gateway.url + self.path


def data_of(text):
    """The data of each server-sent event of a body, parsed (text that is not JSON kept as is)."""
    out = []
    for block in text.split("\n\n"):
        data = [line[len("data: "):] for line in block.split("\n") if line.startswith("data: ")]
        if not data:
            continue
        joined = "\n".join(data)
        try:
            out.append(json.loads(joined))
        except ValueError:
            out.append(joined)
    return out


def reply_for(path, texts):
    return anthropic_reply(texts) if path == MESSAGES else provider_reply(texts)


def check_record(record, request_id, protocol):
    assert record["schema_version"] == 1
    assert record["request"] == {
        "request_id": request_id, "scope": SCOPE, "protocol": protocol, "model_id": "m-1",
        "context": {"schema_version": 1, "request": {"messages": [{"role": "user", "content": "hi"}]}}}
    assert record["deployment_id"] == "dep-0"
    assert isinstance(record["captured_at"], float) and record["captured_at"] > 1.6e9
    assert "transport" not in record


@pytest.mark.parametrize("mode", ["sync", "batched"])
@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("path", [MESSAGES, RESPONSES])
def test_captured_exchange_reaches_the_sink(path, stream, http2, mode):
    records = Records()
    collector = collector_for(mode, records)
    with Captured(path, [reply_for(path, ["Hel", "lo"])], collector, stream) as served:
        with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
            r = c.post(served.url, headers=KEYS[path], content=json.dumps({"stream": stream}).encode())
        assert r.status_code == 200
        assert eventually(lambda: len(records.records) == 1)
        record = records.records[0]
        check_record(record, "req-1", PROTOCOLS[path])
        response = record["response"]
        assert response["status"] == 200
        if stream:
            assert r.headers["content-type"].startswith("text/event-stream")
            assert response["kind"] == "sse"
            assert response["frames"] == data_of(r.text)
            assert response["truncated"] is False and response["client_disconnected"] is False
            last = response["frames"][-1]
            assert last["type"] == ("message_stop" if path == MESSAGES else "response.completed")
        else:
            assert response["kind"] == "json"
            assert response["body"] == r.json()
            assert response["source_json"] is None
        assert eventually(lambda: collector.counts()[:4] == (0, 0, 1, 0))
    # The server closed the collector at its end.
    assert collector.begin(json.dumps({"request_id": "after", "scope": SCOPE, "protocol": "messages",
                                       "context": {"schema_version": 1, "request": {}}})) is False


@pytest.mark.parametrize("mode", ["sync", "async", "batched"])
def test_responses_over_a_websocket_capture_each_frame(mode):
    records = Records()
    collector = collector_for(mode, records)
    with Captured(RESPONSES, [provider_reply(["first"]), provider_reply(["second"])], collector, True) as served:
        ws = ws_client.connect(served.gateway.port, RESPONSES, KEYS[RESPONSES])
        assert isinstance(ws, ws_client.WebSocket), ws
        with ws:
            ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
            first = ws.events_until_terminal()
            ws.send_json({"type": "response.create", "model": "m", "input": "again"})
            second = ws.events_until_terminal()
        assert eventually(lambda: len(records.records) == 2)
        by_id = {record["request"]["request_id"]: record for record in records.records}
        assert sorted(by_id) == ["req-1", "req-2"]
        for request_id, events in (("req-1", first), ("req-2", second)):
            record = by_id[request_id]
            check_record(record, request_id, "responses")
            response = record["response"]
            # The record holds the in-process answer's event stream: the events the frames carried.
            assert response["kind"] == "sse"
            assert response["frames"] == events
            assert response["client_disconnected"] is False
        assert [e["delta"] for e in first + second if e["type"] == "response.output_text.delta"] == ["first", "second"]


def stalled_reply(path, stall):
    """A provider stream that sends its first text and then holds until `stall` is set."""
    if path == MESSAGES:
        frames = anthropic_frames(["Hel", "lo"])
        return Reply(pieces=frames[:3] + [stall] + frames[3:])
    frames = [sse_named([event]) for event in provider_events(["Hel", "lo"])]
    return Reply(pieces=frames[:4] + [stall] + frames[4:])


@pytest.mark.parametrize("mode", ["sync", "batched"])
@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("path", [MESSAGES, RESPONSES])
def test_client_leaving_mid_stream_still_finishes_its_capture(path, http2, mode):
    stall = Stall(timeout=30)
    records = Records()
    collector = collector_for(mode, records)
    with Captured(path, [stalled_reply(path, stall)], collector, True) as served:
        try:
            with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
                with c.stream("POST", served.url, headers=KEYS[path], content=b'{"stream":true}') as r:
                    assert r.status_code == 200
                    received = ""
                    for text in r.iter_text():
                        received += text
                        if '"Hel"' in received:
                            break
            assert eventually(lambda: len(records.records) == 1)
            record = records.records[0]
            check_record(record, "req-1", PROTOCOLS[path])
            response = record["response"]
            assert response["kind"] == "sse"
            assert response["client_disconnected"] is True
            assert any("Hel" in json.dumps(frame) for frame in response["frames"])
            # Cut before its end: no terminal event was recorded.
            terminal = "message_stop" if path == MESSAGES else "response.completed"
            assert not any(isinstance(f, dict) and f.get("type") == terminal for f in response["frames"])
        finally:
            stall.event.set()


def test_websocket_client_leaving_mid_stream_still_finishes_its_capture():
    stall = Stall(timeout=30)
    records = Records()
    collector = collector_for("sync", records)
    with Captured(RESPONSES, [stalled_reply(RESPONSES, stall)], collector, True) as served:
        try:
            ws = ws_client.connect(served.gateway.port, RESPONSES, KEYS[RESPONSES])
            assert isinstance(ws, ws_client.WebSocket), ws
            with ws:
                ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
                while True:
                    event = ws.receive_json()
                    if event.get("type") == "response.output_text.delta":
                        break
            assert eventually(lambda: len(records.records) == 1)
            response = records.records[0]["response"]
            assert response["kind"] == "sse"
            assert response["client_disconnected"] is True
            assert any(frame.get("delta") == "Hel" for frame in response["frames"] if isinstance(frame, dict))
        finally:
            stall.event.set()
