"""A keyed (Idempotency-Key) streamed answer that ends in a failure gives its key up before the
client sees the failure: the requests waiting on the key get 409 "idempotency_replay_unavailable"
and a retry with the key runs anew, on Chat Completions as on Responses. A stream that ends as an
answer (completed, incomplete, or the provider's content filter) is still stored and replayed.

Each case holds the owner's `admit` until the waiters have claimed the key, so that they join the
owner rather than own the key themselves."""
import collections
import itertools
import json
import threading
import time
from dataclasses import dataclass
from typing import Callable

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import (Cut, FakeProvider, Reply, Stall, chat_chunk, openai_text_stream, sse_data,
                                          sse_named)
from support.gateway import RunningGateway, ServedRoute, serving
from test_chat_route import Reader
from test_responses_route import events_of, provider_events, responses_rung

KEYED = {"authorization": "Bearer client-key", "idempotency-key": "key-1"}
UNAVAILABLE = {"message": "The original keyed request ended before publishing a replayable result.",
               "type": "api_error", "param": "Idempotency-Key", "code": "idempotency_replay_unavailable"}
WAITERS = 2


# ---- The two routes: their provider streams and how their answers end ----------------------------


def chat_frames(texts, end="stop"):
    return openai_text_stream(texts, finish_reason=end)


def responses_frames(texts, end="completed"):
    events = provider_events(texts)
    if end == "incomplete":
        name, data = events[-1]
        response = dict(data["response"], status="incomplete", incomplete_details={"reason": "max_output_tokens"})
        events[-1] = ("response.incomplete", {"type": "response.incomplete", "response": response})
    return [sse_named([event]) for event in events]


def blocks(body):
    """The SSE blocks of a body, keepalive comments left out."""
    return [b for b in body.split("\n\n") if b and not b.startswith(":")]


def without_keepalives(body):
    return "".join(b + "\n\n" for b in blocks(body))


def chat_ending(body):
    """'answer' for a Chat body whose last chunk has a finish reason, 'failure' for one that ends
    with an error frame; either way the body ends with the sentinel."""
    got = blocks(body)
    assert got[-1] == "data: [DONE]", got[-3:]
    last = json.loads(got[-2][len("data: "):])
    if "error" in last:
        return "failure"
    finishing = [json.loads(b[len("data: "):])["choices"] for b in got[:-1]]
    assert any(c and c[0]["finish_reason"] for c in finishing), got[-3:]
    return "answer"


def responses_ending(body):
    names = [name for name, _ in events_of(body)]
    if names[-1] in ("response.completed", "response.incomplete"):
        return "answer"
    assert names[-1] == "response.failed", names[-3:]
    return "failure"


@dataclass
class Route:
    path: str
    make_rung: Callable
    frames: Callable
    opening: int  # provider frames up to and including the first text delta
    error_frame: bytes  # the provider declaring a failure inside its stream
    ending: Callable
    text_of: Callable  # the answer text a body carries


ROUTES = {
    "chat": Route("/v1/chat/completions", lambda p, t: rung(p.url(), timeout_seconds=t), chat_frames, 2,
                  sse_data([{"error": {"message": "the model crashed", "type": "server_error", "code": None}}], done=False),
                  chat_ending,
                  lambda body: "".join(json.loads(b[len("data: "):])["choices"][0]["delta"].get("content") or ""
                                       for b in blocks(body)[:-1]
                                       if json.loads(b[len("data: "):]).get("choices"))),
    "responses": Route("/v1/responses", lambda p, t: responses_rung(p, timeout_seconds=t), responses_frames, 4,
                       sse_named([("error", {"type": "error", "code": "server_error", "message": "the model crashed"})]),
                       responses_ending,
                       lambda body: "".join(d["delta"] for n, d in events_of(body)
                                            if n == "response.output_text.delta")),
}


class Served(ServedRoute):
    """A provider answering `replies` in turn, a control plane admitting one streamed route to it
    (each admitted request its own request id, the first held in `admit` until
    `release_admit` is set), and the gateway."""

    def __init__(self, route, replies, config=None, timeout_seconds=30.0):
        self.route = ROUTES[route]
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        admitted = admission([self.route.make_rung(self.provider, timeout_seconds)], stream=True)
        self.release_admit = threading.Event()
        numbers = itertools.count(1)
        lock = threading.Lock()

        def admit(argument):
            with lock:
                number = next(numbers)
            if number == 1:
                assert self.release_admit.wait(20)
            return json.dumps(dict(admitted, request_id="req-%d" % number))

        self.plane = ChatControlPlane(admitted, {"admit": admit, "remember": "{}"})
        self.gateway = RunningGateway(self.plane, config)
        self.gateway.__enter__()
        self.url = self.gateway.url + self.route.path


@pytest.fixture
def serve():
    yield from serving(Served)


def post(url):
    return httpx.post(url, headers=KEYED, content=b"{}", timeout=30)


def owner_and_waiters(served, stop_after=None):
    """The owner's stream (a Reader) and the answers of the requests that waited on its key."""
    owner = Reader(served.url, headers=KEYED, stop_after=stop_after)
    served.plane.wait_for("admit")
    answers = [None] * WAITERS

    def wait(i):
        answers[i] = post(served.url)

    threads = [threading.Thread(target=wait, args=(i,), daemon=True) for i in range(WAITERS)]
    for thread in threads:
        thread.start()
    served.plane.wait_for("claim_scope", 1 + WAITERS)
    # Each claim follows its claim_scope reply at once: this leaves them time to join the owner.
    time.sleep(0.3)
    served.release_admit.set()
    return owner, threads, answers


def final_ends(plane):
    """Per request id, how many final settlements and abandons the host heard."""
    ends = collections.Counter()
    for settle in plane.arguments("settle"):
        if settle["finalize"]:
            ends[settle["request_id"]] += 1
    for abandon in plane.arguments("abandon"):
        ends[abandon["request_id"]] += 1
    return dict(ends)


# ---- A stream that fails gives its key up --------------------------------------------------------


@dataclass
class Failing:
    name: str
    tail: Callable  # the provider's pieces after the opening: given the route and the gate
    failure_class: str
    config: dict = None
    timeout_seconds: float = 30.0
    client_leaves: bool = False


FAILURES = [
    Failing("provider cut mid-stream", lambda route, gate: [Cut()], "transport"),
    Failing("provider idle past the rung timeout", lambda route, gate: [gate], "transport", timeout_seconds=0.5),
    Failing("request deadline", lambda route, gate: [gate], "timeout", config={"request_timeout_seconds": 2.0}),
    Failing("owner's client gone then provider cut", lambda route, gate: [gate, Cut()], "transport",
            client_leaves=True),
    Failing("provider's own error event", lambda route, gate: [route.error_frame], "provider_internal"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c.name for c in FAILURES])
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_a_keyed_stream_that_fails_gives_its_key_up_and_the_retry_runs_anew(serve, route, case):
    gate = Stall(timeout=30)
    frames = ROUTES[route].frames(["Hel", "lo"])
    first = Reply(pieces=frames[:ROUTES[route].opening] + case.tail(ROUTES[route], gate))
    served = serve(route, [first, Reply(pieces=ROUTES[route].frames(["again"]))], case.config,
                   case.timeout_seconds)
    try:
        owner, waiters, answers = owner_and_waiters(served, stop_after="Hel" if case.client_leaves else None)
        if case.client_leaves:
            owner.finish()
            time.sleep(0.2)  # the gateway sees the client gone before the provider's cut
            gate.event.set()
        else:
            body = owner.finish()
            assert owner.status == 200
            assert served.route.ending(body) == "failure", body[-400:]
        for thread in waiters:
            thread.join(30)
        for answer in answers:
            assert answer.status_code == 409, answer.text
            assert answer.json() == {"error": UNAVAILABLE}
        # The waiters' 409s come when the key is given up; the settlement follows.
        settle = served.plane.wait_for_arguments("settle")[0]
        assert (settle["request_id"], settle["outcome"], settle["failure"]["failure_class"]) == (
            "req-1", "failed", case.failure_class)

        # The retry is a new owner: one new provider call, and its answer is the key's.
        retry = post(served.url)
        assert retry.status_code == 200, retry.text
        assert served.route.ending(retry.text) == "answer"
        assert served.route.text_of(retry.text) == "again"
        assert len(served.provider.requests) == 2
        again = post(served.url)
        assert again.content == retry.content
        assert len(served.provider.requests) == 2
        assert served.plane.methods_called().count("admit") == 2
        assert final_ends(served.plane) == {"req-1": 1, "req-2": 1}
    finally:
        gate.event.set()
        served.release_admit.set()


def test_a_retry_as_soon_as_the_failure_is_seen_runs_anew_while_the_failed_settlement_is_pending(serve):
    # A Responses stream shows its failure before it settles: the key is already given up by then,
    # so a client retrying at once becomes the new owner instead of waiting on the failed one.
    settle_held = threading.Event()
    frames = ROUTES["responses"].frames(["Hel", "lo"])
    served = serve("responses", [Reply(pieces=frames[:4] + [Cut()]), Reply(pieces=ROUTES["responses"].frames(["again"]))])
    held = [True]

    def settle(argument):
        if held[0]:
            held[0] = False
            assert settle_held.wait(20)
        return "{}"

    served.plane.script["settle"] = settle
    served.release_admit.set()
    owner = Reader(served.url, headers=KEYED)
    try:
        assert owner.wait_for("event: response.failed\n")
        retry = post(served.url)
        assert retry.status_code == 200, retry.text
        assert served.route.text_of(retry.text) == "again"
        assert not owner.done.is_set()  # the failed stream is still settling
    finally:
        settle_held.set()
    owner.finish()
    assert final_ends(served.plane) == {"req-1": 1, "req-2": 1}


# ---- A stream that ends as an answer is kept -----------------------------------------------------


STORED = [("chat", "stop"), ("chat", "length"), ("chat", "content_filter"),
          ("responses", "completed"), ("responses", "incomplete")]


@pytest.mark.parametrize("route, end", STORED, ids=["%s %s" % c for c in STORED])
def test_a_keyed_stream_that_ends_as_an_answer_is_replayed_byte_for_byte(serve, route, end):
    served = serve(route, [Reply(pieces=ROUTES[route].frames(["Hel", "lo"], end))])
    owner, waiters, answers = owner_and_waiters(served)
    body = owner.finish()
    assert owner.status == 200 and served.route.ending(body) == "answer", body[-400:]
    for thread in waiters:
        thread.join(30)
    for answer in answers:
        assert answer.status_code == 200, answer.text
        assert answer.text == without_keepalives(body)
    replayed = post(served.url)
    assert replayed.content == answers[0].content
    assert len(served.provider.requests) == 1
    assert served.plane.methods_called().count("admit") == 1
    assert final_ends(served.plane) == {"req-1": 1}


# ---- The claim_scope reply as an array -----------------------------------------------------------


@pytest.mark.parametrize("reply", [
    ["org-1", "ident-1", "rev-1", "chat_completions", "a" * 64, "c" * 64, None],
    ["org-1", "ident-1", "rev-1", "chat_completions", "a" * 64, "c" * 64],
], ids=["seven values", "the revision left out"])
def test_a_claim_scope_reply_in_array_form_reads_in_key_table_order(reply):
    provider = FakeProvider([Reply(pieces=chat_frames(["once"]))])
    with provider:
        plane = ChatControlPlane(admission([rung(provider.url())]), {"claim_scope": json.dumps(reply)})
        with RunningGateway(plane) as gateway:
            url = gateway.url + ROUTES["chat"].path
            first, second = post(url), post(url)
        assert first.status_code == 200, first.text
        assert second.content == first.content
        assert len(provider.requests) == 1
        assert plane.arguments("admit")[0]["claimed_guardrail_revision"] is None
