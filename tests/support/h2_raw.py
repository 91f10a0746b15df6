"""A raw HTTP/2 client for tests that send what a well-behaved client library never would: frames
built by hand (HPACK through the hpack package that h2 uses), read back as (type, flags, stream,
payload) with GOAWAY and RST_STREAM decoded, and the server's header blocks decoded in order."""
import socket
import struct
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = 5, 6, 7, 8, 9
ENHANCE_YOUR_CALM = 11
INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 0x4, 0x5
MAX_WINDOW = 2 ** 31 - 1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*values):
    """A SETTINGS frame of (identifier, value) pairs."""
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in values))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def ping(data=b"pingpong"):
    return frame(PING, 0, 0, data)


class Client:
    """One connection by prior knowledge: the preface and an empty SETTINGS are sent at once, in
    one write with `first` when given."""

    def __init__(self, port, timeout=5.0, first=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.encoder = hpack.Encoder()
        self.buffer = b""
        self.frames = []
        # (stream, fields) of every HEADERS frame received, decoded as they arrive (the decoder's
        # table follows the server's encoder); fields is None for a block that did not decode.
        self.decoder = hpack.Decoder()
        self.heads = []
        self.closed = False
        self.sock.sendall(PREFACE + settings() + first)

    @classmethod
    def unconnected(cls):
        """A client with no connection: it only builds frames, with a fresh header encoder."""
        client = cls.__new__(cls)
        client.encoder = hpack.Encoder()
        return client

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def block(self, fields):
        return self.encoder.encode(fields)

    def request_headers(self, stream, path, method="POST", extra=(), end_stream=False, end_headers=True,
                        block=None):
        fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
        fields += list(extra)
        flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
        return frame(HEADERS, flags, stream, block if block is not None else self.block(fields))

    def send(self, data):
        try:
            self.sock.settimeout(10)
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.closed = True
            return False

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        try:
            piece = self.sock.recv(1 << 20)
        except (socket.timeout, BlockingIOError):
            return False
        except ConnectionResetError:
            piece = b""
        if not piece:
            self.closed = True
            return False
        self.buffer += piece
        while len(self.buffer) >= 9:
            length = struct.unpack(">I", b"\0" + self.buffer[:3])[0]
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
            self.frames.append((kind, flags, stream, self.buffer[9:9 + length]))
            if kind == HEADERS and flags & END_HEADERS:
                try:
                    fields = self.decoder.decode(self.buffer[9:9 + length])
                except Exception:  # noqa: BLE001 - kept as None for the test to see
                    fields = None
                self.heads.append((stream, fields))
            self.buffer = self.buffer[9 + length:]
        return True

    def drain(self, timeout=0.0):
        """Takes what has arrived (waiting up to `timeout` for the first bytes)."""
        got = self._read(timeout)
        while got and not self.closed:
            got = self._read(0.0005)

    def wait_for(self, predicate, limit=5.0):
        """Reads until a frame satisfies `predicate` (it is returned), the connection closes or
        `limit` seconds pass (None)."""
        deadline = time.monotonic() + limit
        seen = 0
        while True:
            for f in self.frames[seen:]:
                if predicate(f):
                    return f
            seen = len(self.frames)
            if self.closed or time.monotonic() >= deadline:
                return None
            self._read(max(0.0, min(0.2, deadline - time.monotonic())))

    def round_trip(self, limit=5.0):
        """A PING and its acknowledgement: every frame sent before it has been read by the server."""
        data = struct.pack(">d", time.monotonic())
        self.send(frame(PING, 0, 0, data))
        return self.wait_for(lambda f: f[0] == PING and f[1] & ACK and f[3] == data, limit) is not None

    def statuses(self, stream):
        """The :status of each header block received on `stream`, in order (interim ones
        included; trailers, which carry none, are left out)."""
        out = []
        for on, fields in self.heads:
            if on != stream or fields is None:
                continue
            out += [value for name, value in fields if name == ":status"]
        return out

    def body(self, stream):
        """The DATA payload received on `stream`, joined."""
        return b"".join(payload for kind, _, on, payload in self.frames if kind == DATA and on == stream)

    def ended(self, stream):
        """Whether a frame ending `stream` (END_STREAM or RST_STREAM) has been received."""
        return any(on == stream and (kind == RST_STREAM or (kind in (DATA, HEADERS) and flags & END_STREAM))
                   for kind, flags, on, _ in self.frames)

    def goaway(self):
        """(last stream id, error code) of the first GOAWAY received, or None."""
        for kind, _, _, payload in self.frames:
            if kind == GOAWAY:
                last, code = struct.unpack(">II", payload[:8])
                return last & 0x7FFFFFFF, code
        return None

    def resets(self):
        """{stream: error code} of the RST_STREAM frames received."""
        return {stream: struct.unpack(">I", payload)[0] for kind, _, stream, payload in self.frames
                if kind == RST_STREAM}

    def wait_closed(self, limit):
        """Whether the server closes the connection within `limit` seconds."""
        deadline = time.monotonic() + limit
        while not self.closed and time.monotonic() < deadline:
            self._read(max(0.0, min(0.2, deadline - time.monotonic())))
        return self.closed
