"""The bound on open client connections (`max_connections`), counted from the kernel: the
gateway's sockets on its port that a descriptor owns (the entries of /proc/net/tcp and tcp6 whose
local port is the gateway's, not listening, inode not 0, read through sock_diag in one pass; a
connection still in the accept backlog, or closed and orphaned, has inode 0). At the bound a new connection evicts the connection waiting
longest for a request, a client holding part of a request head among them, and waits for it to
close; a connection being served (a request in its handler, a stream, a WebSocket) is never
evicted, and the new one is closed at once instead. Each case runs in an interpreter of its own
under a time limit, bounded in connections and time, on 127.0.0.1 only."""
import pytest

from test_connection_floods import run_child

# Defined in every child after the floods' prelude: the kernel's count of the gateway's connections, and clients that are answered once.
BOUND_PRELUDE = r'''
import random
READY = b"GET /health/ready HTTP/1.1\r\nHost: x\r\n\r\n"
PARTIAL = b"GET /health/live HTTP/1.1\r\nhost: 12"

# The kernel's table of TCP sockets through sock_diag: every state but LISTEN (10), TIME_WAIT (6)
# and the handshake's (3, 12).
DIAG_STATES = 0xFFF & ~((1 << 10) | (1 << 6) | (1 << 3) | (1 << 12))

def taken_on(port):
    """The gateway's connections on `port` that a descriptor owns: the entries /proc/net/tcp and
    tcp6 list with that local port, not listening, inode not 0, read in one pass. /proc/net/tcp
    itself comes a page per read, and between reads a flood closes and opens connections that a
    reading in pieces counts both."""
    count = 0
    for family in (socket.AF_INET, socket.AF_INET6):
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4) as diag:  # NETLINK_SOCK_DIAG
            request = struct.pack("=BBBxI", family, socket.IPPROTO_TCP, 0, DIAG_STATES) + bytes(48)
            # SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP
            diag.sendall(struct.pack("=IHHII", 16 + len(request), 20, 0x301, 1, 0) + request)
            done = False
            while not done:
                data = diag.recv(1 << 20)
                at = 0
                while at + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, at)
                    if kind in (2, 3):  # NLMSG_ERROR, NLMSG_DONE
                        done = True
                        break
                    # inet_diag_msg: family, state, timer, retransmits, the socket id (source port
                    # first), expiry, queues, uid, inode.
                    source_port, = struct.unpack_from("!H", data, at + 20)
                    inode, = struct.unpack_from("=I", data, at + 84)
                    count += source_port == port and inode != 0
                    at += (length + 3) & ~3
    return count

def kept_alive(port, seconds=20):
    """A connection answered once and kept alive (waiting for its next request). At the bound a
    connection that has just been answered counts as served until it waits again, so a new one
    may be closed at once: it is tried again on a new connection."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        try:
            s.sendall(HEALTH)
            if answer_of(s).startswith(b"HTTP/1.1 200 "):
                return s
        except OSError:
            pass
        s.close()
        time.sleep(0.01)
    report(failed="no connection was answered within %d s" % seconds)

def closed_without_answer(sock, seconds=10):
    """Whether the gateway closed the connection (within `seconds`) without sending a byte."""
    sock.settimeout(seconds)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False
'''


def run_bound_child(lines, timeout):
    return run_child(BOUND_PRELUDE + lines, timeout)


# ---- Clients holding part of a request -----------------------------------------------------------

# Each round `bound` new clients are answered on a kept-alive connection and then send only part of
# their next head. Each new one evicts a connection waiting for a request, so after every round
# the bound's worth of clients are open and every other one was closed without a byte, and the
# count is the bound. (Which ones are evicted follows when each began to wait, which a busy
# machine may shift past a client's answer; the order is shown with idle clients below.)
PARTIAL_HEADS = r'''
BOUND, ROUNDS = %(bound)d, %(rounds)d
port = free_port()
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": BOUND, "graceful_timeout_seconds": 1})
counts, open_clients, everyone, closed = [], [], [], []
for round in range(ROUNDS):
    for _ in range(BOUND):
        s = kept_alive(port)
        s.sendall(PARTIAL)
        everyone.append(s)
        closed.append(False)
    def still_open():
        for k, s in enumerate(everyone):
            closed[k] = closed[k] or closed_by_peer(s)
        return closed.count(False)
    eventually(lambda: still_open() == BOUND and taken_on(port) == BOUND, 5)
    open_clients.append(still_open())
    counts.append(taken_on(port))
took = serving.stop(30)
report(counts=counts, open_clients=open_clients, stop_took=took)
'''


@pytest.mark.parametrize("bound", [1, 2, 4])
def test_clients_holding_part_of_a_next_head_never_take_the_count_past_the_bound(bound):
    rounds = 6
    got = run_bound_child(PARTIAL_HEADS % {"bound": bound, "rounds": rounds}, timeout=180)
    assert got["counts"] == [bound] * rounds, got
    assert got["open_clients"] == [bound] * rounds, got
    assert got["stop_took"] is not None, "serve did not return within 30 s of the stop"


# ---- A request racing a new connection ----------------------------------------------------------------

# At a bound of 1 a kept-alive client's next request (a readiness check, which the control plane
# holds until the round is decided) races a new client's connect and the same request. Either the
# kept-alive one is evicted before its request counts (it is closed, the new one served) or its
# request counts first (the new one is closed at once): never both served at once, and never
# neither. A round is decided when each client's request is in the control plane or its
# connection was closed without an answer.
RACE = r'''
ROUNDS = %(rounds)d
lock = threading.Condition()
state = {"in": 0, "release": threading.Event()}
def readiness(argument):
    with lock:
        state["in"] += 1
        release = state["release"]
        lock.notify_all()
    release.wait(30)
    return "true"
plane = FakeControlPlane({"readiness": readiness})
port = free_port()
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": 1, "graceful_timeout_seconds": 1}, plane)

def outcome(sock, result, slot):
    """Whether the connection was closed without a byte (False: it is being answered)."""
    result[slot] = closed_without_answer(sock, 30)

both = neither = evicted = refused = undecided = 0
for round in range(ROUNDS):
    held = kept_alive(port)
    with lock:
        state["in"] = 0
        state["release"] = threading.Event()
    start = threading.Barrier(2)
    def held_asks():
        start.wait()
        if round %% 3 == 1:
            time.sleep(random.random() * 0.002)
        held.sendall(READY)
    asking = threading.Thread(target=held_asks)
    asking.start()
    start.wait()
    if round %% 3 == 2:
        time.sleep(random.random() * 0.002)
    new = socket.socket()
    new.settimeout(30)
    try:
        new.connect(("127.0.0.1", port))
        new.sendall(READY)
    except OSError:
        pass
    asking.join()
    # Each is decided: in the control plane, or closed without an answer.
    closed = {}
    watchers = [threading.Thread(target=outcome, args=(s, closed, i)) for i, s in enumerate((held, new))]
    for w in watchers:
        w.start()
    def entered():
        with lock:
            return state["in"]
    decided = eventually(lambda: entered() + sum(1 for v in list(closed.values()) if v) >= 2, 30)
    served_at_once = entered()
    state["release"].set()
    for w in watchers:
        w.join(40)
    if not decided:
        undecided += 1
    if served_at_once >= 2:
        both += 1
    elif served_at_once == 0:
        neither += 1
    elif closed.get(0):
        evicted += 1
    elif closed.get(1):
        refused += 1
    held.close()
    new.close()
took = serving.stop(30)
report(both=both, neither=neither, evicted=evicted, refused=refused, undecided=undecided, stop_took=took)
'''


def test_at_a_bound_of_one_a_waiting_clients_request_and_a_new_connection_are_never_served_at_once():
    rounds = 2000
    got = run_bound_child(RACE % {"rounds": rounds}, timeout=280)
    assert got["both"] == 0, "both served at once in %d of %d rounds: %r" % (got["both"], rounds, got)
    assert got["neither"] == 0 and got["undecided"] == 0, got
    assert got["evicted"] + got["refused"] == rounds, got
    assert got["stop_took"] is not None, got


# ---- A connect flood at a small bound ---------------------------------------------------------------

# 16 clients (4 processes of 4 threads) connect as fast as they can, each asking, and then holding
# the connection idle, holding part of a next head, or resetting at once, while a thread samples
# the kernel's count. The count passes the bound by one at most: a connection the loop has taken
# and is closing, or a new one waiting for the one it evicted to close.
FLOOD = r"""
BOUND = %(bound)d
port = free_port()

def exchange(sock, i):
    sock.sendall(HEALTH)
    kind = i %% 3
    if kind == 2:
        return
    if not answer_of(sock):
        return
    if kind == 1:
        sock.sendall(PARTIAL)
    time.sleep(random.random() * 0.05)

# Forked before the gateway starts; its clients are refused until it listens.
flood = Flood(port, clients=4, per_client=10 ** 6, seconds=%(seconds)f, exchange=exchange, processes=4)
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": BOUND, "graceful_timeout_seconds": 1})
# A count is what two readings back to back both reach: one reading walks the kernel's table while
# the flood closes and opens connections, and may count one that closed and one opened after it
# both. Past the bound for longer than an evicted connection takes to close, both readings see it.
samples, readings = [], []
until = time.monotonic() + %(seconds)f
while time.monotonic() < until:
    first, second = taken_on(port), taken_on(port)
    readings += [first, second]
    samples.append(min(first, second))
connections = flood.stop()
after = answered_within(port, 20)
took = serving.stop(30)
report(most=max(samples), samples=len(samples), at_bound=sum(1 for n in samples if n >= BOUND),
       over=sum(1 for n in samples if n > BOUND + 1), most_read=max(readings),
       flood_connections=connections, answered=after, stop_took=took)
"""


@pytest.mark.parametrize("bound", [6, 8])
def test_under_a_connect_flood_the_count_passes_the_bound_by_one_at_most(bound):
    got = run_bound_child(FLOOD % {"bound": bound, "seconds": 5.0}, timeout=200)
    assert got["flood_connections"] > 10 * bound, got
    # The flood kept the gateway at its bound: evictions were made all along.
    assert got["at_bound"] > 20, got
    assert got["most"] <= bound + 1, got
    assert got["answered"], got
    assert got["stop_took"] is not None, got


# ---- Idle clients, busy connections --------------------------------------------------------------------

# Fully idle kept-alive clients fill the bound one after the other; each new client then closes the
# one idle longest: after the k-th, exactly the first k are closed.
IDLE_OLDEST_FIRST = r'''
BOUND = %(bound)d
port = free_port()
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": BOUND, "graceful_timeout_seconds": 1})
held = []
for _ in range(BOUND):
    held.append(kept_alive(port))
    time.sleep(0.5)  # orders the waits the gateway stamps, which the test cannot see
patterns, counts, newcomers = [], [], []
for k in range(1, BOUND + 1):
    newcomers.append(kept_alive(port))
    eventually(lambda: all(closed_by_peer(s) for s in held[:k]), 10)
    patterns.append([closed_by_peer(s) for s in held])
    counts.append(taken_on(port))
took = serving.stop(30)
report(patterns=patterns, counts=counts, stop_took=took)
'''


def test_fully_idle_clients_are_evicted_oldest_first():
    bound = 4
    got = run_bound_child(IDLE_OLDEST_FIRST % {"bound": bound}, timeout=120)
    assert got["patterns"] == [[i < k for i in range(bound)] for k in range(1, bound + 1)], got
    assert got["counts"] == [bound] * bound, got
    assert got["stop_took"] is not None, got


# An HTTP/1.1 streamed answer, an HTTP/2 stream and a Responses WebSocket in the middle of a
# response fill a bound of 3, each held by its provider stream: new connections keep arriving and
# are closed at once without a byte, the count stays at the bound, and the three answers then run
# to their ends.
BUSY = r'''
import httpx
from support import ws_client
from support.admissions import ChatControlPlane, admission
from support.fake_provider_server import FakeProvider, Stall
from test_responses_route import responses_rung
from test_responses_ws import receive_until_delta, stalled_reply
from test_stream_deadline import Reader

stalls = [Stall(timeout=60) for _ in range(3)]
provider = FakeProvider([stalled_reply(stall) for stall in stalls])
provider.__enter__()
plane = ChatControlPlane(admission([responses_rung(provider)], stream=True), {"remember": "{}"})
port = free_port()
serving = Serving({"host": "127.0.0.1", "port": port, "max_connections": 3, "graceful_timeout_seconds": 1}, plane)
url = "http://127.0.0.1:%%d/v1/responses" %% port
headers = {"authorization": "Bearer client-key"}
h1 = Reader(url, headers)
if not h1.wait_for("Hel", 20):
    report(failed="the HTTP/1.1 stream did not begin: " + h1.text())
h2_client = httpx.Client(http2=True, timeout=30)
h2 = Reader(url, headers, h2_client)
if not h2.wait_for("Hel", 20):
    report(failed="the HTTP/2 stream did not begin: " + h2.text())
ws = ws_client.connect(port, "/v1/responses", headers)
ws.send_json({"type": "response.create", "model": "m", "input": "hi"})
receive_until_delta(ws)
refused = answered_new = 0
most = 0
for i in range(%(newcomers)d):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(HEALTH)
    if closed_without_answer(s, 10):
        refused += 1
    else:
        answered_new += 1
    s.close()
    most = max(most, taken_on(port))
count = taken_on(port)
for stall in stalls:
    stall.event.set()
h1_done, h2_done = h1.done.wait(20), h2.done.wait(20)
events = ws.events_until_terminal()
ws.close()
h2_client.close()
took = serving.stop(30)
provider.close()
report(refused=refused, answered_new=answered_new, most=most, count=count,
       h1_completed=h1_done and "response.completed" in h1.text(),
       h2_completed=h2_done and "response.completed" in h2.text(),
       ws_completed=events[-1]["type"] == "response.completed", stop_took=took)
'''


def test_connections_being_served_are_never_evicted_while_new_ones_keep_arriving():
    newcomers = 40
    got = run_bound_child(BUSY % {"newcomers": newcomers}, timeout=180)
    assert got["refused"] == newcomers and got["answered_new"] == 0, got
    assert got["count"] == 3 and got["most"] <= 4, got
    assert got["h1_completed"] and got["h2_completed"] and got["ws_completed"], got
    assert got["stop_took"] is not None, got
