"""Hosted tool search end to end: a client that leaves, or an input gate that fails, while the
host runs a `tool_search_round` still has every round the host reported counted
(`tool_search_requests`) in the request's one final settlement, whose outcome the release of the
request (or the gate's failure) decides."""
import json
import socket
import threading

import httpx
import pytest

from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Reply, chat_chunk, openai_stream_reply, sse_data, usage_chunk
from support.gateway import RunningGateway, ServedRoute, eventually, serving, wait_for_close

KEY = {"authorization": "Bearer client-key"}
ROUTES = {"chat": "/v1/chat/completions", "responses": "/v1/responses"}


def search_call(call_id):
    """A provider turn that only calls the hosted search tool."""
    start = {"role": "assistant", "content": None, "tool_calls": [
        {"index": 0, "id": call_id, "type": "function", "function": {"name": "tool_search", "arguments": ""}}]}
    arguments = {"tool_calls": [{"index": 0, "function": {"arguments": '{"query":"weather"}'}}]}
    return Reply(pieces=[sse_data([chat_chunk(start), chat_chunk(arguments), chat_chunk({}, "tool_calls"),
                                   usage_chunk(7, 3)])])


def found(call_id):
    return {"call_id": call_id, "query": "weather", "matched": ["get_weather"]}


class Served(ServedRoute):
    """A provider whose turns call the search tool, and a control plane admitting its route with
    hosted tool search."""

    def __init__(self, route, round_answers, script=None, **admitted):
        self.provider = FakeProvider([search_call("call_1"), search_call("call_2"), openai_stream_reply(["done"])])
        self.provider.__enter__()
        self.route = ROUTES[route]
        self.admitted = admission([rung(self.provider.url("/chat"))], maximum_total_attempts=4,
                                  tool_search={"tool_name": "tool_search", "max_rounds": 3}, **admitted)
        answers = iter(round_answers)
        self.plane = ChatControlPlane(self.admitted, dict({"remember": "{}",
                                                           "tool_search_round": lambda argument: next(answers)(argument)},
                                                          **(script or {})),
                                      depths=[0, 0, 0, 0])
        self.gateway = RunningGateway(self.plane)
        self.gateway.__enter__()

    def granted(self, *rounds):
        return json.dumps({"wire": rung(self.provider.url("/chat")), "rounds": list(rounds)})


@pytest.fixture
def serve():
    yield from serving(Served)


def leave_during_round(served, gone, rounds_before=0):
    """Sends one request on a socket of its own and leaves once the host runs the round after
    `rounds_before` earlier ones; `gone` is set once the gateway has dropped the request."""
    body = b"{}"
    head = ("POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer client-key\r\n"
            "content-type: application/json\r\ncontent-length: %d\r\n\r\n" % (served.route, len(body))).encode()
    with socket.create_connection(("127.0.0.1", served.gateway.port), timeout=10) as sock:
        sock.sendall(head + body)
        served.plane.wait_for("tool_search_round", rounds_before + 1)
        sock.shutdown(socket.SHUT_WR)
        wait_for_close(sock)
    gone.set()


def final_settlement(served):
    assert eventually(lambda: any(s["finalize"] for s in served.plane.arguments("settle")))
    served.gateway.stop()
    settles = served.plane.arguments("settle")
    finals = [s for s in settles if s["finalize"]]
    # The request ended once.
    assert len(finals) == 1 and served.plane.arguments("abandon") == []
    return settles, finals[0]


def held_until(gone, answer):
    def round_answer(argument):
        gone.wait(20)
        if isinstance(answer, BaseException):
            raise answer
        return answer() if callable(answer) else answer
    return round_answer


@pytest.mark.parametrize("route", ["chat", "responses"])
@pytest.mark.parametrize("found_rounds", [1, 2])
def test_a_round_answered_after_the_client_left_is_counted(serve, route, found_rounds):
    gone = threading.Event()
    holder = {}
    served = serve(route, [held_until(gone, lambda: holder["served"].granted(
        *[found("call_1")] * found_rounds))])
    holder["served"] = served
    leave_during_round(served, gone)
    settles, final = final_settlement(served)
    # Settled as a released request settles an attempt whose provider turn completed.
    assert len(settles) == 1
    assert (final["attempt_id"], final["outcome"], final["failure"]) == ("att-1", "completed", None)
    assert final["tool_search_requests"] == found_rounds
    assert len(served.provider.requests) == 1


def test_a_rejected_round_after_an_earlier_one_counts_both(serve):
    gone = threading.Event()
    holder = {}
    rejection = json.dumps({"inspection_failure": {"failure_class": "guardrail", "safe_message": "blocked"},
                            "rounds": [found("call_2")]})
    served = serve("chat", [lambda argument: holder["served"].granted(found("call_1")), held_until(gone, rejection)])
    holder["served"] = served
    leave_during_round(served, gone, rounds_before=1)
    settles, final = final_settlement(served)
    # The first round's attempt was settled when its round was granted; the second one is the
    # request's end, counting the rounds of both replies.
    assert [(s["attempt_id"], s["outcome"], s["finalize"]) for s in settles] == [
        ("att-1", "completed", False), ("att-2", "completed", True)]
    assert final["tool_search_requests"] == 2
    assert len(served.provider.requests) == 2


@pytest.mark.parametrize("answer", [RuntimeError("search backend down"), "not a round reply"])
def test_a_failed_round_after_the_client_left_adds_no_round(serve, answer):
    # A round that failed reports no rounds: the count is what it would be had the client stayed
    # (the rounds of earlier replies, here none), and the outcome the release's.
    gone = threading.Event()
    served = serve("chat", [held_until(gone, answer)])
    leave_during_round(served, gone)
    settles, final = final_settlement(served)
    assert len(settles) == 1
    assert final["outcome"] == "completed"
    assert "tool_search_requests" not in final


@pytest.mark.parametrize("found_rounds", [0, 2])
def test_a_round_running_while_the_input_gate_fails_is_counted(serve, found_rounds):
    """The input gate fails while the host still runs the round: the client gets the gate's
    error, and the request's one settlement, as the gate's failure makes it, counts the rounds
    the host's answer reports."""
    gate_failed = threading.Event()
    holder = {}

    def gate(argument):
        if "tool_search_round" not in holder["served"].plane.methods_called():
            return json.dumps({"action": "pending"})
        gate_failed.set()
        return json.dumps({"action": "error", "failure": {"failure_class": "guardrail", "safe_message": "blocked"}})

    def round_answer(argument):
        served = holder["served"]
        assert gate_failed.wait(20)
        # A settlement that does not wait for this answer follows the gate's at once.
        try:
            served.plane.wait_for("settle", timeout=0.5)
        except AssertionError:
            pass
        return served.granted(*[found("call_1")] * found_rounds)

    served = serve("chat", [round_answer], script={"guardrail_input_status": gate}, guardrail_input_pending=True)
    holder["served"] = served
    r = httpx.post(served.gateway.url + served.route, headers=KEY, content=b"{}", timeout=20)
    assert r.status_code == 400, r.text
    settles, final = final_settlement(served)
    assert len(settles) == 1
    assert (final["attempt_id"], final["outcome"], final["failure"]["failure_class"]) == ("att-1", "failed",
                                                                                           "cancelled")
    assert final["failure"]["safe_message"] == "Generation cancelled before input approval."
    # The rounds the host's reply reports (with none, the count is 0 and left out).
    assert final.get("tool_search_requests") == (found_rounds or None)
    assert len(served.provider.requests) == 1
