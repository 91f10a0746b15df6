"""SIGINT and SIGTERM belong to serve only while it runs, and only in the process that serves: a
forked child of the host ends by a signal as it would without the gateway (and the gateway serves
on), a handler the host sets while serving outlives serve, and serves under way at once share the
signals: a signal stops each of them, and the last to return gives the host's handlers back.

Each case runs in a process of its own: signals and forks would reach pytest's."""
import json
import os
import signal
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import ctypes, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import httpx
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, RunningGateway

def live(gateway):
    return httpx.get(gateway.url + "/health/live", timeout=5).status_code

def report(**values):
    print(json.dumps(values), flush=True)

def raw_fork():
    # A clone that runs no fork handlers (a signal may also reach a child before they ran).
    number = {"x86_64": 56, "aarch64": 220}[os.uname().machine]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc.syscall(ctypes.c_long(number), ctypes.c_ulong(signal.SIGCHLD), ctypes.c_ulong(0),
                        ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0))

def stopped_gracefully(gateway, timeout=15):
    gateway.thread.join(timeout)
    return not gateway.thread.is_alive() and gateway.error is None
"""


def run_host(body, *args, timeout=60):
    """Runs PRELUDE + body in a fresh interpreter: (return code, the JSON reports it printed, stderr)."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, TESTS] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=dict(os.environ))
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, reports, done.stderr


FORKED_CHILD = """
how, name, host = sys.argv[2:5]
if host == "default action":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
with RunningGateway(FakeControlPlane()) as gateway:
    child = os.fork() if how == "fork" else raw_fork()
    if child == 0:
        try:
            time.sleep(20)
        except KeyboardInterrupt:
            os._exit(130)
        os._exit(0)
    time.sleep(0.3)  # the child is asleep
    started = time.monotonic()
    os.kill(child, getattr(signal, name))
    _, status = os.waitpid(child, 0)
    took = time.monotonic() - started
    time.sleep(0.2)
    report(signal=os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
           exit=os.WEXITSTATUS(status) if os.WIFEXITED(status) else None, took=took,
           live=live(gateway), serving=gateway.thread.is_alive())
"""


@pytest.mark.parametrize("how", ["fork", "raw clone"])
@pytest.mark.parametrize("name, host, ends", [
    ("SIGTERM", "python", {"signal": signal.SIGTERM, "exit": None}),
    # Python's own SIGINT handler raises KeyboardInterrupt in the child.
    ("SIGINT", "python", {"signal": None, "exit": 130}),
    ("SIGINT", "default action", {"signal": signal.SIGINT, "exit": None}),
])
def test_a_forked_child_ends_by_its_signal_and_the_gateway_serves_on(how, name, host, ends):
    rc, reports, stderr = run_host(FORKED_CHILD, how, name, host)
    assert rc == 0, stderr
    [child] = reports
    assert {"signal": child["signal"], "exit": child["exit"]} == ends, child
    assert child["took"] < 5
    assert child["live"] == 200 and child["serving"], child


FORK_POOL = """
import multiprocessing
with RunningGateway(FakeControlPlane()) as gateway:
    pool = multiprocessing.get_context("fork").Pool(2)
    busy = pool.map_async(time.sleep, [20, 20])
    time.sleep(0.5)
    started = time.monotonic()
    pool.terminate()
    took = time.monotonic() - started
    pool.join()
    report(took=took, live=live(gateway), serving=gateway.thread.is_alive())
"""


def test_a_busy_fork_pool_terminates_and_the_gateway_serves_on():
    rc, reports, stderr = run_host(FORK_POOL)
    assert rc == 0, stderr
    [pool] = reports
    assert pool["took"] < 5, pool
    assert pool["live"] == 200 and pool["serving"], pool


SET_WHILE_SERVING = """
heard = []
gateway = RunningGateway(FakeControlPlane())
gateway.__enter__()
previous = signal.signal(signal.SIGTERM, lambda number, frame: heard.append(number))
gateway.stop()
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(0.2)
report(heard=heard)
"""

SET_WHILE_SERVING_ASYNCIO = """
import asyncio

async def main():
    loop = asyncio.get_running_loop()
    handle = gw.shutdown_handle()
    listening = threading.Event()
    port = __import__("support.gateway").gateway.free_port()
    config = json.dumps({"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": 1})
    served = loop.run_in_executor(None, gw.serve, FakeControlPlane(), config, handle, listening.set)
    assert await loop.run_in_executor(None, listening.wait, 10)
    heard = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, heard.set)
    handle.request_shutdown()
    await served
    os.kill(os.getpid(), signal.SIGTERM)
    await asyncio.wait_for(heard.wait(), 5)
    report(heard=[int(signal.SIGTERM)])

asyncio.run(main())
"""


@pytest.mark.parametrize("host", [SET_WHILE_SERVING, SET_WHILE_SERVING_ASYNCIO], ids=["signal.signal", "asyncio"])
def test_a_handler_the_host_sets_while_serving_outlives_serve(host):
    rc, reports, stderr = run_host(host)
    assert rc == 0, stderr
    assert reports == [{"heard": [signal.SIGTERM]}]


TWO_SERVES = """
order = sys.argv[2]
a, b = RunningGateway(FakeControlPlane()), RunningGateway(FakeControlPlane())
a.__enter__()
b.__enter__()
first, second = (a, b) if order == "first started, first stopped" else (b, a)
first.stop()
# The other still serves, and SIGTERM stops it gracefully.
assert live(second) == 200
os.kill(os.getpid(), signal.SIGTERM)
report(stopped=stopped_gracefully(second))
# Then both signals act as they did before serve: SIGINT raises KeyboardInterrupt, SIGTERM ends
# the process.
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(2)
    report(interrupted=False)
except KeyboardInterrupt:
    report(interrupted=True)
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(5)
report(survived=True)
"""


@pytest.mark.parametrize("order", ["first started, first stopped", "first started, last stopped"])
def test_two_serves_share_the_signals_and_the_last_gives_them_back(order):
    rc, reports, stderr = run_host(TWO_SERVES, order)
    assert reports == [{"stopped": True}, {"interrupted": True}], stderr
    assert rc == -signal.SIGTERM, stderr


SIGNAL_STOPS_EVERY_SERVE = """
name = sys.argv[2]
gateways = [RunningGateway(FakeControlPlane()) for _ in range(3)]
for gateway in gateways:
    gateway.__enter__()
os.kill(os.getpid(), getattr(signal, name))
report(stopped=[stopped_gracefully(gateway) for gateway in gateways],
       sigint=signal.getsignal(signal.SIGINT) is signal.default_int_handler,
       sigterm=signal.getsignal(signal.SIGTERM) is signal.SIG_DFL)
"""


@pytest.mark.parametrize("name", ["SIGTERM", "SIGINT"])
def test_a_signal_stops_every_serve_under_way(name):
    rc, reports, stderr = run_host(SIGNAL_STOPS_EVERY_SERVE, name)
    assert rc == 0, stderr
    assert reports == [{"stopped": [True] * 3, "sigint": True, "sigterm": True}]


ONE_SERVE_IN_THE_MAIN_THREAD = """
port = __import__("support.gateway").gateway.free_port()
config = json.dumps({"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": 1})
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGTERM)).start()
gw.serve(FakeControlPlane(), config)
report(returned=True)
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(5)
report(survived=True)
"""


def test_sigterm_stops_one_serve_gracefully_then_ends_the_process_as_before():
    rc, reports, stderr = run_host(ONE_SERVE_IN_THE_MAIN_THREAD)
    assert reports == [{"returned": True}], stderr
    assert rc == -signal.SIGTERM, stderr
