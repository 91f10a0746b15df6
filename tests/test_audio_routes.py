"""POST /v1/audio/transcriptions and POST /v1/audio/speech end to end: the built module serving a
scripted control plane in front of a scripted provider on 127.0.0.1. A transcription's upload is
read, measured and hashed before "admit_transcription"; the provider receives it as multipart; the
answer is the transcript with the served headers and the content type last."""
import base64
import hashlib
import io
import json
import socket
import struct
import threading
import wave

import httpx
import pytest

from support.admissions import SingleAnswerPlane, attempts, rung
from support.fake_provider_server import FakeProvider, Reply, error_reply
from support.gateway import FakeControlPlane, RunningGateway, ServedRoute, serving
from support.sdk_server import node_packages_installed, run_client

KEY = {"authorization": "Bearer client-key"}
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
SERVED_HEADERS = ["x-request-id", "x-gateway-alias", "x-gateway-alias-revision", "x-gateway-canonical-model",
                  "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth", "x-gateway-route-reason"]
TRANSCRIPTIONS = "/v1/audio/transcriptions"
SPEECH = "/v1/audio/speech"
UNMEASURED = ("The audio's duration could not be measured. Send one audio track as Opus (ogg or webm), AAC "
              "(m4a or mp4), MP3, FLAC, or WAV.")
TOO_LONG = "The audio is longer than 4 hours. Split it and transcribe each part."
UPLOAD_TIMEOUT = "The audio upload did not arrive before the request deadline."
TOO_LARGE = "Request body exceeds the gateway limit. Reduce the request size and resend."


def wav_bytes(seconds, rate=16000):
    """A mono 16-bit PCM WAV of silence lasting `seconds`."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\0\0" * int(round(seconds * rate)))
    return out.getvalue()


def slow_wav(frames):
    """An 8-bit mono WAV at 1 sample a second: `frames` bytes of audio last `frames` seconds."""
    fmt = struct.pack("<HHIIHH", 1, 1, 1, 1, 1, 8)
    data = b"\x80" * frames
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def json_reply(value, status=200, headers=()):
    return Reply(status=status, headers=(("content-type", "application/json"), *headers),
                 pieces=[json.dumps(value)], chunked=False)


def audio_admission(route, billing_modes=None, **extra):
    value = {"request_id": "req-1", "alias": "audio-alias", "alias_revision_id": "rev-1",
             "exact_model_id": "canonical-model", "route_reason": "primary", "route": route,
             "billing_modes": billing_modes if billing_modes is not None else ["seconds"] * len(route),
             "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1}
    value.update(extra)
    return value


def transcription_rung(server, deployment_id="dep-0", **extra):
    extra.setdefault("payload", {"model": "whisper-1", "response_format": "json"})
    return rung(server.url(TRANSCRIPTIONS), deployment_id=deployment_id, **extra)


def speech_rung(server, deployment_id="dep-0", **extra):
    extra.setdefault("payload", {"model": "tts-1", "input": "hello there", "voice": "alloy",
                                 "response_format": "mp3"})
    return rung(server.url(SPEECH), deployment_id=deployment_id, **extra)


class Served(ServedRoute):
    """A provider, a control plane admitting `route(provider)` on the route's method, the gateway."""

    def __init__(self, path, replies, route=None, script=None, config=None, **admission_args):
        self.path = path
        self.method = "admit_transcription" if path == TRANSCRIPTIONS else "admit_speech"
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        default = transcription_rung if path == TRANSCRIPTIONS else speech_rung
        rungs = route(self.provider) if route else [default(self.provider)]
        self.admitted = audio_admission(rungs, **admission_args)
        self.plane = SingleAnswerPlane(self.method, self.admitted, script)
        self.gateway = RunningGateway(self.plane, config or {"request_timeout_seconds": 10})
        self.gateway.__enter__()

    def post(self, headers=None, **kwargs):
        sent = dict(KEY, **(headers or {}))
        return httpx.post(self.gateway.url + self.path, headers=sent, timeout=30, **kwargs)

    def upload(self, audio, filename="clip.wav", content_type="audio/wav", data=None, headers=None):
        return self.post(headers=headers, files={"file": (filename, audio, content_type)},
                         data=data or {"model": "audio-alias"})


@pytest.fixture
def serve():
    yield from serving(Served)


def multipart_parts(recorded):
    """The provider's multipart request as (name, filename, content type, content) tuples."""
    content_type = recorded.header("content-type")
    boundary = content_type.split("boundary=", 1)[1]
    body = recorded.body
    assert body.endswith(b"\r\n--" + boundary.encode() + b"--\r\n")
    parts = []
    for chunk in body.split(b"--" + boundary.encode())[1:-1]:
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        fields = {}
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(": ")
            fields[name.lower()] = value
        disposition = fields["content-disposition"]
        part_name = disposition.split('name="', 1)[1].split('"', 1)[0]
        filename = disposition.split('filename="', 1)[1].rsplit('"', 1)[0] if "filename=" in disposition else None
        parts.append((part_name, filename, fields.get("content-type"), content[:-2]))
    return boundary, parts


def header_names(response):
    wanted = set(SERVED_HEADERS) | {"x-client-request-id", "content-type"}
    return [k.decode().lower() for k, _ in response.headers.raw if k.decode().lower() in wanted]


# ---- transcriptions -------------------------------------------------------------------------------


def test_a_transcription_is_measured_hashed_admitted_sent_as_multipart_and_billed_by_seconds(serve):
    audio = wav_bytes(1.5)
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hello world", "duration": 1.5, "language": "en"})],
                   maximum_audio_milli=1500)
    r = served.upload(audio, data={"model": "audio-alias", "language": "en", "temperature": "0.2"},
                      headers={"x-client-request-id": "client-7", "x-title": "My App"})
    assert r.status_code == 200, r.text
    assert r.json() == {"text": "hello world", "duration": 1.5, "language": "en"}
    # The served headers in their order, then the client's id, then the content type.
    assert header_names(r) == SERVED_HEADERS + ["x-client-request-id", "content-type"]
    assert r.headers["content-type"] == "application/json"
    assert (r.headers["x-gateway-provider"], r.headers["x-gateway-route-depth"]) == ("openai", "0")

    assert served.plane.methods_called()[:2] == ["authenticate", "admit_transcription"]
    (raw,) = served.plane.raw_arguments("admit_transcription")
    argument = json.loads(raw)
    assert list(argument) == ["raw_key", "remaining_milli", "upload", "app_referer", "app_title", "user_agent",
                              "originator"]
    assert argument["raw_key"] == "client-key"
    assert 0 < argument["remaining_milli"] <= 10000
    assert (argument["app_title"], argument["app_referer"], argument["originator"]) == ("My App", None, None)
    description = {"bytes": len(audio), "filename": "clip.wav", "content_type": "audio/wav",
                   "sha256": hashlib.sha256(audio).hexdigest(), "duration_milli": 1500}
    # The upload object travels as text; its "file" member is the description, last.
    assert argument["upload"] == json.dumps({"model": "audio-alias", "language": "en", "temperature": 0.2,
                                             "file": description}, separators=(",", ":"))

    (sent,) = served.provider.requests
    assert sent.path == TRANSCRIPTIONS
    assert sent.header("authorization") == "Bearer provider-secret"
    boundary, parts = multipart_parts(sent)
    assert boundary == "qvn-gateway-req1"
    assert parts == [("model", None, None, b"whisper-1"), ("response_format", None, None, b"json"),
                     ("file", "clip.wav", "audio/wav", audio)]

    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"], settle["failure"]) == ("completed", True, None)
    assert settle["usage"]["billed_units"] == {"kind": "audio_second", "variant": "", "quantity_milli": 1500}


def test_the_json_form_carries_base64_audio_and_a_text_answer(serve):
    audio = wav_bytes(0.25)
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "short", "duration": 0.25})], maximum_audio_milli=250,
                   response_format="text")
    body = {"model": "audio-alias", "file": "kept in place", "input_audio": {
        "data": base64.b64encode(audio).decode(), "format": "wav"}, "prompt": "p"}
    r = served.post(content=json.dumps(body).encode(), headers={"content-type": "application/json"})
    assert r.status_code == 200, r.text
    assert (r.text, r.headers["content-type"]) == ("short", "text/plain; charset=utf-8")
    upload = json.loads(served.plane.arguments("admit_transcription")[0]["upload"])
    # A client "file" member keeps its place and holds the description.
    assert list(upload) == ["model", "file", "prompt"]
    assert upload["file"]["duration_milli"] == 250
    assert upload["file"]["filename"] == "audio.wav"


def test_an_elevenlabs_transcription_is_converted_and_billed_by_its_seconds(serve):
    answer = {"language_code": "en", "text": "hi there", "audio_duration_secs": 0.5,
              "words": [{"text": "hi", "start": 0.0, "end": 0.2, "type": "word"},
                        {"text": " ", "start": 0.2, "end": 0.3, "type": "spacing"}]}

    def route(provider):
        return [transcription_rung(provider, dialect="elevenlabs_audio", provider="elevenlabs",
                                   payload={"model_id": "scribe_v1"})]

    served = serve(TRANSCRIPTIONS, [json_reply(answer)], route=route, maximum_audio_milli=500,
                   response_format="verbose_json")
    r = served.upload(wav_bytes(0.5))
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["text"] == "hi there"
    assert body["words"] == [{"word": "hi", "start": 0.0, "end": 0.2}]
    assert r.headers["x-gateway-provider"] == "elevenlabs"
    (settle,) = served.plane.arguments("settle")
    assert settle["usage"]["billed_units"]["quantity_milli"] == 500
    _, parts = multipart_parts(served.provider.requests[0])
    assert [p[0] for p in parts] == ["model_id", "file"]


def test_a_failed_rung_fails_over_to_the_next(serve):
    def route(provider):
        return [transcription_rung(provider), transcription_rung(provider, deployment_id="dep-1", provider="other")]

    served = serve(TRANSCRIPTIONS, [error_reply(500, "upstream broke"), json_reply({"text": "ok", "duration": 1})],
                   route=route, maximum_audio_milli=1000)
    r = served.upload(wav_bytes(1))
    assert r.status_code == 200, r.text
    assert (r.headers["x-gateway-route-depth"], r.headers["x-gateway-deployment"]) == ("1", "dep-1")
    settles = served.plane.arguments("settle")
    assert [(s["attempt_id"], s["outcome"], s["finalize"]) for s in settles] == [
        ("att-1", "failed", False), ("att-2", "completed", True)]
    assert settles[0]["failure"]["failure_class"] == "provider_internal"
    assert len(served.provider.requests) == 2


def test_a_customer_managed_rung_s_credential_failure_is_the_customer_s(serve):
    def route(provider):
        return [transcription_rung(provider, provider="acme", billing_customer_managed=True)]

    served = serve(TRANSCRIPTIONS, [error_reply(401, "bad key", error_type="invalid_request_error")], route=route,
                   maximum_total_attempts=1, maximum_audio_milli=1000)
    r = served.upload(wav_bytes(1))
    message = ("your connected acme credential was rejected by the provider; update the key on this "
               "organization's acme provider connection and resend")
    assert r.status_code == 400, r.text
    assert (r.json()["error"]["code"], r.json()["error"]["message"]) == ("provider_credential_rejected", message)
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["finalize"]) == ("failed", True)
    assert (settle["failure"]["failure_class"], settle["failure"]["customer_owned"],
            settle["failure"]["safe_message"]) == ("provider_authentication", True, message)
    assert not set(SERVED_HEADERS) & {k.lower() for k in r.headers}


@pytest.mark.parametrize("frames, status", [(14400, 200), (14401, 400)], ids=["exactly-4-hours", "over-4-hours"])
def test_four_hours_pass_and_a_millisecond_more_is_refused(serve, frames, status):
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "long", "duration": 1})], maximum_audio_milli=14400000)
    r = served.upload(slow_wav(frames))
    assert r.status_code == status, r.text
    if status == 400:
        assert r.json()["error"] == {"message": TOO_LONG, "type": "invalid_request_error", "param": "file",
                                     "code": "invalid_request"}
        assert served.plane.methods_called() == ["authenticate"]
    else:
        upload = json.loads(served.plane.arguments("admit_transcription")[0]["upload"])
        assert upload["file"]["duration_milli"] == 14400000


def test_audio_that_cannot_be_measured_is_refused_before_admission(serve):
    served = serve(TRANSCRIPTIONS, [])
    r = served.upload(b"RIFF not really a wave file", filename="clip.wav")
    assert r.status_code == 400
    assert r.json()["error"] == {"message": UNMEASURED, "type": "invalid_request_error", "param": "file",
                                 "code": "invalid_request"}
    assert served.plane.methods_called() == ["authenticate"]


def multipart_body(boundary, parts, close=True):
    out = b""
    for name, filename, content in parts:
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        out += b"--" + boundary + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n\r\n" + content + b"\r\n"
    return out + (b"--" + boundary + b"--\r\n" if close else b"")


@pytest.mark.parametrize("content_type, body, status, message", [
    # The audio over 26,214,400 bytes in a body within the route's limit.
    ("multipart/form-data; boundary=b1", multipart_body(b"b1", [("file", "a.wav", b"\0" * (26214400 + 1))]), 413,
     TOO_LARGE),
    # Exactly the audio limit is read (and then refused as unmeasurable).
    ("multipart/form-data; boundary=b1", multipart_body(b"b1", [("file", "a.wav", b"\0" * 26214400)]), 400,
     UNMEASURED),
    ("multipart/form-data; boundary=b1", multipart_body(b"b1", [("file", "a.wav", b"abc")], close=False), 400,
     "The multipart file part is malformed or truncated."),
    ("multipart/form-data; boundary=b1", b"--b1\r\nContent-Disposition: form-data\r\n", 400,
     "The multipart upload is malformed or truncated."),
    ("multipart/form-data; boundary=b1", multipart_body(b"b1", [("prompt", None, b"x")]), 400,
     "The upload must carry a multipart part named file."),
    ("multipart/form-data", b"--b1--\r\n", 400, "The multipart upload is malformed."),
    ("application/json", b'{"model": "m"}', 400,
     "The upload must carry a multipart file part or an input_audio object."),
    ("application/json", b'{"input_audio": {"data": "AAAA", "format": "aiff"}}', 400,
     "input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm."),
], ids=["audio-over-limit", "audio-at-limit", "truncated-file", "truncated-head", "no-file", "no-boundary",
        "json-no-audio", "json-bad-format"])
def test_upload_refusals_tell_size_from_form(serve, content_type, body, status, message):
    served = serve(TRANSCRIPTIONS, [])
    r = served.post(content=body, headers={"content-type": content_type})
    assert r.status_code == status, r.text
    assert r.json()["error"]["message"] == message
    assert r.json()["error"]["type"] == "invalid_request_error"
    assert served.plane.methods_called() == ["authenticate"]


def raw_post(url, path, content_type, length, prefix):
    """Posts a head declaring `length` body bytes and the first of them; the answer's status and
    JSON body (the gateway may answer and close before it read them all)."""
    host, port = url.rsplit("/", 1)[1].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        head = ("POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer client-key\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\n\r\n" % (path, content_type, length))
        try:
            sock.sendall(head.encode() + prefix)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < int(
                answer.lower().split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0]):
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body)


@pytest.mark.parametrize("content_type, length", [
    ("multipart/form-data; boundary=b1", 36001109),
    ("application/json", 36001109),
], ids=["multipart", "json"])
def test_a_body_over_the_route_s_36001108_bytes_is_413(serve, content_type, length):
    served = serve(TRANSCRIPTIONS, [])
    status, body = raw_post(served.gateway.url, TRANSCRIPTIONS, content_type, length, b"--b1\r\n")
    assert (status, body["error"]["code"], body["error"]["message"]) == (413, "request_too_large", TOO_LARGE)
    assert served.plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("path, content_type", [
    (TRANSCRIPTIONS, "multipart/form-data; boundary=b1"),
    (TRANSCRIPTIONS, "application/json"),
    (SPEECH, "application/json"),
], ids=["multipart", "json", "speech"])
def test_a_body_that_does_not_arrive_before_the_deadline_is_408(serve, path, content_type):
    served = serve(path, [], config={"request_timeout_seconds": 0.5})
    status, body = raw_post(served.gateway.url, path, content_type, 1000, b"--b1\r\n")
    assert (status, body["error"]) == (408, {"message": UPLOAD_TIMEOUT, "type": "invalid_request_error",
                                             "param": None, "code": "request_timeout"})
    assert served.plane.methods_called() == ["authenticate"]


def refusal_lines(stderr):
    prefix = "qvn-gateway-native: "
    lines = [json.loads(line[len(prefix):]) for line in stderr.splitlines() if line.startswith(prefix + "{")]
    return [line for line in lines if line["event"] == "control_plane_reply_refused"]


@pytest.mark.parametrize("path, drift", [
    (TRANSCRIPTIONS, {"billing_modes": []}),
    (SPEECH, {"billing_modes": ["tokens", "tokens"]}),
    (SPEECH, {"token_ceilings": None}),
], ids=["transcription-billing-modes", "speech-billing-modes", "speech-null-ceilings"])
def test_an_admission_that_is_not_the_record_is_a_named_wire_drift(capfd, serve, path, drift):
    served = serve(path, [], **drift)
    r = served.upload(wav_bytes(1)) if path == TRANSCRIPTIONS else served.post(content=b"{}")
    assert r.status_code == 500
    assert r.json()["error"]["message"] == GENERIC
    (abandon,) = served.plane.wait_for_arguments("abandon")
    assert abandon["failure"]["safe_message"] == "gateway admission wire contract failed"
    assert served.provider.requests == []
    method = "admit_transcription" if path == TRANSCRIPTIONS else "admit_speech"
    assert [line["method"] for line in refusal_lines(capfd.readouterr().err)] == [method]


def test_every_permit_taken_until_the_deadline_answers_503_after_authenticate_only(serve):
    # The only permit is held by a speech request whose admission the control plane holds back
    # (the admission call is not bounded by the deadline).
    release = threading.Event()
    served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": 1, "max_active_requests": 1})
    served.plane.script["admit_speech"] = lambda argument: (release.wait(10), "{}")[1]
    holder = threading.Thread(target=lambda: httpx.post(served.gateway.url + SPEECH, headers=KEY, content=b"{}",
                                                        timeout=20))
    holder.start()
    try:
        served.plane.wait_for("admit_speech")
        r = served.upload(wav_bytes(0.1))
        assert r.status_code == 503, r.text
        assert r.headers["retry-after"] == "2"
        assert r.json()["error"] == {"message": "gateway execution queue deadline exceeded", "type": "api_error",
                                     "param": None, "code": "deadline_exceeded"}
        assert served.plane.methods_called() == ["authenticate", "admit_speech", "authenticate"]
    finally:
        release.set()
        holder.join(20)


def test_a_missing_key_is_401_before_any_call(serve):
    served = serve(TRANSCRIPTIONS, [])
    r = httpx.post(served.gateway.url + TRANSCRIPTIONS, files={"file": ("a.wav", wav_bytes(0.1), "audio/wav")},
                   timeout=10)
    assert r.status_code == 401
    assert served.plane.methods_called() == []


# ---- speech ---------------------------------------------------------------------------------------


def test_speech_is_admitted_with_its_body_and_billed_by_characters(serve):
    audio = b"ID3\x03\x00fake mp3 bytes"
    served = serve(SPEECH, [Reply(status=200, headers=(("content-type", "audio/mpeg"),), pieces=[audio],
                                  chunked=False)], input_characters=11)
    body = '{"model": "speech-alias", "input": "hello there", "voice": "alloy"}'
    r = served.post(content=body.encode(), headers={"user-agent": "ua/1"})
    assert r.status_code == 200, r.text
    assert (r.content, r.headers["content-type"]) == (audio, "audio/mpeg")
    assert header_names(r) == SERVED_HEADERS + ["content-type"]
    (raw,) = served.plane.raw_arguments("admit_speech")
    argument = json.loads(raw)
    assert list(argument) == ["raw_key", "remaining_milli", "body", "app_referer", "app_title", "user_agent",
                              "originator"]
    assert (argument["body"], argument["user_agent"]) == (body, "ua/1")
    (sent,) = served.provider.requests
    assert sent.json()["input"] == "hello there"
    (settle,) = served.plane.arguments("settle")
    assert settle["usage"]["billed_units"] == {"kind": "character", "variant": "", "quantity_milli": 11000}


def test_speech_billed_by_tokens_reads_an_event_stream(serve):
    pieces = ["data: " + json.dumps({"type": "speech.audio.delta", "audio": base64.b64encode(b"abc").decode()}) +
              "\n\n",
              "data: " + json.dumps({"type": "speech.audio.delta", "audio": base64.b64encode(b"def").decode()}) +
              "\n\n",
              "data: " + json.dumps({"type": "speech.audio.done",
                                     "usage": {"input_tokens": 7, "output_tokens": 30, "total_tokens": 37}}) + "\n\n"]

    def route(provider):
        return [speech_rung(provider, payload={"model": "gpt-4o-mini-tts", "input": "hi", "voice": "alloy",
                                               "response_format": "wav", "stream_format": "sse"})]

    served = serve(SPEECH, [Reply(status=200, pieces=pieces)], route=route, billing_modes=["tokens"])
    r = served.post(content=b'{"input": "hi"}')
    assert r.status_code == 200, r.text
    assert (r.content, r.headers["content-type"]) == (b"abcdef", "audio/wav")
    (settle,) = served.plane.arguments("settle")
    assert (settle["usage"]["input_tokens"], settle["usage"]["output_tokens"]) == (7, 30)


@pytest.mark.parametrize("body, status, code", [
    (b"x" * 131072, 200, None),
    (b"x" * 131073, 413, "request_too_large"),
    (b"", 200, None),
    (b'{"input": "\xff"}', 400, "invalid_json"),
], ids=["at-limit-not-json", "over-limit", "empty", "not-utf8"])
def test_the_speech_body_is_read_to_131072_bytes_as_utf8_text(serve, body, status, code):
    served = serve(SPEECH, [Reply(status=200, headers=(("content-type", "audio/mpeg"),), pieces=[b"mp3"],
                                  chunked=False)])
    r = served.post(content=body)
    assert r.status_code == status, r.text
    if code:
        assert r.json()["error"]["code"] == code
        assert served.plane.methods_called() == ["authenticate"]
    else:
        assert served.plane.arguments("admit_speech")[0]["body"] == body.decode()


def test_a_speech_content_type_that_cannot_be_sent_settles_failed_and_answers_500(serve):
    # A provider answer without a content type takes the payload's; an unusable one is refused as
    # not audio, so the check before settling is shown through the served headers instead.
    served = serve(SPEECH, [Reply(status=200, headers=(("content-type", "audio/mpeg"),), pieces=[b"mp3"],
                                  chunked=False)], alias="bad\nalias")
    r = served.post(content=b"{}")
    assert r.status_code == 500
    assert r.json()["error"]["message"] == GENERIC
    (settle,) = served.plane.arguments("settle")
    assert (settle["outcome"], settle["failure"]["safe_message"]) == ("failed", "gateway attempt wire contract failed")


# ---- the official OpenAI SDK for Node.js ---------------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("openai"), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_transcribes_and_speaks():
    def answer(recorded):
        if recorded.path == TRANSCRIPTIONS:
            return json_reply({"text": "from the sdk", "duration": 0.5})
        return Reply(status=200, headers=(("content-type", "audio/mpeg"),), pieces=[b"ID3 sdk audio"],
                     chunked=False)

    with FakeProvider(answer) as provider:
        def admit_transcription(argument):
            upload = json.loads(json.loads(argument)["upload"])
            return json.dumps(audio_admission([transcription_rung(provider, payload={"model": "whisper-1"})],
                                              maximum_audio_milli=upload["file"]["duration_milli"]))

        def admit_speech(argument):
            body = json.loads(json.loads(argument)["body"])
            return json.dumps(audio_admission([speech_rung(provider, payload=body)],
                                              input_characters=len(body["input"])))

        plane = FakeControlPlane({"authenticate": "{}", "admit_transcription": admit_transcription,
                                  "admit_speech": admit_speech, "start_attempt": attempts([0]), "settle": "{}",
                                  "abandon": "{}"})
        with RunningGateway(plane) as gateway:
            result = run_client("audio_client.mjs", gateway.url, {"wav": base64.b64encode(wav_bytes(0.5)).decode()})
        transcribed = provider.requests[0]
    assert result["transcription"] == {"text": "from the sdk", "duration": 0.5}
    assert result["speech"] == {"content_type": "audio/mpeg", "bytes": base64.b64encode(b"ID3 sdk audio").decode()}
    (argument,) = [json.loads(c[1]) for c in plane.calls if c[0] == "admit_transcription"]
    upload = json.loads(argument["upload"])
    assert (upload["model"], upload["file"]["filename"], upload["file"]["duration_milli"]) == (
        "audio-alias", "clip.wav", 500)
    _, parts = multipart_parts(transcribed)
    assert [p[0] for p in parts] == ["model", "file"]
