"""What a transcription upload's measurement may cost and how uploads and relayed answers are
answered: the duration probe stops at the request's deadline and says so, one caller's uploads
leave probe threads to the others, a body passing the limit inside the file part is 413, and a
host envelope with status 205 goes out without content."""
import json
import os
import socket
import threading
import time

import httpx
import pytest

from support.gateway import FakeControlPlane, RunningGateway, serving
from test_audio_routes import TRANSCRIPTIONS, TOO_LARGE, Served, json_reply, wav_bytes

MEASURE_TIMEOUT = {"message": "The audio's duration could not be measured before the request deadline. Send a "
                              "shorter file or retry later.",
                   "type": "api_error", "param": None, "code": "deadline_exceeded"}
# Repeated Ogg page signatures: the demuxer resynchronises on each, about two seconds of CPU a MiB.
SLOW_OGG = b"OggS" * (1 << 20)
# What the deadline may be passed by: the probe's longest step without a look at it, the answer's
# way out and the client's own bookkeeping.
PAST_DEADLINE = 0.3


@pytest.fixture
def serve():
    yield from serving(Served)


def upload(url, audio, key="client-key", filename="clip.ogg"):
    return httpx.post(url + TRANSCRIPTIONS, headers={"authorization": "Bearer " + key},
                      files={"file": (filename, audio, "audio/ogg")}, data={"model": "audio-alias"}, timeout=30)


def multipart_upload(audio, filename):
    """The whole transcription body, built before the clock starts."""
    boundary = b"slowprobe"
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\naudio-alias\r\n--" + boundary +
            b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename.encode() +
            b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + audio + b"\r\n--" + boundary + b"--\r\n")
    return body, "multipart/form-data; boundary=" + boundary.decode()


# Uploads that take seconds to measure, each for a step of its own: the Ogg demuxer resynchronising
# page by page (at two sizes, behind an ID3v2 tag, of version 0 under another name, or five bytes
# apart): 5 to 40 s of CPU without a deadline.
SLOW_UPLOADS = [
    ("ogg-4MiB", SLOW_OGG, "clip.ogg", 0.5),
    ("ogg-16MiB", b"OggS" * (4 << 20), "clip.ogg", 0.5),
    ("ogg-4MiB-1.5s", SLOW_OGG, "clip.ogg", 1.5),
    ("ogg-behind-id3", b"ID3\x04\0\0\0\0\x10\0" + bytes(2048) + SLOW_OGG, "clip.ogg", 0.5),
    ("ogg-version-0-as-wav", b"OggS\0\0" * (3 << 20), "clip.wav", 0.5),
    ("ogg-five-apart", b"OggSx" * (1 << 20), "clip.ogg", 0.5),
]


@pytest.mark.parametrize("audio, filename, deadline", [case[1:] for case in SLOW_UPLOADS],
                         ids=[case[0] for case in SLOW_UPLOADS])
def test_a_measurement_that_outlasts_the_deadline_is_answered_as_out_of_time(serve, audio, filename, deadline):
    """The probe stops at the request's deadline whatever step it is in, and the answer follows it:
    the probe thread is free again by then, since the answer waits for the measuring job."""
    served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": deadline})
    body, content_type = multipart_upload(audio, filename)
    started = time.monotonic()
    r = httpx.post(served.gateway.url + TRANSCRIPTIONS, content=body, timeout=30,
                   headers={"authorization": "Bearer client-key", "content-type": content_type})
    took = time.monotonic() - started
    assert (r.status_code, r.json()) == (503, {"error": MEASURE_TIMEOUT})
    assert took < deadline + PAST_DEADLINE, took
    assert served.plane.methods_called() == ["authenticate"]


def test_one_callers_slow_uploads_leave_probe_threads_to_another_caller(serve):
    """As many slow uploads from one key as the pool has threads: they get half of them, and
    another key's valid recording is measured and served at once."""
    threads = max(2, len(os.sched_getaffinity(0)))
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hello", "duration": 1.0})], config={"request_timeout_seconds": 4},
                   maximum_audio_milli=1000)
    answers = []

    def slow():
        answers.append(upload(served.gateway.url, SLOW_OGG, key="busy-key"))

    senders = [threading.Thread(target=slow) for _ in range(threads)]
    for sender in senders:
        sender.start()
    served.plane.wait_for("authenticate", threads)
    time.sleep(0.5)  # the slow uploads have arrived and are being measured
    r = upload(served.gateway.url, wav_bytes(1.0), key="other-key", filename="clip.wav")
    for sender in senders:
        sender.join(timeout=30)
    assert r.status_code == 200, r.text
    assert r.json()["text"] == "hello"
    assert [a.status_code for a in answers] == [503] * threads
    assert all(a.json() == {"error": MEASURE_TIMEOUT} for a in answers)


def chunked_post(port, path, content_type, pieces):
    """Sends the body chunked from a thread of its own while the answer is read; the answer's status
    and JSON body (the gateway may answer and close before it read everything)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        head = ("POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer client-key\r\nContent-Type: %s\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" % (path, content_type)).encode()

        def send():
            try:
                sock.sendall(head)
                for piece in pieces:
                    sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                sock.sendall(b"0\r\n\r\n")
            except OSError:
                pass

        sender = threading.Thread(target=send)
        sender.start()
        answer = b""
        while True:
            head_text, sep, body = answer.partition(b"\r\n\r\n")
            if sep and len(body) >= int(head_text.lower().split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0]):
                break
            try:
                chunk = sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            answer += chunk
        sock.shutdown(socket.SHUT_RDWR)
        sender.join(timeout=20)
    head_text, _, body = answer.partition(b"\r\n\r\n")
    return int(head_text.split(b" ", 2)[1]), json.loads(body)


def test_a_chunked_upload_passing_the_limit_inside_the_file_part_is_413(serve):
    served = serve(TRANSCRIPTIONS, [])
    opening = (b"--b1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
               b"Content-Type: audio/wav\r\n\r\n")
    # 36 MiB of file content: past the route's 36,001,108 bytes inside the part.
    pieces = [opening] + [b"\0" * (1 << 20)] * 36
    status, body = chunked_post(served.gateway.port, TRANSCRIPTIONS, "multipart/form-data; boundary=b1", pieces)
    assert (status, body["error"]["code"], body["error"]["message"]) == (413, "request_too_large", TOO_LARGE)
    assert served.plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("method, path, plane_method", [
    ("GET", "/v1/batches/batch_1", "batch_retrieve"),
    ("POST", "/v1/batches/batch_1/cancel", "batch_cancel"),
    ("GET", "/v1/files/file-1/content", "file_content"),
])
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
def test_a_205_envelope_is_answered_without_content(method, path, plane_method, http2):
    plane = FakeControlPlane({plane_method: json.dumps({"status": 205, "body": {"id": "batch_1"}})})
    with RunningGateway(plane, {"request_timeout_seconds": 10}) as running:
        with httpx.Client(http1=not http2, http2=http2) as client:
            r = client.request(method, running.url + path, headers={"authorization": "Bearer client-key"},
                               timeout=10)
    assert (r.status_code, r.content) == (205, b"")
    assert r.headers.get("content-length", "0") == "0"
