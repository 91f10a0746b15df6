"""serve at the edges of its host's life: a host whose main returns while serves start, serve,
stop or return on daemon threads exits cleanly (the interpreter's exit stops the serves under way
gracefully and no thread of the gateway touches Python while it finalizes), and a Ctrl-C that
lands while serve starts, before serve takes SIGINT, is the host's stop: serve starts nothing and
raises the host's KeyboardInterrupt, as it does for a KeyboardInterrupt that on_listening raises.

Each case runs in an interpreter of its own under a timeout: an abort or a crash at exit ends that
interpreter, not pytest's, and a hang is reported as one."""
import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
SERVERS = os.path.join(BUILD, "tests", "servers")
START_SIGNAL = os.path.join(SERVERS, "libqvn_test_serve_start_signal.so")

# What every host below starts with. An atexit handler registered before the module is imported
# runs after the module's own (atexit runs them last registered first): it sees what the exit
# left.
PRELUDE = """
import atexit, ctypes, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])

def report(**values):
    print(json.dumps(values), flush=True)

after_exit = []
atexit.register(lambda: [step() for step in after_exit])

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, free_port

def config(**extra):
    # Any free port, the listener's own pick: serves that start by the hundred on many threads
    # never race for one another's.
    values = {"host": "127.0.0.1", "port": 0, "graceful_timeout_seconds": 1}
    values.update(extra)
    return json.dumps(values)
"""


def run_host(body, *args, timeout=60):
    """PRELUDE + body in a fresh interpreter: (return code, the JSON lines it printed, stderr)."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, TESTS] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=dict(os.environ))
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, reports, done.stderr


def run_hosts(body, args, runs, timeout=60):
    """`runs` hosts of `body`, four at a time: a list of (return code, reports, stderr)."""
    results = []
    for first in range(0, runs, 4):
        started = [subprocess.Popen([sys.executable, "-c", PRELUDE + body, TESTS] + [str(a) for a in args],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(min(4, runs - first))]
        for process in started:
            try:
                out, err = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                err += "\n(hung for %d s)" % timeout
            reports = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            results.append((process.returncode, reports, err))
    return results


def assert_clean_exits(results):
    bad = [(rc, err[-2000:]) for rc, _, err in results if rc != 0 or "terminate called" in err]
    assert not bad, "%d of %d hosts did not exit cleanly: %r" % (len(bad), len(results), bad[:3])


# ---- The interpreter's exit ----------------------------------------------------------------------

# The plain host pattern: serve on a daemon thread, a stop asked for at the end of main, and main
# returns without joining, so serve returns while the interpreter exits.
RETURNING = """
handle = gw.shutdown_handle()
listening = threading.Event()
threading.Thread(target=gw.serve, args=(FakeControlPlane(), config(), handle, listening.set), daemon=True).start()
if not listening.wait(30):
    report(failed="serve did not listen")
handle.request_shutdown()
"""


def test_a_host_whose_main_returns_while_serve_returns_exits_cleanly():
    assert_clean_exits(run_hosts(RETURNING, [], runs=16))


# Threads that start and stop serves in a loop for as long as the host lives: at main's return
# each may be reading its arguments, starting, listening (on_listening stops it), stopping or
# returning. Without on_listening each serve is given a handle whose stop is already asked for.
SERVE_LOOPS = """
threads, with_callback = int(sys.argv[2]), sys.argv[3] == "on_listening"
served = [0] * threads

def loop(k):
    while True:
        handle = gw.shutdown_handle()
        try:
            if with_callback:
                gw.serve(FakeControlPlane(), config(), handle, handle.request_shutdown)
            else:
                handle.request_shutdown()
                gw.serve(FakeControlPlane(), config(), handle)
            served[k] += 1
        except RuntimeError as error:
            # Once the exit has begun, a serve that has not started does not.
            if "interpreter is exiting" not in str(error):
                report(failed=str(error))

for k in range(threads):
    threading.Thread(target=loop, args=(k,), daemon=True).start()
until = time.monotonic() + 30
while min(served) < 3 and time.monotonic() < until:
    time.sleep(0.01)
report(served=min(served) >= 3)
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("callback", ["on_listening", "none"])
def test_a_host_whose_main_returns_while_serves_loop_on_daemon_threads_exits_cleanly(threads, callback):
    results = run_hosts(SERVE_LOOPS, [threads, callback], runs=8)
    assert_clean_exits(results)
    assert all(reports == [{"served": True}] for _, reports, _ in results), [r for _, r, _ in results]


# A serve that still serves when main returns is stopped by the exit, gracefully: the request in
# flight is answered, the bridge threads say goodbye to the host, and the serve's thread is done
# with the interpreter before it finalizes.
SERVING = """
import http.client

def slow_readiness(argument):
    time.sleep(0.3)
    return "true"

plane = FakeControlPlane({"readiness": slow_readiness})
listening = threading.Event()
port = free_port()
# The graceful bound is far above what the request takes, however busy the machine.
threading.Thread(target=gw.serve, args=(plane, config(port=port, graceful_timeout_seconds=60), None, listening.set),
                 daemon=True).start()
if not listening.wait(30):
    report(failed="serve did not listen")
answer = []

def ask():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", "/health/ready")
    answer.append(connection.getresponse().status)

client = threading.Thread(target=ask, daemon=True)
client.start()
# The request is in flight (the host is being asked) when main returns.
until = time.monotonic() + 30
while not any(call[0] == "readiness" for call in plane.calls) and time.monotonic() < until:
    time.sleep(0.005)

def after():
    client.join(30)
    report(answer=answer, goodbyes=len(plane.closed) > 0)

after_exit.append(after)
"""


def test_a_serve_that_serves_when_main_returns_stops_gracefully_at_the_exit():
    rc, reports, stderr = run_host(SERVING)
    assert rc == 0 and "terminate called" not in stderr, stderr
    assert reports == [{"answer": [200], "goodbyes": True}], stderr


# A serve called once the exit has begun (here from an atexit handler that runs after the
# module's) starts nothing.
SERVE_AFTER_EXIT_BEGAN = """
def late():
    try:
        gw.serve(FakeControlPlane(), config())
        report(outcome="served")
    except RuntimeError as error:
        report(outcome=str(error))

after_exit.append(late)
"""


def test_a_serve_called_once_the_exit_has_begun_raises():
    rc, reports, stderr = run_host(SERVE_AFTER_EXIT_BEGAN)
    assert rc == 0, stderr
    assert reports == [{"outcome": "serve cannot start: the interpreter is exiting"}], stderr


# ---- A Ctrl-C while serve starts --------------------------------------------------------------------

# The test library raises SIGINT on serve's thread once serve has read its arguments, before it
# takes the signals: Python's handler records it then. Afterwards the next serve serves, and the
# host's SIGINT handling is back.
SIGINT_WHILE_STARTING = """
library = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
with_callback = sys.argv[3] == "on_listening"
called = []
library.qvn_test_arm_serve_start_signal(signal.SIGINT)
handle = gw.shutdown_handle()
# Should serve start regardless, it is stopped: the test then fails on what it reports.
threading.Timer(10, handle.request_shutdown).start()
try:
    if with_callback:
        gw.serve(FakeControlPlane(), config(), handle, lambda: called.append(True))
    else:
        gw.serve(FakeControlPlane(), config(), handle)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
landed = library.qvn_test_serve_start_signals_landed()
handler_back = signal.getsignal(signal.SIGINT) is signal.default_int_handler

handle = gw.shutdown_handle()
served = []
gw.serve(FakeControlPlane(), config(), handle, lambda: (served.append(True), handle.request_shutdown()))
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
report(outcome=outcome, landed=landed, on_listening_called=called, handler_back=handler_back, next_served=served,
       interrupted=interrupted)
"""


@pytest.mark.parametrize("callback", ["on_listening", "none"])
def test_a_sigint_while_serve_starts_is_raised_as_keyboard_interrupt(callback):
    rc, reports, stderr = run_host(SIGINT_WHILE_STARTING, START_SIGNAL, callback)
    assert rc == 0, stderr
    assert reports == [{"outcome": "KeyboardInterrupt", "landed": 1, "on_listening_called": [], "handler_back": True,
                        "next_served": [True], "interrupted": True}], stderr


# With another serve holding the signals, the Ctrl-C that lands while a serve starts goes to the
# gateway's handler: it stops every serve under way, and the one starting too.
SIGINT_WHILE_STARTING_BESIDE_ANOTHER = """
library = ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
first_handle, first_listening = gw.shutdown_handle(), threading.Event()
first = threading.Thread(target=gw.serve, args=(FakeControlPlane(), config(), first_handle, first_listening.set),
                         daemon=True)
first.start()
if not first_listening.wait(30):
    report(failed="the first serve did not listen")
library.qvn_test_arm_serve_start_signal(signal.SIGINT)
handle, fallback = gw.shutdown_handle(), []
# Only should the signal not stop it.
timer = threading.Timer(30, lambda: (fallback.append(True), handle.request_shutdown()))
timer.start()
listened = []
gw.serve(FakeControlPlane(), config(), handle, lambda: listened.append(True))
timer.cancel()
first.join(30)
report(second_stopped_by_the_signal=not fallback, second_listened=listened, first_stopped=not first.is_alive(),
       landed=library.qvn_test_serve_start_signals_landed())
"""


def test_a_sigint_while_serve_starts_beside_a_serving_one_stops_both():
    rc, reports, stderr = run_host(SIGINT_WHILE_STARTING_BESIDE_ANOTHER, START_SIGNAL)
    assert rc == 0, stderr
    assert reports == [{"second_stopped_by_the_signal": True, "second_listened": [True], "first_stopped": True,
                        "landed": 1}], stderr


# A KeyboardInterrupt that on_listening raises (a Ctrl-C the host's code turned into one, or one
# it raised itself) stops the serve and comes out of serve as it was raised; any other exception
# is still "on_listening callback failed: ...".
ON_LISTENING_RAISES = """
import _thread

def raises():
    raise KeyboardInterrupt("raised by on_listening")

def interrupts_main():
    _thread.interrupt_main()
    for _ in range(1000):
        pass

def fails():
    raise ValueError("no")

outcomes = []
for callback in (raises, interrupts_main, fails):
    try:
        gw.serve(FakeControlPlane(), config(), None, callback)
        outcomes.append("returned")
    except KeyboardInterrupt as interrupt:
        outcomes.append("KeyboardInterrupt: %s" % interrupt)
    except RuntimeError as error:
        outcomes.append("RuntimeError: %s" % error)
handle = gw.shutdown_handle()
served = []
gw.serve(FakeControlPlane(), config(), handle, lambda: (served.append(True), handle.request_shutdown()))
report(outcomes=outcomes, next_served=served)
"""


def test_a_keyboard_interrupt_raised_by_on_listening_comes_out_of_serve_as_itself():
    rc, reports, stderr = run_host(ON_LISTENING_RAISES)
    assert rc == 0, stderr
    assert reports == [{"outcomes": ["KeyboardInterrupt: raised by on_listening", "KeyboardInterrupt: ",
                                     "RuntimeError: on_listening callback failed: ValueError: no"],
                        "next_served": [True]}], stderr
