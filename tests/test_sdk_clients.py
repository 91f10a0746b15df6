"""The encoders' fixtures read by the official OpenAI and Anthropic SDKs for Node.js.

A local server on 127.0.0.1 answers each request with the fixture of its scenario: the stream
when the client asks for one (written in small pieces, so frames arrive split), else the
non-streamed body. The SDKs must accept every stream and accumulate the body's message.
Install the clients with tests/node/install.sh; without them the test is skipped.
"""
import json
import os
import re
import shutil
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_DIR = os.path.join(HERE, "node")
FIXTURES = os.path.join(HERE, "fixtures", "encode")

CHAT = ["text", "tool_calls", "parallel_tools", "refusal", "length", "carrier"]
MESSAGES = ["text", "tool_calls", "parallel_tools", "thinking", "citations", "server_tools", "length", "carrier"]
FAILURES = [("openai", "failed", "provider stream failed"),
            ("anthropic", "refused", "provider refused the request"),
            ("anthropic", "failed", "slow down")]

ROUTE = re.compile(r"^/(openai|anthropic)/([a-z_]+)/v1/(chat/completions|messages)$")


def node_available():
    return shutil.which("node") is not None and os.path.isdir(os.path.join(NODE_DIR, "node_modules", "openai")) \
        and os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@anthropic-ai", "sdk"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        match = ROUTE.match(self.path)
        if not match:
            self.send_error(404)
            return
        api, name, _ = match.groups()
        suffix = "chat" if api == "openai" else "messages"
        streamed = bool(request.get("stream"))
        path = os.path.join(FIXTURES, f"{name}.{suffix}.{'sse' if streamed else 'json'}")
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("content-type", "text/event-stream; charset=utf-8" if streamed else "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        # Odd-sized pieces split frames, lines and UTF-8 sequences.
        for start in range(0, len(body), 37):
            self.wfile.write(body[start:start + 37])
            self.wfile.flush()


@pytest.fixture(scope="module")
def server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.skipif(not node_available(), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_sdks_accept_every_stream_and_agree_with_the_body(server):
    cases = [{"api": "openai", "name": n} for n in CHAT] + [{"api": "anthropic", "name": n} for n in MESSAGES]
    cases += [{"api": api, "name": name, "error": error} for api, name, error in FAILURES]
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run(["node", os.path.join(NODE_DIR, "sdk_clients.mjs"),
                           json.dumps({"base": server, "cases": cases})],
                          cwd=NODE_DIR, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert [(r["api"], r["name"]) for r in results] == [(c["api"], c["name"]) for c in cases]
    failures = [f"{r['api']}/{r['name']}: {p}" for r in results for p in r["problems"]]
    assert not failures, "\n".join(failures)
