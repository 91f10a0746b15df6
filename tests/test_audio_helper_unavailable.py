"""A measuring helper that cannot measure confined, or that ends before it has started measuring, is
the gateway's own fault, never the upload's: valid uploads are answered 503 `gateway_unavailable`
with retry-after, and one line tells the operator what went wrong (once, not once an upload).
Nothing is measured unconfined. Each case runs a gateway's host in a process of its own: under a
seccomp profile that refuses one step of the helper's confinement, as a container runtime's
profile may (tests/servers/test_refusing_profile.cpp), or beside a script in the helper's place."""
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from support import measure_helper
from support.mp4_boxes import claiming
from test_audio_routes import wav_bytes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_FOLDER = os.path.join(BUILD, "python")
HELPER = measure_helper.helper_path(MODULE_FOLDER)
PROFILE = os.path.join(BUILD, "tests", "servers", "qvn_test_refusing_profile")
PREFIX = "qvn-gateway-native: "

# MPEG-1 Layer III frames, 128 kbit/s at 44.1 kHz, mono, of silence: 40 of them last 1,044 ms.
MP3 = (b"\xff\xfb\x90\xc0" + bytes(413)) * 40
# Two of each: a later upload may take a spare started after the first one's answer.
UPLOADS = [("clip.wav", "audio/wav"), ("clip.mp3", "audio/mpeg"), ("clip.m4a", "audio/mp4")] * 2
MEASURED = [500, 1044, 232] * 2
UNAVAILABLE = [503, "2", {"error": {
    "message": "The audio's duration could not be measured right now. Retry the request shortly.",
    "type": "api_error", "param": None, "code": "gateway_unavailable"}}]

# Serves the transcription route, uploads each of UPLOADS (the audio from the test's own
# builders), prints the answers, what the control plane was asked and the durations admitted.
HOST = """
import json, sys
from support.gateway import serving
from support.mp4_boxes import claiming
from test_audio_routes import TRANSCRIPTIONS, Served, json_reply, wav_bytes
uploads = json.loads(sys.argv[1])
audio = {"clip.wav": wav_bytes(0.5), "clip.mp3": bytes.fromhex(sys.argv[2]), "clip.m4a": claiming("stsz", 10)}
make = serving(Served)
serve = next(make)
served = serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 1})], maximum_audio_milli=10000)
answers = []
for name, content_type in uploads:
    r = served.upload(audio[name], filename=name, content_type=content_type)
    answers.append([r.status_code, r.headers.get("retry-after"), r.json() if r.status_code != 200 else None])
print(json.dumps(answers))
print(json.dumps(served.plane.methods_called()))
print(json.dumps([json.loads(a["upload"])["file"]["duration_milli"]
                  for a in served.plane.arguments("admit_transcription")]))
next(make, None)
"""


def run_host(prefix=(), module_folder=MODULE_FOLDER):
    """(answers, methods called, durations admitted, the operator's lines) of a host run through
    `prefix` with the module in `module_folder`."""
    run = subprocess.run([*prefix, sys.executable, "-c", HOST, json.dumps(UPLOADS), MP3.hex()],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH="%s:%s" % (module_folder, os.path.join(ROOT, "tests"))))
    assert run.returncode == 0, run.stderr
    answers, called, durations = (json.loads(line) for line in run.stdout.splitlines()[-3:])
    lines = [json.loads(line[len(PREFIX):]) for line in run.stderr.splitlines() if line.startswith(PREFIX + "{")]
    return answers, called, durations, [line for line in lines if line["event"].startswith("audio_measure")]


def test_the_host_without_a_profile_measures_every_upload():
    answers, called, durations, lines = run_host()
    assert answers == [[200, None, None]] * len(UPLOADS)
    assert durations == MEASURED
    assert lines == []


@pytest.mark.parametrize("profile, refused", [
    # libseccomp refuses the kill-process action when seccomp() cannot be asked about it.
    ("seccomp", "seccomp_init failed: seccomp: Operation not permitted"),
    ("no_new_privs", "PR_SET_NO_NEW_PRIVS: Operation not permitted"),
    ("pdeathsig", "PR_SET_PDEATHSIG: Operation not permitted"),
])
def test_a_confinement_the_host_s_profile_refuses_answers_503_and_says_so_once(profile, refused):
    answers, called, durations, lines = run_host(prefix=[PROFILE, profile])
    assert answers == [UNAVAILABLE] * len(UPLOADS)
    assert called == ["authenticate"] * len(UPLOADS)
    assert lines == [{"event": "audio_measure_confinement_refused", "helper": os.path.realpath(HELPER),
                      "refused": refused}]


def test_the_helper_alone_says_what_its_confinement_was_refused():
    """As the gateway hears it: one refusal before any "started", and an exit, whether the
    request had arrived (the filter) or not (the rest)."""
    for profile, said, status in [
            ("seccomp", b"seccomp_init failed: seccomp: Operation not permitted", 5),
            ("no_new_privs", b"PR_SET_NO_NEW_PRIVS: Operation not permitted", 3),
            ("pdeathsig", b"PR_SET_PDEATHSIG: Operation not permitted", 3)]:
        messages, ended, _ = measure_helper.run(PROFILE, wav_bytes(0.1), "wav",
                                                args=[profile, HELPER, "--parent=%d" % os.getpid()])
        assert messages == [measure_helper.REFUSED + said], profile
        assert os.WIFEXITED(ended) and os.WEXITSTATUS(ended) == status, profile


@pytest.mark.parametrize("script, line", [
    # Gone before its request arrives, whatever its status.
    ("exit 0", "the helper ended before it started measuring (exited with status 0)"),
    ("exit 3", "the helper ended before it started measuring (exited with status 3)"),
    # Takes its request and ends, as a helper of another build does with this one's.
    ("/bin/dd bs=512 count=1 of=/dev/null 2>/dev/null; exit 4",
     "the helper ended before it started measuring (exited with status 4)"),
    # An answer before "started" is no answer.
    ("/bin/dd bs=512 count=1 of=/dev/null 2>/dev/null; printf 'QVNA\\001\\001\\000\\000\\000\\000\\000\\000\\000' >&0",
     "the helper's first message was not its start"),
], ids=["exits-0", "exits-3", "reads-the-request-and-exits", "answers-without-starting"])
def test_a_helper_that_ends_before_it_starts_measuring_answers_503_and_says_so_once(tmp_path, script, line):
    module = next(f for f in os.listdir(MODULE_FOLDER) if f.startswith("qvn_gateway_native."))
    shutil.copy(os.path.join(MODULE_FOLDER, module), tmp_path / module)
    helper = tmp_path / measure_helper.HELPER
    helper.write_text("#!/bin/sh\n%s\n" % script)
    helper.chmod(stat.S_IRWXU)
    answers, called, _, lines = run_host(module_folder=tmp_path)
    assert answers == [UNAVAILABLE] * len(UPLOADS)
    assert called == ["authenticate"] * len(UPLOADS)
    assert [l["event"] for l in lines] == ["audio_measure_unavailable"], lines
    assert lines[0]["helper"] == os.path.realpath(helper)
    # The first upload's helper is started for it and handed its request at once; should a script
    # have exited even sooner, the request found it gone.
    assert lines[0]["error"] in (line, "sendmsg: Broken pipe"), lines
