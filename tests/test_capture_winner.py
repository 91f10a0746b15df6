"""The winning attempt's capture end to end: the prompt checkpointed before the answer is exposed
(and the public error when that fails), the provider's hidden reasoning and tool calls, the
record's metrics, log-probabilities the gateway injected for capture, and a rung whose provider
refuses them."""

import itertools
import json
import threading
import time

import httpx
import pytest

import qvn_gateway_native as gw
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Reply, chat_chunk, openai_stream_reply, sse_data, usage_chunk
from support.gateway import RunningGateway, eventually, serving

CHAT = "/v1/chat/completions"
IDS = itertools.count(1)


def config(**overrides):
    value = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 << 20,
        "maximum_request_bytes": 1 << 20,
        # Leaves room in a record for its log-probabilities beside the response.
        "maximum_response_bytes": 256 << 10,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    value.update(overrides)
    return json.dumps(value)


def capture_request(request_id, content="hi"):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
        "protocol": "chat_completions",
        "model_id": None,
        "context": {"schema_version": 1, "request": {"model": "m", "messages": [{"role": "user", "content": content}]}},
    })


class Sink:
    """Keeps every record; while `gate` is set, each call first waits for it to open."""

    def __init__(self, gate=None):
        self.gate = gate
        self.records = []

    def __call__(self, text):
        if self.gate is not None:
            self.gate.wait(20)
        self.records.append(json.loads(text))
        return True


class Captured:
    """A fake provider, a control plane whose admit registers each request with the collector
    under a fresh request id, and the gateway serving with that collector."""

    def __init__(self, replies, collector, *, rung_extra=None, gateway_config=None, content="hi", **admission_extra):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.request_ids = []
        self.rung = rung(self.provider.url(), deployment_id="dep-%d" % next(IDS), **(rung_extra or {}))
        template = admission([self.rung], **admission_extra)

        def admit(argument):
            request_id = "req-%d" % next(IDS)
            self.request_ids.append(request_id)
            assert collector.begin(capture_request(request_id, content))
            return json.dumps({**template, "request_id": request_id})

        self.plane = ChatControlPlane(template, {"admit": admit})
        self.gateway = RunningGateway(self.plane, config=gateway_config, capture=collector)
        self.gateway.__enter__()

    def post(self, body):
        with httpx.Client(timeout=20) as c:
            return c.post(self.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                          content=json.dumps(body).encode())

    def close(self):
        self.gateway.__exit__(None, None, None)
        self.provider.__exit__(None, None, None)


@pytest.fixture
def served():
    yield from serving(Captured)


# ---- The winner checkpoint -------------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_prompt_is_delivered_before_the_answer(served, stream):
    sink = Sink()
    collector = gw.CaptureCollector(config(settlement_required=True), sink)
    route = served([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector, stream=stream)
    with httpx.Client(timeout=20) as c:
        with c.stream("POST", route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                      content=json.dumps({"stream": stream}).encode()) as r:
            assert r.status_code == 200
            # The checkpoint was taken by the sink before anything of the answer was sent.
            assert len(sink.records) == 1
            body = r.read()
    assert b"Hel" in body
    prompt = sink.records[0]
    assert prompt["request"]["request_id"] == route.request_ids[0]
    assert prompt["request"]["context"]["request"]["messages"] == [{"role": "user", "content": "hi"}]
    assert prompt["response"] is None
    assert prompt["metrics"] is None

    collector.settle(route.request_ids[0], True, True)
    assert eventually(lambda: len(sink.records) == 2)
    final = sink.records[1]
    assert final["request"]["request_id"] == route.request_ids[0]
    assert final["response"]["status"] == 200
    assert final["deployment_id"] == route.rung["deployment_id"]
    assert eventually(lambda: collector.counts()[:2] == (0, 0))


def test_checkpoint_past_the_request_deadline_answers_the_public_error(served):
    gate = threading.Event()
    sink = Sink(gate)
    collector = gw.CaptureCollector(config(settlement_required=True), sink)
    route = served([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector,
                   gateway_config={"request_timeout_seconds": 1})
    try:
        r = route.post({"stream": False})
        assert r.status_code == 503
        assert r.headers.get("retry-after") == "2"
        error = r.json()["error"]
        assert error["code"] == "deadline_exceeded"
        assert error["message"] == "capture checkpoint deadline exceeded"
        assert error["type"] == "api_error"
        assert "Hel" not in r.text
        # The attempt was settled by the gateway, once.
        assert len(route.plane.wait_for("settle")) == 1
    finally:
        gate.set()
    # Released, the sink takes the checkpoint; settled, the entry goes out as the prompt alone.
    assert eventually(lambda: len(sink.records) == 1)
    collector.settle(route.request_ids[0], True, True)
    assert eventually(lambda: len(sink.records) == 2)
    assert sink.records[1]["response"] is None


def test_checkpoint_refused_by_delivery_answers_the_internal_error(served):
    sink = Sink()
    # Delivery takes records of at most 4,096 bytes; the prompt alone is larger.
    collector = gw.CaptureCollector(config(settlement_required=True,
                                           delivery={"maximum_records": 8, "maximum_bytes": 6 * 4096 + 256,
                                                     "maximum_record_bytes": 4096},
                                           maximum_pending_bytes=1 << 20, maximum_request_bytes=64 << 10,
                                           maximum_response_bytes=64 << 10), sink)
    route = served([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector, content="x" * 8000)
    r = route.post({"stream": False})
    assert r.status_code == 500
    error = r.json()["error"]
    assert error["code"] == "internal_error"
    assert error["type"] == "api_error"
    assert error["message"] == ("The gateway request failed. Retry the request; if this persists, ask the gateway "
                                "operator to inspect the server logs.")
    assert "Hel" not in r.text
    settles = [json.loads(a) for a in route.plane.wait_for("settle")]
    assert settles[0]["outcome"] == "failed"
    assert settles[0]["failure"]["failure_class"] == "internal"
    assert settles[0]["failure"]["safe_message"] == "capture checkpoint failed"
    assert sink.records == []
    # The host drops the capture: nothing stays pending.
    collector.settle(route.request_ids[0], False, True)
    assert eventually(lambda: collector.counts()[:2] == (0, 0))


# ---- Reasoning, tool calls and metrics -------------------------------------------------------


def reasoning_reply():
    frames = [
        chat_chunk({"role": "assistant", "reasoning_content": "first "}),
        chat_chunk({"reasoning_content": "then"}),
        chat_chunk({"content": "Answer"}),
        chat_chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                    "function": {"name": "lookup", "arguments": "{\"q\":"}}]}),
        chat_chunk({"tool_calls": [{"index": 0, "function": {"arguments": " 1}"}}]}),
        chat_chunk({}, "tool_calls"),
        usage_chunk(11, 5),
    ]
    return Reply(pieces=[sse_data(frames)])


@pytest.mark.parametrize("stream", [False, True])
def test_hidden_reasoning_tool_calls_and_metrics_reach_the_record(served, stream):
    sink = Sink()
    collector = gw.CaptureCollector(config(capture_hidden_reasoning=True), sink)
    route = served([reasoning_reply()], collector, stream=stream, rung_extra={"reasoning_output_hidden": True})
    started = time.time()
    r = route.post({"stream": stream})
    assert r.status_code == 200
    assert "first" not in r.text
    assert eventually(lambda: len(sink.records) == 1)
    record = sink.records[0]
    assert record["provider_reasoning"] == "first then"
    calls = json.loads(record["provider_tool_calls_json"])
    assert calls == [{"call_id": "call_1", "name": "lookup", "raw_arguments": "{\"q\": 1}", "namespace": None,
                      "caller": None, "custom": False, "provider_item_id": None, "provider_status": None}]
    metrics = record["metrics"]
    assert list(metrics) == ["started_at", "first_token_at", "terminal_at", "duration_ms", "usage",
                             "usage_complete"]
    assert started - 5 <= metrics["started_at"] <= time.time()
    assert metrics["started_at"] <= metrics["first_token_at"] <= metrics["terminal_at"]
    assert metrics["duration_ms"] >= 0
    assert metrics["usage"]["input_tokens"] == 11
    assert metrics["usage"]["output_tokens"] == 5
    assert metrics["usage_complete"] is True


def test_reasoning_the_client_sees_is_not_captured_without_the_setting(served):
    sink = Sink()
    collector = gw.CaptureCollector(config(), sink)
    route = served([reasoning_reply()], collector, rung_extra={"reasoning_output_hidden": True})
    assert route.post({"stream": False}).status_code == 200
    assert eventually(lambda: len(sink.records) == 1)
    assert sink.records[0]["provider_reasoning"] is None
    assert sink.records[0]["provider_tool_calls_json"] is not None


# ---- Injected log-probabilities -----------------------------------------------------------------


def logprob_chunk(text):
    chunk = chat_chunk({"content": text})
    chunk["choices"][0]["logprobs"] = {"content": [
        {"token": text, "logprob": -0.25, "bytes": list(text.encode()), "top_logprobs": []}]}
    return chunk


def logprob_reply(texts=("Hel", "lo")):
    frames = [chat_chunk({"role": "assistant", "content": ""})]
    frames += [logprob_chunk(t) for t in texts]
    frames += [chat_chunk({}, "stop"), usage_chunk(7, 3)]
    return Reply(pieces=[sse_data(frames)])


@pytest.mark.parametrize("stream", [False, True])
def test_injected_logprobs_are_stored_in_the_record(served, stream):
    sink = Sink()
    collector = gw.CaptureCollector(config(capture_logprobs=True), sink)
    route = served([logprob_reply()], collector, stream=stream, rung_extra={"capture_logprobs": True})
    r = route.post({"stream": stream})
    assert r.status_code == 200
    assert "-0.25" not in r.text
    sent = route.provider.wait_for_requests(1)[0].json()
    assert sent["logprobs"] is True
    assert list(sent)[-1] == "logprobs"
    assert eventually(lambda: len(sink.records) == 1)
    captured = sink.records[0]["provider_logprobs"]
    assert captured["logprobs_injected"] is True
    assert captured["truncated"] is False
    assert [t["token"] for t in captured["content"]] == ["Hel", "lo"]
    assert captured["content"][0] == {"token": "Hel", "logprob": -0.25, "bytes": [72, 101, 108], "top_logprobs": []}
    assert captured["refusal"] == []
    assert captured["nul_replaced"] is False


def test_logprobs_are_not_injected_without_the_collector_setting(served):
    sink = Sink()
    collector = gw.CaptureCollector(config(), sink)
    route = served([logprob_reply()], collector, rung_extra={"capture_logprobs": True})
    assert route.post({"stream": False}).status_code == 200
    assert "logprobs" not in route.provider.wait_for_requests(1)[0].json()
    assert eventually(lambda: len(sink.records) == 1)
    assert "provider_logprobs" not in sink.records[0]


def test_a_rung_that_refuses_injected_logprobs_is_asked_again_and_remembered(served):
    sink = Sink()
    collector = gw.CaptureCollector(config(capture_logprobs=True), sink)
    refusal = Reply(status=400, headers=(("content-type", "application/json"),), chunked=False, pieces=[
        json.dumps({"error": {"message": "logprobs is not supported", "type": "invalid_request_error",
                              "param": "logprobs", "code": None}}).encode()])
    route = served([refusal, openai_stream_reply(["Hi"]), openai_stream_reply(["Again"])], collector,
                   rung_extra={"capture_logprobs": True})

    first = route.post({"stream": False})
    assert first.status_code == 200
    assert "Hi" in first.text
    requests = route.provider.wait_for_requests(2)
    assert requests[0].json()["logprobs"] is True
    assert "logprobs" not in requests[1].json()
    assert requests[0].header("idempotency-key") == "idem-%s.logprobs" % route.rung["deployment_id"]
    assert requests[1].header("idempotency-key") == "idem-%s" % route.rung["deployment_id"]
    assert eventually(lambda: len(sink.records) == 1)
    assert "provider_logprobs" not in sink.records[0]

    # The rung is remembered: the next request does not carry them at all.
    second = route.post({"stream": False})
    assert second.status_code == 200
    requests = route.provider.wait_for_requests(3)
    assert "logprobs" not in requests[2].json()
    assert eventually(lambda: len(sink.records) == 2)
    assert "provider_logprobs" not in sink.records[1]
