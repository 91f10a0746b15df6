"""A scripted provider on 127.0.0.1 for the request-path tests.

Every request is recorded (method, path, headers, body) and answered by the next scripted
`Reply`: a status, headers, and body pieces written one by one with `Pause`s between them, a
`Stall` that holds the answer until the test releases it, and a `Cut` that closes the connection
mid-body. Bodies go out chunked (HTTP/1.1) unless `chunked=False`, so frames, lines and UTF-8
sequences can be split exactly where a test wants. The bytes are the test's: the helpers below
write them for every dialect the gateway reads (OpenAI-compatible and Gemini SSE, Anthropic and
Responses named SSE events, the binary event-stream of Bedrock through `eventstream`).
"""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable, Sequence, Union

from support import eventstream


@dataclass
class Pause:
    """Wait this long before the next piece."""
    seconds: float


@dataclass
class Stall:
    """Hold the body here until `event` is set (or `timeout` passes) - a silent provider."""
    event: threading.Event = field(default_factory=threading.Event)
    timeout: float = 30.0


@dataclass
class Cut:
    """Close the connection here without ending the body."""


Piece = Union[bytes, str, Pause, Stall, Cut]


@dataclass
class Reply:
    status: int = 200
    headers: Sequence[tuple[str, str]] = (("content-type", "text/event-stream"),)
    pieces: Sequence[Piece] = ()
    chunked: bool = True


@dataclass
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def json(self) -> Any:
        return json.loads(self.body)


class FakeProvider:
    """The server and its script.

    `script` is a list of replies answered in order (the last one repeats once the list is used
    up), or a callable taking the `Recorded` request and returning a `Reply`.
    """

    def __init__(self, script: Union[Sequence[Reply], Callable[[Recorded], Reply], None] = None):
        self.script = script if script is not None else [Reply()]
        self.requests: list[Recorded] = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        # Set when a body write found the client gone (the gateway closed the transfer).
        self.client_gone = threading.Event()
        self.finished = threading.Event()  # a body was written to its end
        self._answered = 0
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.command, self.path, list(self.headers.items()), body)
                reply = provider._record(recorded)
                provider._answer(self, reply)

            do_POST = _serve
            do_GET = _serve
            do_PATCH = _serve
            do_PUT = _serve
            do_DELETE = _serve

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="fake-provider", daemon=True)

    @property
    def port(self) -> int:
        return self.httpd.server_address[1]

    def url(self, path: str = "/v1/chat/completions") -> str:
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def _record(self, recorded: Recorded) -> Reply:
        with self.lock:
            self.requests.append(recorded)
            index = self._answered
            self._answered += 1
            self.arrived.notify_all()
        if callable(self.script):
            return self.script(recorded)
        script = list(self.script)
        return script[min(index, len(script) - 1)]

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list[Recorded]:
        with self.lock:
            if not self.arrived.wait_for(lambda: len(self.requests) >= count, timeout=timeout):
                raise AssertionError("provider saw %d requests, expected %d" % (len(self.requests), count))
            return list(self.requests)

    def _answer(self, handler: BaseHTTPRequestHandler, reply: Reply):
        pieces = [p.encode("utf-8") if isinstance(p, str) else p for p in reply.pieces]
        try:
            handler.send_response(reply.status)
            for name, value in reply.headers:
                handler.send_header(name, value)
            if reply.chunked:
                handler.send_header("transfer-encoding", "chunked")
            else:
                total = sum(len(p) for p in pieces if isinstance(p, bytes))
                handler.send_header("content-length", str(total))
            handler.end_headers()
            handler.wfile.flush()
            for piece in pieces:
                if isinstance(piece, Pause):
                    time.sleep(piece.seconds)
                elif isinstance(piece, Stall):
                    piece.event.wait(piece.timeout)
                elif isinstance(piece, Cut):
                    handler.close_connection = True
                    return
                elif piece:
                    if reply.chunked:
                        handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    else:
                        handler.wfile.write(piece)
                    handler.wfile.flush()
            if reply.chunked:
                handler.wfile.write(b"0\r\n\r\n")
                handler.wfile.flush()
            self.finished.set()
        except (BrokenPipeError, ConnectionResetError):
            self.client_gone.set()
            handler.close_connection = True


# ---- Body writers, one per dialect ---------------------------------------------------------


def sse_data(values: Iterable[Any], done: bool = True) -> bytes:
    """OpenAI-compatible SSE: one `data:` line per value (JSON written compactly), then [DONE]."""
    out = b"".join(b"data: " + compact(v).encode() + b"\n\n" for v in values)
    return out + (b"data: [DONE]\n\n" if done else b"")


def sse_named(events: Iterable[tuple[str, Any]]) -> bytes:
    """Named SSE events (Anthropic Messages, OpenAI Responses): `event:` then `data:`."""
    return b"".join(b"event: " + name.encode() + b"\ndata: " + compact(data).encode() + b"\n\n"
                    for name, data in events)


def gemini_sse(values: Iterable[Any]) -> bytes:
    """Gemini streamGenerateContent?alt=sse: `data:` lines with CRLF framing, no sentinel."""
    return b"".join(b"data: " + compact(v).encode() + b"\r\n\r\n" for v in values)


def bedrock_eventstream(messages: Iterable[tuple[str, Any]]) -> bytes:
    """Bedrock ConverseStream: binary event-stream messages of the given event types."""
    return b"".join(
        eventstream.encode_message(
            {":message-type": "event", ":event-type": name, ":content-type": "application/json"},
            compact(payload).encode())
        for name, payload in messages)


def compact(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def chat_chunk(delta: dict, finish_reason: str | None = None, usage: dict | None = None,
               model: str = "provider-model", id: str = "chatcmpl-provider") -> dict:
    chunk = {"id": id, "object": "chat.completion.chunk", "created": 1, "model": model,
             "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
    if usage is not None:
        chunk["usage"] = usage
    return chunk


def usage_chunk(prompt_tokens: int, completion_tokens: int, model: str = "provider-model") -> dict:
    return {"id": "chatcmpl-provider", "object": "chat.completion.chunk", "created": 1, "model": model,
            "choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                                     "total_tokens": prompt_tokens + completion_tokens}}


def openai_text_stream(texts: Sequence[str], usage: tuple[int, int] | None = (7, 3),
                       finish_reason: str = "stop") -> list[bytes]:
    """A Chat Completions provider stream of the given text pieces, one frame per piece, so
    the test can put pauses between them."""
    frames = [sse_data([chat_chunk({"role": "assistant", "content": ""})], done=False)]
    frames += [sse_data([chat_chunk({"content": t})], done=False) for t in texts]
    frames.append(sse_data([chat_chunk({}, finish_reason)], done=False))
    if usage is not None:
        frames.append(sse_data([usage_chunk(*usage)], done=False))
    frames.append(b"data: [DONE]\n\n")
    return frames


def openai_stream_reply(texts: Sequence[str], usage: tuple[int, int] | None = (7, 3),
                        between: float = 0.0, finish_reason: str = "stop") -> Reply:
    frames = openai_text_stream(texts, usage, finish_reason)
    pieces: list[Piece] = []
    for frame in frames:
        if pieces and between:
            pieces.append(Pause(between))
        pieces.append(frame)
    return Reply(pieces=pieces)


def error_reply(status: int, message: str = "provider failed", headers: Sequence[tuple[str, str]] = (),
                error_type: str = "server_error") -> Reply:
    body = compact({"error": {"message": message, "type": error_type, "code": None}}).encode()
    return Reply(status=status, headers=(("content-type", "application/json"), *headers), pieces=[body],
                 chunked=False)
