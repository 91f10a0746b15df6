"""POST /v1/messages and /v1/messages/count_tokens end to end: the built module serving a
scripted control plane in front of a scripted provider on 127.0.0.1."""
import hashlib
import json

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import (Cut, FakeProvider, Reply, chat_chunk, compact, openai_stream_reply, sse_data,
                                          sse_named, usage_chunk)
from support.gateway import (CLIENT_ADDRESS_LISTENERS, TRUSTED_TIERS, PublicError, RunningGateway, ServedRoute,
                             client_addresses_expected, client_addresses_sent, post_client_addresses, serving)
from support.sdk_server import node_packages_installed, run_client

MESSAGES = "/v1/messages"
COUNT = "/v1/messages/count_tokens"
KEY = {"x-api-key": "client-key"}
MESSAGE_ID = "msg_" + hashlib.sha256(b"req-1").hexdigest()[:32]
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
EMPTY = ("the model ended its turn without producing any output; adjust the request (for example, end the "
         "conversation on a user turn or ask for a text answer) and resend")
MISSING_KEY = {"type": "error", "error": {"type": "authentication_error",
                                          "message": "A valid API key is required: send x-api-key or "
                                                     "Authorization: Bearer."}}


def anthropic_frames(texts, usage=(7, 3), stop_reason="end_turn", stop_sequence=None):
    """An Anthropic Messages provider stream, one frame per piece so that pauses or cuts can go
    between them."""
    frames = [sse_named([("message_start", {"type": "message_start", "message": {
        "id": "msg_provider", "type": "message", "role": "assistant", "model": "claude-x", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": usage[0], "output_tokens": 1}}})])]
    if texts:
        frames.append(sse_named([("content_block_start", {"type": "content_block_start", "index": 0,
                                                          "content_block": {"type": "text", "text": ""}})]))
        frames += [sse_named([("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                       "delta": {"type": "text_delta", "text": t}})]) for t in texts]
        frames.append(sse_named([("content_block_stop", {"type": "content_block_stop", "index": 0})]))
    frames.append(sse_named([("message_delta", {"type": "message_delta",
                                                "delta": {"stop_reason": stop_reason, "stop_sequence": stop_sequence},
                                                "usage": {"output_tokens": usage[1]}})]))
    frames.append(sse_named([("message_stop", {"type": "message_stop"})]))
    return frames


def anthropic_reply(texts, **kwargs):
    return Reply(pieces=anthropic_frames(texts, **kwargs))


def anthropic_rung(url, **extra):
    return rung(url, provider="anthropic", dialect="anthropic_messages", headers={"x-api-key": "provider-secret"},
                payload={"model": "provider-model", "max_tokens": 64, "stream": True,
                         "messages": [{"role": "user", "content": "hi"}]}, **extra)


def events_of(text):
    """(name, data) of each server-sent event of a body."""
    out = []
    for block in text.split("\n\n"):
        if not block or block.startswith(":"):
            continue
        name, data = block.split("\n", 1)
        assert name.startswith("event: ") and data.startswith("data: "), block
        out.append((name[len("event: "):], json.loads(data[len("data: "):])))
    return out


class Served(ServedRoute):
    """A provider, a control plane admitting one route to it, and the gateway."""

    def __init__(self, replies, admitted=None, script=None, config=None, **admission_args):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.admitted = admitted(self.provider) if callable(admitted) else admission(
            [anthropic_rung(self.provider.url(MESSAGES))], **admission_args)
        self.plane = ChatControlPlane(self.admitted, script)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    @property
    def url(self):
        return self.gateway.url + MESSAGES

    @property
    def count_url(self):
        return self.gateway.url + COUNT


@pytest.fixture
def serve():
    yield from serving(Served)


def stream_admission(provider, **extra):
    return admission([anthropic_rung(provider.url(MESSAGES))], stream=True, **extra)


# ---- Streamed and collected answers ---------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
def test_streamed_answer_has_exact_events_and_settles_before_its_end(serve, http2):
    served = serve([anthropic_reply(["Hel", "lo"])], admitted=stream_admission)
    with httpx.Client(http1=not http2, http2=http2, timeout=20) as c, \
            c.stream("POST", served.url, headers=KEY, content=b'{"stream":true}') as r:
        assert r.status_code == 200
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        body = b"".join(r.iter_raw()).decode()
    usage = {"input_tokens": 7, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    assert events_of(body) == [
        ("message_start", {"type": "message_start", "message": {
            "id": MESSAGE_ID, "type": "message", "role": "assistant", "model": "test-alias", "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": dict(usage, output_tokens=1)}}),
        ("ping", {"type": "ping"}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "Hel"}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "lo"}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                           "usage": dict(usage, output_tokens=3)}),
        ("message_stop", {"type": "message_stop"}),
    ]
    settle = served.plane.arguments("settle")
    assert [s["outcome"] for s in settle] == ["completed"]
    assert (settle[0]["usage"]["input_tokens"], settle[0]["usage"]["output_tokens"]) == (7, 3)


@pytest.mark.parametrize("http2", [False, True])
def test_collected_answer_is_one_message_with_the_served_headers(serve, http2):
    served = serve([anthropic_reply(["Hel", "lo"])])
    with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
        r = c.post(served.url, headers={**KEY, "x-client-request-id": "client-9"}, content=b"{}")
    assert r.status_code == 200, r.text
    assert r.json() == {
        "id": MESSAGE_ID, "type": "message", "role": "assistant", "model": "test-alias",
        "content": [{"type": "text", "text": "Hello"}], "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 7, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": 3}}
    # Served headers in their order; the client's request id is never echoed.
    assert [(k, v) for k, v in r.headers.items() if k.startswith("x-")] == [
        ("x-request-id", "req-1"), ("x-gateway-alias", "test-alias"), ("x-gateway-alias-revision", "rev-1"),
        ("x-gateway-canonical-model", "canonical-model"), ("x-gateway-provider", "anthropic"),
        ("x-gateway-deployment", "dep-0"), ("x-gateway-route-depth", "0"), ("x-gateway-route-reason", "primary")]
    assert served.plane.methods_called() == ["authenticate", "admit", "start_attempt", "settle"]
    sent = served.provider.requests[0]
    assert sent.path == MESSAGES and sent.header("x-api-key") == "provider-secret"


def test_admit_argument_is_exact_and_the_idempotency_key_is_ignored(serve):
    served = serve([anthropic_reply(["ok"])])
    headers = [("x-api-key", "client-key"), ("anthropic-beta", "one"), ("anthropic-beta", "two"),
               ("x-client-request-id", "client-1"), ("idempotency-key", "idem-1"), ("x-session-id", "sess-42"),
               ("user-agent", "agent/1"), ("x-real-ip", "198.51.100.7")]
    for _ in range(2):
        r = httpx.post(served.url, headers=headers, content=b'{"messages":[]}', timeout=20)
        assert r.status_code == 200, r.text
    assert served.plane.raw_arguments("admit") == [
        '{"raw_key":"client-key","body":"{\\"messages\\":[]}","surface":"messages","anthropic_beta":"one,two",'
        '"client_ip":"198.51.100.7","capture_session_id":"sess-42","app_referer":null,"app_title":null,'
        '"user_agent":"agent/1","originator":null}'] * 2
    assert served.plane.raw_arguments("claim_scope") == []
    assert len(served.provider.requests) == 2


@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
def test_the_client_address_is_found_through_trusted_proxies(serve, listener):
    served = serve([anthropic_reply(["ok"])], config={**TRUSTED_TIERS, **listener})
    post_client_addresses(served.gateway.url, MESSAGES, b'{"messages":[]}')
    assert client_addresses_sent(served.plane.arguments("admit")) == client_addresses_expected()


# ---- The key ------------------------------------------------------------------------------------


def test_without_a_key_the_answer_is_401_in_the_anthropic_shape_and_nothing_is_called(serve):
    served = serve([anthropic_reply(["never"])])
    for url in (served.url, served.count_url):
        r = httpx.post(url, content=b"{}", timeout=20)
        assert r.status_code == 401
        assert r.headers["content-type"] == "application/json"
        assert r.json() == MISSING_KEY
    assert served.plane.methods_called() == []


@pytest.mark.parametrize("headers, key", [
    ({"x-api-key": "from-x-api-key", "authorization": "Bearer from-bearer"}, "from-x-api-key"),
    # A value that is not visible ASCII is no key (a blank one, which HTTP clients refuse to send,
    # is covered by the unit tests).
    ([("x-api-key", b"k\xe9y"), ("authorization", b"Bearer from-bearer")], "from-bearer"),
    ({"authorization": "Bearer from-bearer"}, "from-bearer"),
])
def test_x_api_key_is_preferred_over_the_bearer_header(serve, headers, key):
    served = serve([anthropic_reply(["ok"])])
    assert httpx.post(served.url, headers=headers, content=b"{}", timeout=20).status_code == 200
    assert served.plane.raw_arguments("authenticate") == ['{"raw_key":"%s"}' % key]
    assert json.loads(served.plane.raw_arguments("admit")[0])["raw_key"] == key


# ---- Token counting -------------------------------------------------------------------------------


def test_count_tokens_sends_the_exact_argument_and_passes_the_reply_on(serve):
    replies = iter([' {\n  "input_tokens" : 12 }\n', "7", '{"b":1,"a":[true,null]}', "{}"])
    served = serve([anthropic_reply(["never"])], script={"count_tokens": lambda argument: next(replies)})
    headers = [("x-api-key", "client-key"), ("authorization", "Bearer other"), ("anthropic-beta", "one"),
               ("anthropic-beta", "two"), ("user-agent", "agent/1")]
    answers = [httpx.post(served.count_url, headers=headers, content=b'{"model":"m"}', timeout=20) for _ in range(3)]
    assert [(a.status_code, a.headers["content-type"], a.text) for a in answers] == [
        (200, "application/json", '{"input_tokens":12}'), (200, "application/json", "7"),
        (200, "application/json", '{"b":1,"a":[true,null]}')]
    assert served.plane.raw_arguments("count_tokens") == [
        '{"raw_key":"client-key","body":"{\\"model\\":\\"m\\"}","anthropic_beta":"one,two"}'] * 3
    assert served.plane.methods_called() == ["authenticate", "count_tokens"] * 3
    # Without the header the key is present with null.
    assert httpx.post(served.count_url, headers=KEY, content=b"{}", timeout=20).status_code == 200
    assert served.plane.raw_arguments("count_tokens")[-1] == (
        '{"raw_key":"client-key","body":"{}","anthropic_beta":null}')


def test_count_tokens_answers_an_unreadable_reply_or_a_refusal_in_the_anthropic_shape(serve):
    refusal = PublicError({"status_code": 429, "code": "rate_limited", "message": "slow down",
                           "error_type": "rate_limit_error", "retry_after_seconds": 9, "known_unbilled": True})
    answers = iter(["tokens: seven", refusal])

    def count(argument):
        answer = next(answers)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    served = serve([anthropic_reply(["never"])], script={"count_tokens": count})
    r = httpx.post(served.count_url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 500
    assert r.json() == {"type": "error", "error": {"type": "api_error", "message": GENERIC}}
    r = httpx.post(served.count_url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 429 and r.headers["retry-after"] == "9"
    assert r.json() == {"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}}
    assert "x-gateway-admission-refused" not in r.headers


def test_count_tokens_refuses_a_body_that_is_not_utf8_after_authenticating(serve):
    served = serve([anthropic_reply(["never"])], script={"count_tokens": "1"})
    r = httpx.post(served.count_url, headers=KEY, content=b'{"a":"\xff"}', timeout=20)
    assert r.status_code == 400
    assert r.json() == {"type": "error", "error": {
        "type": "invalid_request_error",
        "message": "Request body must contain valid JSON. Re-encode the payload and resend."}}
    assert served.plane.methods_called() == ["authenticate"]


# ---- Errors ---------------------------------------------------------------------------------------


def test_a_provider_400_naming_a_parameter_is_an_anthropic_error_with_the_param(serve):
    error = compact({"type": "error", "error": {"type": "invalid_request_error",
                                                "message": "temperature: range: 0..1"}}).encode()
    served = serve([Reply(400, [("content-type", "application/json")], [error], chunked=False)])
    for stream in (False, True):
        served.plane.script["admit"] = json.dumps(dict(served.admitted, stream=stream))
        r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
        assert r.status_code == 400, r.text
        assert r.headers["content-type"] == "application/json"
        assert r.json() == {"type": "error", "error": {
            "type": "invalid_request_error",
            "message": "provider rejected the request: temperature: range: 0..1 (param: temperature)"}}
    assert [(s["outcome"], s["failure"]["failure_class"]) for s in served.plane.arguments("settle")] == [
        ("failed", "invalid_request")] * 2


def test_escalation_and_wire_drift_are_anthropic_shaped(serve):
    served = serve([anthropic_reply(["never"])], script={"admit": '{"escalate":"needs a project-backed alias"}'})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 500
    assert r.json() == {"type": "error", "error": {"type": "api_error", "message": (
        "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.")}}
    served.plane.script["admit"] = '{"request_id":"req-7"}'
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 500
    assert r.json() == {"type": "error", "error": {"type": "api_error", "message": GENERIC}}
    assert served.plane.wait_for_arguments("abandon") == [{"request_id": "req-7", "failure": {
        "failure_class": "internal", "safe_message": "gateway admission wire contract failed"}}]


def test_a_provider_connection_cut_mid_stream_ends_with_an_error_event_after_the_failed_settlement(serve):
    frames = anthropic_frames(["Hel", "lo"])
    served = serve([Reply(pieces=frames[:3] + [Cut()])], admitted=stream_admission)
    r = httpx.post(served.url, headers=KEY, content=b'{"stream":true}', timeout=20)
    assert r.status_code == 200
    got = events_of(r.text)
    assert [name for name, _ in got] == ["message_start", "ping", "content_block_start", "content_block_delta",
                                         "error"]
    assert got[-1][1] == {"type": "error", "error": {
        "type": "api_error", "message": "provider transport failed; retry the request"}}
    settle = served.plane.arguments("settle")
    assert [(s["outcome"], s["failure"]["failure_class"]) for s in settle] == [("failed", "transport")]
    assert (settle[0]["usage"]["input_tokens"], settle[0]["usage"]["output_tokens"]) == (7, 1)


# ---- Stop sequences across frames -----------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_a_stop_sequence_split_across_frames_ends_the_answer(serve, stream):
    def admitted(provider):
        return admission([anthropic_rung(provider.url(MESSAGES), stop_sequences=["END"])], stream=stream)

    served = serve([anthropic_reply(["Hello E", "N", "D and more"])], admitted=admitted)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    if stream:
        got = events_of(r.text)
        text = "".join(d["delta"]["text"] for n, d in got if n == "content_block_delta")
        delta = [d for n, d in got if n == "message_delta"][0]["delta"]
        assert got[-1][0] == "message_stop"
    else:
        body = r.json()
        text = body["content"][0]["text"]
        delta = {"stop_reason": body["stop_reason"], "stop_sequence": body["stop_sequence"]}
    assert text == "Hello "
    assert delta == {"stop_reason": "stop_sequence", "stop_sequence": "END"}
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]


# ---- The empty-completion rule --------------------------------------------------------------------


def reasoning_only_reply(output_tokens):
    """An OpenAI-compatible provider that only reasons (its route reasoning is hidden from the
    client), then ends its turn with the given output count."""
    frames = [sse_data([chat_chunk({"role": "assistant", "reasoning_content": "thinking"})], done=False),
              sse_data([chat_chunk({}, "stop")], done=False),
              sse_data([usage_chunk(7, output_tokens)], done=False), b"data: [DONE]\n\n"]
    return Reply(pieces=frames)


def reasoning_rung(provider):
    return rung(provider.url(), fireworks_reasoning_route_sha256="route-sha", reasoning_output_hidden=True)


@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("output_tokens, empty", [(3, True), (0, False)])
def test_a_turn_without_content_is_settled_as_an_empty_completion_exactly_when_output_was_reported(
        serve, stream, output_tokens, empty):
    served = serve([reasoning_only_reply(output_tokens)],
                   admitted=lambda provider: admission([reasoning_rung(provider)], stream=stream))
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    settle = served.plane.arguments("settle")
    assert len(settle) == 1
    if empty:
        failure = settle[0]["failure"]
        assert (settle[0]["outcome"], failure["failure_class"], failure["safe_message"]) == (
            "failed", "empty_completion", EMPTY)
    else:
        assert (settle[0]["outcome"], settle[0]["failure"]) == ("completed", None)
    if stream:
        # The client gets an ordinary, empty message ending; the head went out before the end, so
        # a stream never carries the warning.
        assert [n for n, _ in events_of(r.text)] == ["message_start", "ping", "message_delta", "message_stop"]
        assert "x-gateway-warning" not in r.headers
    else:
        assert r.json()["content"] == []
        assert r.headers.get("x-gateway-warning") == ("empty_completion" if empty else None)


# ---- Guardrails through the route -----------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_buffered_output_guardrail_rewrites_the_collected_answer(serve, stream):
    served = serve([anthropic_reply(["secret ", "text"])], output_guardrail="buffer", stream=stream,
                   script={"enforce_output": json.dumps({"action": "modify", "replacement_text": "[redacted]"})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert served.plane.arguments("enforce_output")[0]["text"] == "secret text"
    assert "secret" not in r.text
    if stream:
        # A guarded stream is collected first and answered as one event-stream body.
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        got = events_of(r.text)
        assert "".join(d["delta"]["text"] for n, d in got if n == "content_block_delta") == "[redacted]"
        assert got[-1][0] == "message_stop"
    else:
        assert r.json()["content"] == [{"type": "text", "text": "[redacted]"}]
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]


def test_buffered_output_guardrail_block_is_an_anthropic_error_settled_failed(serve):
    served = serve([anthropic_reply(["secret"])], output_guardrail="buffer",
                   script={"enforce_output": json.dumps({"action": "block"})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code >= 400 and "secret" not in r.text
    assert r.json()["type"] == "error" and set(r.json()) == {"type", "error"}
    settle = served.plane.arguments("settle")
    assert [(s["outcome"], s["failure"]["failure_class"]) for s in settle] == [("failed", "guardrail")]


def test_streamed_output_guardrail_releases_what_the_control_plane_allows(serve):
    def segment(argument):
        pending = json.loads(argument)["pending"]
        # Everything is held back until the final call, which releases it upper-cased.
        if not json.loads(argument)["final"]:
            return json.dumps({"action": "allow", "release": "", "pending": pending})
        return json.dumps({"action": "allow", "release": pending.upper(), "pending": ""})

    served = serve([anthropic_reply(["quiet ", "words"])], output_guardrail="stream", stream=True,
                   script={"enforce_output_segment": segment})
    with httpx.Client(timeout=20) as c, c.stream("POST", served.url, headers=KEY, content=b"{}") as r:
        body = b"".join(r.iter_raw()).decode()
    got = events_of(body)
    assert "".join(d["delta"]["text"] for n, d in got if n == "content_block_delta") == "QUIET WORDS"
    assert got[-1][0] == "message_stop"
    # The text held back until the terminal is the answer's content: not an empty completion.
    assert [(s["outcome"], s["failure"]) for s in served.plane.arguments("settle")] == [("completed", None)]


# ---- The official Anthropic SDK for Node.js -------------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("@anthropic-ai/sdk"),
                    reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_anthropic_sdk_streams_and_collects(serve):
    def admit(argument):
        body = json.loads(json.loads(argument)["body"])
        return json.dumps(admission([anthropic_rung(served.provider.url(MESSAGES))], stream=bool(body.get("stream"))))

    served = serve([anthropic_reply(["Hel", "lo"])], script={"admit": lambda a: admit(a)})
    result = run_client("messages_route_client.mjs", served.gateway.url, ["answers"])
    assert result["raw"] == {"types": ["message_start", "content_block_start", "content_block_delta",
                                       "content_block_delta", "content_block_stop", "message_delta", "message_stop"],
                             "text": "Hello"}
    expected = {"id": MESSAGE_ID, "type": "message", "role": "assistant", "model": "test-alias",
                "content": [{"type": "text", "text": "Hello"}], "stop_reason": "end_turn", "stop_sequence": None,
                "usage": {"input": 7, "output": 3}}
    assert result["streamed"] == expected
    assert result["whole"] == expected
    assert len(served.provider.requests) == 3
    assert {json.loads(a)["raw_key"] for a in served.plane.raw_arguments("authenticate")} == {"client-key"}


@pytest.mark.skipif(not node_packages_installed("@anthropic-ai/sdk"),
                    reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_anthropic_sdk_reads_the_anthropic_error(serve):
    error = compact({"type": "error", "error": {"type": "invalid_request_error",
                                                "message": "temperature: range: 0..1"}}).encode()
    served = serve([Reply(400, [("content-type", "application/json")], [error], chunked=False)])
    result = run_client("messages_route_client.mjs", served.gateway.url, ["error"])
    for key in ("error", "stream_error"):
        assert result[key]["status"] == 400, result
        assert result[key]["body"]["type"] == "error"
        assert result[key]["body"]["error"]["type"] == "invalid_request_error"
        assert result[key]["body"]["error"]["message"].endswith(" (param: temperature)")


def test_web_search_replays_its_results_ahead_of_the_answer_and_counts_its_requests(serve):
    web_search = {"query": "weather", "requests": 2, "include_sources": False,
                  "results": [{"url": "https://a.example/", "title": "A"}, {"url": "https://b.example/", "title": "B"}]}
    served = serve([anthropic_reply(["See ", "[1]"])], web_search=web_search)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    body = r.json()
    tool_use_id = "srvtoolu_" + body["id"][len("msg_"):]
    # Messages carries no citation annotations: the text stays as the provider wrote it.
    assert body["content"] == [
        {"type": "server_tool_use", "id": tool_use_id, "name": "web_search", "input": {"query": "weather"}},
        {"type": "web_search_tool_result", "tool_use_id": tool_use_id, "content": [
            {"type": "web_search_result", "url": "https://a.example/", "title": "A", "encrypted_content": "",
             "page_age": None},
            {"type": "web_search_result", "url": "https://b.example/", "title": "B", "encrypted_content": "",
             "page_age": None}]},
        {"type": "text", "text": "See [1]"}]
    assert body["usage"]["server_tool_use"] == {"web_search_requests": 2}
