"""HTTP/2 errors on raw frames: a connection error leaves with its GOAWAY (the last stream id and
the error code) written before the close, whenever it comes: in the same write as the preface,
right after it, after a served stream, or on a running streamed answer; a stream error resets its
stream; streams opened past MAX_CONCURRENT_STREAMS are refused while the others are served."""
import json
import struct
import time

import pytest

from support import h2_raw
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Pause, Reply, chat_chunk, sse_data
from support.gateway import FakeControlPlane, RunningGateway, ServedRoute, eventually, serving

H = h2_raw
CHAT = "/v1/chat/completions"
LIVE = "/health/live"
BODY = json.dumps({"model": "test-alias", "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()


@pytest.fixture(scope="module")
def gateway():
    with RunningGateway(FakeControlPlane({"authenticate": "{}"})) as running:
        yield running


def headers_on(stream):
    def make(client):
        return client.request_headers(stream, LIVE, method="GET", end_stream=True)
    return make


def fixed(data):
    return lambda client: data


def hpack_garbage(client):
    # An indexed field whose index runs past every table, then a truncated integer.
    return H.frame(H.HEADERS, H.END_STREAM | H.END_HEADERS, 1, b"\xff\xff\xff\xff\xff")


def frame_header_of_16_mib(client):
    # The largest length a frame header can declare, past the 16 KiB frame size in force.
    return b"\xff\xff\xff" + bytes([H.DATA, 0]) + struct.pack(">I", 1)


# What is sent right after the preface, and the GOAWAY code it must end the connection with (a
# set where the protocol allows either); the last stream id is 0 but where nghttp2 counts the
# offending stream as opened.
RIGHT_AFTER_PREFACE = {
    "headers_on_stream_0": (headers_on(0), {H.PROTOCOL_ERROR}),
    "headers_on_an_even_stream": (headers_on(2), {H.PROTOCOL_ERROR}),
    "data_on_an_idle_stream": (fixed(H.frame(H.DATA, H.END_STREAM, 1, b"x")), {H.PROTOCOL_ERROR, H.STREAM_CLOSED}),
    "frame_header_of_16_mib": (frame_header_of_16_mib, {H.FRAME_SIZE_ERROR}),
    "hpack_garbage": (hpack_garbage, {H.COMPRESSION_ERROR}, {0, 1}),
    "connection_window_update_of_0": (fixed(H.window_update(0, 0)), {H.PROTOCOL_ERROR}),
    "connection_window_overflow": (fixed(H.window_update(0, H.MAX_WINDOW)), {H.FLOW_CONTROL_ERROR}),
    "max_frame_size_0": (fixed(H.settings((H.MAX_FRAME_SIZE, 0))), {H.PROTOCOL_ERROR}),
    "max_frame_size_16_mib": (fixed(H.settings((H.MAX_FRAME_SIZE, 1 << 24))), {H.PROTOCOL_ERROR}),
    "initial_window_2_31": (fixed(H.settings((H.INITIAL_WINDOW_SIZE, 1 << 31))), {H.FLOW_CONTROL_ERROR}),
}


def assert_goaway_then_close(client, codes, last_streams=(0,)):
    assert client.wait_for(lambda f: f[0] == H.GOAWAY) is not None, "closed with no GOAWAY: %r" % client.frames
    last, code = client.goaway()
    assert code in codes and last in last_streams, (last, code)
    assert client.wait_closed(3.0)


@pytest.mark.parametrize("same_write", [False, True], ids=["after_the_preface", "in_the_preface_write"])
@pytest.mark.parametrize("case", sorted(RIGHT_AFTER_PREFACE))
def test_a_connection_error_in_the_first_frames_leaves_with_its_goaway(gateway, case, same_write):
    offend, codes, *lasts = RIGHT_AFTER_PREFACE[case]
    if same_write:
        # Bytes for the preface write are made before the connection exists: by a client whose
        # header encoder starts as the connection's will.
        client = H.Client(gateway.port, first=offend(H.Client.unconnected()))
    else:
        client = H.Client(gateway.port)
        client.send(offend(client))
    with client:
        assert_goaway_then_close(client, codes, *lasts)


def test_an_even_stream_after_a_served_stream_names_the_served_stream_in_its_goaway(gateway):
    with H.Client(gateway.port) as client:
        client.send(headers_on(1)(client))
        assert client.wait_for(lambda f: f[0] == H.DATA and f[2] == 1 and f[1] & H.END_STREAM)
        client.send(headers_on(2)(client))
        assert_goaway_then_close(client, {H.PROTOCOL_ERROR}, last_streams=(1,))


@pytest.mark.parametrize("acked", [False, True], ids=["settings_unacknowledged", "settings_acknowledged"])
@pytest.mark.parametrize("heads", [300, 1000])
def test_streams_past_the_concurrent_limit_are_refused_and_the_others_served(gateway, heads, acked):
    with H.Client(gateway.port) as client:
        if acked:
            client.send(H.frame(H.SETTINGS, H.ACK, 0))
            assert client.round_trip()
        client.send(b"".join(headers_on(1 + 2 * i)(client) for i in range(heads)))
        ids = [1 + 2 * i for i in range(heads)]
        done = lambda: all(s in client.resets() or answered(client, s) for s in ids)  # noqa: E731
        deadline = time.monotonic() + 10
        while not done() and client.goaway() is None and not client.closed and time.monotonic() < deadline:
            client.drain(0.2)
        if (goaway := client.goaway()) is not None:
            # nghttp2 may take the excess for a connection error once SETTINGS were acknowledged.
            assert goaway[1] == H.PROTOCOL_ERROR, goaway
            return
        resets = client.resets()
        assert set(resets.values()) == {H.REFUSED_STREAM}, resets
        served = [s for s in ids if answered(client, s)]
        assert len(served) + len(resets) == heads and len(served) >= 256, (len(served), len(resets))
        assert not client.closed


def test_a_connection_ended_by_the_excess_starts_no_handler_for_its_last_read():
    # Once SETTINGS were acknowledged the excess is a connection error: the streams nghttp2 took
    # in the same read (300 bodiless heads fit in one) could never be answered, so none of them
    # reaches the host.
    plane = FakeControlPlane({"authenticate": "{}"})
    with RunningGateway(plane) as running, H.Client(running.port) as client:
        client.send(H.frame(H.SETTINGS, H.ACK, 0))
        assert client.round_trip()
        extra = [("authorization", "Bearer client-key"), ("content-length", "0")]
        client.send(b"".join(client.request_headers(1 + 2 * i, CHAT, extra=extra, end_stream=True)
                             for i in range(300)))
        assert_goaway_then_close(client, {H.PROTOCOL_ERROR}, range(0, 600))
        time.sleep(0.3)
        assert plane.methods_called() == [], plane.methods_called()


def answered(client, stream):
    return any(f[0] == H.DATA and f[2] == stream and f[1] & H.END_STREAM for f in client.frames)


# ---- On a running streamed answer ------------------------------------------------------------


class Streaming(ServedRoute):
    """A streamed Chat answer whose provider keeps writing a chunk every 50 ms for ten seconds."""

    def __init__(self):
        pieces = [sse_data([chat_chunk({"role": "assistant", "content": "a"})], done=False)]
        for _ in range(200):
            pieces += [Pause(0.05), sse_data([chat_chunk({"content": "b"})], done=False)]
        self.provider = FakeProvider([Reply(pieces=pieces)])
        self.provider.__enter__()
        self.plane = ChatControlPlane(admission([rung(self.provider.url())], stream=True))
        self.gateway = RunningGateway(self.plane)
        self.gateway.__enter__()


@pytest.fixture
def streaming():
    yield from serving(Streaming)



def priority_on_itself(client):
    return H.frame(H.PRIORITY, 0, 1, struct.pack(">IB", 1, 15))


# Frames that break the protocol on the running stream 1: the connection ends with GOAWAY or the
# stream with RST_STREAM, as nghttp2 classes the error; either way the provider request goes.
ON_A_RUNNING_STREAM = {
    "stream_window_update_of_0": lambda client: H.window_update(1, 0),
    "data_after_end_stream": lambda client: H.frame(H.DATA, H.END_STREAM, 1, b"x"),
    "headers_after_end_stream": lambda client: client.request_headers(1, CHAT, end_stream=True),
    "priority_on_itself": priority_on_itself,
}


@pytest.mark.parametrize("case", sorted(ON_A_RUNNING_STREAM))
def test_an_error_on_a_running_stream_is_sent_and_its_provider_request_cancelled(streaming, case):
    served = streaming()
    with H.Client(served.gateway.port) as client:
        extra = [("authorization", "Bearer client-key"), ("content-type", "application/json"),
                 ("content-length", str(len(BODY)))]
        client.send(client.request_headers(1, CHAT, extra=extra) + H.frame(H.DATA, H.END_STREAM, 1, BODY))
        assert client.wait_for(lambda f: f[0] == H.DATA and f[2] == 1 and b"data:" in f[3]) is not None
        client.send(ON_A_RUNNING_STREAM[case](client))
        sent = client.wait_for(lambda f: f[0] == H.GOAWAY or (f[0] == H.RST_STREAM and f[2] == 1))
        assert sent is not None, "nothing sent before the close: %r" % client.frames[-3:]
        if sent[0] == H.GOAWAY:
            assert client.goaway()[1] != H.NO_ERROR
            assert client.wait_closed(3.0)
    assert served.provider.client_gone.wait(5.0), "the provider request was not cancelled"
    assert eventually(lambda: "settle" in served.plane.methods_called() or "abandon" in served.plane.methods_called())
