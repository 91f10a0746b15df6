"""POST /v1/images/generations and POST /v1/embeddings end to end: the built module serving a
scripted control plane in front of a scripted provider on 127.0.0.1. Both routes answer one
complete body rebuilt from the provider's, with the nine served headers, after the winning
attempt was settled."""
import base64
import json
import struct

import httpx
import pytest

from support.admissions import SingleAnswerPlane, attempts, exhausted, failure, rung
from support.fake_provider_server import Cut, FakeProvider, Reply, error_reply
from support.gateway import FakeControlPlane, PublicError, RunningGateway, ServedRoute, post_raw, serving
from support.sdk_server import node_packages_installed, run_client

KEY = {"authorization": "Bearer client-key"}
PREFIX = "qvn-gateway-native: "
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
SERVED_HEADERS = ["x-request-id", "x-gateway-alias", "x-gateway-alias-revision", "x-gateway-canonical-model",
                  "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth", "x-gateway-route-reason"]
JSON_HEAD = (("content-type", "application/json"),)

IMAGES_ANSWER = {"created": 1700000000, "data": [{"b64_json": "aW1n", "revised_prompt": "a red cat", "extra": 1},
                                                 {"url": "https://img.example/2.png"}],
                 "background": "opaque", "output_format": "png", "quality": "high", "size": "1024x1024",
                 "usage": {"input_tokens": 12, "output_tokens": 340, "total_tokens": 352}, "model": "dropped"}
IMAGES_BODY = ('{"created":1700000000,"data":[{"b64_json":"aW1n","revised_prompt":"a red cat"},'
               '{"url":"https://img.example/2.png"}],"background":"opaque","output_format":"png","quality":"high",'
               '"size":"1024x1024","usage":{"input_tokens":12,"output_tokens":340,"total_tokens":352}}')
EMBEDDINGS_ANSWER = {"object": "list", "model": "provider-embed",
                     "data": [{"object": "embedding", "index": 1, "embedding": [0.5, -1]},
                              {"object": "embedding", "index": 0, "embedding": "AAAAPw=="}],
                     "usage": {"prompt_tokens": 9, "total_tokens": 9}}
EMBEDDINGS_BODY = ('{"object":"list","data":[{"object":"embedding","index":0,"embedding":"AAAAPw=="},'
                   '{"object":"embedding","index":1,"embedding":[0.5,-1]}],"model":"embed-alias",'
                   '"usage":{"prompt_tokens":9,"total_tokens":9}}')


class Family:
    def __init__(self, path, method, count_key, count, alias, answer, client_body, usage, request):
        self.path, self.method, self.count_key, self.count = path, method, count_key, count
        self.alias, self.answer, self.client_body, self.usage, self.request = alias, answer, client_body, usage, request


IMAGES = Family("/v1/images/generations", "admit_images", "image_count", 2, "image-alias", IMAGES_ANSWER,
                IMAGES_BODY, (12, 340), {"model": "image-alias", "prompt": "a red cat", "n": 2})
EMBEDDINGS = Family("/v1/embeddings", "admit_embeddings", "input_count", 2, "embed-alias", EMBEDDINGS_ANSWER,
                    EMBEDDINGS_BODY, (9, 0), {"model": "embed-alias", "input": ["one", "two"]})
FAMILIES = [pytest.param(IMAGES, id="images"), pytest.param(EMBEDDINGS, id="embeddings")]


def json_reply(value, status=200, chunked=False):
    return Reply(status=status, headers=JSON_HEAD, pieces=[json.dumps(value)], chunked=chunked)


def single_admission(family, route, **extra):
    value = {"request_id": "req-1", "alias": family.alias, "alias_revision_id": "rev-1",
             "exact_model_id": "canonical-model", "route_reason": "primary", "route": route,
             family.count_key: family.count, "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1}
    value.update(extra)
    return value


def single_rung(server, family, deployment_id="dep-0", **extra):
    return rung(server.url(family.path), deployment_id=deployment_id, payload={"model": "provider-model"}, **extra)


class Served(ServedRoute):
    """A provider, a control plane admitting `route(provider)` on the family's method, the gateway."""

    def __init__(self, family, replies, route=None, script=None, depths=None, config=None, **admission_args):
        self.family = family
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        rungs = route(self.provider) if route else [single_rung(self.provider, family)]
        self.admitted = single_admission(family, rungs, **admission_args)
        self.plane = SingleAnswerPlane(family.method, self.admitted, script, depths)
        self.gateway = RunningGateway(self.plane, config or {"request_timeout_seconds": 10})
        self.gateway.__enter__()

    def post(self, headers=None, body=None):
        sent = dict(KEY, **(headers or {}))
        content = json.dumps(self.family.request) if body is None else body
        return httpx.post(self.gateway.url + self.family.path, headers=sent, content=content, timeout=20)


@pytest.fixture
def serve():
    yield from serving(Served)


def served_header_pairs(response):
    """The served headers of an answer in the order they came, with the content type first."""
    wanted = set(SERVED_HEADERS) | {"x-client-request-id", "content-type"}
    return [(k.decode().lower(), v) for k, v in response.headers.raw if k.decode().lower() in wanted]


def refusal_lines(stderr):
    lines = [json.loads(line[len(PREFIX):]) for line in stderr.splitlines() if line.startswith(PREFIX + "{")]
    return [line for line in lines if line["event"] == "control_plane_reply_refused"]


# ---- answers ------------------------------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
def test_the_answer_is_the_rebuilt_body_with_the_served_headers_in_order(serve, family):
    served = serve(family, [json_reply(family.answer)])
    r = served.post(headers={"x-client-request-id": "client-7"})
    assert r.status_code == 200, r.text
    assert r.content.decode() == family.client_body
    assert served_header_pairs(r) == [
        ("content-type", b"application/json"), ("x-request-id", b"req-1"), ("x-gateway-alias", family.alias.encode()),
        ("x-gateway-alias-revision", b"rev-1"), ("x-gateway-canonical-model", b"canonical-model"),
        ("x-gateway-provider", b"openai"), ("x-gateway-deployment", b"dep-0"), ("x-gateway-route-depth", b"0"),
        ("x-gateway-route-reason", b"primary"), ("x-client-request-id", b"client-7")]
    # The provider got the host's payload, not the client's body.
    (sent,) = served.provider.requests
    assert (sent.path, sent.json(), sent.header("idempotency-key")) == (family.path, {"model": "provider-model"},
                                                                        "idem-dep-0")


@pytest.mark.parametrize("family", FAMILIES)
def test_without_a_client_request_id_eight_served_headers_follow_the_content_type(serve, family):
    served = serve(family, [json_reply(family.answer)])
    r = served.post()
    assert r.status_code == 200, r.text
    assert [name for name, _ in served_header_pairs(r)] == ["content-type"] + SERVED_HEADERS


# ---- the control plane's arguments ----------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
def test_the_control_plane_gets_these_arguments_exactly(serve, family):
    served = serve(family, [json_reply(family.answer)])
    body = '{"model": "%s", "note": "caf\u00e9 \\"q\\""}' % family.alias
    r = served.post(headers={"x-title": "My App", "user-agent": "ua/1", "http-referer": "https://ref.example"},
                    body=body.encode())
    assert r.status_code == 200, r.text
    calls = served.plane.methods_called()
    assert calls[:2] == ["authenticate", family.method]
    assert served.plane.raw_arguments("authenticate") == ['{"raw_key":"client-key"}']
    assert served.plane.raw_arguments(family.method) == [
        '{"raw_key":"client-key","body":%s,"app_referer":"https://ref.example","app_title":"My App",'
        '"user_agent":"ua/1","originator":null}' % json.dumps(body, ensure_ascii=False, separators=(",", ":"))]


@pytest.mark.parametrize("family", FAMILIES)
def test_a_winning_attempt_is_started_and_settled_with_its_usage_and_marks(serve, family):
    served = serve(family, [json_reply(family.answer)])
    assert served.post().status_code == 200
    assert served.plane.raw_arguments("start_attempt") == [
        '{"request_id":"req-1","raw_key":"client-key","attempt_ordinal":0,"current_depth":null,"failure":null}']
    (settle,) = served.plane.arguments("settle")
    assert (settle["request_id"], settle["attempt_id"], settle["outcome"], settle["finalize"], settle["failure"],
            settle["tool_names"]) == ("req-1", "att-1", "completed", True, None, [])
    assert (settle["usage"]["input_tokens"], settle["usage"]["output_tokens"]) == family.usage
    # The request left and its answer opened.
    assert (settle["dispatched"], settle["opened"]) == (True, True)
    assert served.plane.arguments("abandon") == []


# ---- provider failures and failover ----------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("first, failure_class", [
    (error_reply(500, "upstream broke"), "provider_internal"),
    (Reply(status=200, headers=JSON_HEAD, pieces=['{"data": "not a list"}'], chunked=False), "malformed_response"),
    (Reply(status=200, headers=JSON_HEAD, pieces=['{"data": [', Cut()]), "transport"),
], ids=["status-500", "malformed", "cut"])
def test_a_failed_rung_is_settled_and_the_next_one_answers(serve, family, first, failure_class):
    def route(provider):
        return [single_rung(provider, family), single_rung(provider, family, deployment_id="dep-1", provider="other")]

    served = serve(family, [first, json_reply(family.answer)], route=route)
    r = served.post()
    assert r.status_code == 200, r.text
    assert r.content.decode() == family.client_body
    assert (r.headers["x-gateway-route-depth"], r.headers["x-gateway-deployment"],
            r.headers["x-gateway-provider"]) == ("1", "dep-1", "other")
    starts = served.plane.arguments("start_attempt")
    assert [(s["attempt_ordinal"], s["current_depth"]) for s in starts] == [(0, None), (1, 0)]
    assert starts[1]["failure"]["failure_class"] == failure_class
    settles = served.plane.arguments("settle")
    assert [(s["attempt_id"], s["outcome"], s["finalize"]) for s in settles] == [
        ("att-1", "failed", False), ("att-2", "completed", True)]
    assert settles[0]["failure"]["failure_class"] == failure_class
    assert settles[0]["usage"] is None


@pytest.mark.parametrize("family", FAMILIES)
def test_a_failure_with_no_successor_is_settled_final_and_answered(serve, family):
    served = serve(family, [error_reply(500, "upstream broke")], maximum_total_attempts=1)
    r = served.post()
    assert r.status_code >= 500 and r.json()["error"]["code"] != "internal_error", r.text
    assert not set(SERVED_HEADERS) & {k.lower() for k in r.headers}
    assert len(served.plane.arguments("start_attempt")) == 1
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"]) == (
        "failed", True, "provider_internal")


@pytest.mark.parametrize("family", FAMILIES)
def test_the_control_plane_s_exhaustion_failure_is_answered(serve, family):
    script = {"start_attempt": lambda a: exhausted(failure("throttled", "slow down", retry_after_seconds=7),
                                                   known_unbilled=True)}
    served = serve(family, [json_reply(family.answer)], script=script)
    r = served.post()
    assert r.status_code == 429, r.text
    assert r.headers["retry-after"] == "7"
    assert served.provider.requests == []
    assert served.plane.arguments("settle") == []


# The limit is the shared loop's: the body read past it is shown once, the announced length for both.
@pytest.mark.parametrize("family, chunked", [
    pytest.param(EMBEDDINGS, True, id="read-past-the-limit-embeddings"),
    pytest.param(EMBEDDINGS, False, id="announced-length-embeddings"),
    pytest.param(IMAGES, False, id="announced-length-images"),
])
def test_an_oversized_final_answer_is_502_provider_output_too_large(serve, family, chunked):
    # One byte past the 64 MiB limit, in one piece (fewer writes keep the test short).
    oversized = Reply(status=200, headers=JSON_HEAD, pieces=[b"x" * ((64 << 20) + 1)], chunked=chunked)
    served = serve(family, [oversized])
    r = served.post()
    assert r.status_code == 502, r.text
    assert r.json()["error"]["code"] == "provider_output_too_large"
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"]) == (
        "failed", True, "malformed_response")
    # Settlement gets the boundary's form; the provider detail keeps what happened.
    assert settle["failure"]["safe_message"] == "provider returned a malformed response; retry the request"
    assert settle["failure"]["provider_detail"] == "provider output exceeded the gateway response limit"


# ---- the served headers are checked before the attempt is settled ----------------------------------


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("member, value", [("alias", "bad\nalias"), ("route_reason", "tab\x01")])
def test_an_unusable_served_header_settles_the_attempt_failed_and_answers_500(serve, family, member, value):
    served = serve(family, [json_reply(family.answer)], **{member: value})
    r = served.post()
    assert r.status_code == 500
    assert r.json() == {"error": {"message": GENERIC, "type": "api_error", "param": None, "code": "internal_error"}}
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"],
            settle["failure"]["safe_message"]) == ("failed", True, "internal", "gateway attempt wire contract failed")
    assert served.plane.arguments("abandon") == []


# ---- the admission reply -----------------------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("reply, counter", [
    ('{"escalate": false}', "other"),
    ('{"escalate": "multi-deployment alias"}', "deployment_pool"),
])
def test_an_escalated_admission_is_refused(serve, family, reply, counter):
    served = serve(family, [json_reply(family.answer)], script={family.method: reply})
    r = served.post()
    assert r.status_code == 500
    assert r.json()["error"]["message"] == ("The gateway cannot serve this request natively. Ask the gateway "
                                            "operator to inspect the server logs.")
    assert served.plane.methods_called() == ["authenticate", family.method]


@pytest.mark.parametrize("family", FAMILIES)
def test_an_admission_reply_that_is_not_the_record_is_abandoned_and_named(capfd, serve, family):
    served = serve(family, [json_reply(family.answer)])
    drifted = dict(served.admitted)
    drifted["route"] = [dict(drifted["route"][0], url=None)]
    served.plane.script[family.method] = json.dumps(drifted)
    r = served.post()
    assert r.status_code == 500
    assert r.json()["error"]["message"] == GENERIC
    (abandon,) = served.plane.wait_for_arguments("abandon")
    assert abandon == {"request_id": "req-1", "failure": {"failure_class": "internal",
                                                           "safe_message": "gateway admission wire contract failed"}}
    assert served.provider.requests == []
    lines = [line for line in refusal_lines(capfd.readouterr().err) if line["method"] == family.method]
    assert [(line["member"], line["problem"]) for line in lines] == [("route[0].url", "expected a string, found null")]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("reply", ["not json", "7", '"req-1"', '{"alias": "a"}'],
                         ids=["not-json", "number", "string", "no-request-id"])
def test_a_reply_naming_no_request_is_answered_500_and_nothing_is_abandoned(serve, family, reply):
    served = serve(family, [json_reply(family.answer)], script={family.method: reply})
    r = served.post()
    assert r.status_code == 500
    assert r.json()["error"]["message"] == GENERIC
    assert served.plane.methods_called() == ["authenticate", family.method]
    assert served.provider.requests == []


@pytest.mark.parametrize("family", FAMILIES)
def test_a_body_that_is_not_utf8_is_refused_after_authentication(serve, family):
    served = serve(family, [json_reply(family.answer)])
    r = served.post(body=b'{"model": "\xff"}')
    assert r.status_code == 400
    assert r.json()["error"]["code"] == "invalid_json"
    assert served.plane.methods_called() == ["authenticate"]


# Whether the body came whole with the head (authenticate and the admission method then go to the
# host together) or not, the admission method follows only a good key and a readable body, and a
# refused key is answered before a refused body.
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("chunked", [False, True])
def test_admission_follows_only_a_good_key_and_a_readable_body(serve, family, chunked):
    refusal = {"status_code": 401, "code": "invalid_key", "message": "Bad key.", "type": "authentication_error"}
    readable = json.dumps(family.request).encode()
    cases = [
        ("good", readable, 200, None, ["authenticate", family.method, "start_attempt", "settle"]),
        ("bad", readable, 401, "invalid_key", ["authenticate"]),
        ("good", b'{"model": "\xff"}', 400, "invalid_json", ["authenticate"]),
        ("bad", b'{"model": "\xff"}', 401, "invalid_key", ["authenticate"]),
    ]
    for key, body, status, code, called in cases:
        authenticate = "{}" if key == "good" else PublicError(refusal)
        served = serve(family, [json_reply(family.answer)], script={"authenticate": authenticate})
        got_status, payload = post_raw(served.gateway.url, family.path, body, key=key, chunked=chunked)
        assert got_status == status, (key, body, payload)
        if code:
            assert json.loads(payload)["error"]["code"] == code
        assert served.plane.methods_called() == called, (key, body)


@pytest.mark.parametrize("family", FAMILIES)
def test_a_missing_key_is_401_before_any_call(serve, family):
    served = serve(family, [json_reply(family.answer)])
    r = httpx.post(served.gateway.url + family.path, content=b"{}", timeout=10)
    assert r.status_code == 401
    assert r.json()["error"]["code"] == "invalid_key"
    assert served.plane.methods_called() == []


# ---- the official OpenAI SDK for Node.js -----------------------------------------------------------


def sdk_admission(family, provider):
    def admit(argument):
        body = json.loads(json.loads(argument)["body"])
        count = body.get("n", 1) if family is IMAGES else len(body["input"])
        return json.dumps(single_admission(family, [rung(provider.url(family.path), payload=body)],
                                           **{family.count_key: count}))
    return admit


def sdk_provider_answer(recorded):
    request = recorded.json()
    if recorded.path == IMAGES.path:
        answer = {"created": 1700000001, "data": [{"b64_json": "aW1hZ2U=", "revised_prompt": request["prompt"]}
                                                  for _ in range(request.get("n", 1))],
                  "size": request.get("size", "1024x1024"), "usage": {"input_tokens": 5, "output_tokens": 50}}
    else:
        def vector(i):
            values = [0.25 * (i + 1), -0.5]
            if request.get("encoding_format") == "base64":
                return base64.b64encode(struct.pack("<%df" % len(values), *values)).decode()
            return values
        answer = {"object": "list", "data": [{"object": "embedding", "index": i, "embedding": vector(i)}
                                             for i in range(len(request["input"]))],
                  "model": "provider-embed", "usage": {"prompt_tokens": 4, "total_tokens": 4}}
    return json_reply(answer)


@pytest.mark.skipif(not node_packages_installed("openai"), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_generates_images_and_embeddings():
    with FakeProvider(sdk_provider_answer) as provider:
        plane = FakeControlPlane({
            "authenticate": "{}", "admit_images": sdk_admission(IMAGES, provider),
            "admit_embeddings": sdk_admission(EMBEDDINGS, provider), "start_attempt": attempts([0]),
            "settle": "{}", "abandon": "{}"})
        with RunningGateway(plane) as gateway:
            result = run_client("single_answer_client.mjs", gateway.url, [])
    assert result["images"] == {"created": 1700000001, "count": 2, "b64_json": "aW1hZ2U=",
                                "revised_prompt": "a lighthouse", "size": "256x256",
                                "usage": {"input_tokens": 5, "output_tokens": 50}}
    assert result["embeddings"] == {"object": "list", "model": "embed-alias",
                                    "vectors": [[0.25, -0.5], [0.5, -0.5]], "usage": {"prompt_tokens": 4,
                                                                                      "total_tokens": 4}}
    assert result["floats"] == [[0.25, -0.5]]
    assert [m for m in plane.methods_called() if m.startswith("admit")] == [
        "admit_images", "admit_embeddings", "admit_embeddings"]
