"""A collector with synchronous delivery in front of a sink that refuses or holds its records: the
end of a captured answer waits for the sink only until the request's deadline, then ends with an
error while the record stays in delivery; the waiting hand-overs hold no thread of the blocking
pool, so a transcription measured meanwhile is answered."""
import itertools
import json
import os
import threading
import time

import httpx
import pytest

import qvn_gateway_native as gw
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Reply, openai_stream_reply
from support.gateway import RunningGateway, ServedRoute, eventually, serving
from test_audio_routes import TRANSCRIPTIONS, wav_bytes

CHAT = "/v1/chat/completions"
KEY = {"authorization": "Bearer client-key"}
IDS = itertools.count(1)
TIMEOUT = 2.0


def config(**overrides):
    value = {
        "delivery": {"maximum_records": 32, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 32,
        "maximum_pending_bytes": 16 << 20,
        "maximum_request_bytes": 1 << 20,
        "maximum_response_bytes": 256 << 10,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    value.update(overrides)
    return json.dumps(value)


class Sink:
    """A one-record sink that raises while `refusing` is set and waits on `gate` (at most 20 s)."""

    def __init__(self, refusing=False):
        self.lock = threading.Lock()
        self.refusing = refusing
        self.gate = threading.Event()
        self.gate.set()
        self.calls = 0
        self.taken = []

    def __call__(self, text):
        with self.lock:
            self.calls += 1
        self.gate.wait(20)
        if self.refusing:
            raise RuntimeError("sink unavailable")
        with self.lock:
            self.taken.append(json.loads(text)["request"]["request_id"])

    def called(self):
        with self.lock:
            return self.calls


class Captured(ServedRoute):
    """Chat answers captured under fresh request ids and transcriptions (not captured), both
    served by one gateway whose requests have a deadline of `TIMEOUT` seconds."""

    def __init__(self, collector, stream):
        self.provider = FakeProvider([openai_stream_reply(["Hel", "lo"])])
        self.provider.__enter__()
        self.audio = FakeProvider([Reply(status=200, headers=(("content-type", "application/json"),),
                                         pieces=[json.dumps({"text": "hello", "duration": 1.0})], chunked=False)])
        self.audio.__enter__()
        template = admission([rung(self.provider.url())], stream=stream)
        audio_rung = rung(self.audio.url(TRANSCRIPTIONS), payload={"model": "whisper-1", "response_format": "json"})
        transcription = {"request_id": "audio-1", "alias": "audio-alias", "alias_revision_id": "rev-1",
                         "exact_model_id": "canonical-model", "route_reason": "primary", "route": [audio_rung],
                         "billing_modes": ["seconds"], "maximum_total_attempts": 1,
                         "maximum_same_deployment_attempts": 1, "maximum_audio_milli": 1000}
        self.request_ids = []

        def admit(argument):
            request_id = "req-%d" % next(IDS)
            self.request_ids.append(request_id)
            assert collector.begin(json.dumps({
                "request_id": request_id,
                "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
                "protocol": "chat_completions", "model_id": None,
                "context": {"schema_version": 1, "request": {"messages": [{"role": "user", "content": "hi"}]}}}))
            return json.dumps({**template, "request_id": request_id})

        self.plane = ChatControlPlane(template, {"admit": admit, "admit_transcription": json.dumps(transcription)})
        self.gateway = RunningGateway(self.plane, {"request_timeout_seconds": TIMEOUT}, capture=collector)
        self.gateway.__enter__()

    def close(self):
        try:
            super().close()
        finally:
            self.audio.close()

    def chat(self, stream):
        """(bytes received, error type or None, seconds taken) of one chat request."""
        started = time.monotonic()
        received = b""
        try:
            with httpx.Client(timeout=httpx.Timeout(15.0)) as c:
                with c.stream("POST", self.gateway.url + CHAT, headers=KEY,
                              content=json.dumps({"stream": stream}).encode()) as r:
                    assert r.status_code == 200
                    for piece in r.iter_raw():
                        received += piece
        except httpx.HTTPError as e:
            return received, type(e), time.monotonic() - started
        return received, None, time.monotonic() - started


@pytest.fixture
def served():
    yield from serving(Captured)


@pytest.mark.parametrize("stream", [False, True], ids=["collected", "streamed"])
def test_a_sink_that_refuses_every_record_ends_the_answer_with_an_error_by_the_deadline(served, stream):
    sink = Sink(refusing=True)
    collector = gw.CaptureCollector(config(), sink)
    route = served(collector, stream)
    received, error, seconds = route.chat(stream)
    # The body ends by the deadline, without its normal end: a cut connection, not a timeout.
    assert error is httpx.RemoteProtocolError
    assert seconds < TIMEOUT + 8
    if stream:
        assert b"data: [DONE]" in received
    else:
        assert b'"content":"Hello"' not in received
    # Refused attempts count as failures; the record is still in delivery, neither lost nor taken.
    pending, _, successes, failures, overloads, skips = collector.counts()
    assert (pending, successes, overloads, skips) == (1, 0, 0, 0)
    assert failures >= 1
    # Once the sink takes records again, the record is delivered after all.
    sink.refusing = False
    assert eventually(lambda: sink.taken == route.request_ids)
    assert collector.counts()[:3] == (0, 0, 1)
    assert collector.close(5.0) is True


def test_held_hand_overs_leave_the_blocking_pool_free_and_end_by_their_deadline(served):
    sink = Sink()
    sink.gate.clear()
    collector = gw.CaptureCollector(config(), sink)
    route = served(collector, False)
    # More answers waiting for the sink than the blocking pool has threads (one per CPU).
    count = (os.cpu_count() or 2) + 2
    results = [None] * count

    def one(i):
        results[i] = route.chat(False)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    try:
        assert eventually(lambda: sink.called() == 1 and collector.counts()[0] == count)
        # The audio probe runs on the blocking pool: answered while every hand-over waits.
        r = httpx.post(route.gateway.url + TRANSCRIPTIONS, headers=KEY, timeout=10,
                       files={"file": ("clip.wav", wav_bytes(1.0), "audio/wav")}, data={"model": "audio-alias"})
        assert r.status_code == 200, r.text
        assert r.json()["text"] == "hello"
        for t in threads:
            t.join(TIMEOUT + 10)
        # Each answer ended by its own deadline with the hand-over's error, the sink still held.
        assert all(error is httpx.RemoteProtocolError and seconds < TIMEOUT + 8 for _, error, seconds in results)
        assert sink.called() == 1
    finally:
        sink.gate.set()
        for t in threads:
            t.join(20)
    # Every record stayed in delivery and is taken once the sink goes on.
    assert eventually(lambda: sorted(sink.taken) == sorted(route.request_ids))
    assert collector.counts()[:4] == (0, 0, count, 0)
    assert collector.close(5.0) is True
