"""The Gemini API host, played by a fake provider on 127.0.0.1.

The explicit cache only serves deployment URLs on the providers' own hosts over HTTPS, so its
tests reach the fake the way a gateway behind an egress proxy reaches the real host: curl in the
gateway sends `CONNECT generativelanguage.googleapis.com:443` to a local proxy (`HTTPS_PROXY`),
which tunnels the bytes to the fake provider serving TLS with a certificate for that name, signed
by the test CA in tests/fixtures/tls. The gateway trusts that CA only because the test loads
`libqvn_test_provider_ca.so` (built in tests/servers) into its process and names the CA there;
no setting of the gateway can make it trust another CA.
"""
from __future__ import annotations

import ctypes
import os
import socket
import socketserver
import ssl
import threading

from support.fake_provider_server import FakeProvider

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QVN_BUILD_DIR", os.path.join(ROOT, "build"))
TLS = os.path.join(ROOT, "tests", "fixtures", "tls")
CA_FILE = os.path.join(TLS, "ca.pem")
HOOK_LIBRARY = os.path.join(BUILD, "tests", "servers", "libqvn_test_provider_ca.so")

GEMINI_HOST = "generativelanguage.googleapis.com"


def serve_tls(provider: FakeProvider) -> FakeProvider:
    """Turns the (not yet started) fake provider into a TLS server for the test certificate; the
    handshake runs on each connection's own thread."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(TLS, "provider.pem"), os.path.join(TLS, "provider.key"))
    httpd = provider.httpd
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    finish = httpd.finish_request

    def finish_after_handshake(request, address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        finish(request, address)

    httpd.finish_request = finish_after_handshake
    return provider


class ConnectProxy:
    """An HTTP proxy that only tunnels: `CONNECT host:443` for an allowed host opens a tunnel to
    the target port on 127.0.0.1; anything else is answered 403. `targets` records what was asked."""

    def __init__(self, target_port: int, hosts=(GEMINI_HOST,)):
        self.target_port = target_port
        self.hosts = set(hosts)
        self.targets: list[str] = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                proxy._tunnel(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name="connect-proxy", daemon=True)

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def _tunnel(self, client: socket.socket):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece or len(head) > 16384:
                return
            head += piece
        line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(line) != 3 or line[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
            return
        target = line[1]
        self.targets.append(target)
        host, _, port = target.rpartition(":")
        if host not in self.hosts or port != "443":
            client.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", self.target_port)) as upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            pump = threading.Thread(target=_pipe, args=(upstream, client), daemon=True)
            pump.start()
            _pipe(client, upstream)
            pump.join(timeout=10)


def _pipe(source: socket.socket, sink: socket.socket):
    try:
        while piece := source.recv(65536):
            sink.sendall(piece)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


_hook = None


def trust_test_ca(trusted: bool):
    """Names the test CA to servers started from now on (or names none again)."""
    global _hook
    if _hook is None:
        _hook = ctypes.CDLL(HOOK_LIBRARY, mode=ctypes.RTLD_GLOBAL)
        _hook.qvn_test_set_provider_ca_file.argtypes = [ctypes.c_char_p]
    _hook.qvn_test_set_provider_ca_file(CA_FILE.encode() if trusted else None)


class GoogleHosts:
    """The fake provider behind TLS and the proxy in front of it; `environment` is what the
    gateway's process needs to reach it (set by the test through monkeypatch)."""

    def __init__(self, script):
        self.provider = serve_tls(FakeProvider(script))
        self.proxy = ConnectProxy(self.provider.port)

    def __enter__(self):
        self.provider.__enter__()
        self.proxy.__enter__()
        return self

    def __exit__(self, *exc):
        self.proxy.__exit__(*exc)
        self.provider.close()

    @property
    def environment(self) -> dict:
        return {"HTTPS_PROXY": self.proxy.url, "NO_PROXY": "127.0.0.1,localhost"}
