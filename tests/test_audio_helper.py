"""The audio measuring helper: a separate process per measurement, confined by the kernel. Through
the gateway, a helper that crashes, outgrows its memory or breaks its system-call filter measures
nothing and the gateway goes on; one still measuring at the deadline is killed and reaped; a stop
leaves no helper behind. Driven directly, the helper holds nothing but its socket, cannot gain
privileges, dies with its parent, says "started" before it reads the upload, stays under its
memory limit and is killed, not obeyed, when it tries to open a file. (A helper that ends before
it starts: tests/test_audio_helper_unavailable.py.)"""
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import httpx
import pytest

from support import measure_helper
from support.gateway import serving
from support.mp4_boxes import claiming
from test_audio_routes import TRANSCRIPTIONS, UNMEASURED, Served, json_reply, wav_bytes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
HELPER = measure_helper.helper_path(os.path.join(BUILD, "python"))
FAULT_LIBRARY = os.path.join(BUILD, "tests", "servers", "libqvn_test_audio_fault.so")
# The helper's data limit, and a bound on what its libraries' data and its heap take of it
# before an upload is read (about 32 MiB).
MEMORY_LIMIT = 256 << 20
LIBRARIES = 64 << 20
# Spares the gateway keeps started ahead.
SPARES = 2
PAST_DEADLINE = 0.5
MEASURE_TIMEOUT = ("The audio's duration could not be measured before the request deadline. Send a shorter "
                   "file or retry later.")

_faults = None


def ask_fault(name):
    """Every measurement started from now on fails as `name` says (None: measures again)."""
    global _faults
    if _faults is None:
        _faults = ctypes.CDLL(FAULT_LIBRARY, mode=ctypes.RTLD_GLOBAL)
        _faults.qvn_test_set_audio_helper_fault.argtypes = [ctypes.c_char_p]
    _faults.qvn_test_set_audio_helper_fault(name.encode() if name else None)


@pytest.fixture
def faults():
    yield ask_fault
    ask_fault(None)


@pytest.fixture
def serve():
    yield from serving(Served)


def helper_children():
    """(pid, state) of this process's children that are measuring helpers, zombies included."""
    return measure_helper.children(os.getpid())


def children_when(wanted, timeout=10):
    """The helper children once `wanted(children)` holds (a helper reaped, a spare started, take
    a moment on a busy machine), or as they are when the time is up."""
    until = time.monotonic() + timeout
    while True:
        children = helper_children()
        if wanted(children) or time.monotonic() > until:
            return children
        time.sleep(0.02)


def no_zombie(children):
    return all(state != "Z" for _, state in children)


def settled_children(limit=SPARES):
    """No more helpers than the spares, none a zombie."""
    return children_when(lambda children: len(children) <= limit and no_zombie(children))


def spares_started():
    return children_when(lambda children: len(children) == SPARES and no_zombie(children))


def measured_wav(served):
    r = served.upload(wav_bytes(0.5))
    assert r.status_code == 200, r.text
    return served.plane.arguments("admit_transcription")[-1]


@pytest.mark.parametrize("fault", ["crash", "grow", "open"])
def test_a_helper_that_dies_measures_nothing_and_the_gateway_goes_on(serve, faults, fault, capfd):
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 0.5})], maximum_audio_milli=1000)
    faults(fault)
    r = served.upload(wav_bytes(0.5))
    assert r.status_code == 400, r.text
    assert r.json()["error"]["message"] == UNMEASURED
    assert served.plane.methods_called() == ["authenticate"]
    faults(None)
    measured_wav(served)
    assert all(state != "Z" for _, state in settled_children())
    # Only the filter's kill is worth a line to the operator (written once the helper is reaped,
    # after the answer).
    err = ""
    until = time.monotonic() + (3 if fault == "open" else 0.2)
    while "audio_measure_filtered" not in err and time.monotonic() < until:
        err += capfd.readouterr().err
        time.sleep(0.01)
    assert ("audio_measure_filtered" in err) == (fault == "open")


def test_a_helper_still_measuring_at_the_deadline_is_killed_and_reaped(serve, faults):
    served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": 1})
    faults("hang")
    started = time.monotonic()
    r = served.upload(wav_bytes(0.5))
    took = time.monotonic() - started
    assert r.status_code == 503, r.text
    assert r.json()["error"]["message"] == MEASURE_TIMEOUT
    assert took < 1 + PAST_DEADLINE, took
    # What is left are the spares, waiting; the killed helper is gone, not a zombie.
    children = settled_children()
    assert len(children) <= SPARES and all(state != "Z" for _, state in children), children


def test_no_helper_is_left_after_the_stop(serve, faults):
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 0.5})], maximum_audio_milli=1000,
                   config={"request_timeout_seconds": 30, "graceful_timeout_seconds": 0.5})
    measured_wav(served)
    assert len(spares_started()) == SPARES
    # Two measurements that would run until their deadline, then the stop.
    faults("hang")
    answers = []
    # Two keys: one key's measurements take at most half the pool's threads (one, on two cores).
    uploads = [threading.Thread(target=lambda key=key: answers.append(_upload_or_error(served, key)))
               for key in ("key-0", "key-1")]
    for u in uploads:
        u.start()
    # Both under way: their helpers took their requests and filter their system calls.
    until = time.monotonic() + 5
    while sum(_status(pid).get("Seccomp") == "2" for pid, _ in helper_children()) < 2:
        assert time.monotonic() < until, helper_children()
        time.sleep(0.02)
    started = time.monotonic()
    served.gateway.stop()
    assert time.monotonic() - started < 5
    for u in uploads:
        u.join(10)
    assert helper_children() == []
    assert all(a != 200 for a in answers), answers


def _upload_or_error(served, key):
    try:
        return served.upload(wav_bytes(0.5), headers={"authorization": "Bearer " + key}).status_code
    except httpx.HTTPError as error:
        return type(error).__name__


def test_uploads_measured_one_after_another_keep_the_spares_at_their_number(serve):
    served = serve(TRANSCRIPTIONS, [json_reply({"text": "hi", "duration": 0.5})] * 5, maximum_audio_milli=1000)
    for _ in range(5):
        measured_wav(served)
    assert len(spares_started()) == SPARES


# The helper on its own, as the gateway starts it.

def test_the_helper_measures_what_it_is_handed():
    for audio, hint, milli in [(wav_bytes(1.5), "wav", 1500), (claiming("stsz", 10), "m4a", 232),
                               (b"not audio", "mp3", None)]:
        messages, status, _ = measure_helper.run(HELPER, audio, hint)
        assert len(messages) == 2 and messages[0] == measure_helper.STARTED, messages
        assert measure_helper.decode(messages[1]) == milli, hint
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@pytest.mark.parametrize("fault", ["crash", "hang"])
def test_a_helper_says_it_started_before_it_fails_while_measuring(fault):
    # What follows "started" is the upload's doing, not the gateway's: a crash, or a hang killed.
    messages, status, _ = measure_helper.run(HELPER, wav_bytes(0.1), "wav", fault=fault, timeout=1)
    assert messages == [measure_helper.STARTED]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == (signal.SIGSEGV if fault == "crash" else signal.SIGKILL)


def test_the_filter_kills_a_helper_that_opens_a_file():
    messages, status, _ = measure_helper.run(HELPER, wav_bytes(0.1), "wav", fault="open")
    assert messages == [measure_helper.STARTED]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGSYS


def test_the_kernel_caps_the_helpers_memory():
    # The helper touches a mebibyte at a time until an allocation is refused, then says how much
    # it got (its resource usage would count this process's memory too, from before its exec).
    messages, status, _ = measure_helper.run(HELPER, wav_bytes(0.1), "wav", fault="grow")
    assert len(messages) == 2 and messages[0] == measure_helper.STARTED, messages
    report = messages[1]
    assert report[:4] == b"QVNG" and len(report) == 12, report
    held = struct.unpack("<Q", report[4:])[0]
    assert MEMORY_LIMIT - LIBRARIES < held < MEMORY_LIMIT
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGABRT


@pytest.mark.parametrize("case", ["no descriptor", "not a request", "the version before", "a later version",
                                  "closed at once"])
def test_a_helper_handed_no_whole_request_says_nothing(case):
    request = measure_helper.request("wav")
    message = {"not a request": b"GET / HTTP/1.1",
               "the version before": request[:4] + bytes([measure_helper.VERSION - 1]) + request[5:],
               "a later version": request[:4] + bytes([measure_helper.VERSION + 1]) + request[5:]}.get(case)
    if case == "closed at once":
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        child = subprocess.Popen([HELPER, "--parent=%d" % os.getpid()], stdin=theirs.fileno())
        theirs.close()
        ours.close()
        assert child.wait(10) == 0
        return
    messages, status, _ = measure_helper.run(HELPER, wav_bytes(0.1), message=message, send_fd=case != "no descriptor")
    # No "started": the gateway takes that for its own fault, not the upload's.
    assert messages == []
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0


def test_a_spare_holds_only_its_socket_and_no_privileges():
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    extra = os.open("/dev/null", os.O_RDONLY)  # left open, and inheritable, on purpose
    os.set_inheritable(extra, True)
    child = subprocess.Popen([HELPER, "--parent=%d" % os.getpid()], stdin=theirs.fileno(), close_fds=False)
    theirs.close()
    os.close(extra)
    try:
        _wait_for_spare(child.pid)
        assert os.listdir("/proc/%d/fd" % child.pid) == ["0"]
        status = _status(child.pid)
        assert status["NoNewPrivs"] == "1"
        assert status["Seccomp"] == "0"  # the filter goes on with the request
        with open("/proc/%d/limits" % child.pid) as f:
            limits = {line[:26].strip(): line[26:].split() for line in f.read().splitlines()[1:]}
        assert limits["Max data size"][:2] == [str(MEMORY_LIMIT)] * 2
        assert limits["Max core file size"][:2] == ["0", "0"]
        assert limits["Max open files"][:2] == ["2", "2"]
    finally:
        child.kill()
        child.wait()
        ours.close()


def test_a_helper_dies_with_its_parent():
    # A parent of its own that starts the helper, says its pid, and waits.
    starter = subprocess.Popen(
        [sys.executable, "-c",
         "import os, socket, subprocess, sys, time\n"
         "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
         "c = subprocess.Popen([sys.argv[1], '--parent=%d' % os.getpid()], stdin=b.fileno())\n"
         "print(c.pid, flush=True)\n"
         "time.sleep(60)\n", HELPER], stdout=subprocess.PIPE)
    helper = int(starter.stdout.readline())
    _wait_for_spare(helper)
    starter.kill()
    starter.wait()
    until = time.monotonic() + 5
    while os.path.exists("/proc/%d" % helper) and _status(helper).get("State", "").split()[0] != "Z":
        assert time.monotonic() < until, "the helper outlived its parent"
        time.sleep(0.02)


def test_a_helper_whose_parent_is_another_exits_at_once():
    # Nobody it could tell: it says nothing.
    messages, status, _ = measure_helper.run(HELPER, wav_bytes(0.1), args=["--parent=%d" % (os.getpid() + 1)])
    assert messages == []
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0


_status = measure_helper.status


def _wait_for_spare(pid):
    """Until the helper has confined itself and waits for its request (its descriptors closed)."""
    until = time.monotonic() + 5
    while True:
        try:
            if os.listdir("/proc/%d/fd" % pid) == ["0"] and _status(pid).get("State", "").startswith("S"):
                return
        except OSError:
            pass
        assert time.monotonic() < until, "the helper did not start"
        time.sleep(0.01)


def test_without_the_helper_beside_the_module_uploads_are_answered_503(tmp_path):
    """A module installed without its helper: the gateway's own fault, said once to the operator,
    never taken for the upload's."""
    module = next(f for f in os.listdir(os.path.join(BUILD, "python")) if f.startswith("qvn_gateway_native."))
    shutil.copy(os.path.join(BUILD, "python", module), tmp_path / module)
    script = (
        "import json\n"
        "from support.gateway import serving\n"
        "from test_audio_routes import TRANSCRIPTIONS, Served, wav_bytes\n"
        "make = serving(Served)\n"
        "serve = next(make)\n"
        "served = serve(TRANSCRIPTIONS, [])\n"
        "answers = [served.upload(wav_bytes(0.5)) for _ in range(2)]\n"
        "print(json.dumps([[r.status_code, r.headers.get('retry-after'), r.json()] for r in answers]))\n"
        "print(json.dumps(served.plane.methods_called()))\n"
        "next(make, None)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH="%s:%s" % (tmp_path, os.path.join(ROOT, "tests"))))
    assert run.returncode == 0, run.stderr
    answers, called = (json.loads(line) for line in run.stdout.splitlines()[-2:])
    error = {"message": "The audio's duration could not be measured right now. Retry the request shortly.",
             "type": "api_error", "param": None, "code": "gateway_unavailable"}
    assert answers == [[503, "2", {"error": error}]] * 2
    assert called == ["authenticate", "authenticate"]
    assert run.stderr.count("audio_measure_unavailable") == 1, run.stderr
