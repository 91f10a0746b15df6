"""A host that follows docs/control-plane.md's "The provider request is the host's to build"
serves Chat, Responses and Messages clients from one Chat Completions provider: the section's
own code builds each provider request, and the answers carry the provider's text and usage."""
import json
import os
import re

import httpx
import pytest

from support import admissions
from support.fake_provider_server import FakeProvider, Reply, chat_chunk, sse_data, usage_chunk
from support.gateway import RunningGateway

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "The provider request is the host's to build"


def section_code():
    """The Python block of the translation section, run as a host of one's own would paste it."""
    with open(os.path.join(ROOT, "docs", "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## %s\n" % SECTION, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the section holds one Python block"
    names = {}
    exec(compile(blocks[0], "docs/control-plane.md", "exec"), names)
    return names


def last_user_text(request):
    said = ""
    for message in request.get("messages") or []:
        if message.get("role") == "user" and isinstance(message.get("content"), str):
            said = message["content"]
    return said


def chat_provider(recorded):
    """A Chat Completions provider: it streams only when asked, and reports usage in the stream
    only when asked for it."""
    request = recorded.json()
    text = "You said: " + (last_user_text(request) or "nothing")
    if not request.get("stream"):
        body = {"id": "c", "object": "chat.completion", "created": 1, "model": request.get("model"),
                "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}
        return Reply(headers=(("content-type", "application/json"),), pieces=[json.dumps(body)], chunked=False)
    chunks = [chat_chunk({"role": "assistant", "content": ""})]
    chunks += [chat_chunk({"content": word}) for word in re.split(r"(?<= )", text)]
    chunks.append(chat_chunk({}, "stop"))
    if (request.get("stream_options") or {}).get("include_usage"):
        chunks.append(usage_chunk(5, 3))
    return Reply(pieces=[sse_data(chunks)])


def translating_host(url, build):
    """Admits every request to one Chat rung whose payload the section's code builds."""

    def admit(argument):
        given = json.loads(argument)
        surface = given.get("surface")  # Chat sends none
        body = json.loads(given["body"])
        rung = admissions.rung(url, payload=build(surface, body, "provider-model"))
        include_usage = surface is None and bool((body.get("stream_options") or {}).get("include_usage"))
        return json.dumps(admissions.admission([rung], stream=body.get("stream") is True, include_usage=include_usage))

    return admissions.ChatControlPlane(admissions.admission([admissions.rung(url)]), script={"admit": admit, "remember": "{}"})


@pytest.fixture
def served():
    build = section_code()["chat_payload"]
    with FakeProvider(chat_provider) as provider:
        with RunningGateway(translating_host(provider.url(), build)) as gateway:
            yield gateway, provider


def post(gateway, path, body, headers=None):
    headers = headers or {"authorization": "Bearer k"}
    return httpx.post(gateway.url + path, headers=headers, json=body, timeout=20)


RESPONSES_BODIES = [
    {"model": "m", "instructions": "Be brief.", "max_output_tokens": 20, "input": "Hi there"},
    {"model": "m", "instructions": "Be brief.", "max_output_tokens": 20,
     "input": [{"role": "user", "content": [{"type": "input_text", "text": "Hi there"}]}]},
    {"model": "m", "instructions": "Be brief.", "max_output_tokens": 20,
     "input": [{"type": "message", "role": "user", "content": "Hi there"}]},
]


@pytest.mark.parametrize("body", RESPONSES_BODIES, ids=["text input", "input_text parts", "message item"])
def test_responses_from_a_chat_provider(served, body):
    gateway, provider = served
    r = post(gateway, "/v1/responses", body)
    assert r.status_code == 200, r.text
    answer = r.json()
    assert answer["object"] == "response" and answer["status"] == "completed"
    texts = [part["text"] for item in answer["output"] if item["type"] == "message" for part in item["content"]]
    assert texts == ["You said: Hi there"]
    assert answer["usage"]["input_tokens"] == 5 and answer["usage"]["output_tokens"] == 3
    sent = provider.requests[-1].json()
    assert sent == {"model": "provider-model", "stream": True, "stream_options": {"include_usage": True},
                    "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi there"}],
                    "max_tokens": 20}


def test_messages_from_a_chat_provider(served):
    gateway, provider = served
    body = {"model": "m", "max_tokens": 30, "system": [{"type": "text", "text": "Be brief."}],
            "messages": [{"role": "user", "content": "Hello"},
                         {"role": "assistant", "content": [{"type": "text", "text": "Hi."}]},
                         {"role": "user", "content": [{"type": "text", "text": "Hi there"}]}]}
    r = post(gateway, "/v1/messages", body, {"x-api-key": "k", "anthropic-version": "2023-06-01"})
    assert r.status_code == 200, r.text
    answer = r.json()
    assert answer["type"] == "message" and answer["stop_reason"] == "end_turn"
    assert [block["text"] for block in answer["content"]] == ["You said: Hi there"]
    assert answer["usage"]["input_tokens"] == 5 and answer["usage"]["output_tokens"] == 3
    assert provider.requests[-1].json()["messages"] == [
        {"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello"},
        {"role": "assistant", "content": "Hi."}, {"role": "user", "content": "Hi there"}]


def test_streamed_responses_and_messages_end_with_the_usage(served):
    gateway, _ = served
    with httpx.stream("POST", gateway.url + "/v1/responses", headers={"authorization": "Bearer k"}, timeout=20,
                      json={"model": "m", "input": "Hi there", "stream": True}) as r:
        assert r.status_code == 200
        events = [json.loads(line[len("data: "):]) for line in r.iter_lines() if line.startswith("data: ")]
    completed = events[-1]
    assert completed["type"] == "response.completed"
    assert completed["response"]["usage"]["output_tokens"] == 3
    assert "".join(e["delta"] for e in events if e["type"] == "response.output_text.delta") == "You said: Hi there"

    with httpx.stream("POST", gateway.url + "/v1/messages", headers={"x-api-key": "k"}, timeout=20,
                      json={"model": "m", "max_tokens": 9, "stream": True,
                            "messages": [{"role": "user", "content": "Hi there"}]}) as r:
        assert r.status_code == 200
        events = [json.loads(line[len("data: "):]) for line in r.iter_lines() if line.startswith("data: ")]
    assert events[-1]["type"] == "message_stop"
    delta = [e for e in events if e["type"] == "message_delta"][0]
    assert delta["usage"]["output_tokens"] == 3
    assert "".join(e["delta"]["text"] for e in events if e["type"] == "content_block_delta") == "You said: Hi there"


def test_a_chat_body_keeps_its_members_and_asks_for_the_stream(served):
    gateway, provider = served
    r = post(gateway, "/v1/chat/completions",
             {"model": "m", "temperature": 0.5, "messages": [{"role": "user", "content": "Hi there"}]})
    assert r.status_code == 200, r.text
    assert r.json()["choices"][0]["message"]["content"] == "You said: Hi there"
    assert r.json()["usage"]["prompt_tokens"] == 5
    assert provider.requests[-1].json() == {
        "model": "provider-model", "temperature": 0.5, "messages": [{"role": "user", "content": "Hi there"}],
        "stream": True, "stream_options": {"include_usage": True}}
