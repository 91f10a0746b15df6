"""CaptureCollector end to end: construction and its refusals, records the host begins and settles
reaching a Python sink or batch sink, retries of a sink that raises or refuses, records that can
never be prepared given up, counters, close, and serve's drain of the collector at shutdown."""

import json
import math
import os
import subprocess
import sys
import threading
import time

import pytest

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, RunningGateway, eventually, os_thread_name


def config(**overrides):
    value = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 << 20,
        "maximum_request_bytes": 1 << 20,
        "maximum_response_bytes": 1 << 20,
        "ttl_seconds": 60,
        "settlement_required": True,
    }
    for key, item in overrides.items():
        if isinstance(item, dict) and isinstance(value.get(key), dict):
            value[key] = {**value[key], **item}
        else:
            value[key] = item
    return json.dumps(value)


def request(request_id, model_id=None, messages=None):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
        "protocol": "chat_completions",
        "model_id": model_id,
        "context": {"schema_version": 1, "request": {"model": "m", "messages": messages or [{"role": "user", "content": "hi"}]}},
    })


class Sink:
    """Keeps every record text; raises for the first `failures` calls."""

    def __init__(self, failures=0):
        self.failures = failures
        self.calls = 0
        self.records = []
        self.threads = set()

    def __call__(self, text):
        self.calls += 1
        self.threads.add(os_thread_name())
        if self.calls <= self.failures:
            raise RuntimeError("not stored yet")
        self.records.append(json.loads(text))
        return False  # any answer counts as taken


def test_surface_and_fresh_counts():
    collector = gw.CaptureCollector(config(), Sink())
    assert collector.counts() == (0, 0, 0, 0, 0, 0)
    assert collector.maintenance_failures() == 0
    assert gw.CaptureCollector.__doc__.endswith(
        "One collector shared by the authority adapter, native server and storage destination.")
    signatures = {
        "begin": "($self, request_json)",
        "begin_bytes": "($self, request_json)",
        "select_model": "($self, request_id, model_id)",
        "settle": "($self, request_id, keep_prompt, keep_response)",
        "close": "($self, timeout_seconds=10.0)",
        "counts": "($self)",
        "maintenance_failures": "($self)",
        "batched": "(config_json, sink, *, completion_references=False, bytes_output=False)",
    }
    for name, signature in signatures.items():
        assert getattr(gw.CaptureCollector, name).__text_signature__ == signature, name
    assert collector.close(1.0) is True


@pytest.mark.parametrize(
    "config_json, sink, error, message",
    [
        (config(), 42, ValueError, "capture sink must be callable"),
        ("{", 42, ValueError, "capture sink must be callable"),
        ("{", print, ValueError, "invalid capture configuration"),
        (config(maximum_record=1), print, ValueError, "invalid capture configuration"),
        (config(ttl_seconds=60.0), print, ValueError, "invalid capture configuration"),
        (config(ttl_seconds=0), print, ValueError, "invalid capture collector bounds"),
        (config(delivery={"maximum_records": 4097}), print, ValueError, "invalid capture delivery bounds"),
        (config(spill={"directory": " ", "maximum_bytes": 1, "maximum_queued_bytes": 1,
                       "maximum_inflight_bytes": 0, "part_threshold_bytes": 1}),
         print, ValueError, "capture spill requires a destination that accepts split records"),
        (config(delivery={"maximum_bytes": 6291711}), print, ValueError,
         "capture byte budget must fit destination preparation and one record"),
        (b"{}", print, TypeError, "config_json"),
    ],
)
def test_constructor_refusals(config_json, sink, error, message):
    with pytest.raises(error) as raised:
        gw.CaptureCollector(config_json, sink)
    assert message in str(raised.value)


def test_smallest_budget_and_null_spill_are_accepted():
    gw.CaptureCollector(config(delivery={"maximum_bytes": 6291712}), print).close(1.0)
    gw.CaptureCollector(config(spill=None), print).close(1.0)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.begin(b"{}"), TypeError),
        (lambda c: c.begin_bytes("{}"), TypeError),
        (lambda c: c.settle("r", 1, True), TypeError),
        (lambda c: c.select_model("r", None), TypeError),
        (lambda c: c.close("soon"), TypeError),
        (lambda c: c.close(-1), ValueError),
        (lambda c: c.close(3600.5), ValueError),
        (lambda c: c.close(math.nan), ValueError),
        (lambda c: c.close(math.inf), ValueError),
    ],
)
def test_argument_refusals(call, error):
    collector = gw.CaptureCollector(config(), print)
    with pytest.raises(error):
        call(collector)
    # A zero timeout is accepted: a drain that may not wait.
    assert collector.close(0) in (True, False)
    assert collector.close(1.0) is True


def test_host_begun_record_reaches_the_sink_on_the_capture_thread():
    sink = Sink()
    collector = gw.CaptureCollector(config(), sink)
    assert collector.begin(request("r1")) is True
    assert collector.begin_bytes(request("r1").encode()) is False  # already pending
    collector.select_model("r1", "gpt-selected")
    assert collector.settle("r1", True, False) is None
    # Synchronous delivery: settle returned once the sink took the record.
    assert len(sink.records) == 1
    record = sink.records[0]
    assert record["schema_version"] == 1
    assert record["request"]["request_id"] == "r1"
    assert record["request"]["model_id"] == "gpt-selected"
    assert record["request"]["scope"] == {"organization_id": "org", "identity_id": "ident", "application_id": "app"}
    assert record["request"]["context"]["request"]["messages"] == [{"role": "user", "content": "hi"}]
    assert record["response"] is None
    assert sink.threads == {"qvn-capture"}
    assert eventually(lambda: collector.counts() == (0, 0, 1, 0, 0, 1))
    assert collector.close(2.0) is True


def test_discarded_and_refused_captures():
    sink = Sink()
    collector = gw.CaptureCollector(config(), sink)
    assert collector.begin("not json") is False
    assert collector.begin(request("r1")) is True
    collector.settle("r1", False, True)
    collector.settle("unknown", True, True)
    assert sink.records == []
    assert collector.counts()[5] == 1
    assert collector.close(1.0) is True
    assert collector.begin(request("r2")) is False


def test_raising_sink_is_retried():
    sink = Sink(failures=2)
    collector = gw.CaptureCollector(config(), sink)
    assert collector.begin(request("r1"))
    collector.settle("r1", True, False)
    assert [r["request"]["request_id"] for r in sink.records] == ["r1"]
    assert sink.calls == 3
    assert eventually(lambda: collector.counts()[2:4] == (1, 2))
    assert collector.close(1.0) is True


def test_record_that_cannot_be_prepared_is_given_up_and_later_records_flow():
    # The record budget fits a small record; the large one's text is over maximum_record_bytes.
    sink = Sink(failures=1)
    collector = gw.CaptureCollector(
        config(delivery={"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 4096}), sink)
    big = [{"role": "user", "content": "x" * 5000}]
    assert collector.begin(request("big", messages=big))
    collector.settle("big", True, False)
    assert collector.begin(request("small"))
    collector.settle("small", True, False)
    assert [r["request"]["request_id"] for r in sink.records] == ["small"]
    # One failure for the record given up, one for the sink's refusal before it took "small".
    assert eventually(lambda: collector.counts()[2:4] == (1, 2))
    assert collector.close(1.0) is True


class ThreadLocalSink:
    """Counts its calls in a threading.local: what a sink keeps per thread (a database connection,
    say) lasts from one call to the next only while the delivery thread keeps its Python thread
    state."""

    def __init__(self):
        self.local = threading.local()
        self.seen = []

    def count(self):
        self.local.calls = getattr(self.local, "calls", 0) + 1
        self.seen.append(self.local.calls)

    def __call__(self, text):
        self.count()

    def batch(self, records):
        self.count()
        return [True] * len(records)


@pytest.mark.parametrize("batched", [False, True])
def test_sink_thread_keeps_its_python_thread_state_between_calls(batched):
    sink = ThreadLocalSink()
    if batched:
        collector = gw.CaptureCollector.batched(config(settlement_required=False, asynchronous_delivery=True),
                                                sink.batch)
    else:
        collector = gw.CaptureCollector(config(), sink)
    for request_id in ("a", "b", "c"):
        assert collector.begin(request(request_id))
        collector.settle(request_id, True, False)
        # One call per record: the batch sink's next record comes after its call.
        assert eventually(lambda: collector.counts()[2] == len(sink.seen) == "abc".index(request_id) + 1)
    assert sink.seen == [1, 2, 3]
    assert collector.close(2.0) is True


EXIT_WHILE_THREADS_END = """
import json
import qvn_gateway_native as gw
config = json.dumps({
    "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
    "maximum_pending_records": 8, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": True})
collectors = []
for i in range(20):
    collector = gw.CaptureCollector(config, lambda text: None)
    collector.begin(json.dumps({
        "request_id": "r", "scope": {"organization_id": "o", "identity_id": "i", "application_id": "a"},
        "protocol": "chat_completions", "model_id": None,
        "context": {"schema_version": 1, "request": {"model": "m", "messages": []}}}))
    collector.settle("r", True, False)
    collectors.append(collector)
# Dropped as the interpreter goes down: each delivery thread ends and lets its Python state go
# while the main thread finalizes.
del collectors
"""


def test_host_exits_cleanly_while_delivery_threads_end():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(gw.__file__))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_THREADS_END], env=env, capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")


class GatedBatchSink:
    """Holds its first call (the gate record alone) until released; answers the second call with
    `answer` and every later one with all true."""

    def __init__(self, answer=None):
        self.answer = answer
        self.entered = threading.Event()
        self.release = threading.Event()
        self.batches = []

    def __call__(self, records):
        if not self.batches:
            self.entered.set()
            self.release.wait(5)
        self.batches.append(records)
        if len(self.batches) == 2 and self.answer is not None:
            return self.answer
        return [True] * len(records)


def batched_with_gate(sink, **flags):
    collector = gw.CaptureCollector.batched(config(settlement_required=False, asynchronous_delivery=True), sink,
                                            **flags)
    assert collector.begin(request("gate"))
    collector.settle("gate", True, False)
    assert sink.entered.wait(5)
    for request_id in ("a", "b", "c"):
        assert collector.begin(request(request_id))
        collector.settle(request_id, True, False)
    sink.release.set()
    return collector


def ids(batch):
    return [json.loads(record)["request"]["request_id"] for record in batch]


@pytest.mark.parametrize(
    "answer, refused",
    [
        ((True, True, True), []),
        ([True, False, True], ["b"]),
        ("abc", ["a", "b", "c"]),
        (1, ["a", "b", "c"]),
        ([1, 1, 1], ["a", "b", "c"]),
        ([True, True], ["a", "b", "c"]),
    ],
)
def test_batch_answer_forms(answer, refused):
    sink = GatedBatchSink(answer)
    collector = batched_with_gate(sink)
    assert eventually(lambda: collector.counts()[2] == 4)
    assert isinstance(sink.batches[1], tuple)
    assert ids(sink.batches[1]) == ["a", "b", "c"]
    # What the answer did not take comes again in the next call.
    if refused:
        assert ids(sink.batches[2]) == refused
    assert collector.counts()[3] == len(refused)
    assert collector.close(2.0) is True


@pytest.mark.parametrize("bytes_output, kind", [(False, str), (True, bytes)])
def test_batch_record_types(bytes_output, kind):
    sink = GatedBatchSink()
    collector = batched_with_gate(sink, bytes_output=bytes_output)
    assert eventually(lambda: collector.counts()[2] == 4)
    records = [record for batch in sink.batches for record in batch]
    assert all(type(record) is kind for record in records)
    assert all(record.startswith('{"schema_version":1' if kind is str else b'{"schema_version":1') for record in records)
    assert collector.close(2.0) is True


def test_batched_refusals():
    with pytest.raises(ValueError, match="capture batch sink must be callable"):
        gw.CaptureCollector.batched(config(), 42)
    with pytest.raises(TypeError, match="bytes_output"):
        gw.CaptureCollector.batched(config(), print, bytes_output=1)
    with pytest.raises(TypeError):
        gw.CaptureCollector.batched(config(), print, True)
    with pytest.raises(ValueError, match="invalid capture spill bounds"):
        gw.CaptureCollector.batched(config(spill={"directory": " ", "maximum_bytes": 1, "maximum_queued_bytes": 1,
                                                  "maximum_inflight_bytes": 0, "part_threshold_bytes": 1}), print)
    # A plain CaptureCollector, also when called on an instance.
    collector = gw.CaptureCollector.batched(config(), print)
    assert type(collector) is gw.CaptureCollector
    assert type(collector.batched(config(), print)) is gw.CaptureCollector


def test_close_waits_for_pending_entries_until_its_deadline():
    collector = gw.CaptureCollector(config(), Sink())
    assert collector.begin(request("never-settled"))
    started = time.monotonic()
    assert collector.close(0.2) is False
    assert time.monotonic() - started >= 0.19
    assert collector.begin(request("after-close")) is False


def test_close_releases_the_interpreter_lock_while_a_sink_runs():
    entered = threading.Event()
    release = threading.Event()

    def sink(text):
        entered.set()
        release.wait(5)

    collector = gw.CaptureCollector(config(asynchronous_delivery=True, settlement_required=False), sink)
    assert collector.begin(request("r1"))
    collector.settle("r1", True, False)
    assert entered.wait(5)
    # The releasing thread needs the interpreter while close waits.
    threading.Timer(0.05, release.set).start()
    assert collector.close(5.0) is True
    assert collector.counts()[2] == 1


def test_serve_drains_the_collector_at_shutdown():
    sink = Sink()
    collector = gw.CaptureCollector(config(asynchronous_delivery=True), sink)
    with RunningGateway(FakeControlPlane(), capture=collector):
        assert collector.begin(request("r1"))
        collector.settle("r1", True, False)
    assert [r["request"]["request_id"] for r in sink.records] == ["r1"]
    # Closed by serve: no further captures.
    assert collector.begin(request("r2")) is False


def test_serve_reports_a_drain_past_the_deadline(capfd):
    collector = gw.CaptureCollector(config(), Sink())
    with RunningGateway(FakeControlPlane(), config={"graceful_timeout_seconds": 0.2}, capture=collector):
        assert collector.begin(request("never-settled"))
    err = capfd.readouterr().err
    assert "capture delivery exceeded the graceful shutdown deadline\n" in err


def test_serve_refuses_other_capture_objects():
    with pytest.raises(TypeError, match="capture"):
        gw.serve(FakeControlPlane(), "{}", capture=object())


# ---- Captured Chat exchanges through the gateway -----------------------------------------------

CHAT = "/v1/chat/completions"


class CapturedChat:
    """A provider, a control plane whose admit registers the request with the collector, and the
    gateway serving with that collector."""

    def __init__(self, replies, collector, stream=False):
        from support.admissions import ChatControlPlane, admission, rung
        from support.fake_provider_server import FakeProvider

        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        admitted = admission([rung(self.provider.url())], stream=stream)

        def admit(argument):
            assert collector.begin(request("req-1"))
            return json.dumps(admitted)

        self.plane = ChatControlPlane(admitted, {"admit": admit})
        self.gateway = RunningGateway(self.plane, capture=collector)
        self.gateway.__enter__()

    def close(self):
        self.gateway.__exit__(None, None, None)
        self.provider.__exit__(None, None, None)


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("asynchronous", [False, True])
def test_captured_chat_exchange_reaches_the_sink(http2, stream, asynchronous):
    import httpx
    from support.fake_provider_server import openai_stream_reply

    sink = Sink()
    collector = gw.CaptureCollector(config(settlement_required=False, asynchronous_delivery=asynchronous), sink)
    served = CapturedChat([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector, stream=stream)
    try:
        with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
            r = c.post(served.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                       content=json.dumps({"stream": stream}).encode())
        assert r.status_code == 200
        # Framed as it would be untapped: a collected answer by its length, a stream in chunks.
        if stream:
            assert "content-length" not in r.headers
        else:
            assert r.headers["content-length"] == str(len(r.content))
            assert "transfer-encoding" not in r.headers
        assert eventually(lambda: len(sink.records) == 1)
        record = sink.records[0]
        assert record["request"]["request_id"] == "req-1"
        assert record["deployment_id"] == "dep-0"
        response = record["response"]
        assert response["status"] == 200
        if stream:
            assert response["kind"] == "sse"
            texts = [f for f in r.text.split("\n\n") if f]
            assert len(response["frames"]) == len(texts)
            assert response["frames"][-1] == "[DONE]"
            assert response["truncated"] is False and response["client_disconnected"] is False
        else:
            assert response["kind"] == "json"
            assert response["body"] == r.json()
        assert sink.threads == {"qvn-capture"}
        assert eventually(lambda: collector.counts()[:2] == (0, 0))
    finally:
        served.close()
    assert collector.begin(request("after")) is False


@pytest.mark.parametrize("http2", [False, True])
def test_client_leaving_mid_stream_still_finishes_its_capture(http2):
    import httpx
    from support.fake_provider_server import Reply, Stall, openai_text_stream

    stall = Stall(timeout=30)
    sent = openai_text_stream(["Hel", "lo"], usage=None)
    sink = Sink()
    collector = gw.CaptureCollector(config(settlement_required=False), sink)
    served = CapturedChat([Reply(pieces=sent[:2] + [stall] + sent[2:])], collector, stream=True)
    try:
        with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
            with c.stream("POST", served.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                          content=b'{"stream":true}') as r:
                for text in r.iter_text():
                    if '"Hel"' in text:
                        break
        assert eventually(lambda: len(sink.records) == 1)
        response = sink.records[0]["response"]
        assert response["kind"] == "sse"
        assert response["client_disconnected"] is True
        assert any("Hel" in json.dumps(frame) for frame in response["frames"])
    finally:
        stall.event.set()
        served.close()


@pytest.mark.parametrize("http2", [False, True])
@pytest.mark.parametrize("stream", [False, True])
def test_capture_that_cannot_be_kept_ends_the_body_with_an_error(http2, stream):
    import httpx
    from support.fake_provider_server import openai_stream_reply

    sink = Sink()
    # Records over 256 bytes cannot be written: the record is given up and the hand-over fails.
    collector = gw.CaptureCollector(
        config(settlement_required=False, delivery={"maximum_record_bytes": 256}), sink)
    served = CapturedChat([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector, stream=stream)
    try:
        with httpx.Client(http1=not http2, http2=http2, timeout=20) as c:
            with pytest.raises(httpx.HTTPError):
                with c.stream("POST", served.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                              content=json.dumps({"stream": stream}).encode()) as r:
                    assert r.status_code == 200
                    r.read()
        assert sink.records == []
        assert eventually(lambda: collector.counts()[3] == 1)
    finally:
        served.close()
