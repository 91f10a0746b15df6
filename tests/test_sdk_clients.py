"""The encoders' fixtures read by the official OpenAI and Anthropic SDKs for Node.js.

A local server on 127.0.0.1 answers each request with the fixture of its scenario: the stream
when the client asks for one (written in small pieces, so frames arrive split), else the
non-streamed body. The SDKs must accept every stream and accumulate the body's message.
Install the clients with tests/node/install.sh; without them the test is skipped.
"""
import os
import re

import pytest

from support.sdk_server import node_packages_installed, run_client, serve_answers

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures", "encode")

CHAT = ["text", "tool_calls", "parallel_tools", "refusal", "length", "carrier"]
MESSAGES = ["text", "tool_calls", "parallel_tools", "thinking", "citations", "server_tools", "length", "carrier",
            "refused"]
FAILURES = [("openai", "failed", "provider stream failed"),
            ("anthropic", "refused_without_text", "provider refused the request"),
            ("anthropic", "failed", "slow down")]

ROUTE = re.compile(r"^/(openai|anthropic)/([a-z_]+)/v1/(chat/completions|messages)$")


def node_available():
    return node_packages_installed("openai", "@anthropic-ai/sdk")


def answer(path, request):
    match = ROUTE.match(path)
    if not match:
        return None
    api, name, _ = match.groups()
    suffix = "chat" if api == "openai" else "messages"
    streamed = bool(request.get("stream"))
    with open(os.path.join(FIXTURES, f"{name}.{suffix}.{'sse' if streamed else 'json'}"), "rb") as f:
        return f.read(), streamed


@pytest.fixture(scope="module")
def server():
    with serve_answers(answer) as base:
        yield base


@pytest.mark.skipif(not node_available(), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_sdks_accept_every_stream_and_agree_with_the_body(server):
    cases = [{"api": "openai", "name": n} for n in CHAT] + [{"api": "anthropic", "name": n} for n in MESSAGES]
    cases += [{"api": api, "name": name, "error": error} for api, name, error in FAILURES]
    results = run_client("sdk_clients.mjs", server, cases)
    assert [(r["api"], r["name"]) for r in results] == [(c["api"], c["name"]) for c in cases]
    failures = [f"{r['api']}/{r['name']}: {p}" for r in results for p in r["problems"]]
    assert not failures, "\n".join(failures)
