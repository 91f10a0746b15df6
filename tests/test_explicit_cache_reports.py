"""The explicit cache end to end, on the Gemini API host (a fake provider behind a CONNECT proxy
and a test CA, see support/google_hosts.py): every cache operation sent to the provider is
reported to the control plane exactly once, whenever the client leaves and however slow the
control plane is, while each request still ends once; and a deployment that authenticates with
`?key=` is measured with its key."""
import calendar
import collections
import json
import socket
import threading
import time

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import Reply, gemini_sse
from support.gateway import RunningGateway, eventually, wait_for_close
from support.google_hosts import GoogleHosts, trust_test_ca

CHAT = "/v1/chat/completions"
KEY = {"authorization": "Bearer client-key"}
DEPLOYMENT = ("https://generativelanguage.googleapis.com/v1beta/models/gemini-test:streamGenerateContent"
              "?alt=sse&key=test-key")
COLLECTION = "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=test-key"
STREAM_PATH = "/v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=test-key"
COUNT_PATH = "/v1beta/models/gemini-test:countTokens?key=test-key"
CREATE_PATH = "/v1beta/cachedContents?key=test-key"
PREFIX = [{"role": "user", "parts": [{"text": "a long shared prefix"}]}]
QUESTION = [{"role": "user", "parts": [{"text": "the question"}]}]


def rfc3339(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def epoch(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def json_reply(value, status=200):
    return Reply(status, (("content-type", "application/json"),), [json.dumps(value)], chunked=False)


def create_preparation(operation_id, **extra):
    """A "create" answer whose payload carries the operation id (as the cache's display name), so
    that each creation the provider sees can be told apart."""
    expires_at = int(time.time()) + 120
    value = {"state": "create", "operation_id": operation_id, "resource_prefix": "cachedContents/",
             "url": COLLECTION, "expires_at": expires_at,
             "payload": {"model": "models/gemini-test", "contents": PREFIX, "displayName": operation_id,
                         "expireTime": rfc3339(expires_at)}}
    value.update(extra)
    return json.dumps(value)


def ready_preparation():
    """A "ready" answer with a grant to renew the cache for half an hour."""
    now = int(time.time())
    return json.dumps({"state": "ready", "resource_name": "cachedContents/c1", "resource_prefix": "cachedContents/",
                       "payload": {"cachedContent": "cachedContents/c1", "contents": QUESTION},
                       "expires_at": now + 60,
                       "renew": {"operation_id": "op-r", "expires_at": now + 1800, "expire_time": rfc3339(now + 1800)}})


def completion(argument):
    finish = json.loads(argument)
    if finish["outcome"] != "ready":
        return json.dumps({"state": "unavailable"})
    return json.dumps({"state": "ready", "payload": {"cachedContent": finish["name"], "contents": QUESTION},
                       "expires_at": epoch(finish["expire_time"])})


class GoogleScript:
    """The provider's side: counts, creations (named after their display name), renewals and the
    answer itself. `holds[kind]`, when set, keeps that kind of request waiting until it is set."""

    def __init__(self, tokens=5000):
        self.tokens = tokens
        self.holds = {}

    def _hold(self, kind):
        if kind in self.holds:
            self.holds[kind].wait(20)

    def __call__(self, recorded):
        path = recorded.path
        if ":countTokens" in path:
            return json_reply({"totalTokens": self.tokens})
        if recorded.method == "POST" and path.startswith("/v1beta/cachedContents"):
            self._hold("create")
            body = recorded.json()
            return json_reply({"name": "cachedContents/" + body["displayName"], "model": body["model"],
                               "createTime": rfc3339(int(time.time()) - 1), "expireTime": body["expireTime"],
                               "usageMetadata": {"totalTokenCount": 40960}})
        if recorded.method == "PATCH":
            self._hold("renew")
            return json_reply({"name": "cachedContents/c1", "expireTime": recorded.json()["expireTime"]})
        return Reply(200, (("content-type", "text/event-stream"),), [gemini_sse([
            {"candidates": [{"content": {"role": "model", "parts": [{"text": "from the cache"}]},
                             "finishReason": "STOP"}],
             "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 3}}])])


class Served:
    """The Google host behind its proxy, a control plane admitting one explicit-cache rung on it,
    and the gateway, which trusts the test CA and reaches the host through the proxy."""

    def __init__(self, monkeypatch, plane_script, provider_script=None, config=None, admit=None):
        self.script = provider_script or GoogleScript()
        self.hosts = GoogleHosts(self.script).__enter__()
        for name, value in self.hosts.environment.items():
            monkeypatch.setenv(name, value)
        trust_test_ca(True)
        self.admitted = admission([rung(DEPLOYMENT, provider="google", deployment_id="dep-g",
                                        dialect="gemini_generate_content", explicit_cache=True, headers={},
                                        payload={"contents": PREFIX + QUESTION})])
        script = {"finish_explicit_cache": completion, "renew_explicit_cache": "{}"}
        if admit is not None:
            script["admit"] = admit
        script.update(plane_script)
        self.plane = ChatControlPlane(self.admitted, script)
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()

    @property
    def url(self):
        return self.gateway.url + CHAT

    @property
    def provider(self):
        return self.hosts.provider

    def stop(self):
        """Stops the gateway, which first waits for what it still owes the control plane."""
        self.gateway.stop()

    def close(self):
        try:
            self.gateway.__exit__(None, None, None)
        finally:
            trust_test_ca(False)
            self.hosts.__exit__(None, None, None)

    def ends(self):
        """Each request's end as the control plane heard it: final settlements and abandons."""
        ended = [s["request_id"] for s in self.plane.arguments("settle") if s["finalize"]]
        return ended + [a["request_id"] for a in self.plane.arguments("abandon")]


@pytest.fixture
def serve(monkeypatch):
    made = []

    def make(*args, **kwargs):
        served = Served(monkeypatch, *args, **kwargs)
        made.append(served)
        return served

    yield make
    for served in made:
        served.close()


def leave_when(served, gone, arrived):
    """Sends one Chat request on a socket of its own, half-closes it once `arrived()` holds (the
    gateway is at the step the test wants the client to leave in), waits until the gateway has
    dropped the request, then sets `gone`."""
    body = b"{}"
    head = ("POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer client-key\r\n"
            "content-type: application/json\r\ncontent-length: %d\r\n\r\n" % (CHAT, len(body))).encode()
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=10) as sock:
        sock.sendall(head + body)
        assert eventually(arrived), "the request never reached the step to leave in"
        sock.shutdown(socket.SHUT_WR)
        wait_for_close(sock)
    gone.set()


# ---- countTokens with the deployment's key -----------------------------------------------------


def test_a_key_deployment_whose_count_passes_the_minimum_gets_a_cache(serve):
    served = serve({"prepare_explicit_cache": create_preparation("op-1", measure_tokens=True,
                                                                  minimum_tokens=4096)})
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["choices"][0]["message"]["content"] == "from the cache"
    requests = served.provider.requests
    assert [(q.method, q.path) for q in requests] == [
        ("POST", COUNT_PATH), ("POST", CREATE_PATH), ("POST", STREAM_PATH)]
    assert requests[0].json() == {"contents": PREFIX}
    assert requests[1].json()["displayName"] == "op-1"
    assert requests[2].json() == {"cachedContent": "cachedContents/op-1", "contents": QUESTION}
    finishes = served.plane.arguments("finish_explicit_cache")
    assert len(finishes) == 1
    assert {k: finishes[0][k] for k in ("operation_id", "outcome", "http_status", "name", "total_tokens")} == {
        "operation_id": "op-1", "outcome": "ready", "http_status": 200, "name": "cachedContents/op-1",
        "total_tokens": 40960}
    assert set(served.hosts.proxy.targets) == {"generativelanguage.googleapis.com:443"}
    served.stop()
    assert served.ends() == ["req-1"]


def test_a_key_deployment_whose_count_is_short_creates_nothing(serve):
    served = serve({"prepare_explicit_cache": create_preparation("op-1", measure_tokens=True,
                                                                  minimum_tokens=4096)},
                   provider_script=GoogleScript(tokens=4095))
    r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 200, r.text
    assert [(q.method, q.path) for q in served.provider.requests] == [("POST", COUNT_PATH), ("POST", STREAM_PATH)]
    assert [f["outcome"] for f in served.plane.arguments("finish_explicit_cache")] == ["not_created"]
    served.stop()


# ---- A client that leaves ----------------------------------------------------------------------


@pytest.mark.parametrize("operation", ["create", "renew"])
def test_a_client_that_leaves_during_the_provider_request_still_has_it_reported(serve, operation):
    prepare = create_preparation("op-1") if operation == "create" else ready_preparation()
    served = serve({"prepare_explicit_cache": prepare})
    gone = threading.Event()
    served.script.holds[operation] = gone
    method = "POST" if operation == "create" else "PATCH"
    leave_when(served, gone, lambda: [q for q in served.provider.requests if q.method == method])

    report = "finish_explicit_cache" if operation == "create" else "renew_explicit_cache"
    served.plane.wait_for(report)
    assert eventually(lambda: served.ends() == ["req-1"])
    time.sleep(0.3)  # room for a report sent twice
    served.stop()
    reports = served.plane.arguments(report)
    if operation == "create":
        assert [(f["operation_id"], f["outcome"], f.get("http_status"), f.get("name")) for f in reports] == [
            ("op-1", "ready", 200, "cachedContents/op-1")]
    else:
        assert [(r["operation_id"], r["outcome"]) for r in reports] == [("op-r", "renewed")]
        assert reports[0]["expire_time"] == json.loads(prepare)["renew"]["expire_time"]
    # The request ended once, as a request whose client left before the provider was dialled.
    assert served.ends() == ["req-1"]
    assert served.plane.arguments("abandon") == []
    settle = served.plane.arguments("settle")[0]
    assert (settle["outcome"], settle["failure"]["failure_class"], settle["dispatched"]) == ("failed", "cancelled",
                                                                                           False)
    assert [q.method for q in served.provider.requests] == [method]


@pytest.mark.parametrize("state,report,outcome", [
    ("create", "finish_explicit_cache", "unknown"),
    ("ready", "renew_explicit_cache", "failed"),
])
def test_a_client_that_leaves_while_the_host_prepares_has_the_answer_reported(serve, state, report, outcome):
    gone = threading.Event()
    answer = create_preparation("op-1") if state == "create" else ready_preparation()

    def prepare(argument):
        gone.wait(20)
        return answer

    served = serve({"prepare_explicit_cache": prepare})
    leave_when(served, gone, lambda: "prepare_explicit_cache" in served.plane.methods_called())
    served.plane.wait_for(report)
    assert eventually(lambda: served.ends() == ["req-1"])
    time.sleep(0.3)
    served.stop()
    reports = served.plane.arguments(report)
    assert [(r["operation_id"], r["outcome"]) for r in reports] == [(json.loads(answer).get(
        "operation_id", "op-r"), outcome)]
    assert "http_status" not in reports[0]
    # Nothing was asked of the provider for a request that was gone.
    assert served.provider.requests == []
    assert served.ends() == ["req-1"]


# ---- A slow control plane ----------------------------------------------------------------------


def test_a_slow_control_plane_hears_of_every_creation_once(serve):
    """50 requests at once, 2 bridge permits, 0.4 s per preparation and a 4 s request time: most
    requests reach their deadline while their reports still wait for a permit."""
    lock = threading.Lock()
    admitted_ids = []
    created = []  # the operation ids the host answered "create" with

    def admit(argument):
        with lock:
            request_id = "req-%d" % (len(admitted_ids) + 1)
            admitted_ids.append(request_id)
        return json.dumps(dict(served_admission, request_id=request_id))

    def prepare(argument):
        time.sleep(0.4)
        request_id = json.loads(argument)["request_id"]
        operation_id = "op-" + request_id
        with lock:
            created.append(operation_id)
        return create_preparation(operation_id)

    served_admission = admission([rung(DEPLOYMENT, provider="google", deployment_id="dep-g",
                                       dialect="gemini_generate_content", explicit_cache=True, headers={},
                                       payload={"contents": PREFIX + QUESTION})])
    served = serve({"prepare_explicit_cache": prepare}, admit=admit,
                   config={"callback_permits": 2, "request_timeout_seconds": 4})
    statuses = []

    def client():
        r = httpx.post(served.url, headers=KEY, content=b"{}", timeout=60)
        with lock:
            statuses.append(r.status_code)

    clients = [threading.Thread(target=client) for _ in range(50)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(90)
    assert len(statuses) == 50

    def finished():
        return [f["operation_id"] for f in served.plane.arguments("finish_explicit_cache")]

    # Every creation the host asked for is answered, however late.
    assert eventually(lambda: sorted(finished()) == sorted(created), timeout=60), (len(finished()), len(created))
    assert eventually(lambda: len(served.ends()) == 50, timeout=60)
    time.sleep(0.5)
    served.stop()

    finishes = served.plane.arguments("finish_explicit_cache")
    counts = collections.Counter(f["operation_id"] for f in finishes)
    assert [op for op, n in counts.items() if n != 1] == []
    assert sorted(counts) == sorted(created)
    # Each cache the provider was asked to create is reported with the provider's answer.
    posted = [q.json()["displayName"] for q in served.provider.requests if q.path == CREATE_PATH]
    assert posted, "no creation reached the provider"
    by_operation = {f["operation_id"]: f for f in finishes}
    for operation_id in posted:
        finish = by_operation[operation_id]
        assert finish["outcome"] in ("ready", "unknown"), finish
        if finish["outcome"] == "ready":
            assert finish["name"] == "cachedContents/" + operation_id
    # Each request ended once.
    ends = collections.Counter(served.ends())
    assert sorted(ends) == sorted(admitted_ids) and set(ends.values()) == {1}
