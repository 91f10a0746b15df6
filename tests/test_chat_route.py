"""POST /v1/chat/completions end to end: the built module serving a scripted control plane in
front of a scripted provider on 127.0.0.1, over HTTP/1.1 and HTTP/2."""
import hashlib
import json
import threading

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, in_order, replay_key, rung
from support.fake_provider_server import (Cut, FakeProvider, Pause, Reply, Stall, bedrock_eventstream, error_reply,
                                          gemini_sse, openai_stream_reply, openai_text_stream, sse_named)
from support import h2_raw
from support.gateway import (CLIENT_ADDRESS_LISTENERS, TRUSTED_TIERS, PublicError, RunningGateway, ServedRoute,
                             client_addresses_expected, client_addresses_sent, post_client_addresses, post_raw, serving)
from support.sdk_server import node_packages_installed, run_client

CHAT = "/v1/chat/completions"
KEY = {"authorization": "Bearer client-key"}
CHUNK_ID = "chatcmpl_" + hashlib.sha256(b"req-1").hexdigest()[:32]
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")


def client(http2=False):
    return httpx.Client(http1=not http2, http2=http2, timeout=20)


def frames(text):
    """The SSE frames of a body, each with its blank line."""
    return [f + "\n\n" for f in text.split("\n\n") if f]


def chunk(created, delta, finish=None, model="test-alias"):
    return ('data: {"id":"%s","object":"chat.completion.chunk","created":%d,"model":"%s","choices":[{"index":0,'
            '"delta":%s,"finish_reason":%s,"logprobs":null}]}\n\n'
            % (CHUNK_ID, created, model, json.dumps(delta, separators=(",", ":")),
               "null" if finish is None else '"%s"' % finish))


def created_of(first_frame):
    return json.loads(first_frame[len("data: "):])["created"]


class Served(ServedRoute):
    """A provider, a control plane admitting one route to it, and the gateway."""

    def __init__(self, replies, admitted=None, script=None, config=None, depths=None, **admission_args):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.admitted = admitted(self.provider) if callable(admitted) else admission(
            [rung(self.provider.url())], **admission_args)
        self.plane = ChatControlPlane(self.admitted, script, depths=depths)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    @property
    def url(self):
        return self.gateway.url + CHAT


@pytest.fixture
def serve():
    yield from serving(Served)


# ---- Streamed and collected answers ---------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True])
def test_streamed_answer_has_exact_chunks_usage_and_done(serve, http2):
    served = serve([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], stream=True, include_usage=True)
    with client(http2) as c, c.stream("POST", served.url, headers=KEY, content=b'{"stream":true}') as r:
        assert r.status_code == 200
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        assert r.headers["x-request-id"] == "req-1"
        assert r.headers["x-gateway-route-depth"] == "0"
        body = b"".join(r.iter_raw()).decode()
    got = frames(body)
    created = created_of(got[0])
    usage = ('data: {"id":"%s","object":"chat.completion.chunk","created":%d,"model":"test-alias","choices":[],'
             '"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"prompt_tokens_details":'
             '{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":'
             '["cached_tokens","cache_write_tokens","reasoning_tokens"]}}\n\n' % (CHUNK_ID, created))
    assert got == [chunk(created, {"role": "assistant"}), chunk(created, {"content": "Hel"}),
                   chunk(created, {"content": "lo"}), chunk(created, {}, "stop"), usage, "data: [DONE]\n\n"]
    settle = served.plane.arguments("settle")
    assert [s["outcome"] for s in settle] == ["completed"]
    assert settle[0]["usage"]["input_tokens"] == 7 and settle[0]["usage"]["output_tokens"] == 3


@pytest.mark.parametrize("http2", [False, True])
def test_collected_answer_is_one_chat_completion(serve, http2):
    served = serve([openai_stream_reply(["Hel", "lo"], usage=(7, 3))])
    with client(http2) as c:
        r = c.post(served.url, headers={**KEY, "x-client-request-id": "client-9"}, content=b"{}")
    assert r.status_code == 200
    body = r.json()
    assert body == {
        "id": CHUNK_ID, "object": "chat.completion", "created": body["created"], "model": "test-alias",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello", "refusal": None},
                     "finish_reason": "stop", "logprobs": None}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10, "prompt_tokens_details": None,
                  "completion_tokens_details": None}}
    assert [(k, v) for k, v in r.headers.items() if k.startswith("x-")] == [
        ("x-request-id", "req-1"), ("x-gateway-alias", "test-alias"), ("x-gateway-alias-revision", "rev-1"),
        ("x-client-request-id", "client-9"), ("x-gateway-canonical-model", "canonical-model"),
        ("x-gateway-provider", "openai"), ("x-gateway-deployment", "dep-0"), ("x-gateway-route-depth", "0"),
        ("x-gateway-route-reason", "primary")]
    assert served.plane.methods_called() == ["authenticate", "admit", "start_attempt", "settle"]


# Whether the body came whole with the head (authenticate and admit then go to the host together)
# or not, admit is called only for a good key and a readable body, and a refused key is answered
# before a refused body. (A chunked body is read after the key; the chunks' payload is the same.)
@pytest.mark.parametrize("chunked", [False, True])
def test_admit_follows_only_a_good_key_and_a_readable_body(serve, chunked):
    refusal = {"status_code": 401, "code": "invalid_key", "message": "Bad key.", "type": "authentication_error"}
    cases = [
        ("good", b'{"messages":[]}', 200, None, ["authenticate", "admit", "start_attempt", "settle"]),
        ("bad", b'{"messages":[]}', 401, "invalid_key", ["authenticate"]),
        ("good", b'{"messages":"\xff"}', 400, "invalid_json", ["authenticate"]),
        ("bad", b'{"messages":"\xff"}', 401, "invalid_key", ["authenticate"]),
    ]
    for key, body, status, code, called in cases:
        authenticate = "{}" if key == "good" else PublicError(refusal)
        served = serve([openai_stream_reply(["ok"])], script={"authenticate": authenticate})
        got_status, payload = post_raw(served.gateway.url, CHAT, body, key=key, chunked=chunked)
        assert got_status == status, (key, body, payload)
        if code:
            assert json.loads(payload)["error"]["code"] == code
        assert served.plane.methods_called() == called, (key, body)


def test_admit_argument_is_exact(serve):
    served = serve([openai_stream_reply(["ok"])])
    headers = {**KEY, "x-client-request-id": "client-1", "x-session-id": "sess-42", "user-agent": "agent/1",
               "x-title": "Title", "http-referer": "https://app.example", "originator": "cli",
               "x-real-ip": "198.51.100.7"}
    r = httpx.post(served.url, headers=headers, content='{"messages":[]}'.encode(), timeout=20)
    assert r.status_code == 200
    assert served.plane.raw_arguments("authenticate") == ['{"raw_key":"client-key"}']
    assert served.plane.raw_arguments("admit") == [
        '{"raw_key":"client-key","body":"{\\"messages\\":[]}","idempotency_key":null,"client_request_id":"client-1",'
        '"client_ip":"198.51.100.7","capture_session_id":"sess-42","app_referer":"https://app.example",'
        '"app_title":"Title","user_agent":"agent/1","originator":"cli"}']
    assert served.plane.raw_arguments("claim_scope") == []
    assert served.plane.arguments("start_attempt")[0] == {
        "request_id": "req-1", "raw_key": "client-key", "attempt_ordinal": 0, "current_depth": None,
        "throttle_backoff": False, "tool_search_round": False, "reasoning_repair": False, "failure": None}
    sent = served.provider.requests[0]
    assert sent.path == CHAT and sent.header("authorization") == "Bearer provider-secret"
    assert sent.json()["model"] == "provider-model"


@pytest.mark.parametrize("reply, message, counter", [
    ({"escalate": "needs a project-backed alias"}, "The gateway cannot serve this request natively.", "project_alias"),
    ({"escalate": 5}, "The gateway cannot serve this request natively.", "other"),
    ("a string", "The gateway request failed.", None),
    ({"request_id": "req-7", "alias": 3}, "The gateway request failed.", None),
])
def test_escalation_and_wire_drift(serve, reply, message, counter):
    import qvn_gateway_native as gw
    served = serve([openai_stream_reply(["never"])], script={"admit": json.dumps(reply)})
    before = json.loads(gw.metrics_snapshot_json())["escalated_requests"]
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 500
    assert r.json()["error"]["message"].startswith(message)
    after = json.loads(gw.metrics_snapshot_json())["escalated_requests"]
    if counter:
        assert after[counter] == before[counter] + 1
    if isinstance(reply, dict) and "request_id" in reply:
        abandons = served.plane.wait_for_arguments("abandon")
        assert abandons == [{"request_id": "req-7", "failure": {"failure_class": "internal",
                                                                "safe_message": "gateway admission wire contract failed"}}]
    else:
        assert served.plane.arguments("abandon") == []
    assert "start_attempt" not in served.plane.methods_called()
    assert served.provider.requests == []


def test_logprobs_the_chat_answer_cannot_carry_are_wire_drift(serve):
    def admitted(provider):
        payload = {"model": "m", "stream": True, "logprobs": True, "messages": []}
        return admission([rung(provider.url(), payload=payload, stop_sequences=["END"])])
    served = serve([openai_stream_reply(["never"])], admitted=admitted)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 500 and r.json()["error"]["code"] == "internal_error"
    assert served.plane.wait_for_arguments("abandon")[0]["failure"]["safe_message"] == (
        "gateway admission wire contract failed")


# ---- The client address behind proxies ----------------------------------------------------------


@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
def test_the_client_address_is_found_through_trusted_proxies(serve, listener):
    served = serve([openai_stream_reply(["ok"])], config={**TRUSTED_TIERS, **listener})
    post_client_addresses(served.gateway.url, CHAT, b"{}")
    assert client_addresses_sent(served.plane.arguments("admit")) == client_addresses_expected()


# (case, trusted_proxy_networks or None for the default, peer, headers, the client_ip sent). IPv4 is
# matched in its mapped form, so an IPv6 network holding ::ffff:0:0/96 trusts IPv4 peers on either
# listener, and the default trusts every local process.
TRUSTED_NETWORK_FORMS = [
    ("the default, a local client naming another", None, "127.0.0.50", [("X-Forwarded-For", "198.51.100.9")],
     "198.51.100.9"),
    ("::/0 covers IPv4 peers", ["::/0"], "127.0.0.50", [("X-Forwarded-For", "198.51.100.9")], "198.51.100.9"),
    ("::ffff:0:0/96 covers IPv4 peers", ["::ffff:0:0/96"], "127.0.0.50", [("X-Real-IP", "198.51.100.9")],
     "198.51.100.9"),
    ("0.0.0.0/0 covers IPv4 peers", ["0.0.0.0/0"], "127.0.0.50", [("X-Forwarded-For", "198.51.100.9")],
     "198.51.100.9"),
    ("host bits past the prefix are ignored", ["127.0.0.2/0"], "127.0.0.50", [("X-Forwarded-For", "198.51.100.9")],
     "198.51.100.9"),
    ("::1 does not cover IPv4 loopback", ["::1/128"], "127.0.0.50", [("X-Forwarded-For", "198.51.100.9")],
     "127.0.0.50"),
    ("no networks, every client its own address", [], "127.0.0.50", [("X-Real-IP", "198.51.100.9")], "127.0.0.50"),
]


@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
@pytest.mark.parametrize("case, networks, peer, headers, sent", TRUSTED_NETWORK_FORMS,
                         ids=[c[0] for c in TRUSTED_NETWORK_FORMS])
def test_trusted_networks_match_ipv4_peers_in_their_mapped_form(serve, listener, case, networks, peer, headers, sent):
    config = dict(listener) if networks is None else {**listener, "trusted_proxy_networks": networks}
    served = serve([openai_stream_reply(["ok"])], config=config)
    status, payload = post_raw(served.gateway.url, CHAT, b"{}", headers=headers, source=peer)
    assert status == 200, payload
    assert served.plane.arguments("admit")[0]["client_ip"] == sent


# ---- expect: 100-continue over HTTP/2 ----------------------------------------------------------


def expecting_head(client, stream, key="Bearer client-key", length=None):
    """The HEADERS of a Chat request that asks for "100 Continue" before its body."""
    extra = [("content-type", "application/json"), ("expect", "100-continue")]
    if key:
        extra.append(("authorization", key))
    if length is not None:
        extra.append(("content-length", str(length)))
    return client.request_headers(stream, CHAT, extra=extra)


def test_an_http2_request_expecting_100_continue_is_invited_before_it_sends_its_body(serve):
    served = serve([openai_stream_reply(["Hel", "lo"])])
    body = b'{"messages":[]}'
    with h2_raw.Client(served.gateway.port, timeout=20) as client:
        client.send(expecting_head(client, 1, length=len(body)))
        interim = client.wait_for(lambda f: f[0] == h2_raw.HEADERS and f[2] == 1, limit=20)
        assert interim is not None, client.frames
        # Not one body byte sent yet: the key was checked, nothing else.
        assert client.statuses(1) == ["100"] and not interim[1] & h2_raw.END_STREAM
        assert served.plane.methods_called() == ["authenticate"]
        client.send(h2_raw.frame(h2_raw.DATA, h2_raw.END_STREAM, 1, body))
        assert client.wait_for(lambda f: client.ended(1), limit=20) is not None, client.frames
        assert client.statuses(1) == ["100", "200"]
        assert json.loads(client.body(1))["choices"][0]["message"]["content"] == "Hello"
    assert served.plane.methods_called() == ["authenticate", "admit", "start_attempt", "settle"]


# A route that refuses before reading answers its final status at once: no 100, no body awaited.
@pytest.mark.parametrize("key, authenticate, called", [
    (None, "{}", []),
    ("Bearer client-key", PublicError({"status_code": 401, "code": "invalid_key", "message": "Bad key.",
                                       "type": "authentication_error"}), ["authenticate"]),
], ids=["no_key", "refused_key"])
def test_an_http2_request_refused_before_its_body_gets_its_status_without_100(serve, key, authenticate, called):
    served = serve([openai_stream_reply(["never"])], script={"authenticate": authenticate})
    with h2_raw.Client(served.gateway.port, timeout=20) as client:
        client.send(expecting_head(client, 1, key=key, length=15))
        assert client.wait_for(lambda f: client.ended(1), limit=20) is not None, client.frames
        assert client.statuses(1) == ["401"]
        assert json.loads(client.body(1))["error"]["code"] == "invalid_key"
    assert served.plane.methods_called() == called


# ---- The ladder through the route -------------------------------------------------------------


def test_failover_from_a_failing_rung_sends_its_failure_to_the_next_start_attempt(serve):
    def admitted(provider):
        return admission([rung(provider.url("/bad"), deployment_id="dep-bad"),
                          rung(provider.url("/good"), deployment_id="dep-good")])

    def reply(request):
        if request.path == "/bad":
            return error_reply(500, "upstream exploded")
        return openai_stream_reply(["fine"])

    served = serve(reply, admitted=admitted)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["choices"][0]["message"]["content"] == "fine"
    assert r.headers["x-gateway-route-depth"] == "1" and r.headers["x-gateway-deployment"] == "dep-good"
    starts = served.plane.raw_arguments("start_attempt")
    assert len(starts) == 2
    assert starts[1] == (
        '{"request_id":"req-1","raw_key":"client-key","attempt_ordinal":1,"current_depth":0,'
        '"throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,"failure":{'
        '"failure_class":"provider_internal","safe_message":"provider service failed; retry after a short delay",'
        '"retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":null,'
        '"provider_detail":"http 500","customer_owned":false,"refusal_reason":null,"retry_after_seconds":null}}')
    settles = served.plane.arguments("settle")
    assert [(s["attempt_id"], s["outcome"]) for s in settles] == [("att-1", "failed"), ("att-2", "completed")]
    assert [r.path for r in served.provider.requests] == ["/bad", "/good"]


def test_throttled_provider_answers_429_with_retry_after(serve):
    served = serve([error_reply(429, "slow down", headers=[("retry-after", "17")], error_type="rate_limit_error")],
                   maximum_total_attempts=1)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 429, r.text
    assert r.headers["retry-after"] == "17"


def test_private_egress_target_is_refused_with_public_upstreams_only(serve):
    served = serve([openai_stream_reply(["never"])], config={"public_upstreams_only": True},
                   maximum_total_attempts=1)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 502, r.text
    assert r.json()["error"]["message"] == "provider endpoint is not allowed; configure a public HTTPS endpoint"
    assert served.provider.requests == []
    settles = served.plane.arguments("settle")
    assert [(s["outcome"], s["failure"]["failure_class"], s["opened"]) for s in settles] == [
        ("failed", "transport", False)]


def test_signing_failure_does_not_fail_over(serve):
    def admitted(provider):
        return admission([rung(provider.url("/signed"), upstream_body='{"raw":true}'),
                          rung(provider.url("/other"), deployment_id="dep-1")])
    served = serve([openai_stream_reply(["never"])], admitted=admitted,
                   script={"sign_dispatch": PublicError({"status_code": 500, "code": "x", "message": "no"})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 502
    assert r.json()["error"]["message"] == "provider dispatch signing failed"
    assert served.provider.requests == []
    # Not failover-eligible: the ladder ends without asking for another rung.
    assert len(served.plane.arguments("start_attempt")) == 1
    sign = served.plane.arguments("sign_dispatch")
    assert sign == [{"request_id": "req-1", "url": served.provider.url("/signed"), "body": '{"raw":true}'}]
    assert served.plane.arguments("settle")[0]["failure"]["safe_message"] == "provider dispatch signing failed"


# ---- Stream delivery ---------------------------------------------------------------------------


class Reader:
    """Reads a streamed answer on its own thread, keeping every raw chunk as it arrives."""

    def __init__(self, url, headers=KEY, http2=False, stop_after=None):
        self.chunks = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.status = None
        self.done = threading.Event()
        self.stop_after = stop_after  # closes the connection once this text has arrived
        self.thread = threading.Thread(target=self._run, args=(url, headers, http2), daemon=True)
        self.thread.start()

    def _run(self, url, headers, http2):
        try:
            with client(http2) as c, c.stream("POST", url, headers=headers, content=b"{}") as r:
                self.status = r.status_code
                for piece in r.iter_raw():
                    with self.lock:
                        self.chunks.append(piece.decode())
                        self.changed.notify_all()
                        if self.stop_after and self.stop_after in "".join(self.chunks):
                            break
        finally:
            self.done.set()
            with self.lock:
                self.changed.notify_all()

    def text(self):
        with self.lock:
            return "".join(self.chunks)

    def wait_for(self, text, timeout=10):
        with self.lock:
            assert self.changed.wait_for(lambda: text in "".join(self.chunks) or self.done.is_set(), timeout)
            return text in "".join(self.chunks)

    def finish(self, timeout=20):
        assert self.done.wait(timeout)
        self.thread.join(timeout)
        return self.text()


def paused_stream(texts, pause_after, pieces_between, usage=(7, 3)):
    """The provider frames of `texts` with `pieces_between` put after the first `pause_after` frames."""
    sent = openai_text_stream(texts, usage)
    return Reply(pieces=sent[:pause_after] + list(pieces_between) + sent[pause_after:])


def test_a_provider_cut_mid_stream_ends_with_failure_frames_after_the_failed_settlement(serve):
    sent = openai_text_stream(["Hel", "lo"])
    served = serve([Reply(pieces=sent[:2] + [Cut()])], stream=True)
    with client() as c, c.stream("POST", served.url, headers=KEY, content=b"{}") as r:
        body = b"".join(r.iter_raw()).decode()
    got = frames(body)
    created = created_of(got[0])
    assert got[:2] == [chunk(created, {"role": "assistant"}), chunk(created, {"content": "Hel"})]
    assert got[2:] == ['data: {"error":{"message":"provider transport failed; retry the request",'
                       '"type":"api_error","param":null,"code":"all_routes_failed"}}\n\n', "data: [DONE]\n\n"]
    settles = served.plane.arguments("settle")
    assert [(s["outcome"], s["failure"]["failure_class"]) for s in settles] == [("failed", "transport")]


def test_keepalives_hold_the_connection_while_the_provider_is_silent(serve):
    served = serve([paused_stream(["Hel", "lo"], 2, [Pause(2.6)])], stream=True)
    with client() as c, c.stream("POST", served.url, headers=KEY, content=b"{}") as r:
        chunks = [piece.decode() for piece in r.iter_raw()]
    body = "".join(chunks)
    assert body.count(": keepalive\n\n") == 2, chunks
    # Each keepalive stands between whole frames, after the text before the silence.
    keep = body.index(": keepalive\n\n")
    assert body.index('"content":"Hel"') < keep < body.index('"content":"lo"')
    assert body.endswith("data: [DONE]\n\n")


def test_settlement_comes_before_the_final_chunks(serve):
    release = threading.Event()

    def settle(argument):
        release.wait(20)
        return "{}"

    served = serve([openai_stream_reply(["Hel", "lo"])], stream=True, script={"settle": settle})
    reader = Reader(served.url)
    served.plane.wait_for("settle")
    assert reader.wait_for('"content":"lo"')
    held = reader.text()
    assert '"finish_reason":"stop"' not in held and "[DONE]" not in held
    release.set()
    body = reader.finish()
    assert body.endswith('"finish_reason":"stop","logprobs":null}]}\n\ndata: [DONE]\n\n')


def test_a_settlement_refused_four_times_sends_no_final_chunks(serve):
    served = serve([openai_stream_reply(["Hel", "lo"])], stream=True,
                   script={"settle": PublicError({"status_code": 500, "code": "x", "message": "down"})})
    reader = Reader(served.url)
    body = reader.finish()
    assert reader.status == 200
    assert '"content":"lo"' in body
    assert '"finish_reason"' not in body.replace('"finish_reason":null', "") and "[DONE]" not in body
    assert len(served.plane.wait_for("settle", 4)) == 4


def test_client_disconnect_mid_stream_settles_cancelled_with_the_usage_so_far(serve):
    stall = Stall(timeout=30)
    sent = openai_text_stream(["Hel"], usage=None)
    from support.fake_provider_server import chat_chunk, sse_data
    with_usage = sse_data([chat_chunk({"content": "lo"}, usage={"prompt_tokens": 5, "completion_tokens": 2,
                                                                 "total_tokens": 7})], done=False)
    served = serve([Reply(pieces=sent[:2] + [with_usage, stall] + sent[2:])], stream=True)
    reader = Reader(served.url, stop_after='"content":"lo"')
    reader.finish()
    settles = served.plane.wait_for("settle")
    settle = json.loads(settles[0])
    assert settle["attempt_id"] == "att-1"
    assert settle["usage"]["input_tokens"] == 5 and settle["usage"]["output_tokens"] == 2
    assert settle["outcome"] == "failed" and settle["failure"]["failure_class"] == "cancelled"
    assert settle["usage_incomplete_due_to_disconnect"] is True
    stall.event.set()


# ---- The concurrency permit ------------------------------------------------------------------


def test_a_request_waiting_past_its_deadline_for_a_permit_is_refused(serve):
    # The first request keeps its permit while its settlement is held.
    release = threading.Event()

    def held_settle(argument):
        release.wait(20)
        return "{}"

    served = serve([openai_stream_reply(["Hel", "lo"])], stream=True,
                   config={"max_active_requests": 1, "request_timeout_seconds": 1.5},
                   script={"settle": in_order(held_settle, "{}")})
    first = Reader(served.url)
    served.plane.wait_for("settle")
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    release.set()
    assert r.status_code == 503, r.text
    assert r.json()["error"] == {"message": "gateway execution queue deadline exceeded", "type": "api_error",
                                 "param": None, "code": "deadline_exceeded"}
    abandons = served.plane.wait_for_arguments("abandon")
    assert [a["failure"] for a in abandons] == [
        {"failure_class": "timeout", "safe_message": "gateway execution queue deadline exceeded"}]
    assert len(served.provider.requests) == 1
    first.finish()


# ---- Idempotent replay -----------------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_the_same_key_twice_calls_the_provider_once_and_answers_the_same(serve, stream):
    served = serve([openai_stream_reply(["once"])], stream=stream)
    headers = {**KEY, "idempotency-key": "key-1", "x-client-request-id": "c-1"}
    with client() as c:
        first = c.post(served.url, headers=headers, content=b"{}")
        second = c.post(served.url, headers=headers, content=b"{}")
    assert first.status_code == second.status_code == 200
    assert first.content == second.content
    # The stored answer and every replay carry the served headers sorted; a live stream's head
    # has them in their own order.
    names = [k for k in second.headers if k.startswith("x-")]
    assert names == sorted(names)
    if stream:
        def head(response):
            return sorted((k, v) for k, v in response.headers.items() if k.startswith("x-") or k == "content-type")
        assert head(first) == head(second)
    else:
        assert list(first.headers.items()) == list(second.headers.items())
    assert len(served.provider.requests) == 1
    assert served.plane.methods_called().count("admit") == 1
    assert served.plane.methods_called().count("claim_scope") == 2
    admit = served.plane.arguments("admit")[0]
    assert admit["idempotency_key"] == "key-1" and admit["claimed_guardrail_revision"] is None


def test_a_keyed_stream_whose_client_left_runs_on_and_is_replayed_whole(serve):
    stall = Stall(timeout=30)
    served = serve([paused_stream(["Hel", "lo"], 2, [stall])], stream=True)
    headers = {**KEY, "idempotency-key": "key-4"}
    reader = Reader(served.url, headers=headers, stop_after='"content":"Hel"')
    reader.finish()
    stall.event.set()
    settle = json.loads(served.plane.wait_for("settle")[0])
    assert settle["outcome"] == "completed"
    # Whether the owner is still finishing (the request joins it) or done (it replays), the key
    # answers with the whole stream the owner produced.
    r = httpx.post(served.url, headers=headers, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    got = frames(r.text)
    created = created_of(got[0])
    assert got[:4] == [chunk(created, {"role": "assistant"}), chunk(created, {"content": "Hel"}),
                       chunk(created, {"content": "lo"}), chunk(created, {}, "stop")]
    assert got[-1] == "data: [DONE]\n\n"
    assert ": keepalive" not in r.text
    assert len(served.provider.requests) == 1
    assert served.plane.methods_called().count("admit") == 1


def test_concurrent_requests_with_one_key_share_one_provider_call(serve):
    stall = Stall(timeout=30)
    served = serve([paused_stream(["sha", "red"], 1, [stall])])
    headers = {**KEY, "idempotency-key": "key-2"}
    answers = [None, None]

    def send(i):
        answers[i] = httpx.post(served.url, headers=headers, content=b"{}", timeout=20)

    first = threading.Thread(target=send, args=(0,))
    first.start()
    served.provider.wait_for_requests(1)
    second = threading.Thread(target=send, args=(1,))
    second.start()
    served.plane.wait_for("claim_scope", 2)
    stall.event.set()
    first.join(20)
    second.join(20)
    assert answers[0].status_code == answers[1].status_code == 200
    assert answers[0].content == answers[1].content
    assert len(served.provider.requests) == 1


def test_the_same_key_with_another_body_is_a_conflict(serve):
    bodies = iter([replay_key(canonical_request_sha256="a" * 64), replay_key(canonical_request_sha256="b" * 64)])
    served = serve([openai_stream_reply(["first"])], script={"claim_scope": lambda _: json.dumps(next(bodies))})
    headers = {**KEY, "idempotency-key": "key-3"}
    assert httpx.post(served.url, headers=headers, content=b"{}", timeout=20).status_code == 200
    r = httpx.post(served.url, headers=headers, content=b'{"other":1}', timeout=20)
    assert r.status_code == 409
    assert r.json()["error"]["param"] == "Idempotency-Key"
    assert len(served.provider.requests) == 1


# ---- Guardrails through the route ------------------------------------------------------------


@pytest.mark.parametrize("action, status", [("allow", 200), ("closed", None)])
def test_pending_input_checks_decide_before_the_answer_goes_out(serve, action, status):
    served = serve([openai_stream_reply(["checked"])], guardrail_input_pending=True,
                   script={"guardrail_input_status": json.dumps({"action": action})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert served.plane.arguments("guardrail_input_status")[0] == {"request_id": "req-1"}
    if status:
        assert r.status_code == status and r.json()["choices"][0]["message"]["content"] == "checked"
    else:
        assert r.status_code >= 400 and "checked" not in r.text


@pytest.mark.parametrize("stream", [False, True])
def test_buffered_output_guardrail_rewrites_the_collected_answer(serve, stream):
    served = serve([openai_stream_reply(["secret ", "text"])], output_guardrail="buffer", stream=stream,
                   script={"enforce_output": json.dumps({"action": "modify", "replacement_text": "[redacted]"})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200
    inspected = served.plane.arguments("enforce_output")[0]
    assert inspected["request_id"] == "req-1" and inspected["text"] == "secret text"
    if stream:
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        assert '"content":"[redacted]"' in r.text and "secret" not in r.text
        assert r.text.endswith("data: [DONE]\n\n")
    else:
        assert r.json()["choices"][0]["message"]["content"] == "[redacted]"


def test_buffered_output_guardrail_block_is_an_error_settled_failed(serve):
    served = serve([openai_stream_reply(["secret"])], output_guardrail="buffer",
                   script={"enforce_output": json.dumps({"action": "block"})})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code >= 400 and "secret" not in r.text
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["failed"]
    assert served.plane.arguments("settle")[0]["failure"]["failure_class"] == "guardrail"


def test_streamed_output_guardrail_releases_what_the_control_plane_allows(serve):
    def segment(argument):
        pending = json.loads(argument)["pending"]
        return json.dumps({"action": "allow", "release": pending.upper(), "pending": ""})

    served = serve([openai_stream_reply(["quiet ", "words"])], output_guardrail="stream", stream=True,
                   script={"enforce_output_segment": segment})
    with client() as c, c.stream("POST", served.url, headers=KEY, content=b"{}") as r:
        body = b"".join(r.iter_raw()).decode()
    assert "QUIET" in body and "WORDS" in body and "quiet" not in body
    assert body.endswith("data: [DONE]\n\n")
    assert served.plane.arguments("enforce_output_segment")


# ---- The official OpenAI SDK for Node.js ----------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("openai"), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_streams_and_collects(serve):
    def admit(argument):
        body = json.loads(json.loads(argument)["body"])
        admitted = admission([rung(served.provider.url())], stream=bool(body.get("stream")),
                             include_usage=bool((body.get("stream_options") or {}).get("include_usage")))
        return json.dumps(admitted)

    served = serve([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], script={"admit": lambda a: admit(a)})
    result = run_client("chat_route_client.mjs", served.gateway.url, [])
    assert result["raw"] == {"objects": ["chat.completion.chunk"], "text": "Hello",
                             "usage": {"prompt": 7, "completion": 3, "total": 10}}
    expected = {"id": CHUNK_ID, "model": "test-alias", "content": "Hello", "finish_reason": "stop",
                "usage": {"prompt": 7, "completion": 3, "total": 10}}
    assert result["streamed"] == expected
    assert result["whole"] == expected
    assert len(served.provider.requests) == 3


# ---- Every provider dialect through the Chat route ---------------------------------------------


def anthropic_body():
    return sse_named([
        ("message_start", {"type": "message_start", "message": {
            "id": "msg_1", "type": "message", "role": "assistant", "model": "claude", "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 7, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "Hello"}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                           "usage": {"output_tokens": 3}}),
        ("message_stop", {"type": "message_stop"}),
    ])


def responses_body():
    item = {"id": "msg_1", "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    done = dict(item, status="completed", content=[{"type": "output_text", "text": "Hello", "annotations": []}])
    response = {"id": "resp_1", "object": "response", "status": "in_progress", "output": []}
    return sse_named([
        ("response.created", {"type": "response.created", "sequence_number": 0, "response": response}),
        ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}),
        ("response.content_part.added", {"type": "response.content_part.added", "item_id": "msg_1",
                                         "output_index": 0, "content_index": 0,
                                         "part": {"type": "output_text", "text": "", "annotations": []}}),
        ("response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0,
                                        "content_index": 0, "delta": "Hello", "logprobs": []}),
        ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": done}),
        ("response.completed", {"type": "response.completed", "response": dict(
            response, status="completed", output=[done],
            usage={"input_tokens": 7, "output_tokens": 3, "total_tokens": 10})}),
    ])


def gemini_body():
    return gemini_sse([
        {"candidates": [{"content": {"parts": [{"text": "Hel"}], "role": "model"}, "index": 0}],
         "usageMetadata": {"promptTokenCount": 7, "totalTokenCount": 7}},
        {"candidates": [{"content": {"parts": [{"text": "lo"}], "role": "model"}, "finishReason": "STOP",
                         "index": 0}],
         "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 3, "totalTokenCount": 10}},
    ])


def bedrock_body():
    return bedrock_eventstream([
        ("messageStart", {"role": "assistant"}),
        ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hello"}}),
        ("contentBlockStop", {"contentBlockIndex": 0}),
        ("messageStop", {"stopReason": "end_turn"}),
        ("metadata", {"usage": {"inputTokens": 7, "outputTokens": 3, "totalTokens": 10}, "metrics": {"latencyMs": 5}}),
    ])


@pytest.mark.parametrize("dialect, body, content_type", [
    ("anthropic_messages", anthropic_body, "text/event-stream"),
    ("openai_responses", responses_body, "text/event-stream"),
    ("gemini_generate_content", gemini_body, "text/event-stream"),
    ("bedrock_converse_stream", bedrock_body, "application/vnd.amazon.eventstream"),
])
def test_every_provider_dialect_answers_through_the_chat_route(serve, dialect, body, content_type):
    raw = body()
    # Cut in small pieces so frames arrive split.
    pieces = [raw[i:i + 23] for i in range(0, len(raw), 23)]
    reply = Reply(headers=(("content-type", content_type),), pieces=pieces)
    served = serve([reply], admitted=lambda provider: admission(
        [rung(provider.url("/model"), provider=dialect.split("_")[0], dialect=dialect)]))
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["choices"][0]["message"]["content"] == "Hello"
    assert r.json()["choices"][0]["finish_reason"] == "stop"
    settle = served.plane.arguments("settle")[0]
    assert settle["outcome"] == "completed"
    assert (settle["usage"]["input_tokens"], settle["usage"]["output_tokens"]) == (7, 3)


# ---- Hosted web search and the explicit cache through the route -----------------------------


def test_web_search_cites_its_sources_and_counts_its_requests_in_the_collected_answer(serve):
    web_search = {"query": "weather", "requests": 2, "include_sources": False,
                  "results": [{"url": "https://a.example/", "title": "A"}, {"url": "https://b.example/", "title": "B"}]}
    served = serve([openai_stream_reply(["See ", "[1]"], usage=(7, 3))], web_search=web_search)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    body = r.json()
    message = body["choices"][0]["message"]
    assert message["content"] == "See [1]"
    assert message["annotations"] == [{"type": "url_citation", "url_citation": {
        "url": "https://a.example/", "title": "A", "start_index": 4, "end_index": 7}}]
    assert body["usage"]["server_tool_use_details"] == {"web_search_requests": 2}
    assert served.plane.arguments("settle")[0]["web_search_requests"] == 2


def test_an_explicit_cache_rung_on_a_loopback_url_makes_no_cache_call(serve):
    gemini = gemini_sse([{"candidates": [{"content": {"role": "model", "parts": [{"text": "cached?"}]},
                                          "finishReason": "STOP"}],
                          "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 2}}])

    def admitted(provider):
        return admission([rung(provider.url("/v1beta/models/m:streamGenerateContent?alt=sse"), provider="google",
                               dialect="gemini_generate_content", explicit_cache=True,
                               payload={"contents": [{"role": "user", "parts": [{"text": "hi"}]}]})])

    served = serve([Reply(200, [("content-type", "text/event-stream")], [gemini])], admitted=admitted)
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["choices"][0]["message"]["content"] == "cached?"
    assert not [m for m in served.plane.methods_called() if "explicit_cache" in m]
    assert [q.path for q in served.provider.requests] == ["/v1beta/models/m:streamGenerateContent?alt=sse"]
