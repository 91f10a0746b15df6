"""POST /v1/responses end to end: the built module serving a scripted control plane in front of
a scripted provider speaking the Responses event stream, on 127.0.0.1, over HTTP/1.1 and HTTP/2.

A Responses answer that ends normally hands its continuation to the control plane's `remember`
before the attempt is settled, and the client sees how it ended only after both."""
import hashlib
import json
import threading

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, in_order, rung
from support.fake_provider_server import Cut, FakeProvider, Reply, openai_stream_reply, sse_named
from support.gateway import (CLIENT_ADDRESS_LISTENERS, TRUSTED_TIERS, PublicError, RunningGateway, ServedRoute,
                             client_addresses_expected, client_addresses_sent, post_client_addresses, serving)
from support.sdk_server import node_packages_installed, run_client

RESPONSES = "/v1/responses"
KEY = {"authorization": "Bearer client-key"}
RESPONSE_ID = "resp_" + hashlib.sha256(b"req-1").hexdigest()[:32]
MESSAGE_ID = "msg_" + hashlib.sha256(b"req-1").hexdigest()[:32]


def client(http2=False):
    return httpx.Client(http1=not http2, http2=http2, timeout=20)


# ---- The provider's side: a Responses event stream -------------------------------------------


def provider_events(texts, usage=(7, 3), item_id="msg_p1", refusal=False):
    """The named events of a provider's Responses stream with one message item whose text (or
    refusal) arrives in the given pieces."""
    kind = "refusal" if refusal else "output_text"
    text = "".join(texts)
    part = {"type": "refusal", "refusal": ""} if refusal else {"type": "output_text", "text": "", "annotations": []}
    done_part = {"type": "refusal", "refusal": text} if refusal else {"type": "output_text", "text": text,
                                                                      "annotations": []}
    item = {"id": item_id, "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    done = dict(item, status="completed", content=[done_part])
    response = {"id": "resp_provider", "object": "response", "status": "in_progress", "output": []}
    where = {"item_id": item_id, "output_index": 0, "content_index": 0}
    events = [
        ("response.created", {"type": "response.created", "sequence_number": 0, "response": response}),
        ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}),
        ("response.content_part.added", dict(where, type="response.content_part.added", part=part)),
    ]
    for piece in texts:
        delta = dict(where, type="response.%s.delta" % kind, delta=piece)
        if not refusal:
            delta["logprobs"] = []
        events.append((delta["type"], delta))
    done_text = dict(where, type="response.%s.done" % kind)
    done_text["refusal" if refusal else "text"] = text
    events += [
        (done_text["type"], done_text),
        ("response.content_part.done", dict(where, type="response.content_part.done", part=done_part)),
        ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": done}),
    ]
    completed = dict(response, status="completed", output=[done])
    if usage:
        completed["usage"] = {"input_tokens": usage[0], "output_tokens": usage[1],
                              "total_tokens": usage[0] + usage[1]}
    events.append(("response.completed", {"type": "response.completed", "response": completed}))
    return events


def provider_reply(texts, usage=(7, 3), refusal=False, before_end=()):
    """One frame per piece; `before_end` goes in front of the provider's terminal event."""
    frames = [sse_named([event]) for event in provider_events(texts, usage, refusal=refusal)]
    return Reply(pieces=frames[:-1] + list(before_end) + frames[-1:])


def responses_rung(provider, **extra):
    return rung(provider.url(RESPONSES), dialect="openai_responses",
                payload={"model": "provider-model", "input": "hi", "stream": True}, **extra)


class Served(ServedRoute):
    """A provider, a control plane admitting one Responses route to it, and the gateway."""

    def __init__(self, replies, script=None, admitted=None, config=None, **admission_args):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.admitted = admitted(self.provider) if callable(admitted) else admission(
            [responses_rung(self.provider)], **admission_args)
        base = {"remember": "{}"}
        base.update(script or {})
        self.plane = ChatControlPlane(self.admitted, base)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    @property
    def url(self):
        return self.gateway.url + RESPONSES


@pytest.fixture
def serve():
    yield from serving(Served)


def events_of(body):
    """The (name, data) pairs of an event-stream body, the data parsed."""
    out = []
    for frame in body.split("\n\n"):
        if not frame:
            continue
        name, data = None, None
        for line in frame.split("\n"):
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data = json.loads(line[len("data: "):])
        if name is not None:
            out.append((name, data))
    return out


TEXT_EVENTS = ["response.created", "response.in_progress", "response.output_item.added",
               "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
               "response.output_text.done", "response.content_part.done", "response.output_item.done"]


def remembered(text, status="completed"):
    """The exact `remember` argument of an answer with one provider message item."""
    return ('{"request_id":"req-1","text":"","message_outputs":[{"output_index":0,"item_id":"msg_p1","text":%s,'
            '"status":"%s","phase":null}],"refusal":false,"reasoning_content_carrier":null,"hosted_items":[],'
            '"encrypted_reasoning":[],"tool_calls":[]}' % (json.dumps(text), status))


def calls_after_admit(plane):
    methods = plane.methods_called()
    return methods[methods.index("admit") + 1:]


# ---- Streamed and collected answers ---------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
def test_streamed_answer_is_remembered_then_settled_then_completed(serve, http2):
    served = serve([provider_reply(["Hel", "lo"])], stream=True)
    with client(http2) as c, c.stream("POST", served.url, headers=KEY, content=b'{"stream":true}') as r:
        assert r.status_code == 200
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        assert r.headers["x-request-id"] == "req-1"
        body = b"".join(r.iter_raw()).decode()
    got = events_of(body)
    assert [name for name, _ in got] == TEXT_EVENTS + ["response.completed"]
    assert [data["sequence_number"] for _, data in got] == list(range(len(got)))
    assert [data["delta"] for name, data in got if name == "response.output_text.delta"] == ["Hel", "lo"]
    final = got[-1][1]["response"]
    assert (final["id"], final["object"], final["status"], final["model"]) == (RESPONSE_ID, "response", "completed",
                                                                              "test-alias")
    assert final["usage"]["input_tokens"] == 7 and final["usage"]["output_tokens"] == 3
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]
    assert served.plane.raw_arguments("remember") == [remembered("Hello")]
    settle = served.plane.arguments("settle")
    assert [s["outcome"] for s in settle] == ["completed"]
    admit = served.plane.raw_arguments("admit")[0]
    assert admit.startswith('{"raw_key":"client-key","body":"{\\"stream\\":true}","surface":"responses",'
                            '"idempotency_key":null,')
    assert "claimed_guardrail_revision" not in admit


@pytest.mark.parametrize("http2", [False, True])
def test_collected_answer_is_one_response_object_remembered_before_the_settlement(serve, http2):
    served = serve([provider_reply(["Hel", "lo"])])
    with client(http2) as c:
        r = c.post(served.url, headers={**KEY, "x-client-request-id": "client-9"}, content=b'{"input":"hi"}')
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    assert r.headers["x-client-request-id"] == "client-9"
    body = r.json()
    assert (body["id"], body["object"], body["status"], body["model"]) == (RESPONSE_ID, "response", "completed",
                                                                          "test-alias")
    assert [item["content"][0]["text"] for item in body["output"]] == ["Hello"]
    assert body["usage"]["total_tokens"] == 10
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]
    assert served.plane.raw_arguments("remember") == [remembered("Hello")]
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]


def test_the_final_events_wait_for_remember_and_the_settlement(serve):
    held = threading.Event()
    remember_called = threading.Event()

    def remember(argument):
        remember_called.set()
        assert held.wait(10)
        return "{}"

    served = serve([provider_reply(["Hel", "lo"])], stream=True, script={"remember": remember})
    reader = Reader(served.url)
    assert remember_called.wait(10)
    assert reader.wait_for("event: response.output_item.done\n")
    # The control plane holds `remember`: the terminal event has not reached the client.
    assert "response.completed" not in reader.text()
    assert "settle" not in served.plane.methods_called()
    held.set()
    body = reader.finish()
    assert [name for name, _ in events_of(body)][-1] == "response.completed"
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]


class Reader:
    """Reads a streamed answer on its own thread, keeping what arrived so far."""

    def __init__(self, url, headers=KEY, body=b'{"stream":true}'):
        self.chunks = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.status = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(url, headers, body), daemon=True)
        self.thread.start()

    def _run(self, url, headers, body):
        try:
            with client() as c, c.stream("POST", url, headers=headers, content=body) as r:
                self.status = r.status_code
                for piece in r.iter_raw():
                    with self.lock:
                        self.chunks.append(piece.decode())
                        self.changed.notify_all()
        finally:
            self.done.set()
            with self.lock:
                self.changed.notify_all()

    def text(self):
        with self.lock:
            return "".join(self.chunks)

    def wait_for(self, text, timeout=10):
        with self.lock:
            self.changed.wait_for(lambda: text in "".join(self.chunks) or self.done.is_set(), timeout)
            return text in "".join(self.chunks)

    def finish(self, timeout=20):
        assert self.done.wait(timeout)
        self.thread.join(timeout)
        return self.text()


@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
def test_the_client_address_is_found_through_trusted_proxies(serve, listener):
    served = serve([provider_reply(["ok"])], config={**TRUSTED_TIERS, **listener})
    post_client_addresses(served.gateway.url, RESPONSES, b"{}")
    assert client_addresses_sent(served.plane.arguments("admit")) == client_addresses_expected()


# ---- What is not remembered, and a remember that fails ------------------------------------------


@pytest.mark.parametrize("stream", [True, False])
def test_a_refusal_is_answered_but_not_remembered(serve, stream):
    served = serve([provider_reply(["I can't ", "help"], refusal=True)], stream=stream)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    if stream:
        names = [name for name, _ in events_of(r.text)]
        assert "response.refusal.delta" in names and names[-1] == "response.completed"
    else:
        assert r.json()["output"][0]["content"][0] == {"type": "refusal", "refusal": "I can't help"}
    assert "remember" not in served.plane.methods_called()
    # The provider's refusal ends the attempt as a refusal: the client sees a completed answer
    # with the refusal text, the settlement says how the attempt really ended.
    assert [(s["outcome"], s["failure"]["failure_class"]) for s in served.plane.arguments("settle")] == [
        ("failed", "refusal")]


def test_a_failing_remember_withholds_the_streams_completion(serve):
    refused = PublicError({"status_code": 503, "code": "continuation_unavailable", "message": "cannot remember",
                           "type": "api_error"})
    served = serve([provider_reply(["Hel", "lo"])], stream=True, script={"remember": refused})
    with client() as c, c.stream("POST", served.url, headers=KEY, content=b"{}") as r:
        assert r.status_code == 200
        body = b"".join(r.iter_raw()).decode()
    names = [name for name, _ in events_of(body)]
    assert "response.completed" not in body
    assert names == TEXT_EVENTS
    # The attempt itself ended well and is settled so.
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]


def test_a_failing_remember_is_the_collected_answers_error(serve):
    refused = PublicError({"status_code": 503, "code": "continuation_unavailable", "message": "cannot remember",
                           "type": "api_error"})
    served = serve([provider_reply(["Hel", "lo"])], script={"remember": refused})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 503, r.text
    assert r.json()["error"]["code"] == "continuation_unavailable"
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]


# ---- Failures ------------------------------------------------------------------------------------


def test_a_provider_cut_mid_stream_is_shown_before_the_failed_settlement(serve):
    frames = [sse_named([event]) for event in provider_events(["Hel", "lo"])]
    settle_held = threading.Event()
    settle_called = threading.Event()

    def settle(argument):
        settle_called.set()
        assert settle_held.wait(10)
        return "{}"

    served = serve([Reply(pieces=frames[:4] + [Cut()])], stream=True, script={"settle": settle})
    reader = Reader(served.url)
    assert settle_called.wait(10)
    # The failure frames are out while the settlement is still held.
    assert reader.wait_for("event: response.failed\n")
    settle_held.set()
    body = reader.finish()
    names = [name for name, _ in events_of(body)]
    assert names[-1] == "response.failed" and "response.completed" not in names
    assert [data["sequence_number"] for _, data in events_of(body)] == list(range(len(names)))
    settles = served.plane.arguments("settle")
    assert [s["outcome"] for s in settles] == ["failed"]
    assert "remember" not in served.plane.methods_called()


@pytest.mark.parametrize("stream", [False, True])
def test_an_answer_without_output_is_remembered_by_the_ladder_with_an_empty_retention(serve, stream):
    response = {"id": "resp_provider", "object": "response", "status": "completed", "output": [],
                "usage": {"input_tokens": 4, "output_tokens": 0, "total_tokens": 4}}
    empty = sse_named([("response.created", {"type": "response.created", "response": dict(response,
                                                                                        status="in_progress")}),
                       ("response.completed", {"type": "response.completed", "response": response})])
    served = serve([Reply(pieces=[empty])], maximum_total_attempts=1, stream=stream)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    if stream:
        assert [name for name, _ in events_of(r.text)] == ["response.created", "response.in_progress",
                                                            "response.completed"]
    else:
        assert r.json()["output"] == [] and r.json()["status"] == "completed"
    # The ladder settled it, after handing the route's prepared argument to `remember`.
    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]
    assert served.plane.raw_arguments("remember") == [
        '{"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,'
        '"hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]}']


# ---- Idempotent replay and the buffered guardrail ----------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_the_same_key_twice_calls_the_provider_once_and_answers_the_same(serve, stream):
    served = serve([provider_reply(["once"])], stream=stream)
    headers = {**KEY, "idempotency-key": "key-1"}
    with client() as c:
        first = c.post(served.url, headers=headers, content=b"{}")
        second = c.post(served.url, headers=headers, content=b"{}")
    assert first.status_code == second.status_code == 200
    assert first.content == second.content
    assert len(served.provider.requests) == 1
    assert served.plane.methods_called().count("remember") == 1
    claim = json.loads(served.plane.raw_arguments("claim_scope")[0])
    assert list(claim) == ["raw_key", "body", "surface", "idempotency_key", "client_request_id"]
    assert claim["surface"] == "responses"


def test_a_keyed_stream_whose_remember_failed_is_not_kept(serve):
    refused = PublicError({"status_code": 503, "code": "continuation_unavailable", "message": "no",
                           "type": "api_error"})
    served = serve([provider_reply(["first"]), provider_reply(["second"])], stream=True,
                   script={"remember": in_order(refused, "{}")})
    headers = {**KEY, "idempotency-key": "key-2"}
    with client() as c:
        first = c.post(served.url, headers=headers, content=b"{}")
        second = c.post(served.url, headers=headers, content=b"{}")
    assert "response.completed" not in first.text
    assert "response.completed" in second.text and '"delta":"second"' in second.text
    assert len(served.provider.requests) == 2


def test_a_buffered_guardrail_answers_a_stream_as_one_event_stream_body(serve):
    served = serve([provider_reply(["secret ", "text"])], stream=True, output_guardrail="buffer",
                   script={"enforce_output": json.dumps({"action": "modify", "replacement_text": "[redacted]"})})
    r = httpx.post(served.url, headers=KEY, content=b'{"stream":true}', timeout=20)
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert "[redacted]" in r.text and "secret" not in r.text
    assert [name for name, _ in events_of(r.text)][-1] == "response.completed"
    assert calls_after_admit(served.plane)[-3:] == ["enforce_output", "remember", "settle"]


# ---- The official OpenAI SDK for Node.js ----------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("openai"),
                    reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_creates_and_streams_responses(serve):
    def admit(argument):
        body = json.loads(json.loads(argument)["body"])
        return json.dumps(admission([responses_rung(served.provider)], stream=bool(body.get("stream"))))

    served = serve([provider_reply(["Hel", "lo"])], script={"admit": admit})
    result = run_client("responses_route_client.mjs", served.gateway.url, [])
    expected = {"id": RESPONSE_ID, "object": "response", "model": "test-alias", "status": "completed",
                "text": "Hello", "usage": {"input": 7, "output": 3, "total": 10}}
    raw = result["raw"]
    assert raw["types"] == TEXT_EVENTS + ["response.completed"]
    assert raw["sequence"] == list(range(len(raw["types"])))
    assert raw["text"] == "Hello"
    assert raw["last"] == expected
    assert result["streamed"] == dict(expected, deltas="Hello")
    assert result["whole"] == expected
    assert len(served.provider.requests) == 3
    assert served.plane.raw_arguments("remember") == [remembered("Hello")] * 3
    methods = served.plane.methods_called()
    assert [m for m in methods if m in ("remember", "settle")] == ["remember", "settle"] * 3


def test_web_search_cites_its_sources_in_the_message_the_gateway_infers_and_counts_its_requests(serve):
    web_search = {"query": "weather", "requests": 2, "include_sources": False,
                  "results": [{"url": "https://a.example/", "title": "A"}, {"url": "https://b.example/", "title": "B"}]}
    # A Chat Completions rung: the message item is the gateway's own, so its text is cited.
    served = serve([openai_stream_reply(["See ", "[1]"])],
                   admitted=lambda provider: admission([rung(provider.url("/chat"))], web_search=web_search))
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["output"] == [
        {"type": "web_search_call", "id": "wsgw_" + hashlib.sha256((RESPONSE_ID + ":web_search").encode()).hexdigest()[:32],
         "status": "completed", "action": {"type": "search", "query": "weather"}},
        {"id": MESSAGE_ID, "type": "message", "role": "assistant", "status": "completed",
         "content": [{"type": "output_text", "text": "See [1]", "annotations": [
             {"type": "url_citation", "url": "https://a.example/", "title": "A", "start_index": 4,
              "end_index": 7}]}]}]
    assert body["usage"]["server_tool_use_details"] == {"web_search_requests": 2}
