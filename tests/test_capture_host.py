"""examples/capture_host.py, the worked capturing host of docs/capture.md, run as a newcomer runs
it: its admission begins each capture under the admission's request id, its settle keeps the
prompt and the completed answer, and the records land in its JSON-lines file."""
import inspect
import json
import os
import re
import sys

import httpx

import qvn_gateway_native as gw
from support.gateway import run_host_process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
KEY = {"authorization": "Bearer sk-example"}


def run_capture_host(tmp_path, exercise):
    """Runs the worked host, calls exercise(url), stops it with SIGINT; (records, stderr)."""
    captures = tmp_path / "captures.jsonl"
    returncode, stderr = run_host_process(
        [os.path.join(EXAMPLES, "capture_host.py"), "--port", "{port}", "--capture-file", str(captures)], exercise)
    assert returncode == 0, stderr
    with open(captures, encoding="utf-8") as f:
        return [json.loads(line) for line in f], stderr


def test_the_worked_host_captures_what_it_admits(tmp_path):
    answers = {}

    def exercise(url):
        with httpx.stream("POST", url + "/v1/chat/completions", headers={**KEY, "x-session-id": "session-7"},
                          timeout=20, json={"model": "example-chat", "stream": True,
                                            "messages": [{"role": "user", "content": "Hi there"}]}) as r:
            answers["chat"] = (r.status_code, r.headers["x-request-id"], b"".join(r.iter_raw()))
        r = httpx.post(url + "/v1/messages", headers={"x-api-key": "sk-example"}, timeout=20,
                       json={"model": "example-chat", "max_tokens": 20, "messages": [{"role": "user", "content": "Hi"}]})
        answers["messages"] = (r.status_code, r.headers["x-request-id"], r.content)
        r = httpx.post(url + "/v1/chat/completions", headers=KEY, timeout=20, json={"model": "example-chat"})
        assert r.status_code == 400  # refused in admit: nothing begun

    records, stderr = run_capture_host(tmp_path, exercise)
    assert "stopped; capture counts (0, 0, 4, 0, 0, 0)" in stderr
    chat_status, chat_id, chat_body = answers["chat"]
    messages_status, messages_id, messages_body = answers["messages"]
    assert chat_status == messages_status == 200
    # Under settlement_required the winner's prompt is delivered first (response null), then the
    # whole record: a sink keeps the last record of a request id.
    assert [(r["request"]["request_id"], r["response"] is None) for r in records] == [
        (chat_id, True), (chat_id, False), (messages_id, True), (messages_id, False)]

    chat = records[1]
    assert chat["request"] == {
        "request_id": chat_id,
        "scope": {"organization_id": "example-org", "identity_id": "example-identity", "application_id": "example-app"},
        "protocol": "chat_completions", "model_id": "example-chat",
        "context": {"schema_version": 1, "session_id": "session-7", "request": {
            "model": "example-chat", "stream": True, "messages": [{"role": "user", "content": "Hi there"}]}}}
    assert chat["response"]["kind"] == "sse" and chat["deployment_id"] == "example-deployment"
    # Streamed without include_usage: the client's frames, and so the projection, carry no usage;
    # the record's metrics have the provider's.
    frames = [json.loads(f[len("data: "):]) for f in chat_body.decode().split("\n\n") if f and f != "data: [DONE]"]
    assert chat["response"]["frames"] == frames + ["[DONE]"]
    projected = gw.CaptureResponse("chat", chat_body, True)  # "chat" here, "chat_completions" in begin
    assert projected.completed and "usage" not in json.loads(projected.body_json)
    assert chat["metrics"]["usage"] == {"input_tokens": 2, "output_tokens": 9, "cached_input_tokens": None,
                                        "reasoning_tokens": None}
    assert chat["metrics"]["usage_complete"] is True
    assert chat["metrics"]["started_at"] <= chat["metrics"]["first_token_at"] <= chat["metrics"]["terminal_at"]

    messages = records[3]
    assert messages["request"]["protocol"] == "messages" and "session_id" not in messages["request"]["context"]
    assert messages["response"] == {"kind": "json", "status": 200, "body": json.loads(messages_body),
                                    "source_json": None}


def load_capture_host():
    import importlib.util
    spec = importlib.util.spec_from_file_location("capture_host", os.path.join(EXAMPLES, "capture_host.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # inspect finds a class's source through its module
    sys.path.insert(0, EXAMPLES)
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(EXAMPLES)
    return module


def test_docs_show_the_worked_hosts_own_control_plane():
    with open(os.path.join(ROOT, "docs", "capture.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## A capturing host, step by step\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    assert inspect.getsource(load_capture_host().CapturingControlPlane) == block
