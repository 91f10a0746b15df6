"""A control-plane method that raises something other than a public error, or is missing: the
client gets the generic 500 that tells it to ask for the logs, and standard error holds one line
naming the method and the exception's type, at most once a second per method."""
import json
import time

import httpx

from support.gateway import run_host_process

# A host whose methods fail in each way; it prints nothing itself, so its standard error holds
# only the gateway's lines.
HOST = r'''
import json, sys
import qvn_gateway_native as gateway

class Refusal(Exception):
    public_error_json = json.dumps({"status_code": 403, "code": "forbidden", "message": "No."})

class Plane:
    def authenticate(self, argument):
        return "{}"
    def count_tokens(self, argument):
        raise KeyError("user text that must stay out of the logs")
    def models(self, argument):
        raise AttributeError("raised inside a method that exists")
    def usage_json(self, argument):
        raise Refusal()
    def readiness(self, argument):
        return "true"
    def close_thread_resources(self, argument):
        pass

gateway.serve(Plane(), json.dumps({"host": "127.0.0.1", "port": int(sys.argv[1]), "native_usage_enabled": True}))
'''
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
KEY = {"authorization": "Bearer k"}


def run_host(tmp_path, exercise):
    """Runs HOST, calls exercise(url), stops it with SIGINT; the diagnostic lines it wrote."""
    script = tmp_path / "failing_host.py"
    script.write_text(HOST)
    _, stderr = run_host_process([str(script), "{port}"], exercise, stop_timeout=20)
    assert "must stay out" not in stderr and "raised inside" not in stderr
    prefix = "qvn-gateway-native: "
    return [json.loads(line[len(prefix):]) for line in stderr.splitlines() if line.startswith(prefix)]


def line(method, problem, exception, held_back=0):
    return {"event": "control_plane_call_failed", "method": method, "problem": problem, "exception": exception,
            "held_back": held_back}


def test_a_raising_or_missing_method_is_named_with_its_exception_type(tmp_path):
    answers = []

    def exercise(url):
        answers.append(httpx.post(url + "/v1/messages/count_tokens", headers={"x-api-key": "k"}, json={}))
        answers.append(httpx.get(url + "/v1/models", headers=KEY))
        answers.append(httpx.get(url + "/v1/models/any", headers=KEY))  # model_detail is missing
        answers.append(httpx.get(url + "/usage.json", headers=KEY))  # a public error: no line

    lines = run_host(tmp_path, exercise)
    assert [a.status_code for a in answers] == [500, 500, 500, 403]
    assert answers[0].json() == {"type": "error", "error": {"type": "api_error", "message": GENERIC}}
    assert answers[1].json()["error"]["message"] == GENERIC
    assert [l for l in lines if l["event"] == "control_plane_call_failed"] == [
        line("count_tokens", "raised", "KeyError"),
        line("models", "raised", "AttributeError"),
        line("model_detail", "missing", "AttributeError")]


def test_one_line_a_second_per_method_and_the_next_counts_those_held_back(tmp_path):
    def exercise(url):
        def count_tokens():
            r = httpx.post(url + "/v1/messages/count_tokens", headers={"x-api-key": "k"}, json={})
            assert r.status_code == 500

        count_tokens()
        first_answered = time.monotonic()
        count_tokens()
        count_tokens()
        httpx.get(url + "/v1/models", headers=KEY)  # another method has its own second
        assert time.monotonic() - first_answered < 0.9, "the machine is too slow for this test"
        time.sleep(max(0.0, first_answered + 1.05 - time.monotonic()))
        count_tokens()

    lines = [l for l in run_host(tmp_path, exercise) if l["event"] == "control_plane_call_failed"]
    assert lines == [line("count_tokens", "raised", "KeyError"), line("models", "raised", "AttributeError"),
                     line("count_tokens", "raised", "KeyError", held_back=2)]
