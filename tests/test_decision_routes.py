"""POST /v1/orbitalis (the native decision wire) and POST /v1/decisions (the OpenAI-format one)
end to end: the built module serving a scripted control plane in front of a scripted decision
provider on 127.0.0.1. An answer reaches the client only once every answer passed its numeric
checks; a refused answer ends the request (no retry, no failover) unless the provider rejected
the request itself."""
import hashlib
import json
import socket
import time

import httpx
import pytest

from support.admissions import SingleAnswerPlane, rung
from support.fake_provider_server import FakeProvider, Reply, error_reply
from support.gateway import (CLIENT_ADDRESS_LISTENERS, TRUSTED_TIERS, RunningGateway, ServedRoute,
                             client_addresses_expected, client_addresses_sent, post_client_addresses, serving)

KEY = {"authorization": "Bearer client-key"}
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
MALFORMED = "provider returned a malformed response; retry the request"
JSON_HEAD = (("content-type", "application/json"),)
SERVED_HEADERS = ["x-request-id", "x-gateway-alias", "x-gateway-alias-revision", "x-gateway-canonical-model",
                  "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth", "x-gateway-route-reason"]

NATIVE_QUESTIONS = {"q_choice": {"type": "choice", "criteria": {"yes": "it holds", "no": "it does not"}},
                    "q_score": {"type": "score", "criteria": ["low", "mid", "high"]},
                    "q_noul": {"type": "noul"}}
OPENAI_QUESTIONS = [{"type": "choice", "name": "color", "choices": [{"value": "red"}, {"value": "blue"}]},
                    {"type": "score", "levels": [{"label": "low"}, {"label": "mid"}, {"label": "high"}]},
                    {"type": "predicate"}]


def native_answer(choice=None, score=None, noul=None, usage=None):
    answers = {
        "q_noul": noul or {"type": "noul", "noul": 0.05},
        "q_score": score or {"type": "score", "score": 1.2, "confidence": 0.6,
                             "legend": {"0": "low", "1": "mid", "2": "high"},
                             "probabilities": {"0": 0.1, "1": 0.6, "2": 0.3}},
        "q_choice": choice or {"type": "choice", "choice": "yes", "confidence": 0.8,
                               "probabilities": {"yes": 0.7, "no": 0.3}},
    }
    return {"answers": answers, "usage": usage or {"input_tokens": 12, "output_tokens": 3}}


def native_score(score):
    return native_answer(score={"type": "score", "score": score, "confidence": 0.6,
                                "legend": {"0": "low", "1": "mid", "2": "high"},
                                "probabilities": {"0": 0.1, "1": 0.6, "2": 0.3}})


def openai_answer(choice=None, score=None, predicate=None, usage=None):
    return {
        "answers": [
            choice or {"type": "choice", "name": "color", "choice": "red", "confidence": 0.9,
                       "probabilities": [{"value": "blue", "probability": 0.4}, {"value": "red", "probability": 0.6}]},
            score or {"type": "score", "score": 2.2, "confidence": 0.5,
                      "probabilities": [{"label": "low", "value": 1, "probability": 0.2},
                                        {"label": "mid", "value": 2, "probability": 0.4},
                                        {"label": "high", "value": 3, "probability": 0.4}]},
            predicate or {"type": "predicate", "probability": 0.75, "note": "kept"},
        ],
        "usage": usage or {"output_tokens": 4, "input_tokens": 15,
                           "input_tokens_details": {"cached_tokens": 10}},
    }


def openai_score(score):
    return openai_answer(score={"type": "score", "score": score, "confidence": 0.5,
                                "probabilities": [{"label": "low", "value": 1, "probability": 0.2},
                                                  {"label": "mid", "value": 2, "probability": 0.4},
                                                  {"label": "high", "value": 3, "probability": 0.4}]})


class Wire:
    def __init__(self, name, path, method, dialect, answer, questions_key, questions):
        self.name, self.path, self.method, self.dialect = name, path, method, dialect
        self.answer, self.questions_key, self.questions = answer, questions_key, questions


NATIVE = Wire("orbitalis", "/v1/orbitalis", "admit_decisions", "veltrane_orbitalis", native_answer,
              "questions", NATIVE_QUESTIONS)
OPENAI = Wire("openai", "/v1/decisions", "admit_openai_decisions", "openai_responses", openai_answer,
              "openai_questions", OPENAI_QUESTIONS)
WIRES = [pytest.param(NATIVE, id="native"), pytest.param(OPENAI, id="openai")]


def json_reply(value, status=200):
    text = value if isinstance(value, (str, bytes)) else json.dumps(value)
    return Reply(status=status, headers=JSON_HEAD, pieces=[text], chunked=False)


def decision_rung(server, wire, deployment_id="dep-0", **extra):
    return rung(server.url("/v1/decide"), deployment_id=deployment_id, dialect=wire.dialect,
                payload={"model": "decide-model", "prepared": True}, **extra)


def decision_admission(family, route, **extra):
    value = {"request_id": "req-1", "alias": "decide-alias", "alias_revision_id": "rev-1",
             "exact_model_id": "canonical-model", "route_reason": "primary", "route": route,
             family.questions_key: family.questions, "wire": family.name,
             "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1}
    value.update(extra)
    return value


class Served(ServedRoute):
    def __init__(self, family, replies, route=None, script=None, config=None, **admission_args):
        self.wire = family
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        rungs = route(self.provider) if route else [decision_rung(self.provider, family)]
        self.admitted = decision_admission(family, rungs, **admission_args)
        self.plane = SingleAnswerPlane(family.method, self.admitted, script)
        self.gateway = RunningGateway(self.plane, config or {"request_timeout_seconds": 10})
        self.gateway.__enter__()

    def post(self, headers=None, body=None, path=None):
        sent = dict(KEY, **(headers or {}))
        content = b'{"questions": "the client\'s own"}' if body is None else body
        return httpx.post(self.gateway.url + (path or self.wire.path), headers=sent, content=content, timeout=20)


@pytest.fixture
def serve():
    yield from serving(Served)


def two_rungs(wire):
    return lambda provider: [decision_rung(provider, wire),
                             decision_rung(provider, wire, deployment_id="dep-1", provider="second")]


# ---- answers ------------------------------------------------------------------------------------


def test_the_native_answer_is_rebuilt_with_its_id_model_answers_and_usage(serve):
    served = serve(NATIVE, [json_reply(native_answer())])
    r = served.post(headers={"x-client-request-id": "client-7"})
    assert r.status_code == 200, r.text
    digest = hashlib.sha256(b"req-1").hexdigest()[:32]
    body = r.json()
    assert list(body) == ["id", "model", "answers", "usage"]
    assert (body["id"], body["model"], body["usage"]) == ("decision_" + digest, "decide-alias",
                                                          {"input_tokens": 12, "output_tokens": 3})
    # In the admission's order of questions, not the provider's.
    assert list(body["answers"]) == ["q_choice", "q_score", "q_noul"]
    assert body["answers"]["q_choice"]["choice"] == "yes"
    assert [(k.decode().lower(), v) for k, v in r.headers.raw if k.decode().lower().startswith("x-")] == [
        ("x-request-id", b"req-1"), ("x-gateway-alias", b"decide-alias"), ("x-gateway-alias-revision", b"rev-1"),
        ("x-gateway-canonical-model", b"canonical-model"), ("x-gateway-provider", b"openai"),
        ("x-gateway-deployment", b"dep-0"), ("x-gateway-route-depth", b"0"), ("x-gateway-route-reason", b"primary"),
        ("x-client-request-id", b"client-7")]
    (sent,) = served.provider.requests
    # The prepared payload unchanged; the native wire sends no Idempotency-Key.
    assert (sent.path, sent.json(), sent.header("idempotency-key")) == ("/v1/decide",
                                                                        {"model": "decide-model", "prepared": True},
                                                                        None)
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["usage"]["input_tokens"],
            settle["usage"]["output_tokens"]) == ("completed", True, 12, 3)


def test_the_openai_format_answer_relays_the_provider_s_answers_and_usage(serve):
    served = serve(OPENAI, [json_reply(openai_answer())])
    r = served.post()
    assert r.status_code == 200, r.text
    expected = openai_answer()
    # Top level fixed, the provider's members in the provider's order.
    assert r.content.decode() == json.dumps({"model": "decide-alias", "answers": expected["answers"],
                                             "usage": expected["usage"]}, separators=(",", ":"))
    (sent,) = served.provider.requests
    assert sent.header("idempotency-key") == "idem-dep-0"
    (settle,) = served.plane.arguments("settle")
    assert (settle["usage"]["input_tokens"], settle["usage"]["output_tokens"]) == (15, 4)


@pytest.mark.parametrize("wire", WIRES)
def test_the_admission_argument_carries_the_client_address(serve, wire):
    served = serve(wire, [json_reply(wire.answer())] * 3)
    body = 'not json, "quoted"'
    assert served.post(headers={"x-real-ip": "10.1.2.3", "x-title": "App"}, body=body.encode()).status_code == 200
    assert served.post(headers={"x-forwarded-for": "10.0.0.1, 10.0.0.2"}).status_code == 200
    assert served.post().status_code == 200
    raw = served.plane.raw_arguments(wire.method)
    assert raw[0] == ('{"raw_key":"client-key","body":%s,"client_ip":"10.1.2.3","app_referer":null,'
                      '"app_title":"App","user_agent":"python-httpx/%s","originator":null}'
                      % (json.dumps(body), httpx.__version__))
    # The loopback peer is a trusted proxy by default: naming no one, it is the client itself.
    assert [json.loads(a)["client_ip"] for a in raw] == ["10.1.2.3", "10.0.0.2", "127.0.0.1"]
    assert list(json.loads(raw[2])) == ["raw_key", "body", "client_ip", "app_referer", "app_title", "user_agent",
                                        "originator"]


@pytest.mark.parametrize("listener", CLIENT_ADDRESS_LISTENERS)
@pytest.mark.parametrize("wire", WIRES)
def test_the_client_address_is_found_through_trusted_proxies(serve, wire, listener):
    served = serve(wire, [json_reply(wire.answer())],
                   config={**TRUSTED_TIERS, **listener, "request_timeout_seconds": 10})
    post_client_addresses(served.gateway.url, wire.path, b"{}")
    assert client_addresses_sent(served.plane.arguments(wire.method)) == client_addresses_expected()


# ---- numeric checks through the wire --------------------------------------------------------------


# Probabilities 0.1/0.6/0.3 over levels 0..2 round from exact values whose expectation lies in
# [1.19, 1.21]; on the OpenAI-format wire 0.2/0.4/0.4 over levels numbered from 1 give [2.19, 2.21].
@pytest.mark.parametrize("wire, make, score, passes", [
    (NATIVE, native_score, 1.2, True),
    (NATIVE, native_score, 1.19, True),
    (NATIVE, native_score, 1.21, True),
    (NATIVE, native_score, 1.189, False),
    (NATIVE, native_score, 1.211, False),
    (NATIVE, native_score, 1e300, False),
    (NATIVE, native_score, 9007199254740993, False),
    (OPENAI, openai_score, 2.2, True),
    (OPENAI, openai_score, 2.19, True),
    (OPENAI, openai_score, 2.21, True),
    (OPENAI, openai_score, 2.189, False),
    (OPENAI, openai_score, 2.211, False),
    (OPENAI, openai_score, 1e300, False),
    (OPENAI, openai_score, 4.6e13, False),
    (OPENAI, openai_score, 9007199254740993, False),
    (OPENAI, openai_score, -1e300, False),
])
def test_boundary_and_overflowing_scores(serve, wire, make, score, passes):
    served = serve(wire, [json_reply(make(score))])
    r = served.post()
    (settle,) = served.plane.arguments("settle")
    if passes:
        assert r.status_code == 200, r.text
        assert settle["outcome"] == "completed"
        return
    assert r.status_code == 502, r.text
    assert r.json()["error"] == {"message": MALFORMED, "type": "api_error", "param": None,
                                 "code": "all_routes_failed"}
    mismatch = ("decision score does not match its probability distribution" if wire is NATIVE
                else "decision score does not match its probabilities")
    assert settle["failure"]["provider_detail"].startswith(mismatch + " (score=")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"]) == (
        "failed", True, "malformed_response")
    # The usage the provider reported is settled with the failed attempt.
    assert settle["usage"] is not None


NATIVE_REFUSALS = [
    ("not-highest", native_answer(choice={"type": "choice", "choice": "no", "confidence": 0.8,
                                          "probabilities": {"yes": 0.7, "no": 0.3}}),
     "decision choice is not a highest-probability category"),
    ("not-requested", native_answer(choice={"type": "choice", "choice": "maybe", "confidence": 0.8,
                                            "probabilities": {"yes": 0.7, "no": 0.3}}),
     "decision choice is not a requested category"),
    ("total", native_answer(choice={"type": "choice", "choice": "yes", "confidence": 0.8,
                                    "probabilities": {"yes": 0.7, "no": 0.2}}),
     "decision probability keys or total do not match the request"),
    ("extra-key", native_answer(choice={"type": "choice", "choice": "yes", "confidence": 0.8,
                                        "probabilities": {"yes": 0.7, "no": 0.2, "maybe": 0.1}}),
     "decision probability keys or total do not match the request"),
    ("noul-range", native_answer(noul={"type": "noul", "noul": 1.5}),
     "decision probability or confidence must be finite and between zero and one"),
    ("no-answers", {"usage": {"input_tokens": 1, "output_tokens": 1}}, "decision response omitted its answers object"),
    ("no-usage", native_answer(usage={"input_tokens": 0, "output_tokens": 0}),
     "decision response reported no billable token usage"),
    ("repeated-key", '{"answers": {}, "answers": {}}', "decision response is not strict JSON"),
    ("not-json", "answers: none", "decision response is not strict JSON"),
]
OPENAI_REFUSALS = [
    ("count", {"answers": [], "usage": {"input_tokens": 1, "output_tokens": 1}},
     "decision response answer count does not match the request"),
    ("not-requested", openai_answer(choice={"type": "choice", "name": "color", "choice": "green", "confidence": 0.9,
                                            "probabilities": [{"value": "blue", "probability": 0.4},
                                                              {"value": "red", "probability": 0.6}]}),
     "decision choice is not a requested value"),
    ("names", openai_answer(choice={"type": "choice", "name": "colour", "choice": "red", "confidence": 0.9,
                                    "probabilities": [{"value": "blue", "probability": 0.4},
                                                      {"value": "red", "probability": 0.6}]}),
     "decision response question names do not match the request"),
    ("cached", openai_answer(usage={"input_tokens": 5, "output_tokens": 1,
                                    "input_tokens_details": {"cached_tokens": 6}}),
     "decision cached token counts exceed its input tokens"),
    ("no-answers", {"usage": {"input_tokens": 1, "output_tokens": 1}}, "decision response omitted its answers array"),
]


@pytest.mark.parametrize("wire, answer, message",
                         [pytest.param(NATIVE, a, m, id="native-" + n) for n, a, m in NATIVE_REFUSALS] +
                         [pytest.param(OPENAI, a, m, id="openai-" + n) for n, a, m in OPENAI_REFUSALS])
def test_a_refused_answer_ends_the_request_without_failover(serve, wire, answer, message):
    served = serve(wire, [json_reply(answer), json_reply(wire.answer())], route=two_rungs(wire))
    r = served.post()
    assert r.status_code == 502, r.text
    assert r.json()["error"]["message"] == MALFORMED
    assert not set(SERVED_HEADERS) & {k.lower() for k in r.headers}
    # One attempt only: the second rung is never tried.
    assert len(served.provider.requests) == 1
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"],
            settle["failure"]["provider_detail"], settle["decision_provider_rejected"]) == (
        "failed", True, "malformed_response", message, False)


# ---- provider failures --------------------------------------------------------------------------


# The native decision provider's 400, 401, 403, 404 and 422 reject the request itself: only such
# a failure may move on (a 401 fails over; a 404 is failover-ineligible and ends the request).
def test_a_401_from_the_decision_provider_fails_over_and_is_marked_rejected(serve):
    served = serve(NATIVE, [error_reply(401, "bad key"), json_reply(native_answer())], route=two_rungs(NATIVE))
    r = served.post()
    assert r.status_code == 200, r.text
    assert (r.headers["x-gateway-route-depth"], r.headers["x-gateway-deployment"],
            r.headers["x-gateway-provider"]) == ("1", "dep-1", "second")
    starts = served.plane.arguments("start_attempt")
    assert [(s["attempt_ordinal"], s["current_depth"]) for s in starts] == [(0, None), (1, 0)]
    assert (starts[1]["failure"]["failure_class"], starts[1]["failure"]["failover_eligible"]) == (
        "provider_authentication", True)
    settles = served.plane.arguments("settle")
    assert [(s["attempt_id"], s["outcome"], s["finalize"], s["decision_provider_rejected"]) for s in settles] == [
        ("att-1", "failed", False, True), ("att-2", "completed", True, False)]
    assert settles[0]["failure"]["failure_class"] == "provider_authentication"


def test_a_404_from_the_decision_provider_is_marked_rejected_and_ends_the_request(serve):
    served = serve(NATIVE, [error_reply(404, "no such model"), json_reply(native_answer())], route=two_rungs(NATIVE))
    r = served.post()
    assert r.status_code == 502, r.text
    assert r.json()["error"]["code"] == "all_routes_failed"
    assert len(served.provider.requests) == 1
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"],
            settle["decision_provider_rejected"]) == ("failed", True, "provider_not_found", True)


@pytest.mark.parametrize("wire, status", [(NATIVE, 503), (NATIVE, 500), (OPENAI, 401), (OPENAI, 503)])
def test_a_failure_that_is_no_rejection_is_not_moved_on(serve, wire, status):
    served = serve(wire, [error_reply(status, "failed"), json_reply(wire.answer())], route=two_rungs(wire))
    r = served.post()
    assert r.status_code == 502, r.text
    assert len(served.provider.requests) == 1
    (settle,) = served.plane.arguments("settle")
    assert (settle["finalize"], settle["decision_provider_rejected"]) == (True, False)


@pytest.mark.parametrize("wire", WIRES)
def test_a_rung_of_the_other_dialect_breaks_the_wire_contract_unsent(serve, wire):
    other = OPENAI if wire is NATIVE else NATIVE
    served = serve(wire, [json_reply(wire.answer())], route=lambda p: [decision_rung(p, other)])
    r = served.post()
    assert r.status_code == 502, r.text
    assert served.provider.requests == []
    (settle,) = served.plane.arguments("settle")
    assert (settle["failure"]["failure_class"], settle["failure"]["safe_message"]) == (
        "internal", "gateway decision wire contract failed")


# ---- the admission reply and the request ------------------------------------------------------------


@pytest.mark.parametrize("wire", WIRES)
def test_an_admission_of_the_other_wire_is_a_wire_drift(serve, wire):
    other = OPENAI if wire is NATIVE else NATIVE
    served = serve(wire, [json_reply(wire.answer())], wire=other.name)
    r = served.post()
    assert r.status_code == 500
    assert r.json()["error"] == {"message": GENERIC, "type": "api_error", "param": None, "code": "internal_error"}
    (abandon,) = served.plane.wait_for_arguments("abandon")
    assert abandon == {"request_id": "req-1", "failure": {"failure_class": "internal",
                                                           "safe_message": "gateway admission wire contract failed"}}
    assert served.provider.requests == []
    assert "start_attempt" not in served.plane.methods_called()


@pytest.mark.parametrize("wire", WIRES)
def test_a_body_that_does_not_arrive_by_the_deadline_is_the_decision_timeout(serve, wire):
    served = serve(wire, [json_reply(wire.answer())], config={"request_timeout_seconds": 0.5})
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=10) as s:
        s.sendall(("POST %s HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\n"
                   "content-type: application/json\r\ncontent-length: 100\r\n\r\n{" % wire.path).encode())
        started = time.monotonic()
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    assert time.monotonic() - started < 9
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503"), answer
    assert json.loads(body) == {"error": {"message": "provider did not finish the decision response in time",
                                          "type": "api_error", "param": None, "code": "deadline_exceeded"}}
    # Only the key was checked; nothing was admitted.
    assert served.plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("wire", WIRES)
def test_key_and_body_refusals(serve, wire):
    served = serve(wire, [json_reply(wire.answer())])
    r = httpx.post(served.gateway.url + wire.path, content=b"{}", timeout=10)
    assert (r.status_code, r.json()["error"]["code"]) == (401, "invalid_key")
    assert served.plane.methods_called() == []
    r = served.post(body=b'{"q": "\xff"}')
    assert (r.status_code, r.json()["error"]["code"]) == (400, "invalid_json")
    assert served.plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("wire", WIRES)
def test_an_unusable_served_header_settles_the_attempt_failed_and_answers_500(serve, wire):
    served = serve(wire, [json_reply(wire.answer())], route_reason="bad\nreason")
    r = served.post()
    assert r.status_code == 500
    assert r.json()["error"] == {"message": GENERIC, "type": "api_error", "param": None, "code": "internal_error"}
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]["failure_class"],
            settle["failure"]["safe_message"]) == ("failed", True, "internal", "gateway attempt wire contract failed")
