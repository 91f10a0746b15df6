"""A small blocking WebSocket client on a raw socket, for the tests of the WebSocket routes.

It does exactly what a test asks: the opening handshake with any extra headers (or a plain GET
without one), masked text, binary, ping and close frames, and reading whole messages, so that
refusals before the upgrade, binary frames, close codes and frames sent back to back can be
driven byte for byte.
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import socket
import struct
from dataclasses import dataclass, field

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA


@dataclass
class HttpAnswer:
    """A handshake the server did not accept: its status, headers and body."""
    status: int
    headers: dict = field(default_factory=dict)
    body: bytes = b""

    def json(self):
        return json.loads(self.body)


@dataclass
class Closed:
    """The server's close message."""
    code: int | None
    reason: str


class ConnectionEnded(Exception):
    """The TCP connection ended without a close message."""


def _read_http_head(sock: socket.socket) -> tuple[bytes, bytes]:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionEnded("connection closed during the handshake")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def _parse_head(head: bytes) -> tuple[int, dict]:
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


class WebSocket:
    def __init__(self, sock: socket.socket, rest: bytes, headers: dict):
        self.sock = sock
        self.buffer = rest
        self.headers = headers

    # ---- writing -----------------------------------------------------------------------------

    @staticmethod
    def frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
        mask = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask_fast(payload, mask)
        return head + mask + masked

    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def send_text(self, text: str | bytes):
        self.send_raw(self.frame(TEXT, text.encode() if isinstance(text, str) else text))

    def send_json(self, value):
        self.send_text(json.dumps(value))

    def send_binary(self, data: bytes):
        self.send_raw(self.frame(BINARY, data))

    def send_ping(self, data: bytes = b"ping"):
        self.send_raw(self.frame(PING, data))

    def send_close(self, code: int = 1000, reason: str = ""):
        try:
            self.send_raw(self.frame(CLOSE, struct.pack("!H", code) + reason.encode()))
        except OSError:
            pass

    # ---- reading -----------------------------------------------------------------------------

    def _need(self, n: int) -> bytes:
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionEnded("connection closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _frame(self) -> tuple[bool, int, bytes]:
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._need(8))[0]
        assert not b1 & 0x80, "server frames are never masked"
        return bool(b0 & 0x80), b0 & 0x0F, self._need(n)

    def receive(self):
        """The next message: str for text, bytes for binary, ("ping"|"pong", bytes) for control
        frames, or Closed."""
        parts, kind = [], None
        while True:
            fin, opcode, payload = self._frame()
            if opcode == CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                return Closed(code, payload[2:].decode("utf-8", "replace"))
            if opcode == PING:
                return ("ping", payload)
            if opcode == PONG:
                return ("pong", payload)
            if opcode in (TEXT, BINARY):
                kind = opcode
            parts.append(payload)
            if fin:
                data = b"".join(parts)
                return data.decode("utf-8") if kind == TEXT else data

    def receive_data(self):
        """The next text or binary message, skipping pongs."""
        while True:
            message = self.receive()
            if isinstance(message, tuple):
                continue
            return message

    def receive_json(self):
        message = self.receive_data()
        assert isinstance(message, str), "expected a text frame, got %r" % (message,)
        return json.loads(message)

    def events_until_terminal(self, terminals=("response.completed", "response.failed", "response.incomplete",
                                                "error")):
        """Parsed text frames up to and including the first whose "type" is terminal."""
        out = []
        while True:
            event = self.receive_json()
            out.append(event)
            if event.get("type") in terminals:
                return out

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _mask_fast(payload: bytes, mask: bytes) -> bytes:
    n = len(payload)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


def connect(port: int, path: str = "/v1/responses", headers: dict | None = None, upgrade: bool = True,
            timeout: float = 20.0, source: str | None = None):
    """A WebSocket, or the HttpAnswer of a refused handshake; `source` is the local address the
    socket is bound to (the peer the gateway sees)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port]
    if upgrade:
        lines += ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: " + key]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    head, rest = _read_http_head(sock)
    status, answer_headers = _parse_head(head)
    if status != 101:
        length = int(answer_headers.get("content-length", "0"))
        body = rest
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        sock.close()
        return HttpAnswer(status, answer_headers, body[:length])
    expected = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    assert answer_headers.get("sec-websocket-accept") == expected
    return WebSocket(sock, rest, answer_headers)
