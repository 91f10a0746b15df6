import json

import httpx
import pytest

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, PublicError, RunningGateway

GENERIC_500 = (b'{"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the '
               b'gateway operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}}')
INVALID_KEY = (b'{"error":{"message":"A valid gateway Bearer key is required. Send the virtual key as '
               b'\'Authorization: Bearer <key>\'.","type":"authentication_error","param":null,"code":"invalid_key"}}')
UNKNOWN_ROUTE = (b'{"error":{"message":"Unknown route. The gateway serves /v1/models, /v1/chat/completions, '
                 b'/v1/responses, /v1/messages, /v1/messages/count_tokens, /health/live, /health/ready, /metrics, '
                 b'/metrics.json, /usage, and /usage.json.","type":"invalid_request_error","param":null,'
                 b'"code":"unknown_route"}}')

PROMETHEUS = "# HELP gw_active Active requests.\n# TYPE gw_active gauge\ngw_active{route=\"chat\"} 3\n"


def clients():
    return [("HTTP/1.1", httpx.Client(timeout=10)), ("HTTP/2", httpx.Client(http1=False, http2=True, timeout=10))]


@pytest.fixture(scope="module")
def gateway():
    plane = FakeControlPlane(
        {
            "readiness": "true",
            "models": '{ "object" : "list",\n "data" : [ {"id":"m-1", "n": 1.50, "big": 12345678901234567890} ] }',
            "model_detail": lambda argument: json.dumps({"argument": argument}),
            "metrics_json": "[1, 2.0, {\"b\":1,\"a\":2}]",
            "metrics_text": json.dumps({"other": 1, "text": PROMETHEUS}),
            "usage_json": lambda argument: argument,
            "usage_page": json.dumps({"html": "<p>usage</p>"}),
        }
    )
    with RunningGateway(plane) as running:
        running.plane = plane
        yield running


@pytest.mark.parametrize("version, client", clients())
def test_operational_endpoints_exact_answers(gateway, version, client):
    with client:
        def get(path, **kwargs):
            r = client.get(gateway.url + path, **kwargs)
            assert r.http_version == version
            return r

        r = get("/health/live")
        assert (r.status_code, r.headers["content-type"], r.content) == (200, "application/json", b'{"status":"live"}')
        r = get("/health/ready")
        assert (r.status_code, r.content) == (200, b'{"status":"ready"}')
        r = get("/v1/models", headers={"authorization": "Bearer  key-1"})
        assert r.content == b'{"object":"list","data":[{"id":"m-1","n":1.5,"big":12345678901234567890}]}'
        r = get("/v1/models/gpt%2D4o", headers={"authorization": "Bearer k"})
        assert json.loads(r.content) == {"argument": '{"raw_key":"k","model_id":"gpt-4o"}'}
        r = get("/metrics.json")
        assert r.content == b'[1,2.0,{"b":1,"a":2}]'
        r = get("/metrics")
        assert (r.status_code, r.headers["content-type"]) == (200, "text/plain; version=0.0.4; charset=utf-8")
        assert r.text == PROMETHEUS
        r = get("/usage.json")
        assert r.content == b"{}"
        r = get("/usage.json", headers={"authorization": "Bearer u"})
        assert r.content == b'{"raw_key":"u"}'
        r = get("/usage")
        assert (r.headers["content-type"], r.text) == ("text/html; charset=utf-8", "<p>usage</p>")
        r = get("/anything/else")
        assert (r.status_code, r.headers["content-type"], r.content) == (404, "application/json", UNKNOWN_ROUTE)


def test_metrics_text_parses_as_prometheus(gateway):
    from prometheus_client.parser import text_string_to_metric_families

    families = list(text_string_to_metric_families(httpx.get(gateway.url + "/metrics").text))
    assert [f.name for f in families] == ["gw_active"]
    assert families[0].samples[0].value == 3


@pytest.mark.parametrize(
    "path, headers",
    [
        ("/v1/models", {}),
        ("/v1/models", {"authorization": "bearer k"}),
        ("/v1/models", {"authorization": "Bearer"}),
        ("/v1/models/x", {"authorization": "Basic abc"}),
        ("/usage.json", {"authorization": "Basic abc"}),
        ("/usage", {"authorization": ""}),
    ],
)
def test_key_refusals_make_no_call(gateway, path, headers):
    before = len(gateway.plane.calls)
    r = httpx.get(gateway.url + path, headers=headers)
    assert (r.status_code, r.content) == (401, INVALID_KEY)
    assert len(gateway.plane.calls) == before


@pytest.mark.parametrize(
    "answer, status, body",
    [
        ("true", 200, b'{"status":"ready"}'),
        ("true\n", 503, b'{"status":"not_ready"}'),
        ("TRUE", 503, b'{"status":"not_ready"}'),
        ("false", 503, b'{"status":"not_ready"}'),
        ("", 503, b'{"status":"not_ready"}'),
        (PublicError({"status_code": 429, "code": "c", "message": "m"}), 503, b'{"status":"not_ready"}'),
        (ValueError("x"), 503, b'{"status":"not_ready"}'),
    ],
)
def test_readiness_table(answer, status, body):
    with RunningGateway(FakeControlPlane({"readiness": answer})) as gateway:
        r = httpx.get(gateway.url + "/health/ready")
        assert (r.status_code, r.content) == (status, body)


@pytest.mark.parametrize(
    "method, answer, status, body",
    [
        ("metrics_json", "{} x", 500, GENERIC_500),
        ("metrics_json", "3", 200, b"3"),
        ("metrics_text", '{"text": 3}', 500, GENERIC_500),
        ("metrics_text", '{"other": "x"}', 500, GENERIC_500),
        ("metrics_text", '["text"]', 500, GENERIC_500),
        ("metrics_text", '{"x": 1, "text": ""}', 200, b""),
    ],
)
def test_relay_failures(method, answer, status, body):
    path = "/metrics.json" if method == "metrics_json" else "/metrics"
    with RunningGateway(FakeControlPlane({method: answer})) as gateway:
        r = httpx.get(gateway.url + path)
        assert (r.status_code, r.content) == (status, body)


def test_usage_routes_absent_when_disabled():
    with RunningGateway(FakeControlPlane({"usage_json": "{}"}), {"native_usage_enabled": False}) as gateway:
        for path in ("/usage", "/usage.json"):
            r = httpx.get(gateway.url + path)
            assert (r.status_code, r.content) == (404, UNKNOWN_ROUTE)


def test_metrics_snapshot_counts_bridge_calls():
    before = json.loads(gw.metrics_snapshot_json())
    assert list(before) == [
        "requests", "served_requests", "escalated_requests", "open_retries", "encrypted_reasoning_stripped",
        "encrypted_reasoning_stripped_proactive", "settlement_retries", "settlement_give_ups", "active_requests",
        "time_to_first_byte_ms", "request_duration_ms", "permit_wait_ms", "bridge_call_ms",
    ]
    histogram = before["bridge_call_ms"]
    assert list(histogram) == ["count", "sum_ms", "buckets"]
    assert [b["le_ms"] for b in histogram["buckets"]] == [
        1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, None]
    with RunningGateway(FakeControlPlane({"readiness": "true"})) as gateway:
        for _ in range(3):
            httpx.get(gateway.url + "/health/ready")
        httpx.get(gateway.url + "/health/live")
    after = json.loads(gw.metrics_snapshot_json())
    assert after["bridge_call_ms"]["count"] == histogram["count"] + 3
    assert sum(b["count"] for b in after["bridge_call_ms"]["buckets"]) == after["bridge_call_ms"]["count"]
    assert isinstance(after["bridge_call_ms"]["sum_ms"], float)


def test_clients_leaving_during_control_plane_calls():
    """Clients that close while their control-plane call is still running, over both protocols,
    many times and concurrently: every reply is dropped cleanly and the gateway keeps serving."""
    import socket
    import threading
    import time

    def slow_models(argument):
        time.sleep(0.002)
        return '{"object":"list","data":[]}'

    plane = FakeControlPlane({"models": slow_models})
    with RunningGateway(plane, config={"callback_permits": 2}) as running:
        h1_request = (b"GET /v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n")

        def leave_early(rounds):
            for i in range(rounds):
                with socket.create_connection(("127.0.0.1", running.port)) as s:
                    s.sendall(h1_request * (1 + i % 3))
                    if i % 2:
                        s.recv(1)  # read part of an answer, then vanish with the rest queued
                # HTTP/2: a stream opened and the connection dropped at once.
                with httpx.Client(http1=False, http2=True, timeout=0.001) as client:
                    try:
                        client.get(running.url + "/v1/models", headers={"authorization": "Bearer k"})
                    except httpx.TimeoutException:
                        pass

        threads = [threading.Thread(target=leave_early, args=(25,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The gateway still answers both protocols, and every queued call ran or was dropped.
        for version, client in clients():
            with client:
                r = client.get(running.url + "/v1/models", headers={"authorization": "Bearer k"})
                assert r.status_code == 200 and r.http_version == version
                assert r.content == b'{"object":"list","data":[]}'


def test_relayed_json_follows_every_change_of_the_hosts_answer():
    # The same text twice, a changed text, the first again, invalid JSON, then valid again:
    # a repeated answer may be served from what the gateway kept, a changed one never is.
    answers = iter(['{"v": 1}', '{"v": 1}', '{"v": 2 }', '{"v": 1}', "{not json", '{"v": 3}'] + ['{"v": "x"}'] * 4)
    plane = FakeControlPlane({"models": lambda argument: next(answers)})
    with RunningGateway(plane) as running, httpx.Client(timeout=10) as client:
        seen = [client.get(running.url + "/v1/models", headers={"authorization": "Bearer k"}) for _ in range(10)]
    assert [(r.status_code, r.content) for r in seen[:6]] == [
        (200, b'{"v":1}'), (200, b'{"v":1}'), (200, b'{"v":2}'), (200, b'{"v":1}'), (500, GENERIC_500), (200, b'{"v":3}'),
    ]
    assert all((r.status_code, r.headers["content-type"], r.content) == (200, "application/json", b'{"v":"x"}')
               for r in seen[6:])


def test_a_hosts_answer_arrives_whole_whether_shorter_or_longer_than_its_argument():
    # The answer may be written into the storage of the call's argument when it fits: answers
    # far shorter, about as long and far longer than the argument, in multi-byte text, each
    # arrive whole, however they follow each other.
    def detail(argument):
        model_id = json.loads(argument)["model_id"]
        size = {"short": 0, "even": len(argument) // 2 - 12, "long": 4 * len(argument) + 3000}[model_id.split("-")[0]]
        return json.dumps({"id": model_id, "text": "é" * max(size, 0)}, ensure_ascii=False)

    plane = FakeControlPlane({"model_detail": detail})
    names = [f"{kind}-{'x' * pad}" for pad in (1, 40, 400) for kind in ("long", "short", "even", "long", "short")]
    with RunningGateway(plane) as running, httpx.Client(timeout=10) as client:
        for name in names:
            r = client.get(running.url + "/v1/models/" + name, headers={"authorization": "Bearer k"})
            assert r.status_code == 200, name
            assert json.loads(r.content) == json.loads(detail(json.dumps({"raw_key": "k", "model_id": name}, separators=(",", ":")))), name
