"""examples/host.py as a newcomer runs it: a subprocess serving real completions from its own
stand-in provider, or from the provider --upstream-url names."""
import importlib.util
import io
import json
import os
import signal
import subprocess
import sys
import time
import wave

import httpx
import pytest

from support.fake_provider_server import FakeProvider, Reply, sse_named
from support.gateway import free_port
from support.sdk_server import node_packages_installed, run_client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "examples", "host.py")
KEY = {"authorization": "Bearer sk-example"}
ECHO = "Hello from the stand-in provider. You said: Hi there"


class Host:
    """examples/host.py in a subprocess; stopped with SIGINT, as Ctrl-C would."""

    def __init__(self, *args, env=None):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        environment.update(env or {})
        self.process = subprocess.Popen(["/usr/bin/python3", HOST, "--port", str(self.port), *args],
                                        env=environment, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while True:
            try:
                if httpx.get(self.url + "/health/live").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.time() < deadline and self.process.poll() is None, self.process.stderr.read()
            time.sleep(0.05)

    def stop(self):
        """SIGINT; the exit status and what the host wrote to standard error."""
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=20)
        return status, self.process.stderr.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def host():
    started = Host()
    yield started
    started.kill()


def chat(url, **extra):
    body = {"model": "example-chat", "messages": [{"role": "user", "content": "Hi there"}], **extra}
    return httpx.post(url + "/v1/chat/completions", headers=KEY, json=body, timeout=20)


MODELS = ["example-chat", "example-image", "example-embedding", "example-transcribe", "example-speech",
          "example-decider"]


def test_example_host_serves_and_stops_on_sigint(host):
    r = httpx.get(host.url + "/v1/models", headers=KEY)
    assert [m["id"] for m in r.json()["data"]] == MODELS
    assert httpx.get(host.url + "/v1/models", headers={"authorization": "Bearer wrong"}).status_code == 401
    assert httpx.get(host.url + "/health/ready").json() == {"status": "ready"}
    status, stderr = host.stop()
    assert status == 0
    assert "stopped" in stderr


def test_collected_and_streamed_chat_from_the_stand_in(host):
    r = chat(host.url)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["object"] == "chat.completion" and body["model"] == "example-chat"
    assert body["choices"][0]["message"]["content"] == ECHO
    assert body["choices"][0]["finish_reason"] == "stop"
    assert body["usage"]["prompt_tokens"] == 2 and body["usage"]["completion_tokens"] == 9
    assert r.headers["x-gateway-deployment"] == "example-deployment"

    with httpx.stream("POST", host.url + "/v1/chat/completions", headers=KEY, timeout=20,
                      json={"model": "example-chat", "stream": True, "messages": [
                          {"role": "user", "content": "Hi there"}]}) as r:
        assert r.status_code == 200
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        frames = [f for f in b"".join(r.iter_raw()).decode().split("\n\n") if f]
    assert frames[-1] == "data: [DONE]"
    chunks = [json.loads(f[len("data: "):]) for f in frames[:-1]]
    assert len(chunks) > 3
    assert "".join(c["choices"][0]["delta"].get("content", "") for c in chunks) == ECHO
    assert httpx.get(host.url + "/usage.json").json() == {
        "object": "usage", "requests": 2, "input_tokens": 4, "output_tokens": 18}


def test_every_model_it_serves_is_listed_and_found(host):
    listed = httpx.get(host.url + "/v1/models", headers=KEY).json()["data"]
    for model in MODELS:
        r = httpx.get(host.url + "/v1/models/" + model, headers=KEY)
        assert r.status_code == 200, (model, r.text)
        assert r.json() == next(m for m in listed if m["id"] == model)
    r = httpx.get(host.url + "/v1/models/other-model", headers=KEY)
    assert (r.status_code, r.json()["error"]["code"]) == (404, "model_not_found")


def test_models_with_a_real_provider_are_those_it_has_a_model_for():
    example = load_example()
    upstream = example.Upstream.real("https://provider.invalid/v1/chat/completions", "openai", "m", "key",
                                     {"example-speech": "tts-1"})
    plane = example.ControlPlane(upstream)
    listed = json.loads(plane.models(json.dumps({"raw_key": "sk-example"})))["data"]
    assert [m["id"] for m in listed] == ["example-chat", "example-speech"]


def test_count_tokens_counts_the_words_of_a_messages_body(host):
    body = {"model": "example-chat", "system": [{"type": "text", "text": "Be brief."}],
            "messages": [{"role": "user", "content": "Hi there"},
                         {"role": "assistant", "content": [{"type": "text", "text": "Hello again, you"}]}]}
    r = httpx.post(host.url + "/v1/messages/count_tokens", headers={"x-api-key": "sk-example"}, json=body)
    assert (r.status_code, r.json()) == (200, {"input_tokens": 7})
    # The same words the stand-in bills for the prompt of a Messages request.
    r = httpx.post(host.url + "/v1/messages", headers={"x-api-key": "sk-example"}, timeout=20,
                   json={**body, "max_tokens": 64})
    assert r.json()["usage"]["input_tokens"] == 7


OPENAI_MISSING = {"type": "invalid_request_error", "code": "missing_required_parameter"}


@pytest.mark.parametrize("path, key, body, status, error", [
    ("/v1/chat/completions", KEY, {"model": "example-chat"}, 400,
     {"error": {"message": "Missing required parameter: 'messages'.", "param": "messages", **OPENAI_MISSING}}),
    ("/v1/chat/completions", KEY, {"messages": [{"role": "user", "content": "Hi"}]}, 400,
     {"error": {"message": "Missing required parameter: 'model'.", "param": "model", **OPENAI_MISSING}}),
    ("/v1/chat/completions", KEY, ["not", "an", "object"], 400,
     {"error": {"message": "The request body must be a JSON object.", "type": "invalid_request_error",
                "param": None, "code": "invalid_request"}}),
    ("/v1/responses", KEY, {"model": "example-chat"}, 400,
     {"error": {"message": "Missing required parameter: 'input'.", "param": "input", **OPENAI_MISSING}}),
    ("/v1/responses", KEY, {"model": "example-chat", "input": None}, 400,
     {"error": {"message": "Missing required parameter: 'input'.", "param": "input", **OPENAI_MISSING}}),
    ("/v1/messages", {"x-api-key": "sk-example"}, {"model": "example-chat", "messages": []}, 400,
     {"type": "error", "error": {"type": "invalid_request_error",
                                 "message": "Missing required parameter: 'max_tokens'. (param: max_tokens)"}}),
    ("/v1/messages", {"x-api-key": "sk-example"}, {"model": "example-chat", "max_tokens": 10}, 400,
     {"type": "error", "error": {"type": "invalid_request_error",
                                 "message": "Missing required parameter: 'messages'. (param: messages)"}}),
    ("/v1/messages/count_tokens", {"x-api-key": "sk-example"}, {"model": "example-chat"}, 400,
     {"type": "error", "error": {"type": "invalid_request_error",
                                 "message": "Missing required parameter: 'messages'. (param: messages)"}}),
    ("/v1/messages/count_tokens", {"x-api-key": "sk-example"}, {"model": "other", "messages": []}, 404,
     {"type": "error", "error": {"type": "not_found_error", "message": "The model does not exist; use example-chat."}}),
])
def test_a_request_missing_what_its_api_requires_is_refused_in_its_shape(host, path, key, body, status, error):
    r = httpx.post(host.url + path, headers=key, json=body, timeout=20)
    assert (r.status_code, r.json()) == (status, error)
    assert httpx.get(host.url + "/usage.json").json()["requests"] == 0  # nothing was admitted


def test_refusals_are_public_errors(host):
    r = httpx.post(host.url + "/v1/chat/completions", headers={"authorization": "Bearer wrong"},
                   json={"model": "example-chat", "messages": []})
    assert r.status_code == 401 and r.json()["error"]["code"] == "invalid_key"
    r = chat(host.url, model="other-model")
    assert r.status_code == 404
    assert r.json()["error"] == {"message": "The model does not exist; use example-chat.",
                                 "type": "invalid_request_error", "param": None, "code": "model_not_found"}


def test_images_and_embeddings_from_the_stand_in(host):
    r = httpx.post(host.url + "/v1/images/generations", headers=KEY, timeout=20,
                   json={"model": "example-image", "prompt": "a lighthouse at dusk", "n": 2})
    assert r.status_code == 200, r.text
    body = r.json()
    assert [sorted(item) for item in body["data"]] == [["b64_json", "revised_prompt"]] * 2
    assert body["usage"] == {"input_tokens": 4, "output_tokens": 32, "total_tokens": 36}
    assert (r.headers["x-gateway-alias"], r.headers["x-gateway-canonical-model"],
            r.headers["x-gateway-deployment"]) == ("example-image", "stand-in-image", "example-image")

    r = httpx.post(host.url + "/v1/embeddings", headers=KEY, timeout=20,
                   json={"model": "example-embedding", "input": ["Hi there", "again"]})
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["object"], body["model"], body["usage"]) == (
        "list", "example-embedding", {"prompt_tokens": 3, "total_tokens": 3})
    assert [(d["index"], len(d["embedding"])) for d in body["data"]] == [(0, 8), (1, 8)]

    r = httpx.post(host.url + "/v1/embeddings", headers=KEY, timeout=20, json={"model": "example-chat", "input": "x"})
    assert r.status_code == 404 and r.json()["error"]["code"] == "model_not_found"


def test_transcription_and_speech_from_the_stand_in(host):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 6000)
    r = httpx.post(host.url + "/v1/audio/transcriptions", headers=KEY, timeout=20,
                   files={"file": ("hello.wav", out.getvalue(), "audio/wav")}, data={"model": "example-transcribe"})
    assert r.status_code == 200, r.text
    assert r.json() == {"text": "stand-in transcript of hello.wav", "duration": 0.75}
    assert (r.headers["x-gateway-alias"], r.headers["x-gateway-canonical-model"]) == (
        "example-transcribe", "stand-in-transcribe")

    r = httpx.post(host.url + "/v1/audio/speech", headers=KEY, timeout=20,
                   json={"model": "example-speech", "input": "Hi there again", "voice": "alloy"})
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "audio/wav"
    with wave.open(io.BytesIO(r.content)) as w:
        assert (w.getframerate(), w.getnframes()) == (8000, 2400)

    r = httpx.post(host.url + "/v1/audio/speech", headers=KEY, timeout=20, json={"model": "example-chat", "input": "x"})
    assert r.status_code == 404 and r.json()["error"]["code"] == "model_not_found"


def test_decisions_from_the_stand_in(host):
    questions = [{"type": "choice", "name": "tone", "choices": [{"value": "calm"}, {"value": "tense"}]},
                 {"type": "score", "name": "urgency", "levels": [{"label": "low"}, {"label": "mid"}, {"label": "high"}]},
                 {"type": "predicate", "name": "reply_needed"}]
    r = httpx.post(host.url + "/v1/decisions", headers=KEY, timeout=20,
                   json={"model": "example-decider", "questions": questions})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["model", "answers", "usage"]
    assert [(a["type"], a["name"]) for a in body["answers"]] == [("choice", "tone"), ("score", "urgency"),
                                                                 ("predicate", "reply_needed")]
    assert (body["answers"][0]["choice"], body["answers"][1]["score"]) == ("calm", 2)
    assert r.headers["x-gateway-deployment"] == "example-decider"
    r = httpx.post(host.url + "/v1/decisions", headers=KEY, timeout=20,
                   json={"model": "example-decider", "questions": []})
    assert r.status_code == 400


def test_files_and_batches_kept_by_the_host(host):
    lines = b'{"custom_id":"r1","method":"POST","url":"/v1/chat/completions","body":{}}\n'
    r = httpx.post(host.url + "/v1/files", headers=KEY, timeout=20, data={"purpose": "batch"},
                   files={"file": ("input.jsonl", lines, "application/jsonl")})
    assert r.status_code == 200, r.text
    file = r.json()
    assert (file["bytes"], file["filename"], file["purpose"]) == (len(lines), "input.jsonl", "batch")
    r = httpx.get(host.url + "/v1/files/%s/content" % file["id"], headers=KEY, timeout=20)
    assert (r.status_code, r.headers["content-type"], r.content) == (200, "application/jsonl", lines)
    r = httpx.post(host.url + "/v1/batches", headers=KEY, timeout=20,
                   json={"input_file_id": file["id"], "endpoint": "/v1/chat/completions", "completion_window": "24h"})
    assert r.status_code == 200, r.text
    batch = r.json()
    r = httpx.post(host.url + "/v1/batches/%s/cancel" % batch["id"], headers=KEY, timeout=20)
    assert r.json()["status"] == "cancelled"
    r = httpx.get(host.url + "/v1/batches?limit=5", headers=KEY, timeout=20)
    assert [b["id"] for b in r.json()["data"]] == [batch["id"]]
    r = httpx.get(host.url + "/v1/batches/batch_missing", headers=KEY, timeout=20)
    assert (r.status_code, r.json()["error"]["code"]) == (404, "not_found")


def test_an_idempotency_key_replays_the_first_answer(host):
    headers = {**KEY, "idempotency-key": "once"}
    body = {"model": "example-chat", "messages": [{"role": "user", "content": "Hi there"}]}
    first = httpx.post(host.url + "/v1/chat/completions", headers=headers, json=body, timeout=20)
    second = httpx.post(host.url + "/v1/chat/completions", headers=headers, json=body, timeout=20)
    assert first.status_code == second.status_code == 200
    assert second.content == first.content
    assert httpx.get(host.url + "/usage.json").json()["requests"] == 1


@pytest.mark.skipif(not node_packages_installed("openai"), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_node_sdk_streams_and_collects(host):
    result = run_client("example_host_client.mjs", host.url, {"key": "sk-example", "model": "example-chat",
                                                              "text": "Hi there"})
    assert result["streamed"] == {
        "objects": ["chat.completion.chunk"], "text": ECHO, "finish_reason": "stop",
        "usage": {"prompt_tokens": 2, "completion_tokens": 9, "total_tokens": 11,
                  "prompt_tokens_details": {"cached_tokens": 0}, "completion_tokens_details": {"reasoning_tokens": 0},
                  "unreported_token_details": ["cached_tokens", "cache_write_tokens", "reasoning_tokens"]}}
    assert result["whole"] == {
        "object": "chat.completion", "model": "example-chat", "text": ECHO, "finish_reason": "stop",
        "usage": {"prompt_tokens": 2, "completion_tokens": 9, "total_tokens": 11, "prompt_tokens_details": None,
                  "completion_tokens_details": None}}
    status, _ = host.stop()
    assert status == 0


def anthropic_answer(text):
    return sse_named([
        ("message_start", {"type": "message_start", "message": {
            "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-test", "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": text}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                           "usage": {"output_tokens": 2}}),
        ("message_stop", {"type": "message_stop"}),
    ])


def test_upstream_flags_point_the_rung_at_an_anthropic_provider():
    with FakeProvider([Reply(pieces=[anthropic_answer("Bonjour")])]) as provider:
        host = Host("--upstream-url", provider.url("/v1/messages"), "--upstream-format", "anthropic",
                    "--upstream-model", "claude-test", env={"UPSTREAM_API_KEY": "provider-key"})
        try:
            r = httpx.post(host.url + "/v1/chat/completions", headers=KEY, timeout=20, json={
                "model": "example-chat", "max_tokens": 50,
                "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]})
            assert r.status_code == 200, r.text
            assert r.json()["choices"][0]["message"]["content"] == "Bonjour"
            assert r.headers["x-gateway-canonical-model"] == "claude-test"
            sent = provider.requests[0]
            assert sent.path == "/v1/messages"
            assert sent.header("x-api-key") == "provider-key"
            assert sent.header("anthropic-version") == "2023-06-01"
            assert sent.json() == {"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 50,
                                   "system": "Be brief.", "model": "claude-test", "stream": True}
            assert host.stop()[0] == 0
        finally:
            host.kill()


def test_upstream_url_needs_a_model_and_a_key():
    env = {k: v for k, v in os.environ.items() if k != "UPSTREAM_API_KEY"}
    done = subprocess.run(["/usr/bin/python3", HOST, "--upstream-url", "https://example.invalid/v1/messages",
                           "--upstream-model", "m"], env=dict(env, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 2
    assert "UPSTREAM_API_KEY" in done.stderr


def load_example():
    spec = importlib.util.spec_from_file_location("example_host", HOST)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(HOST))
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(os.path.dirname(HOST))
    return module


@pytest.mark.parametrize("surface, body, payload", [
    ("responses", {"model": "example-chat", "instructions": "Be brief.", "max_output_tokens": 20,
                   "input": [{"role": "user", "content": [{"type": "input_text", "text": "Hi"}]}]},
     {"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}], "max_tokens": 20}),
    ("messages", {"model": "example-chat", "max_tokens": 30, "system": "Be brief.",
                  "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]},
     {"messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}], "max_tokens": 30}),
])
def test_responses_and_messages_admissions_reach_the_openai_rung(surface, body, payload):
    example = load_example()
    plane = example.ControlPlane(example.Upstream("http://127.0.0.1:1/v1/chat/completions", "openai_compatible",
                                                  "stand-in", {}))
    admitted = json.loads(plane.admit(json.dumps({"raw_key": "sk-example", "body": json.dumps(body),
                                                  "surface": surface})))
    assert admitted["alias"] == "example-chat" and admitted["include_usage"] is False
    assert admitted["route"][0]["upstream_payload"] == {
        **payload, "model": "stand-in", "stream": True, "stream_options": {"include_usage": True}}


def test_the_example_translates_with_the_references_own_function():
    # docs/control-plane.md shows the translation examples/host.py makes; they stay one text.
    import inspect
    import re
    with open(os.path.join(ROOT, "docs", "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## The provider request is the host's to build\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    assert inspect.getsource(load_example().chat_payload) == block


# ---- The README's "Build and run" section, command by command, against the example host ---------

def readme_commands():
    """The shell commands of the fenced sh blocks of README.md's "Build and run" section, each
    whole (continuation lines and quoted newlines joined), less those a test cannot run: the
    build, starting a host, a real provider's (UPSTREAM_API_KEY) and npm's."""
    import re
    import shlex
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.split(r"^## Build and run[ \t]*$", text, maxsplit=1, flags=re.M)[1]
    section = re.split(r"^## ", section, maxsplit=1, flags=re.M)[0]
    commands = []
    for block in re.findall(r"^```(?:sh|bash|shell)[ \t]*\n(.*?)^```", section, re.S | re.M):
        pending = ""
        for line in block.splitlines():
            pending += line + "\n"
            if line.endswith("\\"):
                continue
            try:
                shlex.split(pending)
            except ValueError:  # a quotation still open: the command goes on
                continue
            if pending.strip():
                commands.append(pending.strip())
            pending = ""
        assert not pending.strip(), "unfinished command in README: " + pending
    skipped = (r"install-deps\.sh", r"\bcmake\b", r"\bexamples/\S+\.py", r"UPSTREAM_API_KEY", r"\bnpm\b")
    return [c for c in commands if not any(re.search(pattern, c) for pattern in skipped)]


def readme_answer_checks():
    """(pattern of the path a command calls, check of its answer given the output, the command and
    its directory): each command that calls the gateway must pass the first check its path matches."""
    def json_of(out):
        return json.loads(out)

    def chat(out, command, _):
        if '"stream": true' not in command:
            return json_of(out)["object"] == "chat.completion"
        frames = [f for f in out.split("\n\n") if f.strip()]
        chunks = [json.loads(f[len("data: "):]) for f in frames[:-1]]
        text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks if c["choices"])
        return frames[-1] == "data: [DONE]" and text.startswith("Hello from the stand-in provider.")

    def speech(out, command, directory):
        import re
        with open(os.path.join(directory, re.search(r"-o (\S+)", command).group(1).strip("'\"")), "rb") as f:
            return f.read(4) == b"RIFF"

    return [
        (r"/v1/chat/completions", chat),
        (r"/v1/responses", lambda out, *_: json_of(out)["status"] == "completed"),
        (r"/v1/messages", lambda out, *_: json_of(out)["type"] == "message"),
        (r"/v1/models", lambda out, *_: [m["id"] for m in json_of(out)["data"]] == MODELS),
        (r"/health/ready", lambda out, *_: json_of(out) == {"status": "ready"}),
        (r"/v1/images/generations", lambda out, *_: len(json_of(out)["data"]) == 1),
        (r"/v1/embeddings", lambda out, *_: json_of(out)["object"] == "list"),
        (r"/v1/audio/speech", speech),
        (r"/v1/audio/transcriptions", lambda out, *_: json_of(out)["text"].startswith("stand-in transcript")),
        (r"/v1/decisions", lambda out, *_: json_of(out)["answers"][0]["name"] == "reply_needed"),
        (r"/v1/files", lambda out, *_: json_of(out)["object"] == "file" and json_of(out)["purpose"] == "batch"),
        (r"/v1/batches/\S+/cancel", lambda out, *_: json_of(out)["status"] == "cancelled"),
        (r"/v1/batches/\S+", lambda out, *_: json_of(out)["object"] == "batch"),
        (r"/v1/batches\?", lambda out, *_: json_of(out)["object"] == "list" and len(json_of(out)["data"]) == 1),
        (r"/v1/batches", lambda out, *_: json_of(out)["status"] == "validating"),
    ]


def test_readme_build_and_run_commands_answer_against_the_example_host(host, tmp_path):
    import re
    commands = readme_commands()
    assert any("/v1/files" in c for c in commands) and any("/cancel" in c for c in commands)
    # One shell runs them in order (a later command may use an earlier one's file or variable);
    # a marker after each command gives its exit status and ends its output.
    address = r"(?:127\.0\.0\.1|localhost):8080"
    script = "".join("%s\nprintf '\\n@@readme-command %d %%d@@\\n' $?\n" % (re.sub(address, host.url[7:], c), i)
                     for i, c in enumerate(commands))
    done = subprocess.run(["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    pieces = re.split(r"\n@@readme-command (\d+) (\d+)@@\n", done.stdout)
    outputs = pieces[0::3][:-1]
    assert [int(i) for i in pieces[1::3]] == list(range(len(commands))), done.stderr
    checks = readme_answer_checks()
    for command, output, status in zip(commands, outputs, pieces[2::3]):
        assert status == "0", (command, output, done.stderr)
        called = re.search(address + r"(/[^\s'\"]*)", command)
        if not called:
            continue
        if output.strip().startswith("{"):
            answer = json.loads(output)
            assert answer.get("error") is None and answer.get("type") != "error", (command, output)
        check = next((check for pattern, check in checks if re.match(pattern, called.group(1))), None)
        assert check, "no check for a README command: " + command
        assert check(output.strip(), command, tmp_path), (command, output)
