"""Connection floods against the accept loop and the connection bound, each in an interpreter of
its own under a time limit (a gateway that stops answering, a stop that never returns or a crash
fails the test there, not the suite). The floods are bounded in connections and in time and only
reach 127.0.0.1; each test decides by what happened: answered, evicted, stopped, survived."""
import json
import os
import subprocess
import sys

import pytest

import qvn_gateway_native as gw

TESTS = os.path.dirname(os.path.abspath(__file__))

# Defined in every child before its own lines: a serve on a thread, raw HTTP/1.1 clients and a
# flood of clients that connect and reset.
PRELUDE = r'''
import json, multiprocessing, os, socket, struct, sys, threading, time
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, eventually, free_port

HEALTH = b"GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n"
RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with no time: close sends a reset

class Serving:
    def __init__(self, config, plane=None):
        self.plane = plane or FakeControlPlane()
        self.handle = gw.shutdown_handle()
        self.listening = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(json.dumps(config),), daemon=True)
        self.thread.start()
        if not self.listening.wait(30):
            report(failed="serve did not start listening: %r" % (self.error,))
    def run(self, config):
        try:
            gw.serve(self.plane, config, self.handle, self.listening.set)
        except BaseException as e:
            self.error = e
    def stop(self, timeout):
        """How long serve took to return once asked to stop, or None when it did not within timeout."""
        started = time.monotonic()
        self.handle.request_shutdown()
        self.thread.join(timeout)
        return None if self.thread.is_alive() else time.monotonic() - started

def answer_of(sock):
    """One whole answer to a health request (its body is "live"), or b"" if the connection ended."""
    got = b""
    while b"live" not in got:
        piece = sock.recv(4096)
        if not piece:
            return b""
        got += piece
    return got

def answered(port, timeout=20):
    """Whether a new connection's health request is answered 200 within timeout."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(HEALTH)
            return answer_of(s).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False

def answered_within(port, seconds):
    """Whether a new connection's health request is answered 200 within `seconds`: at the bound
    with no connection idle a new one is closed at once, so it is asked again on a new one."""
    until = time.monotonic() + seconds
    while not answered(port, timeout=max(until - time.monotonic(), 0.1)):
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True

def closed_by_peer(sock):
    """Whether the gateway has closed the connection (an end of stream or a reset is waiting
    behind whatever it still had to read), without waiting."""
    sock.setblocking(False)
    try:
        while sock.recv(4096):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True

class Flood:
    """`clients` threads that connect to the port until stopped, each at most `per_client` times
    and for at most `seconds`; `exchange(sock, i)` runs on every connection made, then the
    connection is reset. With `processes`, that many processes of `clients` threads each (forked
    before any serve started): clients that one interpreter's lock does not hold back."""
    def __init__(self, port, clients, per_client, seconds, exchange=None, processes=0):
        self.port, self.clients, self.per_client, self.exchange = port, clients, per_client, exchange
        self.until = time.monotonic() + seconds  # the clock is the system's: the same in a fork
        self.parent = os.getpid()
        forks = multiprocessing.get_context("fork")
        self.made = forks.Array("q", clients * max(processes, 1), lock=False)  # one writer per slot
        self.done = forks.Event()
        self.processes = [forks.Process(target=self.run, args=(p,), daemon=True) for p in range(processes)]
        for p in self.processes:
            p.start()
        self.threads = [] if processes else self.start(0)
    def start(self, process):
        threads = [threading.Thread(target=self.client, args=(process * self.clients + k,), daemon=True)
                   for k in range(self.clients)]
        for t in threads:
            t.start()
        return threads
    def run(self, process):
        for t in self.start(process):
            t.join()
        os._exit(0)
    def connected(self):
        """Connections made so far."""
        return sum(self.made)
    def client(self, slot):
        for i in range(self.per_client):
            # A process of the flood ends with the one that started it, even when that one crashed.
            if self.done.is_set() or time.monotonic() > self.until or (self.processes and os.getppid() != self.parent):
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", self.port))
                self.made[slot] += 1
                if self.exchange:
                    self.exchange(s, i)
            except OSError:
                pass
            s.close()
    def join(self, timeout):
        for t in self.threads:
            t.join(timeout)
        for p in self.processes:
            p.join(timeout)
    def stop(self):
        self.done.set()
        self.join(30)
        for p in self.processes:
            if p.is_alive():
                p.kill()
        return self.connected()

def report(**outcome):
    print(json.dumps(outcome), flush=True)
    os._exit(0)  # a gateway still stuck must not hold the interpreter's exit
'''


def run_child(lines, timeout):
    """Runs the lines after PRELUDE in an interpreter of their own; the one report they made. A
    crash or a hang fails here."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(gw.__file__), TESTS]))
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + lines], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the child hung for %d s; it said: %s" % (timeout, e.stdout))
    assert done.returncode == 0, "exit status %d: %s" % (done.returncode, done.stderr[-4000:])
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(reports) == 1, done.stdout + done.stderr[-4000:]
    assert "failed" not in reports[0], reports[0]["failed"]
    return reports[0]


# ---- At the connection bound -------------------------------------------------------------------------

# Idle keep-alive clients fill the bound, then short clients connect, ask and reset as fast as they
# can. Each new connection at the bound evicts the connection idle longest (a connection that ends
# on its own worker meanwhile is released after the registry's lock, never under it).
AT_THE_BOUND = r'''
BOUND = %(bound)d
port = free_port()
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": BOUND, "graceful_timeout_seconds": 1})
held = []
for _ in range(BOUND):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(HEALTH)
    if not answer_of(s).startswith(b"HTTP/1.1 200 "):
        report(failed="a held client was not answered before the flood")
    held.append(s)  # idle from its answer on, each after the one before

def ask_and_reset(sock, i):
    sock.sendall(HEALTH)
    if i %% 2:  # half wait for the answer (the connection is idle when reset), half do not
        answer_of(sock)

flood = Flood(port, clients=%(clients)d, per_client=%(per_client)d, seconds=%(seconds)f, exchange=ask_and_reset)
flood.join(60)
connections = flood.stop()
after = answered_within(port, 20)
# An eviction the last accepts began may still be closing its connection on its worker.
def closed_now():
    return [closed_by_peer(s) for s in held]
closed, until = closed_now(), time.monotonic() + 10
while closed != sorted(closed, reverse=True) and time.monotonic() < until:
    time.sleep(0.01)
    closed = closed_now()
took = serving.stop(30)
report(answered=after, closed=closed, stop_took=took, flood_connections=connections)
'''


# (bound, clients): more clients than the bound keep it reached for the whole flood.
@pytest.mark.parametrize("bound, clients", [(8, 32), (16, 48)])
def test_at_the_bound_a_flood_of_short_clients_never_freezes_the_gateway(bound, clients):
    got = run_child(AT_THE_BOUND % {"bound": bound, "clients": clients, "per_client": 5000, "seconds": 6.0},
                    timeout=240)
    assert got["flood_connections"] > bound, got
    assert got["answered"], "no answer within 20 s of the flood: %r" % got
    assert got["stop_took"] is not None, "serve did not return within 30 s of the stop"
    # Every held client was idle longer than any client of the flood: they were evicted first,
    # oldest first, so the closed ones are the first ones.
    closed = got["closed"]
    evicted = closed.count(True)
    assert evicted >= 1, closed
    assert closed == [True] * evicted + [False] * (len(closed) - evicted), closed


# ---- Stops during a flood ------------------------------------------------------------------------------

# Serve started and stopped many times on one port while clients connect and reset as fast as they
# can: the stop begins at once even while the backlog stays full, and serve returns only after the
# accept loop has ended.
STOPS_UNDER_A_FLOOD = r'''
RUNS, GRACEFUL = %(runs)d, %(graceful)f
port = free_port()
flood = Flood(port, clients=%(clients)d, per_client=%(per_client)d, seconds=%(seconds)f, processes=%(processes)d)
took, unanswered = [], 0
for run in range(RUNS):
    serving = Serving({"host": "127.0.0.1", "port": port, "graceful_timeout_seconds": GRACEFUL})
    # Served while flooded; the flood is under way when the stop comes.
    unanswered += not answered(port)
    reached = flood.connected() + 300
    until = time.monotonic() + 5
    while flood.connected() < reached and time.monotonic() < until:
        time.sleep(0.001)
    stopped = serving.stop(60)
    took.append(stopped)
    if stopped is None:
        break
connections = flood.stop()
report(took=took, unanswered=unanswered, flood_connections=connections)
'''


def test_stops_during_a_connect_and_reset_flood_return_within_the_graceful_bound():
    graceful = 1.0
    runs = 60
    got = run_child(STOPS_UNDER_A_FLOOD % {"runs": runs, "graceful": graceful, "clients": 8, "processes": 3,
                                           "per_client": 200000,
                                           "seconds": 240.0}, timeout=300)
    took = got["took"]
    assert None not in took, "serve did not return within 60 s of stop %d" % took.index(None)
    assert len(took) == runs
    # The graceful period, and one more for what a busy machine adds.
    slow = [(i, round(t, 2)) for i, t in enumerate(took) if t > 2 * graceful]
    assert slow == [], slow
    assert got["unanswered"] == 0, got
    assert got["flood_connections"] > runs, got
