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

import pytest

import qvn_gateway_native as gw
from support.sdk_server import node_packages_installed, run_client, serve_answers

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures", "encode_responses")
CREATED = 1700000000
ROUTE = re.compile(r"^/responses/([a-z_]+)/v1/responses$")

# The failed stream ends on "response.failed": the SDK reports it as an error.
FAILURES = {"failed": "upstream connection reset"}


def node_available():
    return node_packages_installed("openai")


def read(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8", newline="") as f:
        return f.read()


def inputs(name):
    envelope = read(name + ".envelope.json") if os.path.exists(os.path.join(FIXTURES, name + ".envelope.json")) else "{}"
    return ["req-" + name, "gpt-test", CREATED, envelope, read(name + ".events.json")]


NAMES = sorted(os.path.basename(p)[:-len(".events.json")] for p in glob.glob(os.path.join(FIXTURES, "*.events.json")))


def answer(path, request):
    match = ROUTE.match(path)
    if not match or match.group(1) not in NAMES:
        return None
    name = match.group(1)
    if request.get("stream"):
        return "".join(gw.encode_responses_fixture(*inputs(name))).encode(), True
    return gw.completed_responses_fixture(*inputs(name)).encode(), False


@pytest.fixture(scope="module")
def server():
    with serve_answers(answer, piece=41) as base:
        yield base


@pytest.mark.skipif(not node_available(), reason="SDK client not installed (run tests/node/install.sh)")
def test_openai_sdk_reads_every_stream_to_the_collected_body(server):
    assert len(NAMES) >= 10
    cases = []
    for name in NAMES:
        if name in FAILURES:
            cases.append({"name": name, "expected": None, "error": FAILURES[name]})
        else:
            cases.append({"name": name, "expected": json.loads(gw.completed_responses_fixture(*inputs(name)))})
    results = run_client("responses_client.mjs", server, cases)
    assert [r["name"] for r in results] == [c["name"] for c in cases]
    failures = [f"{r['name']}: {p}" for r in results for p in r["problems"]]
    assert not failures, "\n".join(failures)
    # The SDK's own accumulation of text and argument deltas was compared too.
    accumulated = {r["name"]: r["accumulated"] for r in results}
    for name in ("text", "function_call", "incomplete", "provider_message", "parallel_tools"):
        assert accumulated[name] >= 1, (name, sorted(accumulated.items()))
