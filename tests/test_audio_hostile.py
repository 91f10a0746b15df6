"""Hostile MP4 uploads: sample tables that claim millions of samples in a few hundred bytes are
refused by their deadline, and however many arrive at once, the process's memory stays near
where it was; the same layout claiming what it holds is measured."""
import json
import re
import threading
import time

import httpx
import pytest

from support.gateway import serving
from support.mp4_boxes import TRUN_184, claiming
from test_audio_routes import TRANSCRIPTIONS, UNMEASURED, Served, json_reply

# The answer's way out and the client's bookkeeping, past the request's deadline.
PAST_DEADLINE = 0.3
# What one upload being measured may add to the process's peak memory.
PER_UPLOAD_BYTES = 40 << 20

HOSTILE = [
    ("trun-184-bytes", TRUN_184),
    ("trun", claiming("trun", 0x05550000)),
    ("trun-under-one-allocation", claiming("trun", 2_500_000)),
    ("stsz", claiming("stsz", 0x05550000, others=0x05550000)),
    ("stsz-under-one-allocation", claiming("stsz", 2_500_000, others=2_500_000)),
    ("stts", claiming("stts", 0x05550000, others=0x05550000)),
    ("stsc", claiming("stsc", 0x7FFFFFFF)),
    ("ctts", claiming("ctts", 0x05550000, others=0x05550000)),
]


@pytest.fixture
def serve():
    yield from serving(Served)


def peak_rss():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1)) * 1024


def reset_peak_rss():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def upload(url, audio, key):
    return httpx.post(url + TRANSCRIPTIONS, headers={"authorization": "Bearer " + key}, timeout=30,
                      files={"file": ("clip.m4a", audio, "audio/mp4")}, data={"model": "audio-alias"})


@pytest.mark.parametrize("audio", [case[1] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_a_table_claiming_more_samples_than_the_file_holds_is_refused_by_its_deadline(serve, audio):
    deadline = 2
    served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": deadline})
    reset_peak_rss()
    before = peak_rss()
    started = time.monotonic()
    r = upload(served.gateway.url, audio, "client-key")
    took = time.monotonic() - started
    assert r.status_code == 400, r.text
    assert r.json()["error"]["message"] == UNMEASURED
    assert took < deadline + PAST_DEADLINE, took
    assert peak_rss() - before < PER_UPLOAD_BYTES
    assert served.plane.methods_called() == ["authenticate"]


def test_concurrent_hostile_uploads_leave_the_memory_where_it_was(serve):
    """Three keys at once, each with every hostile file: the peak rises by less than one upload's
    share per upload under way."""
    served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": 2})
    reset_peak_rss()
    before = peak_rss()
    statuses = []

    def sender(key):
        for _, audio in HOSTILE:
            statuses.append(upload(served.gateway.url, audio, key).status_code)

    senders = [threading.Thread(target=sender, args=("key-%d" % i,)) for i in range(3)]
    for s in senders:
        s.start()
    for s in senders:
        s.join(timeout=60)
    assert statuses == [400] * (3 * len(HOSTILE))
    assert peak_rss() - before < 3 * PER_UPLOAD_BYTES


def test_the_same_layout_claiming_what_it_holds_is_measured(serve):
    # Ten frames of 1,024 samples at 44.1 kHz, in the sample tables or in a fragment.
    kinds = ("stsz", "stts", "stsc", "trun")
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 0.1})] * len(kinds), maximum_audio_milli=1000)
    for kind in kinds:
        r = upload(served.gateway.url, claiming(kind, 10), "client-key")
        assert r.status_code == 200, (kind, r.text)
    admitted = served.plane.arguments("admit_transcription")
    assert [json.loads(a["upload"])["file"]["duration_milli"] for a in admitted] == [232] * len(kinds)
