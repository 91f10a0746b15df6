"""Host-relayed responses through CaptureCollector: claim_relay and finish_relay, their argument
refusals, a claim taken once, a relay refused without a claim, the entry that waits for its relay
and the record that carries it as its transport object."""

import contextlib
import json
import threading

import pytest

import qvn_gateway_native as gw
from test_capture_collector import CHAT, CapturedChat, Sink, config, request

METADATA = json.dumps({
    "wire_request": {"method": "POST", "path": "/v1/chat/completions"},
    "headers": [["content-type", "application/json"], ["x-caller", "a\u0000b"]],
    "timing": {"received_ms": 12.5},
    "relay_completed": True,
    "client_disconnected": False,
})


def relay_config(**overrides):
    return config(relay_metadata=True, **overrides)


def test_signatures_and_docstrings():
    assert gw.CaptureCollector.claim_relay.__text_signature__ == "($self, request_id)"
    assert gw.CaptureCollector.finish_relay.__text_signature__ == "($self, request_id, metadata_json, body)"
    assert gw.CaptureCollector.claim_relay.__doc__.endswith(
        "Claim caller-facing metadata only for an admitted original response.")
    assert gw.CaptureCollector.finish_relay.__doc__.endswith(
        "Transfer raw wire bytes once; the delivery worker alone parses their JSON.")


@pytest.mark.parametrize(
    "call, error, named",
    [
        (lambda c: c.claim_relay(b"r"), TypeError, "request_id"),
        (lambda c: c.claim_relay(None), TypeError, "request_id"),
        (lambda c: c.finish_relay(1, METADATA, b""), TypeError, "request_id"),
        (lambda c: c.finish_relay("r", METADATA.encode(), b""), TypeError, "metadata_json"),
        (lambda c: c.finish_relay("r", METADATA, "{}"), TypeError, "body"),
        (lambda c: c.finish_relay("r", METADATA, 7), TypeError, "body"),
        (lambda c: c.finish_relay("r", METADATA, {"a": 1}), TypeError, "body"),
        (lambda c: c.finish_relay("r", METADATA, [1, "2"]), TypeError, None),
        (lambda c: c.finish_relay("r", METADATA, [1, 2.0]), TypeError, None),
        (lambda c: c.finish_relay("r", METADATA, [1, 256]), OverflowError, None),
        (lambda c: c.finish_relay("r", METADATA, [-1]), OverflowError, None),
        (lambda c: c.finish_relay("r", METADATA), TypeError, None),
    ],
)
def test_argument_refusals(call, error, named):
    collector = gw.CaptureCollector(relay_config(), Sink())
    assert collector.begin(request("r"))
    assert collector.claim_relay("r")
    with pytest.raises(error) as raised:
        call(collector)
    if named:
        assert named in str(raised.value)
    # Nothing was done: the relay can still be handed over.
    assert collector.finish_relay("r", METADATA, b"{}") is True
    collector.settle("r", False, False)
    assert collector.close(1.0) is True


def test_claim_once_only_with_relay_metadata():
    off = gw.CaptureCollector(config(), Sink())
    assert off.begin(request("r"))
    assert off.claim_relay("r") is False
    off.settle("r", False, False)
    assert off.close(1.0) is True

    collector = gw.CaptureCollector(relay_config(), Sink())
    assert collector.claim_relay("unknown") is False
    assert collector.begin(request("r"))
    assert collector.claim_relay("r") is True
    assert collector.claim_relay("r") is False
    collector.settle("r", False, False)
    assert collector.close(1.0) is True


def test_finish_needs_a_claim_and_happens_once():
    collector = gw.CaptureCollector(relay_config(), Sink())
    assert collector.begin(request("r"))
    assert collector.finish_relay("r", METADATA, b"{}") is False
    assert collector.claim_relay(request_id="r") is True
    assert collector.finish_relay(request_id="r", metadata_json=METADATA, body=b"{}") is True
    assert collector.finish_relay("r", METADATA, b"{}") is False
    assert collector.finish_relay("r", "{", b"{}") is False
    collector.settle("r", False, False)
    assert collector.counts()[5] == 0
    assert collector.close(1.0) is True


def padded_metadata(size):
    """Metadata whose text is exactly `size` bytes, padded in its timing string."""
    empty = json.dumps({"headers": [], "timing": "", "relay_completed": True, "client_disconnected": False})
    text = json.dumps({"headers": [], "timing": "t" * (size - len(empty)), "relay_completed": True,
                       "client_disconnected": False})
    assert len(text) == size
    return text


@pytest.mark.parametrize(
    "metadata, body, accepted",
    [
        (METADATA, b"x" * 4194304, True),
        (METADATA, b"x" * 4194305, False),
        (padded_metadata(65536), b"", True),
        (padded_metadata(65537), b"", False),
        (json.dumps([None, [], None, False, True]), b"", True),
        (json.dumps({"headers": [], "timing": 0, "relay_completed": "yes", "client_disconnected": False}), b"", False),
    ],
)
def test_sizes_and_metadata(metadata, body, accepted):
    collector = gw.CaptureCollector(relay_config(maximum_pending_bytes=32 << 20), Sink())
    assert collector.begin(request("r"))
    assert collector.claim_relay("r")
    assert collector.finish_relay("r", metadata, body) is accepted
    collector.settle("r", False, False)
    assert collector.close(1.0) is True


def test_prompt_only_settlement_sends_without_the_relay():
    sink = Sink()
    collector = gw.CaptureCollector(relay_config(), sink)
    assert collector.begin(request("r"))
    assert collector.claim_relay("r")
    assert collector.finish_relay("r", METADATA, bytearray(b'{"model":"m","n":18446744073709551616}')) is True
    collector.settle("r", True, False)
    assert len(sink.records) == 1
    # Without a response the relay is not kept.
    assert "transport" not in sink.records[0]
    assert collector.close(2.0) is True


@pytest.mark.parametrize(
    "body, kind, value",
    [
        (b'{"model":"m"}', "json", {"model": "m"}),
        (bytearray(b"[1, 2]"), "json", [1, 2]),
        ([0xFF, 0x41], "text", "\ufffdA"),
        ((), "empty", None),
    ],
)
def test_record_carries_its_transport(body, kind, value):
    """The response has ended and the capture needs no settlement: the entry waits for its relay,
    whose hand-over emits it."""
    sink = Sink()
    collector = gw.CaptureCollector(relay_config(settlement_required=False), sink)
    with relayed_chat(collector) as served:
        exchange(served)
        # The body's end was handed over before the client saw it; the entry waits for its relay.
        assert collector.claim_relay("req-1") is True
        assert sink.records == []
        assert collector.finish_relay("req-1", METADATA, body) is True
        # Synchronous delivery: the sink has the record when the call returns.
        assert len(sink.records) == 1
        transport = sink.records[0]["transport"]
        assert list(transport) == ["wire_request", "headers", "timing", "relay_completed", "client_disconnected"]
        assert transport["wire_request"] == {"method": "POST", "path": "/v1/chat/completions",
                                             "body_kind": kind, "body": value}
        assert transport["headers"] == [["content-type", "application/json"], ["x-caller", "a\ufffdb"]]
        assert transport["timing"] == {"received_ms": 12.5}
        assert transport["relay_completed"] is True and transport["client_disconnected"] is False
        assert sink.records[0]["response"]["kind"] == "json"


def test_relay_from_another_thread_releases_the_interpreter():
    entered = threading.Event()
    release = threading.Event()

    def sink(text):
        entered.set()
        release.wait(5)

    collector = gw.CaptureCollector(relay_config(settlement_required=False), sink)
    with relayed_chat(collector) as served:
        exchange(served)
        assert collector.claim_relay("req-1")
        answers = []
        worker = threading.Thread(target=lambda: answers.append(collector.finish_relay("req-1", METADATA, b"{}")))
        worker.start()
        assert entered.wait(5)
        # The relaying thread waits for the sink without holding the interpreter.
        assert answers == []
        release.set()
        worker.join(5)
        assert answers == [True]


@contextlib.contextmanager
def relayed_chat(collector):
    """A collected Chat exchange through the gateway whose admission begins a capture of "req-1"."""
    from support.fake_provider_server import openai_stream_reply

    served = CapturedChat([openai_stream_reply(["Hel", "lo"], usage=(7, 3))], collector, stream=False)
    try:
        yield served
    finally:
        served.close()


def exchange(served):
    import httpx

    r = httpx.post(served.gateway.url + CHAT, headers={"authorization": "Bearer k"}, content=b'{"stream":false}',
                   timeout=20)
    assert r.status_code == 200
    return r
