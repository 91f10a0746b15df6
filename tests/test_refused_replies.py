"""A control-plane reply the gateway cannot use is answered as before (the generic 500, the
request abandoned), and the host is told on standard error which member was wrong and how,
never its value; a rung with neither `upstream_payload` nor `upstream_body` is served as the
reference says, with the JSON text null as the provider request."""
import json

import httpx
import pytest

from support import admissions
from support.fake_provider_server import FakeProvider, openai_stream_reply
from support.gateway import RunningGateway

PREFIX = "qvn-gateway-native: "
GENERIC_500 = {"error": {
    "message": "The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
               "inspect the server logs.",
    "type": "api_error", "param": None, "code": "internal_error"}}
CHAT = {"model": "test-alias", "messages": [{"role": "user", "content": "Hi"}]}


def refusal_lines(stderr):
    lines = [json.loads(line[len(PREFIX):]) for line in stderr.splitlines() if line.startswith(PREFIX + "{")]
    return [line for line in lines if line["event"] == "control_plane_reply_refused"]


@pytest.fixture
def provider():
    with FakeProvider([openai_stream_reply(["Hello"])]) as served:
        yield served


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


WIRE = "gateway admission wire contract failed"
RETRY = "gateway retry policy contract failed"


@pytest.mark.parametrize("name, admitted, member, problem, abandoned_with", [
    ("second rung without idempotency_key",
     lambda url: admissions.admission([admissions.rung(url), without(admissions.rung(url, deployment_id="dep-1"),
                                                                      "idempotency_key")]),
     "route[1].idempotency_key", "missing", WIRE),
    ("rung without timeout_seconds",
     lambda url: admissions.admission([without(admissions.rung(url), "timeout_seconds")]),
     "route[0].timeout_seconds", "missing", WIRE),
    ("timeout written as text",
     lambda url: admissions.admission([admissions.rung(url, timeout_seconds="30")]),
     "route[0].timeout_seconds", "expected a number, found a string", WIRE),
    ("attempts out of the ladder's range",
     lambda url: admissions.admission([admissions.rung(url)], maximum_total_attempts=9),
     "maximum_total_attempts", "out of range: expected 1 to 8", RETRY),
])
def test_an_admission_the_gateway_refuses_names_its_member(capfd, provider, name, admitted, member, problem,
                                                           abandoned_with):
    plane = admissions.ChatControlPlane(admitted(provider.url()))
    with RunningGateway(plane) as gateway:
        r = httpx.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"}, json=CHAT,
                       timeout=10)
        assert r.status_code == 500 and r.json() == GENERIC_500
        abandoned = plane.wait_for("abandon")
    assert [json.loads(a)["failure"] for a in abandoned] == [
        {"failure_class": "internal", "safe_message": abandoned_with}]
    assert not provider.requests
    lines = refusal_lines(capfd.readouterr().err)
    assert lines == [{"event": "control_plane_reply_refused", "method": "admit", "member": member,
                      "problem": problem}]


@pytest.mark.parametrize("path, headers, body", [
    ("/v1/responses", {"authorization": "Bearer k"}, {"model": "test-alias", "input": "Hi"}),
    ("/v1/messages", {"x-api-key": "k"}, {"model": "test-alias", "max_tokens": 5, "messages": CHAT["messages"]}),
], ids=["responses", "messages"])
def test_every_text_surface_names_the_member(capfd, provider, path, headers, body):
    rung = without(admissions.rung(provider.url()), "dialect")
    plane = admissions.ChatControlPlane(admissions.admission([rung]), script={"remember": "{}"})
    with RunningGateway(plane) as gateway:
        r = httpx.post(gateway.url + path, headers=headers, json=body, timeout=10)
        assert r.status_code == 500
        plane.wait_for("abandon")
    assert refusal_lines(capfd.readouterr().err) == [{
        "event": "control_plane_reply_refused", "method": "admit", "member": "route[0].dialect", "problem": "missing"}]


def test_a_start_attempt_reply_beyond_the_route_names_route_depth(capfd, provider):
    plane = admissions.ChatControlPlane(admissions.admission([admissions.rung(provider.url())]),
                                        script={"start_attempt": admissions.start("att-1", 4)})
    with RunningGateway(plane) as gateway:
        r = httpx.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"}, json=CHAT,
                       timeout=10)
        assert r.status_code == 500 and r.json() == GENERIC_500
        plane.wait_for("settle")
    assert refusal_lines(capfd.readouterr().err) == [{
        "event": "control_plane_reply_refused", "method": "start_attempt", "member": "route_depth",
        "problem": "beyond the admission's route"}]


def test_no_value_of_a_refused_reply_reaches_the_line(capfd, provider):
    secret = "sk-provider-do-not-log"
    rung = admissions.rung(provider.url(), headers={"authorization": "Bearer " + secret, "x-tier": 3})
    plane = admissions.ChatControlPlane(admissions.admission([rung]))
    with RunningGateway(plane) as gateway:
        r = httpx.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"}, json=CHAT,
                       timeout=10)
        assert r.status_code == 500
        plane.wait_for("abandon")
    err = capfd.readouterr().err
    assert secret not in err
    assert refusal_lines(err) == [{"event": "control_plane_reply_refused", "method": "admit",
                                   "member": "route[0].headers.x-tier",
                                   "problem": "expected a string, found an integer"}]


def test_a_served_request_writes_no_refusal_line(capfd, provider):
    plane = admissions.ChatControlPlane(admissions.admission([admissions.rung(provider.url())]))
    with RunningGateway(plane) as gateway:
        r = httpx.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"}, json=CHAT,
                       timeout=10)
        assert r.status_code == 200, r.text
        plane.wait_for("settle")
    assert refusal_lines(capfd.readouterr().err) == []


def test_a_rung_with_neither_payload_nor_body_posts_json_null(provider):
    rung = without(admissions.rung(provider.url()), "upstream_payload")
    plane = admissions.ChatControlPlane(admissions.admission([rung]))
    with RunningGateway(plane) as gateway:
        httpx.post(gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"}, json=CHAT, timeout=10)
    sent = provider.wait_for_requests(1)[0]
    assert sent.method == "POST" and sent.body == b"null"
    assert sent.header("content-type") == "application/json"


class PublicError(Exception):
    def __init__(self, text):
        super().__init__("refused")
        self.public_error_json = text


@pytest.mark.parametrize("method, reply, request_line, member, problem", [
    ("admit", "<html>", ("POST", "/v1/chat/completions", CHAT), "", "not JSON"),
    ("claim_scope", "[1,", ("POST", "/v1/chat/completions", CHAT), "", "not JSON"),
    ("count_tokens", "tokens: 3", ("POST", "/v1/messages/count_tokens",
                                   {"model": "test-alias", "messages": CHAT["messages"]}), "", "not JSON"),
    ("models", "{", ("GET", "/v1/models", None), "", "not JSON"),
    ("metrics_text", "{}", ("GET", "/metrics", None), "text", "missing"),
    ("metrics_text", '{"text":3}', ("GET", "/metrics", None), "text", "expected a string"),
    ("authenticate", lambda argument: 3, ("POST", "/v1/chat/completions", CHAT), "", "expected a str"),
    ("authenticate", PublicError('{"status": 401'), ("POST", "/v1/chat/completions", CHAT), "public_error_json",
     None),
], ids=["admit not JSON", "claim_scope not JSON", "count_tokens not JSON", "models not JSON",
        "metrics without its text", "metrics text of another type", "a reply that is not a str",
        "an unreadable public_error_json"])
def test_every_reply_the_gateway_refuses_is_named(capfd, provider, method, reply, request_line, member, problem):
    plane = admissions.ChatControlPlane(admissions.admission([admissions.rung(provider.url())]),
                                        script={method: reply})
    verb, path, body = request_line
    headers = {"authorization": "Bearer k", "x-api-key": "k", "idempotency-key": "idem-1"}
    with RunningGateway(plane) as gateway:
        r = httpx.request(verb, gateway.url + path, headers=headers, json=body, timeout=10)
        assert r.status_code == 500, r.text
    lines = refusal_lines(capfd.readouterr().err)
    assert len(lines) == 1, lines
    assert (lines[0]["method"], lines[0]["member"]) == (method, member)
    if problem is not None:
        assert lines[0]["problem"].startswith(problem), lines[0]
