"""The gateway's descriptors are close-on-exec. While it serves - connections kept alive over
HTTP/1.1 and HTTP/2, streams the provider holds open, a WebSocket, capture into SQLite, clients
coming and going - none that it opened lacks FD_CLOEXEC; and a child the host starts meanwhile
(subprocess with close_fds=False, os.posix_spawn, os.system), which inherits whatever is not
close-on-exec, holds neither the port nor a connection once serve returns: the next client is
refused at once and the next serve binds the same port."""
import contextlib
import fcntl
import json
import os
import signal
import socket
import subprocess
import threading
import time

import httpx
import pytest

import qvn_gateway_native as gw
from support import ws_client
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, Reply, Stall, openai_text_stream
from support.gateway import FakeControlPlane, RunningGateway
from support.sqlite_capture_gateway import CONFIG as CAPTURE_CONFIG, local as capture_local

KEY = {"authorization": "Bearer client-key"}


def descriptors():
    """{fd: (its /proc link text, whether it is close-on-exec)} of this process."""
    out = {}
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            target = os.readlink("/proc/self/fd/%d" % fd)
            flags = fcntl.fcntl(fd, fcntl.F_GETFD)
        except OSError:
            continue  # closed meanwhile (the listing's own descriptor among them)
        out[fd] = (target, bool(flags & fcntl.FD_CLOEXEC))
    return out


def inheritable_since(before):
    """The descriptors without FD_CLOEXEC that were not open at `before` (a descriptors()), each
    as "fd -> link text"."""
    return sorted("%d -> %s" % (fd, target) for fd, (target, close_on_exec) in descriptors().items()
                  if not close_on_exec and before.get(fd, (None,))[0] != target)


def sockets_on(port):
    """The link texts of this process's TCP sockets on local port `port` (the gateway's own, when
    it is the gateway's): (listening, connections)."""
    listening, connections = set(), set()
    for fd, (target, _) in descriptors().items():
        if not target.startswith("socket:"):
            continue
        try:
            with socket.socket(fileno=os.dup(fd)) as s:
                if s.family not in (socket.AF_INET, socket.AF_INET6) or s.getsockname()[1] != port:
                    continue
                (listening if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) else connections).add(target)
        except OSError:
            continue
    return listening, connections


def held_stream_reply(release):
    """A streamed Chat answer that stops after its first frame until `release` is set."""
    frames = openai_text_stream(["Hel", "lo"])
    return Reply(pieces=frames[:2] + [Stall(release, timeout=30)] + frames[2:])


class Captured:
    """A control plane admitting streamed Chat requests to the provider, each registered with a
    SQLite capture collector."""

    def __init__(self, provider, database):
        self.collector = gw.CaptureCollector.sqlite(json.dumps(CAPTURE_CONFIG), capture_local(database))
        self.numbers = iter(range(1_000_000))
        self.lock = threading.Lock()
        self.plane = ChatControlPlane(admission([rung(provider.url())], stream=True), {"admit": self.admit})
        self.provider = provider

    def admit(self, argument):
        with self.lock:
            request_id = "req-%d" % next(self.numbers)
        self.collector.begin(json.dumps({
            "request_id": request_id,
            "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
            "protocol": "chat_completions", "model_id": None,
            "context": {"schema_version": 1, "request": {"model": "m", "messages": []}}}))
        return json.dumps(admission([rung(self.provider.url())], request_id=request_id, stream=True))


def test_no_descriptor_the_gateway_opened_is_inheritable_while_it_serves(tmp_path):
    before = descriptors()
    release = threading.Event()
    churn_stop = threading.Event()
    offenders = set()
    with FakeProvider([held_stream_reply(release)]) as provider, contextlib.ExitStack() as held:
        captured = Captured(provider, str(tmp_path / "capture.db"))
        gateway = held.enter_context(RunningGateway(captured.plane, capture=captured.collector))
        chat = gateway.url + "/v1/chat/completions"
        # Streams under way on HTTP/1.1 and HTTP/2, each past its first frame (an iterator
        # dropped would close its response).
        streams = []
        for http2 in (False, True):
            client = held.enter_context(httpx.Client(http1=not http2, http2=http2, timeout=20))
            response = held.enter_context(client.stream("POST", chat, headers=KEY, content=b'{"stream":true}'))
            assert response.status_code == 200
            streams.append(response.iter_raw())
            assert next(streams[-1]).startswith(b"data: ")
        # Kept-alive connections with no request in flight.
        for http2 in (False, False, False, True, True):
            client = held.enter_context(httpx.Client(http1=not http2, http2=http2, timeout=20))
            assert client.get(gateway.url + "/health/ready").status_code == 200
        ws = ws_client.connect(gateway.port, "/v1/responses", KEY)
        assert isinstance(ws, ws_client.WebSocket), ws
        held.enter_context(ws)
        held.callback(release.set)  # first: the provider ends the streams before their clients go

        answers = []

        def churn():
            # Raw sockets: a client made per request would load its CA file meanwhile, without
            # FD_CLOEXEC (Python's ssl), and be taken for the gateway's.
            while not churn_stop.is_set():
                with socket.create_connection(("127.0.0.1", gateway.port), timeout=20) as s:
                    s.sendall(b"GET /health/ready HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
                    answer = b""
                    while piece := s.recv(65536):
                        answer += piece
                answers.append(answer.split(b"\r\n", 1)[0])

        churners = [threading.Thread(target=churn) for _ in range(4)]
        for thread in churners:
            thread.start()
        try:
            for _ in range(20):
                offenders.update(inheritable_since(before))
                time.sleep(0.01)
            listening, connections = sockets_on(gateway.port)
        finally:
            churn_stop.set()
            for thread in churners:
                thread.join()
        assert len(listening) == 1, "the survey found no listener"
        # The gateway's side of the 2 streams, 5 kept-alive connections and the WebSocket.
        assert len(connections) >= 8, "the survey saw %d connections" % len(connections)
        assert len(provider.requests) == 2
        assert answers and set(answers) == {b"HTTP/1.1 200 OK"}
    assert captured.collector.close(5.0) is True
    assert offenders == set(), "descriptors without FD_CLOEXEC the gateway opened: %s" % sorted(offenders)


def _popen(pidfile):
    child = subprocess.Popen(["sleep", "30"], close_fds=False)
    return child.pid, lambda: (child.kill(), child.wait())


def _posix_spawn(pidfile):
    pid = os.posix_spawn("/bin/sleep", ["sleep", "30"], os.environ)
    return pid, lambda: (os.kill(pid, signal.SIGKILL), os.waitpid(pid, 0))


def _system(pidfile):
    # The shell's background child: the shell itself is gone when os.system returns.
    assert os.system("sleep 30 </dev/null >/dev/null 2>&1 & echo $! > %s" % pidfile) == 0
    pid = int(open(pidfile).read())

    def end():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return pid, end


def child_links(pid):
    links = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        with contextlib.suppress(OSError):
            links.add(os.readlink("/proc/%d/fd/%s" % (pid, name)))
    return links


@pytest.mark.parametrize("start_child", [_popen, _posix_spawn, _system], ids=["popen-close_fds-false", "posix_spawn",
                                                                             "os.system"])
def test_a_child_started_during_serve_holds_nothing_of_the_gateways(tmp_path, start_child):
    plane = FakeControlPlane({"readiness": "true"})
    ends = []
    try:
        with RunningGateway(plane) as gateway:
            port = gateway.port
            with httpx.Client(timeout=20) as client:
                # A kept-alive connection, open while the child starts.
                assert client.get(gateway.url + "/health/ready").status_code == 200
                listening, connections = sockets_on(port)
                assert len(listening) == 1 and connections
                pid, end = start_child(str(tmp_path / "pid"))
                ends.append(end)
                held = child_links(pid) & (listening | connections)
        assert gateway.error is None
        assert os.path.exists("/proc/%d" % pid), "the child ended early"
        assert held == set(), "the child inherited the gateway's sockets %s" % sorted(held)
        assert child_links(pid) & (listening | connections) == set()

        # Refused, where a listener kept by the child would take the connection into its backlog.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=3).close()

        again = RunningGateway(plane, {"port": port})
        again.port = port
        with again:
            assert httpx.get(again.url + "/health/ready", timeout=20).status_code == 200
    finally:
        for end in ends:
            end()

