"""Responses continuation as docs/control-plane.md tells a host to build it, end to end: the worked
host of the `remember` section, run as the docs print it, keeps each answer under the id the docs'
rule gives and with the caller that made it, and in `admit` continues only the caller's own
answers. A second caller who names the first one's answer (its id computed from the
`x-request-id`, as anyone can) is refused exactly as for an id never kept, while the first caller
continues; and the answers the gateway never remembers read as unknown to that host too."""
import hashlib
import json
import os
import re
import threading
import uuid

import httpx
import pytest

from support import ws_client
from support.fake_provider_server import Cut, FakeProvider, Reply, chat_chunk, openai_stream_reply, sse_data
from support.gateway import RunningGateway, eventually
from test_example_host import load_example

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESPONSES = "/v1/responses"
CALLERS = {"key-a": "org-a", "key-b": "org-b"}
EXAMPLE = load_example()


def response_id(request_id):
    """The rule, written here apart from the docs' host: "resp_" and 32 hex digits of the SHA-256."""
    return "resp_" + hashlib.sha256(request_id.encode("utf-8")).hexdigest()[:32]


def documented_host():
    """The `ContinuingHost` class of the docs' `remember` section, compiled from its text."""
    with open(os.path.join(ROOT, "docs", "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n### `remember`\n", 1)[1].split("\n### ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    namespace = {"hashlib": hashlib, "json": json, "threading": threading, "uuid": uuid,
                 "Refusal": EXAMPLE.Refusal}
    exec(compile(block, "docs/control-plane.md", "exec"), namespace)
    return namespace["ContinuingHost"]


class Host(documented_host()):
    """The worked host with what the docs leave to a host: its callers' keys and its one rung,
    whose provider request is the example host's translation of the turns."""

    def __init__(self, provider_url):
        super().__init__()
        self.provider_url = provider_url
        self.request_ids = []  # as admitted, in order
        self.remembered = []  # the request ids `remember` was called for

    def caller_of(self, raw_key):
        if raw_key not in CALLERS:
            raise EXAMPLE.Refusal(401, "invalid_key", "The gateway key is not valid.", "authentication_error")
        return CALLERS[raw_key]

    def authenticate(self, argument):
        self.caller_of(json.loads(argument)["raw_key"])
        return "{}"

    def admission(self, request_id, body, turns):
        self.request_ids.append(request_id)
        payload = EXAMPLE.chat_payload("responses", dict(body, input=turns), "provider-model")
        rung = {"provider": "example", "deployment_id": "dep-0", "dialect": "openai_compatible",
                "url": self.provider_url, "headers": {}, "model_id": "provider-model", "timeout_seconds": 30.0,
                "upstream_payload": payload, "idempotency_key": request_id}
        return json.dumps({
            "request_id": request_id, "alias": "m", "alias_revision_id": "rev-1", "stream": body.get("stream") is True,
            "include_usage": False, "exact_model_id": "provider-model", "route_reason": "primary", "route": [rung],
            "ignored_parameters": [], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
            "envelope": {"previous_response_id": body.get("previous_response_id")}})

    def start_attempt(self, argument):
        given = json.loads(argument)
        if given["attempt_ordinal"] == 0:
            return json.dumps({"attempt_id": given["request_id"] + "-1", "route_depth": 0})
        return json.dumps({"exhausted": True})

    def remember(self, argument):
        self.remembered.append(json.loads(argument)["request_id"])
        return super().remember(argument)


def provider_answer(recorded):
    """The provider's answer to a Chat request: how many turns it was sent and the last one; a
    last turn of "cut" breaks the stream off, "refuse" is refused."""
    messages = recorded.json()["messages"]
    last = messages[-1]["content"]
    if last == "cut":
        return Reply(pieces=[sse_data([chat_chunk({"role": "assistant", "content": "Half"})], done=False), Cut()])
    if last == "refuse":
        return Reply(pieces=[sse_data([chat_chunk({"role": "assistant", "refusal": "I can't help with that."})],
                                      done=False),
                             sse_data([chat_chunk({}, "stop")], done=False), b"data: [DONE]\n\n"])
    return openai_stream_reply(["%d turns, last: " % len(messages), last])


@pytest.fixture
def served():
    provider = FakeProvider(provider_answer)
    provider.__enter__()
    host = Host(provider.url())
    gateway = RunningGateway(host)
    gateway.__enter__()
    try:
        yield host, provider, gateway
    finally:
        try:
            gateway.__exit__(None, None, None)
        finally:
            provider.close()


class Answer:
    """What a client got: the status, the Responses object or the error, and the `x-request-id`."""

    def __init__(self, status, body, request_id=None):
        self.status, self.body, self.request_id = status, body, request_id


def events_of(text):
    return [json.loads(line[len("data: "):]) for line in text.split("\n") if line.startswith("data: ")]


def ask(gateway, mode, key, body):
    """One Responses request of `key`'s caller: collected, streamed, or one WebSocket frame."""
    headers = {"authorization": "Bearer " + key}
    if mode == "websocket":
        with ws_client.connect(gateway.port, RESPONSES, headers) as ws:
            ws.send_json(dict(body, type="response.create"))
            events = ws.events_until_terminal()
        last = events[-1]
        if last["type"] == "error":
            return Answer(last["status"], {"error": last["error"]})
        return Answer(200, last["response"])
    r = httpx.post(gateway.url + RESPONSES, headers=headers, json=dict(body, stream=mode == "streamed"), timeout=20)
    if r.status_code != 200 or mode == "collected":
        return Answer(r.status_code, r.json(), r.headers.get("x-request-id"))
    return Answer(200, events_of(r.text)[-1]["response"], r.headers.get("x-request-id"))


def not_found(previous):
    """The docs' host's answer for an id it does not hold."""
    return {"error": {"message": "Previous response with id '%s' not found." % previous,
                      "type": "invalid_request_error", "param": "previous_response_id",
                      "code": "previous_response_not_found"}}


@pytest.mark.parametrize("mode", ["collected", "streamed", "websocket"])
def test_another_callers_answer_is_refused_as_unknown_while_its_caller_continues(served, mode):
    host, provider, gateway = served
    first = ask(gateway, mode, "key-a", {"model": "m", "input": "first"})
    assert first.status == 200, first.body
    assert first.body["output"][0]["content"][0]["text"] == "1 turns, last: first"
    # The id the client is shown is the rule's, of the request id the host admitted (and, over
    # HTTP, sent back as x-request-id); the host kept the answer under it.
    admitted = host.request_ids[-1]
    assert first.body["id"] == response_id(admitted)
    assert first.request_id == (None if mode == "websocket" else admitted)
    assert host.remembered == [admitted]
    asked = len(provider.requests)

    # The second caller, who knows the id, is told what any unknown id gets, and no provider is asked.
    stolen = ask(gateway, mode, "key-b", {"model": "m", "input": "next", "previous_response_id": first.body["id"]})
    unknown_id = response_id("req_" + uuid.uuid4().hex)
    unknown = ask(gateway, mode, "key-b", {"model": "m", "input": "next", "previous_response_id": unknown_id})
    assert (stolen.status, stolen.body) == (400, not_found(first.body["id"]))
    assert (unknown.status, unknown.body) == (400, not_found(unknown_id))
    assert len(provider.requests) == asked

    # The first caller continues: the provider is sent the earlier turn and its answer, and the
    # answer names the one it continues.
    second = ask(gateway, mode, "key-a", {"model": "m", "input": "second", "previous_response_id": first.body["id"]})
    assert second.status == 200, second.body
    assert provider.requests[-1].json()["messages"] == [
        {"role": "user", "content": "first"}, {"role": "assistant", "content": "1 turns, last: first"},
        {"role": "user", "content": "second"}]
    assert second.body["output"][0]["content"][0]["text"] == "3 turns, last: second"
    assert second.body["previous_response_id"] == first.body["id"]
    assert second.body["id"] == response_id(host.request_ids[-1])

    # And the other way round: the second caller's own answer is its alone.
    own = ask(gateway, mode, "key-b", {"model": "m", "input": "mine"})
    assert own.status == 200, own.body
    crossed = ask(gateway, mode, "key-a", {"model": "m", "input": "x", "previous_response_id": own.body["id"]})
    assert (crossed.status, crossed.body) == (400, not_found(own.body["id"]))
    continued = ask(gateway, mode, "key-b", {"model": "m", "input": "more", "previous_response_id": own.body["id"]})
    assert continued.status == 200 and continued.body["output"][0]["content"][0]["text"] == "3 turns, last: more"
    # Nothing the host was told of is left waiting for a `remember`.
    assert host.admitted == {}


def prewarm_id(gateway):
    with ws_client.connect(gateway.port, RESPONSES, {"authorization": "Bearer key-a"}) as ws:
        ws.send_json({"type": "response.create", "generate": False, "model": "m"})
        events = ws.events_until_terminal()
    assert events[-1]["type"] == "response.completed"
    return events[-1]["response"]["id"]


@pytest.mark.parametrize("case", ["stream-broken-off", "refusal", "prewarm", "collected-failure"])
def test_an_answer_never_remembered_is_unknown_to_the_host(served, case):
    host, provider, gateway = served
    if case == "prewarm":
        shown = prewarm_id(gateway)
    else:
        mode, text = {"stream-broken-off": ("streamed", "cut"), "refusal": ("streamed", "refuse"),
                      "collected-failure": ("collected", "cut")}[case]
        answer = ask(gateway, mode, "key-a", {"model": "m", "input": text})
        admitted = host.request_ids[-1]
        if case == "collected-failure":
            # An error shows no id, but whoever knows the request id (from a log) can compute it.
            assert answer.status == 502 and answer.body["error"]["code"] == "all_routes_failed"
            shown = response_id(admitted)
        else:
            assert answer.status == 200
            assert answer.body["status"] == ("failed" if case == "stream-broken-off" else "completed")
            shown = answer.body["id"]
        assert shown == response_id(admitted)
    assert host.remembered == []
    continued = ask(gateway, "collected", "key-a", {"model": "m", "input": "again", "previous_response_id": shown})
    assert (continued.status, continued.body) == (400, not_found(shown))
    # The failed answer's settlement (after its failure was shown) let the host forget the request.
    assert eventually(lambda: host.admitted == {})
