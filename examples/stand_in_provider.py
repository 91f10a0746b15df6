"""A tiny OpenAI-compatible provider on 127.0.0.1, so that examples/host.py answers out of the box.

It serves POST /v1/chat/completions and echoes the last user message: as server-sent events
when the request says "stream": true (the gateway always asks for a stream), as one JSON
completion otherwise. POST /v1/images/generations answers "n" tiny PNG images and POST
/v1/embeddings one small vector per input, derived from its text; POST /v1/decisions answers
OpenAI-format decision questions evenly. Token counts are word counts.
POST /v1/audio/transcriptions answers a transcript naming the uploaded file, with the playing
time of a WAV upload (0 for other audio); POST /v1/audio/speech answers a WAV of silence, a
tenth of a second per word.
"""
import base64
import hashlib
import io
import json
import threading
import time
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def reply_text(request):
    """What the stand-in answers: the last user message, echoed."""
    said = ""
    for message in request.get("messages") or []:
        if isinstance(message, dict) and message.get("role") == "user":
            said = text_of(message.get("content"))
    return "Hello from the stand-in provider. You said: " + (said or "nothing")


def text_of(content):
    """The text of a Chat message content: a string or a list of text parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def prompt_words(request):
    return sum(len(text_of(m.get("content")).split()) for m in request.get("messages") or [] if isinstance(m, dict))


# A 1x1 transparent PNG.
TINY_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII="


def image_answer(request):
    """An images answer with the "n" images asked for (default 1)."""
    count = request.get("n", 1)
    words = len(str(request.get("prompt") or "").split())
    return {"created": int(time.time()),
            "data": [{"b64_json": TINY_PNG, "revised_prompt": request.get("prompt")} for _ in range(count)],
            "size": request.get("size", "1024x1024"),
            "usage": {"input_tokens": words, "output_tokens": 16 * count, "total_tokens": words + 16 * count}}


def embedding_answer(request):
    """One 8-number vector per input (a text, a list of texts, or token lists)."""
    given = request.get("input")
    inputs = [given] if isinstance(given, str) or (given and all(type(t) is int for t in given)) else list(given or [])
    data = []
    for index, item in enumerate(inputs):
        digest = hashlib.sha256(json.dumps(item).encode()).digest()
        data.append({"object": "embedding", "index": index, "embedding": [round(b / 255.0, 4) for b in digest[:8]]})
    tokens = sum(len(item.split()) if isinstance(item, str) else len(item) for item in inputs)
    return {"object": "list", "data": data, "model": request.get("model"),
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}


TRANSCRIPTIONS = "/v1/audio/transcriptions"
SPEECH = "/v1/audio/speech"


def form_parts(content_type, body):
    """A multipart/form-data body as {name: (filename, bytes)}."""
    boundary = content_type.split("boundary=", 1)[1].strip('"').encode()
    parts = {}
    for chunk in body.split(b"--" + boundary)[1:-1]:
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        disposition = next(line for line in head.decode("utf-8", "replace").split("\r\n")
                           if line.lower().startswith("content-disposition:"))
        name = disposition.split('name="', 1)[1].split('"', 1)[0]
        filename = disposition.split('filename="', 1)[1].rsplit('"', 1)[0] if "filename=" in disposition else None
        parts[name] = (filename, content[:-2])
    return parts


def transcription_answer(parts):
    """The file's name as the transcript, and a WAV's playing time as its duration."""
    filename, audio = parts.get("file", ("audio", b""))
    try:
        with wave.open(io.BytesIO(audio)) as w:
            seconds = w.getnframes() / w.getframerate()
    except (wave.Error, EOFError, ZeroDivisionError):
        seconds = 0
    return {"text": "stand-in transcript of %s" % filename, "duration": round(seconds, 3)}


def speech_wav(request):
    """A 8 kHz mono WAV of silence, a tenth of a second per word of the input."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(b"\x80" * (800 * len(str(request.get("input") or "").split())))
    return out.getvalue()


def decision_answer(request):
    """OpenAI-format decisions: every question answered with an even distribution (a choice
    takes the first value, a score the distribution's expectation over levels numbered from 1)."""
    answers = []
    for question in request.get("questions") or []:
        kind = question.get("type")
        if kind == "choice":
            values = [c.get("value") for c in question.get("choices") or []]
            share = 1.0 / len(values)
            answers.append({"type": "choice", "name": question.get("name"), "choice": values[0], "confidence": share,
                            "probabilities": [{"value": v, "probability": share} for v in values]})
        elif kind == "score":
            levels = question.get("levels") or []
            share = 1.0 / len(levels)
            answers.append({"type": "score", "name": question.get("name"), "score": (len(levels) + 1) / 2,
                            "confidence": share,
                            "probabilities": [{"label": level.get("label"), "value": i + 1, "probability": share}
                                              for i, level in enumerate(levels)]})
        else:
            answers.append({"type": "predicate", "name": question.get("name"), "probability": 0.5})
    words = len(json.dumps(request.get("questions")).split())
    return {"answers": answers, "usage": {"input_tokens": words, "output_tokens": len(answers)}}


SINGLE_ANSWERS = {"/v1/images/generations": image_answer, "/v1/embeddings": embedding_answer,
                  "/v1/decisions": decision_answer}


class StandInProvider:
    """Starts on a free port of 127.0.0.1 in a daemon thread; `url` is its Chat Completions URL."""

    def __init__(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, name="stand-in-provider", daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/v1/chat/completions" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.path != "/v1/chat/completions" and self.path not in SINGLE_ANSWERS and \
                self.path not in (TRANSCRIPTIONS, SPEECH):
            return self._send(404, "application/json", b'{"error":{"message":"not found","type":"not_found"}}')
        raw = self.rfile.read(int(self.headers.get("content-length") or 0))
        if self.path == TRANSCRIPTIONS:
            answer = transcription_answer(form_parts(self.headers.get("content-type", ""), raw))
            return self._send(200, "application/json", json.dumps(answer).encode())
        try:
            request = json.loads(raw)
        except ValueError:
            return self._send(400, "application/json", b'{"error":{"message":"bad JSON","type":"invalid_request"}}')
        if self.path == SPEECH:
            return self._send(200, "audio/wav", speech_wav(request))
        if self.path in SINGLE_ANSWERS:
            return self._send(200, "application/json", json.dumps(SINGLE_ANSWERS[self.path](request)).encode())
        model = request.get("model") or "stand-in"
        text = reply_text(request)
        usage = {"prompt_tokens": prompt_words(request), "completion_tokens": len(text.split())}
        usage["total_tokens"] = usage["prompt_tokens"] + usage["completion_tokens"]
        head = {"id": "chatcmpl-stand-in", "created": int(time.time()), "model": model}
        if not request.get("stream"):
            body = dict(head, object="chat.completion", usage=usage, choices=[{
                "index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}])
            return self._send(200, "application/json", json.dumps(body).encode())

        def chunk(delta, finish_reason=None):
            return dict(head, object="chat.completion.chunk",
                        choices=[{"index": 0, "delta": delta, "finish_reason": finish_reason}])

        # One chunk per word, the way a model streams tokens.
        events = [chunk({"role": "assistant", "content": ""})]
        events += [chunk({"content": word}) for word in text.replace(" ", "\0 ").split("\0")]
        events.append(chunk({}, "stop"))
        if (request.get("stream_options") or {}).get("include_usage"):
            events.append(dict(head, object="chat.completion.chunk", choices=[], usage=usage))
        body = b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in events) + b"data: [DONE]\n\n"
        self._send(200, "text/event-stream", body)

    def _send(self, status, content_type, body):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
