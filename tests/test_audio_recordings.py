"""Recordings as people's tools write them, made with the ffmpeg command and uploaded for
transcription: fragmented MP4 (browser recorders, DASH), AAC in Matroska, WAV written to a pipe,
MP3 files joined end to end or with a tag appended, and the shapes that always measured. Each is
measured within max(1 s, 2 %) of what ffprobe says it lasts; the shapes the measurement refuses
(Vorbis, FLAC in Ogg, MP3 in MP4, two audio tracks, damaged files) stay refused."""
import hashlib
import json
import shutil
import struct
import subprocess

import pytest

from test_audio_routes import TRANSCRIPTIONS, UNMEASURED, Served, json_reply

if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
    pytest.skip("the ffmpeg and ffprobe commands are not installed", allow_module_level=True)

FRAGMENTED = ["-movflags", "frag_keyframe+empty_moov+default_base_moof"]


def tone(seconds, rate=44100, frequency=440):
    return ["-f", "lavfi", "-i", "sine=frequency=%d:duration=%s:sample_rate=%d" % (frequency, seconds, rate)]


def video(seconds):
    return ["-f", "lavfi", "-i", "testsrc=duration=%s:size=64x64:rate=10" % seconds]


def mp3(seconds, title, frequency=440):
    return tone(seconds, frequency=frequency) + ["-c:a", "libmp3lame", "-metadata", "title=" + title, "out.mp3"]


def id3v2_tag(text):
    """An ID3v2.4 tag with one title frame."""
    body = b"TIT2" + struct.pack(">I", len(text) + 1) + b"\0\0\3" + text
    return b"ID3\4\0\0" + bytes((len(body) >> shift) & 0x7F for shift in (21, 14, 7, 0)) + body


def chunks(wav):
    """The RIFF chunks of a WAV as (tag, offset of its size field)."""
    at = 12
    while at + 8 <= len(wav):
        tag, size = wav[at:at + 4], struct.unpack("<I", wav[at + 4:at + 8])[0]
        yield tag, at + 4
        if tag == b"data":
            return
        at += 8 + size + (size & 1)


def sizes_zeroed(wav):
    """A WAV whose RIFF and data sizes say 0, as some writers leave them on a pipe."""
    out = bytearray(wav)
    out[4:8] = bytes(4)
    (field,) = [offset for tag, offset in chunks(wav) if tag == b"data"]
    out[field:field + 4] = bytes(4)
    return bytes(out)


def cut(fraction):
    return lambda audio: audio[:int(len(audio) * fraction)]


def junk_in_the_middle(audio):
    """MP3 frames with bytes that are neither a frame nor a tag between two of them."""
    at = audio.index(b"\xff\xfb", len(audio) // 2)
    return audio[:at] + b"\x11" * 300 + audio[at:]


# (id, upload name, pieces, then a change made to the joined bytes). A piece is the ffmpeg
# arguments after its inputs, its output last (a file in the test's directory, or pipe:1), or bytes.
RECORDINGS = [
    ("fragmented-m4a", "clip.m4a", [tone(4) + ["-c:a", "aac", *FRAGMENTED, "out.m4a"]], None),
    ("fragmented-mp4-48k-stereo", "clip.mp4", [tone(3, 48000) + ["-ac", "2", "-c:a", "aac", *FRAGMENTED, "out.mp4"]],
     None),
    ("fragmented-mp4-16k", "clip.mp4", [tone(3, 16000) + ["-c:a", "aac", *FRAGMENTED, "out.mp4"]], None),
    ("fragmented-mp4-with-video", "clip.mp4",
     [tone(3) + video(3) + ["-c:a", "aac", "-c:v", "mpeg4", *FRAGMENTED, "out.mp4"]], None),
    ("dash-mp4", "clip.mp4", [tone(4) + ["-c:a", "aac", "-movflags", "dash", "out.mp4"]], None),
    ("dash-mp4-with-video", "clip.mp4", [tone(3) + video(3) + ["-c:a", "aac", "-c:v", "mpeg4", "-movflags", "dash",
                                                               "out.mp4"]], None),
    ("aac-mka", "clip.mka", [tone(4) + ["-c:a", "aac", "out.mka"]], None),
    ("aac-mka-22k-stereo", "clip.mka", [tone(3, 22050) + ["-ac", "2", "-c:a", "aac", "out.mka"]], None),
    ("aac-mkv-with-video", "clip.mkv", [tone(3) + video(3) + ["-c:a", "aac", "-c:v", "mpeg4", "out.mkv"]], None),
    ("pipe-wav-16k-mono-10s", "clip.wav", [tone(10, 16000) + ["-f", "wav", "pipe:1"]], None),
    ("pipe-wav-44k-stereo-3s", "clip.wav", [tone(3) + ["-ac", "2", "-f", "wav", "pipe:1"]], None),
    ("pipe-wav-24-bit", "clip.wav", [tone(2.5, 22050) + ["-c:a", "pcm_s24le", "-f", "wav", "pipe:1"]], None),
    ("pipe-wav-sizes-zero", "clip.wav", [tone(3, 16000) + ["-f", "wav", "pipe:1"]], sizes_zeroed),
    ("two-mp3s-joined", "clip.mp3", [mp3(3, "first"), mp3(4, "second", 880)], None),
    ("three-mp3s-joined", "clip.mp3", [mp3(2, "first"), mp3(2, "second", 880), mp3(2, "third", 660)], None),
    ("mp3-with-a-tag-appended", "clip.mp3", [mp3(3, "first"), id3v2_tag(b"appended")], None),
    # Shapes that were always measured.
    ("m4a", "clip.m4a", [tone(3) + ["-c:a", "aac", "out.m4a"]], None),
    ("wav", "clip.wav", [tone(3) + ["out.wav"]], None),
    ("pipe-wav-whole-packets", "clip.wav", [tone(2.048, 16000) + ["-f", "wav", "pipe:1"]], None),
    ("mp3", "clip.mp3", [mp3(3, "only")], None),
    ("flac", "clip.flac", [tone(3) + ["out.flac"]], None),
    ("ogg-opus", "clip.ogg", [tone(3) + ["-c:a", "libopus", "out.ogg"]], None),
    ("webm-opus", "clip.webm", [tone(3) + ["-c:a", "libopus", "out.webm"]], None),
]

REFUSED = [
    ("vorbis-ogg", "clip.ogg", [tone(2) + ["-c:a", "libvorbis", "out.ogg"]], None),
    ("flac-in-ogg", "clip.ogg", [tone(2) + ["-c:a", "flac", "out.ogg"]], None),
    ("mp3-in-mp4", "clip.mp4", [tone(2) + ["-c:a", "libmp3lame", "out.mp4"]], None),
    ("two-audio-tracks", "clip.m4a", [tone(2) + tone(2, frequency=880) + ["-map", "0", "-map", "1", "-c:a", "aac",
                                                                        "out.m4a"]], None),
    ("two-audio-tracks-fragmented", "clip.mp4", [tone(2) + tone(2, frequency=880) + [
        "-map", "0", "-map", "1", "-c:a", "aac", *FRAGMENTED, "out.mp4"]], None),
    ("two-audio-tracks-mka", "clip.mka", [tone(2) + tone(2, frequency=880) + ["-map", "0", "-map", "1", "-c:a", "aac",
                                                                            "out.mka"]], None),
    ("mp3-with-a-damaged-frame", "clip.mp3", [mp3(3, "damaged")], junk_in_the_middle),
    ("wav-cut-short-of-its-stated-size", "clip.wav", [tone(3, 16000) + ["out.wav"]], cut(0.6)),
    ("fragmented-m4a-cut", "clip.m4a", [tone(3) + ["-c:a", "aac", *FRAGMENTED, "out.m4a"]], cut(0.6)),
]


def record(directory, pieces, change):
    audio = b""
    for index, piece in enumerate(pieces):
        if isinstance(piece, bytes):
            audio += piece
            continue
        *arguments, output = piece
        target = "pipe:1" if output == "pipe:1" else str(directory / ("%d-%s" % (index, output)))
        made = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *arguments, target],
                              capture_output=True, check=True, timeout=60)
        audio += made.stdout if output == "pipe:1" else open(target, "rb").read()
    return change(audio) if change else audio


def ffprobe_seconds(directory, audio, filename):
    path = directory / ("probed-" + filename)
    path.write_bytes(audio)
    probed = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                             str(path)], capture_output=True, check=True, timeout=60, text=True)
    return float(probed.stdout.strip())


@pytest.fixture(scope="module")
def served():
    """One gateway for the module: every upload is admitted and answered alike."""
    gateway = Served(TRANSCRIPTIONS, [json_reply({"text": "heard", "duration": 1})], maximum_audio_milli=60_000)
    yield gateway
    gateway.close()


def admitted_upload(served, audio):
    """The upload object "admit_transcription" was given for these bytes, or none."""
    digest = hashlib.sha256(audio).hexdigest()
    uploads = [json.loads(argument["upload"]) for argument in served.plane.arguments("admit_transcription")]
    found = [upload for upload in uploads if upload["file"]["sha256"] == digest]
    assert len(found) <= 1
    return found[0] if found else None


@pytest.mark.parametrize("filename, pieces, change", [case[1:] for case in RECORDINGS],
                         ids=[case[0] for case in RECORDINGS])
def test_a_recording_is_measured_as_ffprobe_measures_it(served, tmp_path, filename, pieces, change):
    audio = record(tmp_path, pieces, change)
    expected = ffprobe_seconds(tmp_path, audio, filename)
    r = served.upload(audio, filename=filename, content_type="application/octet-stream")
    assert r.status_code == 200, r.text
    measured = admitted_upload(served, audio)["file"]["duration_milli"] / 1000
    assert abs(measured - expected) <= max(1.0, 0.02 * expected), (measured, expected)


@pytest.mark.parametrize("filename, pieces, change", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_a_shape_the_measurement_refuses_stays_refused(served, tmp_path, filename, pieces, change):
    audio = record(tmp_path, pieces, change)
    r = served.upload(audio, filename=filename, content_type="application/octet-stream")
    assert r.status_code == 400, r.text
    assert r.json()["error"] == {"message": UNMEASURED, "type": "invalid_request_error", "param": "file",
                                 "code": "invalid_request"}
    assert admitted_upload(served, audio) is None
