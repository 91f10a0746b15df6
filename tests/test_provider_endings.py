"""How a provider ended its answer reaches each API's client as the provider sent it: a refusal
that came with text, one that came without any, and a stop sequence the provider names, from
each provider dialect that can send them, to the Messages, Responses and Chat routes, collected
and streamed, over HTTP/1.1 and HTTP/2; and how each attempt is settled."""
import json

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import (FakeProvider, Reply, bedrock_eventstream, chat_chunk, sse_data, sse_named,
                                          usage_chunk)
from support.gateway import RunningGateway, ServedRoute, serving
from support.sdk_server import node_packages_installed, run_client
from test_messages_route import anthropic_frames

KEY = {"authorization": "Bearer client-key"}
PATHS = {"messages": "/v1/messages", "responses": "/v1/responses", "chat": "/v1/chat/completions"}
REFUSED = "provider refused the request"


# ---- The providers' answers --------------------------------------------------------------------


def chat_refusal():
    """A Chat provider's refusal: refusal text, then finish_reason "stop"."""
    return [sse_data([chat_chunk({"role": "assistant", "content": None, "refusal": ""})], done=False),
            sse_data([chat_chunk({"refusal": "I can't help "})], done=False),
            sse_data([chat_chunk({"refusal": "with that."})], done=False),
            sse_data([chat_chunk({}, "stop")], done=False),
            sse_data([usage_chunk(7, 3)], done=False), b"data: [DONE]\n\n"]


def bedrock(texts, stop, model_fields=None):
    stop_payload = {"stopReason": stop}
    if model_fields is not None:
        stop_payload["additionalModelResponseFields"] = model_fields
    body = bedrock_eventstream([("messageStart", {"role": "assistant"})] +
                               [("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": t}}) for t in texts] +
                               [("contentBlockStop", {"contentBlockIndex": 0}), ("messageStop", stop_payload),
                                ("metadata", {"usage": {"inputTokens": 7, "outputTokens": 3, "totalTokens": 10},
                                              "metrics": {"latencyMs": 5}})])
    # Small pieces, so that event-stream messages arrive split.
    return [body[i:i + 29] for i in range(0, len(body), 29)]


def responses_refusal(texts):
    """An OpenAI Responses provider's message item holding a refusal part."""
    text = "".join(texts)
    item = {"id": "msg_p1", "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    where = {"item_id": "msg_p1", "output_index": 0, "content_index": 0}
    done = dict(item, status="completed", content=[{"type": "refusal", "refusal": text}])
    response = {"id": "resp_provider", "object": "response", "status": "in_progress", "output": []}
    events = [("response.created", {"type": "response.created", "response": response}),
              ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}),
              ("response.content_part.added", dict(where, type="response.content_part.added",
                                                   part={"type": "refusal", "refusal": ""}))]
    events += [("response.refusal.delta", dict(where, type="response.refusal.delta", delta=t)) for t in texts]
    events += [("response.refusal.done", dict(where, type="response.refusal.done", refusal=text)),
               ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": done}),
               ("response.completed", {"type": "response.completed", "response": dict(
                   response, status="completed", output=[done],
                   usage={"input_tokens": 7, "output_tokens": 3, "total_tokens": 10})})]
    return [sse_named([event]) for event in events]


DIALECTS = {
    "chat": ("openai_compatible", "openai", "text/event-stream"),
    "anthropic": ("anthropic_messages", "anthropic", "text/event-stream"),
    "bedrock": ("bedrock_converse_stream", "bedrock", "application/vnd.amazon.eventstream"),
    "responses": ("openai_responses", "openai", "text/event-stream"),
}

# name: (provider dialect, the provider's answer)
ANSWERS = {
    "chat refusal text": ("chat", chat_refusal),
    "responses refusal text": ("responses", lambda: responses_refusal(["I can't help ", "with that."])),
    "anthropic text then refusal": ("anthropic",
                                    lambda: anthropic_frames(["Partial ", "answer"], stop_reason="refusal")),
    "anthropic refusal without text": ("anthropic", lambda: anthropic_frames([], stop_reason="refusal")),
    "anthropic stop sequence": ("anthropic",
                                lambda: anthropic_frames(["Hello"], stop_reason="stop_sequence", stop_sequence="END")),
    "anthropic stop sequence unnamed": ("anthropic", lambda: anthropic_frames(["Hello"], stop_reason="stop_sequence")),
    "bedrock stop sequence": ("bedrock", lambda: bedrock(["Hello"], "stop_sequence", {"stop_sequence": "END"})),
    "bedrock stop sequence unnamed": ("bedrock", lambda: bedrock(["Hello"], "stop_sequence")),
}


class Served(ServedRoute):
    def __init__(self, answer, route, stream, count=1):
        dialect, answered = ANSWERS[answer]
        wire_dialect, provider, content_type = DIALECTS[dialect]
        self.provider = FakeProvider([Reply(headers=(("content-type", content_type),), pieces=answered())
                                      for _ in range(count)])
        self.provider.__enter__()
        rungs = [rung(self.provider.url("/provider"), provider=provider, dialect=wire_dialect)]
        script = {"remember": "{}"}
        if stream is None:
            # Streamed when the client's body asks for it.
            script["admit"] = lambda argument: json.dumps(
                admission(rungs, stream=bool(json.loads(json.loads(argument)["body"]).get("stream"))))
        self.plane = ChatControlPlane(admission(rungs, stream=bool(stream)), script)
        self.gateway = RunningGateway(self.plane)
        self.gateway.__enter__()
        self.url = self.gateway.url + PATHS[route]

    def settled(self):
        return [(s["outcome"], (s["failure"] or {}).get("failure_class")) for s in self.plane.arguments("settle")]


@pytest.fixture
def serve():
    yield from serving(Served)


def post(served, stream, http2):
    body = json.dumps({"stream": stream}).encode()
    with httpx.Client(http1=not http2, http2=http2, timeout=20) as client:
        r = client.post(served.url, headers=KEY, content=body)
    return r


def events_of(text):
    """(name, data) of each named server-sent event of a body; keepalive comments are skipped."""
    out = []
    for block in text.split("\n\n"):
        lines = [line for line in block.split("\n") if line and not line.startswith(":")]
        if not lines:
            continue
        name = next(line[len("event: "):] for line in lines if line.startswith("event: "))
        data = next(line[len("data: "):] for line in lines if line.startswith("data: "))
        out.append((name, json.loads(data)))
    return out


def chat_chunks(text):
    return [json.loads(line[len("data: "):]) for line in text.split("\n")
            if line.startswith("data: ") and line != "data: [DONE]"]


# ---- Messages clients ---------------------------------------------------------------------------


TEXT_MESSAGE_EVENTS = ["message_start", "ping", "content_block_start", "content_block_delta", "content_block_stop",
                       "message_delta", "message_stop"]

# name: (the content text, stop_reason, stop_sequence, settlement), or None for the refusal error.
MESSAGES_CASES = {
    "chat refusal text": ("I can't help with that.", "end_turn", None, ("failed", "refusal")),
    "responses refusal text": ("I can't help with that.", "end_turn", None, ("failed", "refusal")),
    "anthropic text then refusal": ("Partial answer", "end_turn", None, ("failed", "refusal")),
    "anthropic refusal without text": None,
    "anthropic stop sequence": ("Hello", "stop_sequence", "END", ("completed", None)),
    "anthropic stop sequence unnamed": ("Hello", "end_turn", None, ("completed", None)),
    "bedrock stop sequence": ("Hello", "stop_sequence", "END", ("completed", None)),
    "bedrock stop sequence unnamed": ("Hello", "end_turn", None, ("completed", None)),
}


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
@pytest.mark.parametrize("stream", [False, True], ids=["collected", "streamed"])
@pytest.mark.parametrize("answer", list(MESSAGES_CASES))
def test_a_messages_client_gets_the_ending_the_provider_sent(serve, answer, stream, http2):
    served = serve(answer, "messages", stream)
    r = post(served, stream, http2)
    expected = MESSAGES_CASES[answer]
    if expected is None:
        # A refusal without a word of text is no message: the client is told it was refused.
        error = {"type": "error", "error": {"type": "invalid_request_error", "message": REFUSED,
                                            "refusal_reason": "unspecified"}}
        if stream:
            assert r.status_code == 200
            events = events_of(r.text)
            assert [name for name, _ in events] == ["message_start", "ping", "error"]
            assert events[-1][1] == error
        else:
            assert r.status_code == 400, r.text
            assert r.json()["error"]["message"] == REFUSED
            assert r.json()["type"] == "error"
        assert served.settled() == [("failed", "refusal")]
        return
    text, stop_reason, stop_sequence, settlement = expected
    assert r.status_code == 200, r.text
    if stream:
        events = events_of(r.text)
        names = [name for name, _ in events]
        assert names[:3] == TEXT_MESSAGE_EVENTS[:3] and names[-3:] == TEXT_MESSAGE_EVENTS[-3:], names
        assert set(names[3:-3]) == {"content_block_delta"}
        assert "".join(d["delta"]["text"] for n, d in events if n == "content_block_delta") == text
        assert events[-2][1]["delta"] == {"stop_reason": stop_reason, "stop_sequence": stop_sequence}
    else:
        message = r.json()
        assert message["content"] == [{"type": "text", "text": text}]
        assert (message["stop_reason"], message["stop_sequence"]) == (stop_reason, stop_sequence)
    assert served.settled() == [settlement]


# ---- Responses clients --------------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
@pytest.mark.parametrize("stream", [False, True], ids=["collected", "streamed"])
@pytest.mark.parametrize("answer, content, settlement", [
    # The text the client already has stays its answer; the refusal declared after it adds nothing.
    ("anthropic text then refusal", [{"type": "output_text", "text": "Partial answer", "annotations": []}],
     ("failed", "refusal")),
    ("anthropic refusal without text", [{"type": "refusal", "refusal": ""}], ("failed", "refusal")),
    ("chat refusal text", [{"type": "refusal", "refusal": "I can't help with that."}], ("failed", "refusal")),
    ("anthropic stop sequence", [{"type": "output_text", "text": "Hello", "annotations": []}], ("completed", None)),
    ("bedrock stop sequence", [{"type": "output_text", "text": "Hello", "annotations": []}], ("completed", None)),
])
def test_a_responses_client_gets_a_completed_answer(serve, answer, content, settlement, stream, http2):
    served = serve(answer, "responses", stream)
    r = post(served, stream, http2)
    assert r.status_code == 200, r.text
    if stream:
        events = events_of(r.text)
        names = [name for name, _ in events]
        assert names[-1] == "response.completed", names
        assert "response.failed" not in names and "error" not in names
        response = events[-1][1]["response"]
    else:
        response = r.json()
    assert response["status"] == "completed"
    assert [item["content"] for item in response["output"]] == [content]
    assert served.settled() == [settlement]
    # A refused answer is never remembered for a continuation.
    assert ("remember" in served.plane.methods_called()) == (settlement[0] == "completed")


# ---- Chat clients: unchanged --------------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True], ids=["collected", "streamed"])
@pytest.mark.parametrize("answer, content, settlement", [
    ("anthropic text then refusal", "Partial answer", ("failed", "refusal")),
    ("anthropic stop sequence", "Hello", ("completed", None)),
    ("bedrock stop sequence", "Hello", ("completed", None)),
])
def test_a_chat_client_gets_a_stopped_answer(serve, answer, content, settlement, stream):
    served = serve(answer, "chat", stream)
    r = post(served, stream, False)
    assert r.status_code == 200, r.text
    if stream:
        chunks = chat_chunks(r.text)
        assert "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c["choices"]) == content
        assert [c["choices"][0]["finish_reason"] for c in chunks if c["choices"]][-1] == "stop"
    else:
        choice = r.json()["choices"][0]
        assert (choice["message"]["content"], choice["finish_reason"]) == (content, "stop")
    assert served.settled() == [settlement]


# ---- The official Anthropic SDK for Node.js -------------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("@anthropic-ai/sdk"),
                    reason="SDK clients not installed (run tests/node/install.sh)")
@pytest.mark.parametrize("answer, text, stop_reason, stop_sequence", [
    ("chat refusal text", "I can't help with that.", "end_turn", None),
    ("anthropic text then refusal", "Partial answer", "end_turn", None),
    ("anthropic stop sequence", "Hello", "stop_sequence", "END"),
])
def test_the_official_anthropic_sdk_reads_refusals_and_stop_sequences(serve, answer, text, stop_reason,
                                                                       stop_sequence):
    # The client streams (raw), streams through the SDK's accumulation, and asks for a whole
    # message: one provider answer each.
    served = serve(answer, "messages", None, count=3)
    result = run_client("messages_route_client.mjs", served.gateway.url, ["answers"])
    assert result["raw"]["text"] == text
    assert result["raw"]["types"][-2:] == ["message_delta", "message_stop"]
    for got in (result["streamed"], result["whole"]):
        assert got["content"] == [{"type": "text", "text": text}]
        assert (got["stop_reason"], got["stop_sequence"]) == (stop_reason, stop_sequence)
