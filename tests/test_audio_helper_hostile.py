"""MP4 uploads built to make the demuxer spend memory or time in its own structures (an index
entry per fragment and track, the sample index rebuilt per edit, a stream per track, boxes walked
over and over in sample descriptions): measured in the helper, they cost the gateway no more than
holding the upload, each is answered by its deadline as its measurement ends, alone or several at
once, and the gateway measures a valid upload right after."""
import json
import os
import threading
import time

import pytest

from support.gateway import serving
from support.mp4_boxes import claiming, described, edited, empty_tracks, header_only_tracks, wave_filled
from test_audio_hostile import peak_rss, reset_peak_rss, upload
from test_audio_routes import TOO_LONG, TRANSCRIPTIONS, UNMEASURED, Served, json_reply
from test_upload_statuses import MEASURE_TIMEOUT

# The answer's way out and the client's bookkeeping, past the request's deadline.
PAST_DEADLINE = 0.5
# The largest file the route measures: the big shapes fill it.
AUDIO_LIMIT = 26_214_400
# Fragments or tracks of eight bytes that fill the upload beside the movie's own boxes.
FILLING = (AUDIO_LIMIT - 4096) // 8
# What one upload under way may add to the peak beyond copies of its bytes (the client's, the
# HTTP reader's, the multipart reader's, the measured upload's).
PER_UPLOAD = 40 << 20
COPIES = 4
DEADLINE = 2

REFUSED = (400, {"message": UNMEASURED, "type": "invalid_request_error", "param": "file", "code": "invalid_request"})
TOO_LONG_REFUSED = (400, {"message": TOO_LONG, "type": "invalid_request_error", "param": "file",
                          "code": "invalid_request"})
OUT_OF_TIME = (503, MEASURE_TIMEOUT)
# Ten frames of 1,024 samples at 44.1 kHz.
MEASURED = (200, 232)

# (id, the upload, the request's deadline, what answers it). Built in the test: the large ones
# would otherwise stay in memory for the whole session.
SHAPES = [
    # The fragment index outgrows the helper's memory within a second: nothing measured.
    ("1000-header-only-tracks-64000-empty-fragments", lambda: header_only_tracks(1000, 64_000), DEADLINE, REFUSED),
    ("10-header-only-tracks-400000-empty-fragments", lambda: header_only_tracks(10, 400_000), DEADLINE, REFUSED),
    # At its memory limit the demuxer goes on failing one fragment after another, for twice the
    # deadline: the helper is killed.
    ("2-header-only-tracks-filled-with-empty-fragments", lambda: header_only_tracks(2, FILLING), DEADLINE,
     OUT_OF_TIME),
    # 23 s played 100,000 times: the rebuilt index stops near 18 hours, past the 4-hour limit.
    # Measured in a second and a half at most; the deadline leaves room to tell it from running
    # out of time.
    ("100000-edits-each-the-whole-track", lambda: edited(1000, 100_000), 3, TOO_LONG_REFUSED),
    # Eight bytes a track: the most tracks an upload can hold, each a stream to allocate.
    ("empty-tracks-filling-the-upload", lambda: empty_tracks(FILLING), DEADLINE, REFUSED),
    # Walked from every place its boxes may start, yet within the walk's budget: a valid file.
    ("one-description-of-500000-wave-boxes", lambda: wave_filled(500_000), DEADLINE, MEASURED),
    # Past the walk's budget.
    ("1024-descriptions-of-23000-bytes-of-wave-boxes", lambda: described(1024, 23_000), DEADLINE, REFUSED),
]


@pytest.fixture
def serve():
    yield from serving(Served)


def serve_shapes(serve, deadline):
    # One answer serves every measured upload, the valid one after each shape too.
    return serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 0.2})],
                 config={"request_timeout_seconds": deadline}, maximum_audio_milli=1000)


def assert_answered(r, expected):
    status, detail = expected
    assert r.status_code == status, r.text
    if status != 200:
        assert r.json() == {"error": detail}


def assert_still_measures(served):
    before = len(served.plane.arguments("admit_transcription"))
    r = upload(served.gateway.url, claiming("stsz", 10), "after-key")
    assert r.status_code == 200, r.text
    admitted = served.plane.arguments("admit_transcription")[before:]
    assert [json.loads(a["upload"])["file"]["duration_milli"] for a in admitted] == [232]


def memory_allowed(sizes):
    return sum(COPIES * size + PER_UPLOAD for size in sizes)


@pytest.mark.parametrize("build, deadline, expected", [case[1:] for case in SHAPES], ids=[case[0] for case in SHAPES])
def test_a_shape_that_costs_the_demuxer_leaves_the_gateway_s_memory_and_is_answered_by_its_deadline(
        serve, build, deadline, expected):
    served = serve_shapes(serve, deadline)
    audio = build()
    reset_peak_rss()
    before = peak_rss()
    started = time.monotonic()
    r = upload(served.gateway.url, audio, "client-key")
    took = time.monotonic() - started
    rise = peak_rss() - before
    assert_answered(r, expected)
    assert took < deadline + PAST_DEADLINE, took
    assert rise < memory_allowed([len(audio)]), rise
    if expected == MEASURED:
        (admitted,) = served.plane.arguments("admit_transcription")
        assert json.loads(admitted["upload"])["file"]["duration_milli"] == expected[1]
    else:
        assert served.plane.methods_called() == ["authenticate"]
    del audio
    assert_still_measures(served)


def test_every_shape_at_once_is_answered_by_the_deadline_within_its_share_of_memory(serve):
    """Each shape with the common deadline from a key of its own (one key's uploads would share
    half the measuring threads): every answer by the deadline, the peak within the uploads'
    shares. An answer is the shape's own, or, where the blocking pool's threads (one per core)
    were all measuring others, the measurement's deadline."""
    cases = [case for case in SHAPES if case[2] == DEADLINE]
    served = serve_shapes(serve, DEADLINE)
    uploads = [build() for _, build, _, _ in cases]
    answers = {}
    ready = threading.Barrier(len(cases))

    def sender(i):
        ready.wait()
        started = time.monotonic()
        r = upload(served.gateway.url, uploads[i], "key-%d" % i)
        answers[cases[i][0]] = (r, time.monotonic() - started)

    senders = [threading.Thread(target=sender, args=(i,)) for i in range(len(cases))]
    reset_peak_rss()
    before = peak_rss()
    for s in senders:
        s.start()
    for s in senders:
        s.join(timeout=DEADLINE + 10)
    rise = peak_rss() - before
    assert sorted(answers) == sorted(case[0] for case in cases)
    for name, _, _, expected in cases:
        r, took = answers[name]
        assert_answered(r, OUT_OF_TIME if r.status_code == OUT_OF_TIME[0] else expected)
        assert took < DEADLINE + PAST_DEADLINE, (name, took)
    # With a thread for each, every shape gets its own answer.
    if (os.cpu_count() or 1) >= len(cases) and len(os.sched_getaffinity(0)) >= len(cases):
        assert [answers[name][0].status_code for name, _, _, _ in cases] == [e[0] for _, _, _, e in cases]
    assert rise < memory_allowed(len(audio) for audio in uploads), rise
    del uploads
    assert_still_measures(served)
