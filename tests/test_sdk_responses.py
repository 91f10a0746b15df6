"""The Responses encoder read by the official OpenAI SDK for Node.js.

A local server on 127.0.0.1 answers each request with the encoding of its scenario's events:
the stream of encode_responses_fixture when the client asks for one (written in small pieces,
so frames arrive split), else the body of completed_responses_fixture. The SDK must accept
every stream, and its accumulated final response must equal that body. Install the client
with tests/node/install.sh; without it the test is skipped.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import qvn_gateway_native as gw

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_DIR = os.path.join(HERE, "node")
FIXTURES = os.path.join(HERE, "fixtures", "encode_responses")
CREATED = 1700000000
ROUTE = re.compile(r"^/responses/([a-z_]+)/v1/responses$")

# The failed stream ends on "response.failed": the SDK reports it as an error.
FAILURES = {"failed": "upstream connection reset"}


def node_available():
    return shutil.which("node") is not None and os.path.isdir(os.path.join(NODE_DIR, "node_modules", "openai"))


def read(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8", newline="") as f:
        return f.read()


def inputs(name):
    envelope = read(name + ".envelope.json") if os.path.exists(os.path.join(FIXTURES, name + ".envelope.json")) else "{}"
    return ["req-" + name, "gpt-test", CREATED, envelope, read(name + ".events.json")]


NAMES = sorted(os.path.basename(p)[:-len(".events.json")] for p in glob.glob(os.path.join(FIXTURES, "*.events.json")))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        match = ROUTE.match(self.path)
        if not match or match.group(1) not in NAMES:
            self.send_error(404)
            return
        name = match.group(1)
        streamed = bool(request.get("stream"))
        if streamed:
            body = "".join(gw.encode_responses_fixture(*inputs(name))).encode()
        else:
            body = gw.completed_responses_fixture(*inputs(name)).encode()
        self.send_response(200)
        self.send_header("content-type", "text/event-stream; charset=utf-8" if streamed else "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        # Odd-sized pieces split frames, lines and UTF-8 sequences.
        for start in range(0, len(body), 41):
            self.wfile.write(body[start:start + 41])
            self.wfile.flush()


@pytest.fixture(scope="module")
def server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.skipif(not node_available(), reason="SDK client not installed (run tests/node/install.sh)")
def test_openai_sdk_reads_every_stream_to_the_collected_body(server):
    assert len(NAMES) >= 10
    cases = []
    for name in NAMES:
        if name in FAILURES:
            cases.append({"name": name, "expected": None, "error": FAILURES[name]})
        else:
            cases.append({"name": name, "expected": json.loads(gw.completed_responses_fixture(*inputs(name)))})
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run(["node", os.path.join(NODE_DIR, "responses_client.mjs"),
                           json.dumps({"base": server, "cases": cases})],
                          cwd=NODE_DIR, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert [r["name"] for r in results] == [c["name"] for c in cases]
    failures = [f"{r['name']}: {p}" for r in results for p in r["problems"]]
    assert not failures, "\n".join(failures)
    # The SDK's own accumulation of text and argument deltas was compared too.
    accumulated = {r["name"]: r["accumulated"] for r in results}
    for name in ("text", "function_call", "incomplete", "provider_message", "parallel_tools"):
        assert accumulated[name] >= 1, (name, sorted(accumulated.items()))
