"""The explicit cache end to end, on the Gemini API host (a fake provider behind a CONNECT proxy
and a test CA, see support/google_hosts.py): every cache operation sent to the provider is
reported to the control plane exactly once, whenever the client leaves, however slow the
control plane is and however the server's shutdown finds it, while each request still ends
once; and a deployment that authenticates with `?key=` is measured with its key."""
import calendar
import collections
import itertools
import json
import socket
import threading
import time

import httpx
import pytest
import qvn_gateway_native as gw

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import Reply, gemini_sse
from support.gateway import RunningGateway, eventually, left_since, process_resources, wait_for_close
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


def ready_preparation(operation_id="op-r"):
    """A "ready" answer with a grant to renew the cache for half an hour."""
    now = int(time.time())
    return json.dumps({"state": "ready", "resource_name": "cachedContents/c1", "resource_prefix": "cachedContents/",
                       "payload": {"cachedContent": "cachedContents/c1", "contents": QUESTION},
                       "expires_at": now + 60,
                       "renew": {"operation_id": operation_id, "expires_at": now + 1800,
                                 "expire_time": rfc3339(now + 1800)}})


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
            self._hold("count")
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


def cache_admission(request_id="req-1"):
    """An admission of one explicit-cache rung on the Gemini API host."""
    return admission([rung(DEPLOYMENT, provider="google", deployment_id="dep-g", dialect="gemini_generate_content",
                           explicit_cache=True, headers={}, payload={"contents": PREFIX + QUESTION})],
                     request_id=request_id)


def numbered_admissions():
    """An `admit` that gives each request an id of its own, "req-1", "req-2", ... as they come."""
    lock = threading.Lock()
    numbers = itertools.count(1)

    def admit(argument):
        with lock:
            number = next(numbers)
        return json.dumps(cache_admission("req-%d" % number))

    return admit


class Served:
    """The Google host behind its proxy, a control plane admitting one explicit-cache rung on it,
    and the gateway, which trusts the test CA and reaches the host through the proxy."""

    def __init__(self, monkeypatch, plane_script, provider_script=None, config=None, admit=None):
        self.script = provider_script or GoogleScript()
        self.hosts = GoogleHosts(self.script).__enter__()
        for name, value in self.hosts.environment.items():
            monkeypatch.setenv(name, value)
        trust_test_ca(True)
        self.admitted = cache_admission()
        script = {"finish_explicit_cache": completion, "renew_explicit_cache": "{}"}
        if admit is not None:
            script["admit"] = admit
        script.update(plane_script)
        self.plane = ChatControlPlane(self.admitted, script)
        # What the process held before the gateway started (the hosts already run).
        self.before = process_resources()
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
    # The report runs in a task of its own: it may come after the answer.
    finishes = served.plane.wait_for_arguments("finish_explicit_cache")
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
    assert [f["outcome"] for f in served.plane.wait_for_arguments("finish_explicit_cache")] == ["not_created"]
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
        return json.dumps(cache_admission(request_id))

    def prepare(argument):
        time.sleep(0.4)
        request_id = json.loads(argument)["request_id"]
        operation_id = "op-" + request_id
        with lock:
            created.append(operation_id)
        return create_preparation(operation_id)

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


# ---- The server's shutdown ---------------------------------------------------------------------

GRACEFUL = 1.0
# What the drain gives the tasks it stopped, twice over at most (src/server/run.cpp).
STOPPED_TASKS_BOUND = 2.0
REQUESTS = 4

# Each operation the provider holds: the preparation that leads to it, the provider request, and
# the report that tells it.
HELD = {
    "create": (lambda op: create_preparation(op), ("POST", CREATE_PATH), "finish_explicit_cache"),
    "count": (lambda op: create_preparation(op, measure_tokens=True, minimum_tokens=4096), ("POST", COUNT_PATH),
              "finish_explicit_cache"),
    "renew": (lambda op: ready_preparation(op), ("PATCH", None), "renew_explicit_cache"),
}


def operation_of(argument):
    return "op-" + json.loads(argument)["request_id"]


def provider_requests(served, kind):
    method, path = kind
    return [q for q in served.provider.requests if q.method == method and path in (None, q.path)]


def cache_requests(served):
    """The provider requests of the cache: all but the answers' own."""
    return [q for q in served.provider.requests if q.path != STREAM_PATH]


def metric(name):
    return json.loads(gw.metrics_snapshot_json())[name]


def send_requests(served, count):
    """`count` clients at once, each on a thread of its own (joined by the caller)."""
    def client():
        try:
            httpx.post(served.url, headers=KEY, content=b"{}", timeout=30)
        except httpx.HTTPError:
            pass  # the shutdown may cut it off

    clients = [threading.Thread(target=client) for _ in range(count)]
    for c in clients:
        c.start()
    return clients


def stop_timed(served):
    started = time.monotonic()
    served.stop()
    return time.monotonic() - started


def assert_nothing_left(served, holds, clients):
    """Once the fake hosts have let their held requests go, the process holds no socket and no
    thread that it did not hold before the gateway started."""
    for hold in holds:
        hold.set()
    for c in clients:
        c.join(30)
    assert left_since(served.before) == ([], [])


def assert_each_request_ended_once(served, count):
    ends = collections.Counter(served.ends())
    assert sorted(ends) == sorted("req-%d" % (n + 1) for n in range(count)) and set(ends.values()) == {1}, ends


@pytest.mark.parametrize("operation,host_fails", [
    ("create", False), ("count", False), ("renew", False), ("create", True), ("renew", True)])
def test_a_shutdown_ends_the_provider_requests_it_finds_and_reports_each_once(serve, capfd, operation, host_fails):
    """The provider holds every creation (or count, or renewal) past the stop's bound: the stop
    ends them, and each is reported "unknown" once while the bridge still runs, or, when the host
    fails every try, given up with its line and count after its fourth try."""
    preparation, kind, report = HELD[operation]
    script = {"prepare_explicit_cache": lambda argument: preparation(operation_of(argument))}
    if host_fails:
        script[report] = RuntimeError("the ledger is down")
    served = serve(script, admit=numbered_admissions(), config={"graceful_timeout_seconds": GRACEFUL})
    held = threading.Event()
    served.script.holds[operation] = held
    give_ups, retries = metric("settlement_give_ups"), metric("settlement_retries")
    clients = send_requests(served, REQUESTS)
    assert eventually(lambda: len(provider_requests(served, kind)) == REQUESTS)

    took = stop_timed(served)
    operations = sorted("op-req-%d" % (n + 1) for n in range(REQUESTS))
    reports = served.plane.arguments(report)
    lines = [json.loads(line.split(": ", 1)[1]) for line in capfd.readouterr().err.splitlines()
             if '"settlement_give_up"' in line]
    if host_fails:
        # The reports' tries fit the drain's own bound (a slow machine still leaves them room).
        assert took < GRACEFUL + 2 * STOPPED_TASKS_BOUND + 0.5, took
        # Four tries each, then the give-up.
        assert collections.Counter(r["operation_id"] for r in reports) == {op: 4 for op in operations}
        assert sorted((line["method"], line["request_id"], line["attempt_id"], line["outcome"]) for line in lines) == [
            (report, "req-%d" % (n + 1), None, "unknown") for n in range(REQUESTS)]
        assert (metric("settlement_give_ups") - give_ups, metric("settlement_retries") - retries) == (
            REQUESTS, 3 * REQUESTS)
    else:
        # Within the stop's bound and the reports' delivery (before: the whole drain, and no report).
        assert took < GRACEFUL + STOPPED_TASKS_BOUND, took
        assert sorted(r["operation_id"] for r in reports) == operations
        assert {(r["outcome"], "http_status" in r) for r in reports} == {("unknown", False)}
        assert lines == [] and metric("settlement_give_ups") == give_ups
    # A count ended by the stop rules nothing out, and no creation follows it.
    assert len(provider_requests(served, kind)) == REQUESTS
    assert len(cache_requests(served)) == REQUESTS
    assert_each_request_ended_once(served, REQUESTS)
    assert_nothing_left(served, [held], clients)


@pytest.mark.parametrize("state,report,outcome", [
    ("create", "finish_explicit_cache", "unknown"),
    ("ready", "renew_explicit_cache", "failed"),
])
def test_a_preparation_answered_after_the_stop_began_is_reported_while_the_bridge_runs(serve, state, report, outcome):
    """The host answers every preparation after the stop was asked for (past its bound, too):
    each is reported once with what it would have owed, and nothing is asked of the provider."""
    answered = []

    def prepare(argument):
        time.sleep(1.5)  # the host's own pace: the stop is asked meanwhile
        operation = operation_of(argument)
        answered.append(operation)
        return create_preparation(operation) if state == "create" else ready_preparation(operation)

    served = serve({"prepare_explicit_cache": prepare}, admit=numbered_admissions(),
                   config={"graceful_timeout_seconds": GRACEFUL})
    give_ups = metric("settlement_give_ups")
    clients = send_requests(served, REQUESTS)
    served.plane.wait_for("prepare_explicit_cache", REQUESTS)

    took = stop_timed(served)
    assert took < 1.5 + STOPPED_TASKS_BOUND, took
    reports = served.plane.arguments(report)
    assert sorted(r["operation_id"] for r in reports) == sorted(answered) and len(answered) == REQUESTS
    assert {(r["outcome"], "http_status" in r) for r in reports} == {(outcome, False)}
    assert metric("settlement_give_ups") == give_ups
    # No cache request leaves a stopping server.
    assert cache_requests(served) == []
    assert_each_request_ended_once(served, REQUESTS)
    assert_nothing_left(served, [], clients)
