"""Fake control plane and a helper that runs `serve` on a background thread."""
import json
import os
import socket
import threading
import time

import pytest

import qvn_gateway_native as gw


class PublicError(Exception):
    """A control-plane refusal carrying the public error as JSON."""

    def __init__(self, payload):
        super().__init__(payload.get("message", "refused") if isinstance(payload, dict) else "refused")
        self.public_error_json = payload if isinstance(payload, str) else json.dumps(payload)


def post_raw(url, path, body, key="client-key", chunked=False, headers=(), source=None):
    """POST over a socket of its own: the head and the whole body in one write, or the body
    chunked (which the gateway cannot know to be whole when it reads the head); (status, body).
    `headers` are (name, value) pairs added to the head; `source` is the local address the
    socket is bound to (any of 127.0.0.0/8), so that the gateway sees that peer."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    framing = "transfer-encoding: chunked" if chunked else "content-length: %d" % len(body)
    extra = "".join("%s: %s\r\n" % (name, value) for name, value in headers)
    head = ("POST %s HTTP/1.1\r\nhost: %s\r\nauthorization: Bearer %s\r\ncontent-type: application/json\r\n"
            "%s%s\r\nconnection: close\r\n\r\n" % (path, host, key, extra, framing)).encode("latin-1")
    if chunked:
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    source_address = (source, 0) if source else None
    with socket.create_connection((host, int(port)), timeout=20, source_address=source_address) as s:
        s.sendall(head + body)
        answer = b""
        while piece := s.recv(65536):
            answer += piece
    head_text, _, payload = answer.partition(b"\r\n\r\n")
    return int(head_text.split(b" ")[1]), payload


# (case, peer, headers as that peer sends them, the client_ip the host receives) with 127.0.0.2 and
# 127.0.0.3 trusted proxies (TRUSTED_TIERS) and 127.0.0.50 the client: a proxy's list is believed only back to the
# first hop outside the trusted networks, x-real-ip only where no list came. An address reaches the host
# in one form, whichever listener took it (CLIENT_ADDRESS_LISTENERS) and whoever wrote it: IPv4 dotted,
# IPv6 compressed in lower case.
CLIENT_ADDRESSES = [
    ("untrusted peer", "127.0.0.50", [("X-Real-IP", "198.51.100.66"), ("X-Forwarded-For", "203.0.113.77")],
     "127.0.0.50"),
    ("one tier setting both", "127.0.0.2", [("X-Real-IP", "127.0.0.50"), ("X-Forwarded-For", "127.0.0.50")],
     "127.0.0.50"),
    ("one tier appending, the client's x-real-ip passed on", "127.0.0.2",
     [("X-Real-IP", "198.51.100.66"), ("X-Forwarded-For", "127.0.0.50")], "127.0.0.50"),
    ("two tiers", "127.0.0.3", [("X-Forwarded-For", "127.0.0.50, 127.0.0.2")], "127.0.0.50"),
    ("two tiers, a forged first element", "127.0.0.3", [("X-Forwarded-For", "6.6.6.6, 127.0.0.50, 127.0.0.2")],
     "127.0.0.50"),
    ("trusted peer naming nobody", "127.0.0.2", [], "127.0.0.2"),
    ("trusted peer, x-real-ip only", "127.0.0.2", [("X-Real-IP", "198.51.100.66")], "198.51.100.66"),
    ("a mapped trusted hop", "127.0.0.3", [("X-Forwarded-For", "127.0.0.50, ::ffff:127.0.0.2")], "127.0.0.50"),
    ("a mapped client", "127.0.0.2", [("X-Forwarded-For", "::ffff:127.0.0.50")], "127.0.0.50"),
    ("a mapped x-real-ip", "127.0.0.2", [("X-Real-IP", "::FFFF:7f00:32")], "127.0.0.50"),
    ("an IPv6 client in its long form", "127.0.0.2", [("X-Forwarded-For", "2001:DB8:0:0:0:0:0:7")], "2001:db8::7"),
    ("an element that is no address", "127.0.0.2", [("X-Forwarded-For", "::ffff:127.0.0.50:80")],
     "::ffff:127.0.0.50:80"),
]
TRUSTED_TIERS = {"trusted_proxy_networks": ["127.0.0.2", "127.0.0.3"]}


def dual_stack_unavailable():
    """Why a listener on "::" cannot take both this host's IPv4 and IPv6 loopback clients here, or
    None when it can."""
    if not socket.has_ipv6:
        return "this Python has no IPv6"
    try:
        with socket.socket(socket.AF_INET6) as listener:
            listener.bind(("::", 0))
            listener.listen()
            for host in ("127.0.0.1", "::1"):
                socket.create_connection((host, listener.getsockname()[1]), timeout=5).close()
    except OSError as e:
        return "no dual-stack listener with IPv6 loopback here: %s" % e
    return None


_DUAL_STACK_UNAVAILABLE = dual_stack_unavailable()
# The listeners a client-address test runs on, as `serve` config: on a dual-stack one ("::") every
# IPv4 peer arrives as ::ffff:a.b.c.d.
CLIENT_ADDRESS_LISTENERS = [
    pytest.param({"host": "127.0.0.1"}, id="ipv4"),
    pytest.param({"host": "::"}, id="dual-stack", marks=pytest.mark.skipif(
        _DUAL_STACK_UNAVAILABLE is not None, reason=_DUAL_STACK_UNAVAILABLE or "")),
]


def client_addresses_sent(arguments):
    """(case, client_ip) of the admission arguments made for CLIENT_ADDRESSES, in order."""
    return list(zip([c[0] for c in CLIENT_ADDRESSES], [a["client_ip"] for a in arguments]))


def client_addresses_expected():
    return [(c[0], c[3]) for c in CLIENT_ADDRESSES]


def post_client_addresses(url, path, body):
    """Posts `body` once for each of CLIENT_ADDRESSES, from its peer with its headers; each is
    answered 200."""
    for name, peer, headers, _ in CLIENT_ADDRESSES:
        status, payload = post_raw(url, path, body, headers=headers, source=peer)
        assert status == 200, (name, payload)


def wait_for_close(sock):
    """Waits until the gateway closes the connection (it has dropped the request's handler)."""
    while True:
        try:
            if not sock.recv(65536):
                return
        except ConnectionResetError:
            return


def os_thread_name():
    """The operating system's name of the calling thread (what the gateway named it)."""
    with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
        return f.read().strip()


class FakeControlPlane:
    """Records every call (method, argument, thread name) and answers from a script.

    `script[method]` is a str answer, an exception to raise, or a callable taking the argument.
    """

    def __init__(self, script=None):
        self.script = dict(script or {})
        self.calls = []
        self.closed = []
        self.lock = threading.Lock()
        self.called = threading.Condition(self.lock)

    def _answer(self, method, argument):
        with self.lock:
            self.calls.append((method, argument, os_thread_name()))
            self.called.notify_all()
        answer = self.script.get(method)
        if answer is None:
            raise RuntimeError("no scripted answer for " + method)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(argument)
        return answer

    def __getattr__(self, method):
        if method.startswith("__"):
            raise AttributeError(method)
        return lambda argument: self._answer(method, argument)

    def close_thread_resources(self, argument):
        with self.lock:
            self.closed.append((argument, threading.get_native_id(), os_thread_name()))

    def arguments(self, method):
        """The parsed arguments of `method`'s calls, in call order."""
        with self.lock:
            return [json.loads(c[1]) for c in self.calls if c[0] == method]

    def raw_arguments(self, method):
        with self.lock:
            return [c[1] for c in self.calls if c[0] == method]

    def methods_called(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def wait_for(self, method, count=1, timeout=10.0):
        """Waits until `method` was called `count` times; its arguments in call order."""
        with self.lock:
            done = self.called.wait_for(lambda: sum(1 for c in self.calls if c[0] == method) >= count,
                                        timeout=timeout)
            if not done:
                raise AssertionError("%s was called %d times, expected %d; calls: %r" % (
                    method, sum(1 for c in self.calls if c[0] == method), count, [c[0] for c in self.calls]))
            return [c[1] for c in self.calls if c[0] == method]

    def wait_for_arguments(self, method, count=1, timeout=10.0):
        """`arguments(method)` once `method` was called `count` times: for a call that may come
        after the client's answer (an abandon, a failed stream's settlement, a report)."""
        return [json.loads(a) for a in self.wait_for(method, count, timeout)]


def process_resources():
    """What the process holds that a server could leave behind it: its open sockets (as their
    /proc/self/fd link texts, "socket:[inode]") and its threads (ids in /proc/self/task)."""
    sockets = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:"):
            sockets.add(target)
    return sockets, set(os.listdir("/proc/self/task"))


def left_since(before, timeout=10.0):
    """Waits until the process holds no socket or thread that it did not hold at `before` (a
    `process_resources()`); what is still left then: the new sockets and the new threads' names."""
    def new():
        sockets, threads = process_resources()
        return sockets - before[0], threads - before[1]

    eventually(lambda: new() == (set(), set()), timeout)
    sockets, threads = new()
    names = []
    for task in sorted(threads):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return sorted(sockets), names


def eventually(condition, timeout=10.0):
    """Polls `condition` every 5 ms until it holds or `timeout` seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return condition()
        time.sleep(0.005)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_host_process(argv, exercise, stop_timeout=30):
    """Runs a host script as a process of its own on a port of its own (argv is given the port),
    waits for its liveness, calls exercise(url), stops it with SIGINT; (return code, stderr)."""
    import os
    import signal
    import subprocess
    import sys

    import httpx

    port = free_port()
    url = "http://127.0.0.1:%d" % port
    process = subprocess.Popen(["/usr/bin/python3"] + [a.format(port=port) for a in argv],
                               stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                if httpx.get(url + "/health/live").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline and process.poll() is None, process.stderr.read()
            time.sleep(0.05)
        exercise(url)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=stop_timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, stderr


class RunningGateway:
    """`serve` on a background thread, stopped through a ShutdownHandle."""

    def __init__(self, control_plane, config=None, **kwargs):
        self.port = free_port()
        self.config = {"host": "127.0.0.1", "port": self.port, "graceful_timeout_seconds": 2}
        self.config.update(config or {})
        self.control_plane = control_plane
        self.handle = gw.shutdown_handle()
        self.listening = threading.Event()
        self.error = None
        self.kwargs = kwargs
        self.thread = threading.Thread(target=self._run, name="serve", daemon=True)

    def _run(self):
        try:
            gw.serve(self.control_plane, json.dumps(self.config), self.handle, self.listening.set, **self.kwargs)
        except BaseException as e:  # reported to the test
            self.error = e

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + 10
        # Woken by on_listening; the short slices only notice a serve that ended without it.
        while not self.listening.wait(timeout=0.05):
            if not self.thread.is_alive():
                raise RuntimeError("serve ended before listening: %r" % (self.error,))
            if time.monotonic() > deadline:
                raise RuntimeError("serve did not start listening")
        return self

    def stop(self):
        self.handle.request_shutdown()
        self.thread.join(timeout=20)
        assert not self.thread.is_alive(), "serve did not return"

    def __exit__(self, *exc):
        self.stop()
        if self.error is not None and exc[0] is None:
            raise self.error


class ServedRoute:
    """A running gateway (`self.gateway`) and its fake provider (`self.provider`), both ended by
    close(), the gateway first."""

    def close(self):
        try:
            self.gateway.__exit__(None, None, None)
        finally:
            self.provider.close()


def serving(factory):
    """The body of a pytest fixture that gives `factory` to the test and closes every object it
    made once the test ends."""
    made = []

    def make(*args, **kwargs):
        served = factory(*args, **kwargs)
        made.append(served)
        return served

    yield make
    for served in made:
        served.close()
