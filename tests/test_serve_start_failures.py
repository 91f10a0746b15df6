"""serve never hangs its host: a failure before it serves (the signals' claim, descriptors, a
thread that cannot start) raises RuntimeError with its cause and leaves no thread or descriptor
behind, and the next serve starts once the cause is gone; a serve in a child forked while the
stop-signal handler runs on another thread of the parent returns.

Each case runs in an interpreter of its own under a timeout: a hang there would freeze pytest's
own process (every thread of it), and the limits and signals it sets would reach pytest too."""
import json
import os
import subprocess
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
SERVERS = os.path.join(BUILD, "tests", "servers")

PRELUDE = """
import ctypes, json, os, resource, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import httpx
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, RunningGateway, eventually, free_port

def report(**values):
    print(json.dumps(values), flush=True)

def config(**extra):
    values = {"host": "127.0.0.1", "port": free_port(), "graceful_timeout_seconds": 1}
    values.update(extra)
    return json.dumps(values)

def descriptors():
    # Less the one the listing itself read through, closed by now.
    return {fd for fd in os.listdir("/proc/self/fd") if os.path.lexists("/proc/self/fd/" + fd)}

def threads():
    return set(os.listdir("/proc/self/task"))

def serve_once(plane=None, **extra):
    # serve on this thread, stopped as soon as it listens: "served", or the text it raised.
    handle = gw.shutdown_handle()
    try:
        gw.serve(plane or FakeControlPlane(), config(**extra), handle, handle.request_shutdown)
    except RuntimeError as error:
        return str(error)
    return "served"

def settled(before_fds, before_threads):
    # What the failed serve left: descriptors and threads it opened that are still there.
    eventually(lambda: descriptors() <= before_fds and threads() <= before_threads, 10)
    return sorted(descriptors() - before_fds), sorted(threads() - before_threads)
"""


def run_host(body, *args, env=None, timeout=180):
    """PRELUDE + body in a fresh interpreter: (return code, the JSON lines it printed, stderr)."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, TESTS] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=dict(os.environ, **(env or {})))
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, reports, done.stderr


SIXTY_FIFTH = """
# Two cores' worth of workers each: 64 serves at once stay small.
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
gateways = []
for _ in range(64):
    # Each listening before the next takes a free port: none is handed out twice.
    gateways.append(RunningGateway(FakeControlPlane(), {"callback_permits": 1}).__enter__())
before = (descriptors(), threads())
answer = serve_once(callback_permits=1)
left = settled(*before)
live = [httpx.get(g.url + "/health/live", timeout=10).status_code for g in gateways[:4]]
os.kill(os.getpid(), signal.SIGTERM)
stopped = 0
for gateway in gateways:
    gateway.thread.join(30)
    stopped += not gateway.thread.is_alive() and gateway.error is None
handlers_back = signal.getsignal(signal.SIGTERM) is signal.SIG_DFL and signal.getsignal(signal.SIGINT) is signal.default_int_handler
report(answer=answer, left=left, live=live, stopped=stopped, handlers_back=handlers_back, next=serve_once())
"""


def test_a_sixty_fifth_serve_raises_and_one_sigterm_still_stops_the_sixty_four():
    rc, reports, stderr = run_host(SIXTY_FIFTH)
    assert rc == 0, stderr
    [outcome] = reports
    assert outcome["answer"] == "failed to take SIGINT and SIGTERM: more than 64 serves at once", outcome
    assert outcome["left"] == [[], []], outcome
    assert outcome["live"] == [200] * 4
    assert outcome["stopped"] == 64, outcome
    assert outcome["handlers_back"] and outcome["next"] == "served", outcome


DESCRIPTOR_LIMITS = """
# From one descriptor free up: each serve raises with its cause and leaves nothing, until one
# serves; with the limit given back, serve starts again.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
serve_once()  # what the module opens once per process (its first serve) is open from here on
rows = []
for free in range(1, 400):
    before = (descriptors(), threads())
    numbers = sorted(int(fd) for fd in before[0])
    # The lowest limit under which exactly `free` descriptor numbers are unused.
    limit = next(n for n in range(numbers[-1] + free + 2) if n - sum(1 for fd in numbers if fd < n) == free)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        answer = serve_once()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    rows.append({"free": free, "answer": answer, "left": settled(*before)})
    if answer == "served":
        break
report(rows=rows, again=serve_once())
"""


def test_serve_under_a_descriptor_limit_raises_with_its_cause_until_it_serves():
    rc, reports, stderr = run_host(DESCRIPTOR_LIMITS)
    assert rc == 0, stderr
    [outcome] = reports
    rows = outcome["rows"]
    assert rows[-1]["answer"] == "served", rows[-1]
    assert len(rows) > 2, rows  # the table reaches from a failing start to a serving one
    for row in rows[:-1]:
        assert "Too many open files" in row["answer"], row
        assert row["left"] == [[], []], row
    assert rows[-1]["left"] == [[], []], rows[-1]
    assert outcome["again"] == "served"


THREAD_STARTS = """
lib = ctypes.CDLL(sys.argv[2])
lib.qvn_test_thread_starts.restype = ctypes.c_long
serve_once()
# The threads a serve starts before it listens (and as it stops): each in turn fails to start.
first = lib.qvn_test_thread_starts()
serve_once()
count = lib.qvn_test_thread_starts() - first
rows = []
for nth in range(1, count + 1):
    before = (descriptors(), threads())
    lib.qvn_test_fail_thread_start(ctypes.c_long(nth))
    answer = serve_once()
    lib.qvn_test_fail_thread_start(ctypes.c_long(0))
    rows.append({"nth": nth, "answer": answer, "left": settled(*before)})
report(count=count, rows=rows, again=serve_once())
"""


def test_serve_that_cannot_start_a_thread_raises_and_leaves_none():
    library = os.path.join(SERVERS, "libqvn_test_thread_start_fault.so")
    rc, reports, stderr = run_host(THREAD_STARTS, library, env={"LD_PRELOAD": library})
    assert rc == 0, stderr
    [outcome] = reports
    # The bridge's threads, the runtime's workers and its blocking pool at least.
    assert outcome["count"] >= 3, outcome
    for row in outcome["rows"]:
        assert row["answer"] == "served" or "Resource temporarily unavailable" in row["answer"], row
        assert row["left"] == [[], []], row
    raised = [row for row in outcome["rows"] if row["answer"] != "served"]
    assert raised and raised[0]["nth"] == 1, outcome["rows"]
    assert outcome["again"] == "served"


FORK_WHILE_HANDLING = """
lib = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
with RunningGateway(FakeControlPlane()) as parent_gateway:
    # The handler, taken by serve, runs on this thread when the signal is sent to it, and waits
    # there until released.
    lib.qvn_test_hold_stop_signal(1)
    idle = threading.Event()
    holder = threading.Thread(target=idle.wait, daemon=True)
    holder.start()
    signal.pthread_kill(holder.ident, signal.SIGTERM)
    held = eventually(lambda: lib.qvn_test_stop_signals_held() == 1, 20)
    child = os.fork()
    if child == 0:
        # A serve of the child's own, stopped by its handle, must return.
        lib.qvn_test_hold_stop_signal(0)
        try:
            with RunningGateway(FakeControlPlane()) as gateway:
                code = httpx.get(gateway.url + "/health/live", timeout=10).status_code
                gateway.handle.request_shutdown()
                gateway.thread.join(20)
                os._exit(0 if code == 200 and not gateway.thread.is_alive() and gateway.error is None else 1)
        except BaseException:
            os._exit(2)
    lib.qvn_test_release_stop_signal()
    idle.set()
    deadline = time.monotonic() + 60
    status = None
    while status is None and time.monotonic() < deadline:
        pid, raw = os.waitpid(child, os.WNOHANG)
        if pid:
            status = os.waitstatus_to_exitcode(raw)
        else:
            time.sleep(0.05)
    if status is None:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    # The signal came to the parent's serve too: it stops gracefully.
    parent_gateway.thread.join(30)
    report(held=held, child=status, parent_stopped=not parent_gateway.thread.is_alive() and parent_gateway.error is None)
"""


def test_a_serve_in_a_child_forked_while_the_stop_signal_handler_runs_returns():
    library = os.path.join(SERVERS, "libqvn_test_stop_signal_hold.so")
    rc, reports, stderr = run_host(FORK_WHILE_HANDLING, library)
    assert rc == 0, stderr
    [outcome] = reports
    assert outcome == {"held": True, "child": 0, "parent_stopped": True}, (outcome, stderr)
