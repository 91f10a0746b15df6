"""POST /v1/responses end to end: the continuation's `remember` and the attempt's `settle` reach
the host as one pair, `remember` first, run back to back by one bridge thread, whether the answer
is streamed, collected or ended without output; a `remember` that fails still leaves the attempt
settled, and the client then gets the failure."""
import threading

import httpx
import pytest

from support.fake_provider_server import Reply, sse_named
from support.gateway import PublicError, serving
from test_responses_route import KEY, Served, calls_after_admit, events_of, provider_reply

REFUSED = PublicError({"status_code": 503, "code": "continuation_unavailable", "message": "cannot remember",
                       "type": "api_error"})


def empty_reply():
    """A provider answer that ends without any output (the ladder remembers and settles it)."""
    response = {"id": "resp_provider", "object": "response", "status": "completed", "output": [],
                "usage": {"input_tokens": 4, "output_tokens": 0, "total_tokens": 4}}
    return Reply(pieces=[sse_named([
        ("response.created", {"type": "response.created", "response": dict(response, status="in_progress")}),
        ("response.completed", {"type": "response.completed", "response": response})])])


class Threads:
    """Scripted `remember` and `settle` that note the bridge thread each ran on."""

    def __init__(self, remember_fails):
        self.lock = threading.Lock()
        self.seen = []
        self.remember_fails = remember_fails

    def note(self, method):
        with self.lock:
            self.seen.append((method, threading.get_native_id()))

    def remember(self, argument):
        self.note("remember")
        if self.remember_fails:
            raise REFUSED
        return "{}"

    def settle(self, argument):
        self.note("settle")
        return "{}"


@pytest.fixture
def serve():
    yield from serving(Served)


@pytest.mark.parametrize("remember_fails", [False, True], ids=["remembered", "remember-fails"])
@pytest.mark.parametrize("answer", ["streamed", "collected", "without-output-streamed", "without-output-collected"])
def test_remember_then_settle_as_one_pair_and_a_failed_remember_still_settles(serve, answer, remember_fails):
    threads = Threads(remember_fails)
    stream = answer.endswith("streamed")
    reply = empty_reply() if answer.startswith("without-output") else provider_reply(["Hel", "lo"])
    served = serve([reply], stream=stream, maximum_total_attempts=1,
                   script={"remember": threads.remember, "settle": threads.settle})
    r = httpx.post(served.url, headers=KEY, content=b'{"stream":true}' if stream else b"{}", timeout=20)

    assert calls_after_admit(served.plane) == ["start_attempt", "remember", "settle"]
    (first, first_thread), (second, second_thread) = threads.seen
    assert (first, second) == ("remember", "settle")
    assert first_thread == second_thread, "both calls ran on one bridge thread"
    # The attempt ended well and is settled so, whatever `remember` answered.
    assert [s["outcome"] for s in served.plane.arguments("settle")] == ["completed"]
    assert [s["finalize"] for s in served.plane.arguments("settle")] == [True]

    if not remember_fails:
        assert r.status_code == 200, r.text
        if stream:
            assert events_of(r.text)[-1][0] == "response.completed"
        else:
            assert r.json()["status"] == "completed"
    elif answer == "streamed":
        # The stream was already open: it ends without its final events.
        assert r.status_code == 200
        assert "response.completed" not in r.text
    else:
        assert r.status_code == 503, r.text
        assert r.json()["error"]["code"] == "continuation_unavailable"
