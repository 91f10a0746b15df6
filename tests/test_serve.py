import asyncio
import json
import socket
import threading
import time

import httpx
import pytest

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, PublicError, RunningGateway, free_port


def h2_client():
    return httpx.Client(http1=False, http2=True, timeout=10)


@pytest.mark.parametrize(
    "config, message",
    [
        ("{}", "invalid serve config: missing field `host` at line 1 column 2"),
        ('{"host":"127.0.0.1"}', "invalid serve config: missing field `port`"),
        ('{"host":"127.0.0.1","port":70000}', "invalid serve config: invalid value for `port`"),
        ('{"host":"127.0.0.1","port":-1}', "invalid serve config: invalid value for `port`"),
        ('{"host":"127.0.0.1","port":1,"port":2}', "invalid serve config: duplicate key `port`"),
        ('{"host":"127.0.0.1","port":1,"callback_permits":null}', "invalid serve config: invalid type for `callback_permits`"),
        ('{"host":"127.0.0.1","port":1,"request_timeout_seconds":-3}',
         "invalid serve config: invalid value for `request_timeout_seconds`"),
        ('{"host":"127.0.0.1","port":1,"graceful_timeout_seconds":1e300}',
         "invalid serve config: invalid value for `graceful_timeout_seconds`"),
        ('{"host":"127.0.0.1","port":1,"max_active_requests":99999999999999999999}',
         "invalid serve config: invalid type for `max_active_requests`"),
        ('{"host":"127.0.0.1","port":1,"trusted_proxy_networks":["10.0.0.0/33"]}',
         "invalid serve config: invalid value for `trusted_proxy_networks`"),
        ('["127.0.0.1"]', "invalid serve config: missing field `port`"),
        ('{"host":"127.0.0.1","port":1} trailing', "invalid serve config: trailing characters"),
        ("not json", "invalid serve config: syntax error at line 1 column 1"),
    ],
)
def test_config_errors_raise_value_error_before_any_call(config, message):
    plane = FakeControlPlane()
    with pytest.raises(ValueError) as raised:
        gw.serve(plane, config)
    assert str(raised.value).startswith(message), str(raised.value)
    assert plane.calls == [] and plane.closed == []


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"config_json": b"{}"}, "config_json"),
        ({"config_json": "{}", "shutdown": 5}, "shutdown"),
        ({"config_json": "{}", "guardrail_detectors": []}, "guardrail_detectors"),
        ({"config_json": "{}", "capture": object()}, "capture"),
    ],
)
def test_argument_kinds_raise_type_error(kwargs, argument):
    with pytest.raises(TypeError, match=argument):
        gw.serve(FakeControlPlane(), **kwargs)


def test_detector_values_must_be_detectors():
    config = json.dumps({"host": "127.0.0.1", "port": free_port()})
    with pytest.raises(TypeError):
        gw.serve(FakeControlPlane(), config, guardrail_detectors={"pii": 3})


def test_text_signature():
    assert gw.serve.__text_signature__ == (
        "(control_plane, config_json, shutdown=None, on_listening=None, guardrail_detectors=None, capture=None)"
    )


def test_serves_then_stops_and_closes_each_bridge_thread_once():
    plane = FakeControlPlane({"readiness": "true"})
    with RunningGateway(plane, {"callback_permits": 3}) as gateway:
        assert httpx.get(gateway.url + "/health/ready").json() == {"status": "ready"}
    assert len(plane.closed) == 3
    assert all(argument == "{}" for argument, _, _ in plane.closed)
    assert len({ident for _, ident, _ in plane.closed}) == 3
    assert {name for _, _, name in plane.closed} == {"gateway-bridge-"}
    assert plane.calls[0][2] == "gateway-bridge-"


def test_callback_permits_zero_gives_one_thread():
    plane = FakeControlPlane({"readiness": "true"})
    with RunningGateway(plane, {"callback_permits": 0}) as gateway:
        httpx.get(gateway.url + "/health/ready")
    assert len(plane.closed) == 1


def test_on_listening_called_once_and_its_exception_raised():
    calls = []
    port = free_port()
    handle = gw.shutdown_handle()
    handle.request_shutdown()  # before serve: it starts, listens and stops at once
    gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": port}), handle, lambda: calls.append(1))
    assert calls == [1]

    def boom():
        raise KeyError("nope")

    with pytest.raises(RuntimeError) as raised:
        gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": free_port()}), None, boom)
    assert str(raised.value) == "on_listening callback failed: KeyError: 'nope'"

    with pytest.raises(RuntimeError) as raised:
        gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": free_port()}), None, 42)
    assert str(raised.value) == "on_listening callback failed: TypeError: 'int' object is not callable"


def test_port_in_use_gives_the_bind_message():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        called = []
        with pytest.raises(RuntimeError) as raised:
            gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": port}), None, lambda: called.append(1))
    assert str(raised.value) == "failed to bind 127.0.0.1:%d: Address already in use" % port
    assert called == []


def test_request_shutdown_twice_and_after_return():
    plane = FakeControlPlane()
    gateway = RunningGateway(plane)
    with gateway:
        gateway.handle.request_shutdown()
        gateway.handle.request_shutdown()
    assert gateway.handle.request_shutdown() is None


def test_handle_given_to_a_second_serve_is_ignored():
    handle = gw.shutdown_handle()
    handle.request_shutdown()
    gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": free_port()}), handle)
    # The second server keeps running despite the already-requested handle.
    result = []
    port = free_port()
    listening = threading.Event()
    t = threading.Thread(
        target=lambda: result.append(
            gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": port}), handle, listening.set)
        ),
        daemon=True,
    )
    t.start()
    assert listening.wait(timeout=10), "serve did not start listening"
    assert httpx.get("http://127.0.0.1:%d/health/live" % port).status_code == 200
    assert t.is_alive()
    # Stop it the way a process would be stopped.
    import os
    import signal

    previous = signal.getsignal(signal.SIGTERM)
    os.kill(os.getpid(), signal.SIGTERM)
    t.join(timeout=15)
    assert not t.is_alive()
    assert signal.getsignal(signal.SIGTERM) == previous


SIGTERM_IN_ON_LISTENING = """
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, free_port

plane = FakeControlPlane()
gw.serve(plane, json.dumps({"host": "127.0.0.1", "port": free_port(), "callback_permits": 2,
                            "graceful_timeout_seconds": 0.1}),
         None, lambda: os.kill(os.getpid(), signal.SIGTERM))
print(json.dumps({"closed": len(plane.closed)}), flush=True)
"""


def test_sigterm_while_on_listening_runs_stops_gracefully():
    import os
    import subprocess
    import sys

    tests = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", SIGTERM_IN_ON_LISTENING, tests], capture_output=True, text=True,
                          timeout=30, env=dict(os.environ))
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"closed": 2}


def test_callback_permits_bound_concurrent_calls():
    lock = threading.Lock()
    state = {"running": 0, "max": 0}

    def slow(argument):
        with lock:
            state["running"] += 1
            state["max"] = max(state["max"], state["running"])
        time.sleep(0.2)
        with lock:
            state["running"] -= 1
        return "{}"

    plane = FakeControlPlane({"metrics_json": slow})
    with RunningGateway(plane, {"callback_permits": 2}) as gateway:
        threads = [threading.Thread(target=lambda: httpx.get(gateway.url + "/metrics.json", timeout=10)) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert state["max"] == 2
    assert plane.methods_called().count("metrics_json") == 6


def test_control_plane_exceptions_map_to_public_errors():
    plane = FakeControlPlane(
        {
            "models": PublicError(
                {"status_code": 429, "code": "slow_down", "message": "Slow down.", "error_type": "api_error",
                 "retry_after_seconds": 7, "known_unbilled": True}
            ),
            "metrics_json": ValueError("plain"),
            "usage_json": PublicError('{"status_code":429,"code":"x","message":"y"} trailing'),
        }
    )
    with RunningGateway(plane) as gateway:
        r = httpx.get(gateway.url + "/v1/models", headers={"authorization": "Bearer k"})
        assert r.status_code == 429
        assert list(r.headers.items())[:3] == [
            ("content-type", "application/json"), ("retry-after", "7"), ("x-gateway-admission-refused", "true")
        ]
        assert r.content == b'{"error":{"message":"Slow down.","type":"api_error","param":null,"code":"slow_down"}}'
        generic = (b'{"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the '
                   b'gateway operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}}')
        r = httpx.get(gateway.url + "/metrics.json")
        assert (r.status_code, r.content) == (500, generic)
        r = httpx.get(gateway.url + "/usage.json")
        assert (r.status_code, r.content) == (500, generic)


def test_concurrent_calls_each_get_their_own_answer_or_error():
    # Calls queued behind each other run back to back on a bridge thread: a refusal or a failure
    # among them answers its own caller only.
    def models(argument):
        n = int(json.loads(argument)["raw_key"].rsplit("-", 1)[1])
        if n % 3 == 1:
            raise PublicError({"status_code": 429, "code": "slow_%d" % n, "message": "Slow down."})
        if n % 3 == 2:
            raise ValueError("plain")
        return json.dumps({"n": n})

    plane = FakeControlPlane({"models": models})
    with RunningGateway(plane, {"callback_permits": 4}) as gateway:
        async def run():
            async with httpx.AsyncClient(timeout=20, limits=httpx.Limits(max_connections=64)) as client:
                return await asyncio.gather(*(
                    client.get(gateway.url + "/v1/models", headers={"authorization": "Bearer key-%d" % n})
                    for n in range(96)
                ))

        responses = asyncio.run(run())
    for n, r in enumerate(responses):
        if n % 3 == 0:
            assert (r.status_code, r.json()) == (200, {"n": n})
        elif n % 3 == 1:
            assert (r.status_code, r.json()["error"]["code"]) == (429, "slow_%d" % n)
        else:
            assert (r.status_code, r.json()["error"]["code"]) == (500, "internal_error")
    assert plane.methods_called().count("models") == 96
    assert len(plane.closed) == 4


def test_fallback_and_405_over_both_protocols():
    plane = FakeControlPlane()
    with RunningGateway(plane) as gateway:
        for client, version in ((httpx.Client(timeout=10), "HTTP/1.1"), (h2_client(), "HTTP/2")):
            with client:
                r = client.post(gateway.url + "/health/nothing")
                assert r.status_code == 404
                assert r.json()["error"]["code"] == "unknown_route"
                assert r.headers["content-type"] == "application/json"
                r = client.post(gateway.url + "/health/live")
                assert r.status_code == 405
                assert r.headers["allow"] in ("GET,HEAD", "GET, HEAD")
                r = client.head(gateway.url + "/health/live")
                assert r.status_code == 200 and r.content == b""
                assert r.http_version == version
