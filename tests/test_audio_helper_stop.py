"""A stop while uploads are measuring is the gateway's own doing, never the uploads' fault: no valid
upload is answered 400 "could not be measured", whichever thread started its helper. A helper's
parent-death signal is tied to the thread that started it, not to the process: the spares are
started by the reaper thread, which ends at the stop, and an upload's own helper (no spare was
waiting) by the blocking-pool thread that measures it. Each round is a gateway's host in a process
of its own, under a timeout: its first upload finds no spare and starts its own helper, each later
one takes a spare the reaper started, every helper is made to hang once it has started measuring
(tests/servers/test_audio_fault.cpp), and the gateway stops while they measure, with the round's
cores kept busy and its measuring and server threads at the lowest priority, so that a measuring thread may
see the stop only after its helper has ended. The answer is the stop's: 503, or the connection
closed without an answer at the graceful bound (docs/decisions.md); the stop returns, and
no helper, running or unreaped, is left."""
import concurrent.futures
import json
import os
import subprocess
import sys
import time

from support import measure_helper

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
FAULT_LIBRARY = os.path.join(BUILD, "tests", "servers", "libqvn_test_audio_fault.so")
ROUNDS = 16
# Uploads a round: one a blocking-pool thread, of which a gateway on two cores has two.
UPLOADS = 2
GRACEFUL = 0.5
CLOSED = "RemoteProtocolError"  # the connection closed without an answer

# One round: serves, uploads one after another (each waiting for the one before to measure, and
# every later one for two spares), stops, prints what each upload was answered, how long the
# stop took and the helpers left. argv: the fault library, the number of uploads, the cores.
ROUND = r"""
import ctypes, json, os, sys, threading, time
import httpx
from support import measure_helper
from support.gateway import serving
from test_audio_routes import TRANSCRIPTIONS, Served, wav_bytes

# The round's cores, before the gateway starts: its threads and helpers keep to them.
os.sched_setaffinity(0, set(json.loads(sys.argv[3])))
faults = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
faults.qvn_test_set_audio_helper_fault.argtypes = [ctypes.c_char_p]
uploads = int(sys.argv[2])
me = os.getpid()
make = serving(Served)
serve = next(make)
served = serve(TRANSCRIPTIONS, [], config={"request_timeout_seconds": 30, "graceful_timeout_seconds": %(graceful)r})
faults.qvn_test_set_audio_helper_fault(b"hang")


def until(wanted, what):
    bound = time.monotonic() + 20
    while not wanted():
        assert time.monotonic() < bound, (what, measure_helper.children(me))
        time.sleep(0.005)


def threads(prefix):
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%%s/comm" %% tid) as f:
                if f.read().startswith(prefix):
                    found.append(int(tid))
        except OSError:
            pass
    return found


answers = {}


def upload(key):
    try:
        r = served.upload(wav_bytes(0.5), headers={"authorization": "Bearer " + key})
        answers[key] = [r.status_code, r.json()["error"]["code"] if r.status_code != 200 else None]
    except httpx.HTTPError as error:
        answers[key] = [type(error).__name__, None]


# Keys of their own: one key's measurements take at most half the pool's threads (named as
# they start).
until(lambda: len(threads("qvn-blocking-")) >= uploads, "the pool's threads")
started = []
for i in range(uploads):
    if i == 0:
        # No spare yet (they start with the first upload): its pool thread starts its helper.
        assert measure_helper.children(me) == []
    else:
        # Two spares wait, started by the reaper: the upload takes one of them.
        until(lambda: len(measure_helper.waiting(me)) >= 2, "spares")
    started.append(threading.Thread(target=upload, args=("key-%%d" %% i,)))
    started[-1].start()
    until(lambda: len(measure_helper.measuring(me)) == i + 1, "measuring")
    if i == 0:
        # The measuring threads and the server's at the lowest priority from now on: the busy
        # cores hold them back. The reaper, and so its spares, keep theirs.
        for tid in threads("qvn-blocking-") + threads("qvn-worker-"):
            os.setpriority(os.PRIO_PROCESS, tid, 19)
time.sleep(0.05)
stopping = time.monotonic()
served.gateway.stop()
took = time.monotonic() - stopping
for t in started:
    t.join(20)
left = measure_helper.children(me)
faults.qvn_test_set_audio_helper_fault(None)
next(make, None)
print(json.dumps({"answers": [answers.get("key-%%d" %% i) for i in range(uploads)], "took": took, "left": left}))
""" % {"graceful": GRACEFUL}


def busy(cpu, seconds):
    """A process that keeps `cpu` busy for `seconds` at most."""
    return subprocess.Popen(
        [sys.executable, "-c",
         "import os, sys, time\n"
         "os.sched_setaffinity(0, {int(sys.argv[1])})\n"
         "end = time.monotonic() + float(sys.argv[2])\n"
         "while time.monotonic() < end:\n"
         "    pass\n", str(cpu), str(seconds)])


def run_round(cpus, uploads=UPLOADS):
    run = subprocess.run([sys.executable, "-c", ROUND, FAULT_LIBRARY, str(uploads), json.dumps(cpus)],
                         capture_output=True, text=True, timeout=90,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def test_a_stop_while_uploads_measure_answers_none_of_them_400():
    # Rounds side by side on pairs of cores of their own where there are more (four pairs at most),
    # one after another on each pair. A round fails this way on the build before the fix about one
    # time in four, so that all of them pass there less than once in a hundred.
    cpus = sorted(os.sched_getaffinity(0))
    pairs = [cpus[i:i + 2] for i in range(0, len(cpus) - 1, 2)][:4]
    loads = [busy(cpu, 600) for pair in pairs for cpu in pair]
    try:
        with concurrent.futures.ThreadPoolExecutor(len(pairs)) as pool:
            shares = [pool.submit(_rounds, pair, n) for pair, n in zip(pairs, _shares(ROUNDS, len(pairs)))]
            rounds = [result for share in shares for result in share.result()]
    finally:
        for load in loads:
            load.kill()
            load.wait()
    assert len(rounds) == ROUNDS
    # The first upload's helper was its pool thread's, every later one's the reaper's.
    assert all(len(result["answers"]) == UPLOADS for result in rounds), rounds
    # The stop's answers only: never the upload's 400.
    answers = [answer for result in rounds for answer in result["answers"]]
    assert [a for a in answers if a not in ([503, "deadline_exceeded"], [CLOSED, None])] == [], rounds
    # The stop returns (about 2 s on idle cores; the bound only tells a stop that hangs, since
    # the round's threads run at the lowest priority on busy cores).
    assert max(result["took"] for result in rounds) < 20, rounds
    assert [result["left"] for result in rounds if result["left"]] == [], rounds


def _rounds(pair, n):
    return [run_round(pair) for _ in range(n)]


def _shares(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]
