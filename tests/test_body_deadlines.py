"""Request bodies end by the request's deadline on every route: a client that drips its body
(each gap shorter than the body gap) is answered with the route's timeout error once the deadline
passes, over HTTP/1.1 and HTTP/2, and the permit its request held is free again for requests that
wait for one. The body gap (60 s here) never comes into it."""
import json
import socket
import threading
import time

import httpx
import pytest

from support.gateway import FakeControlPlane, RunningGateway

DEADLINE = 1.5
CONFIG = {"request_timeout_seconds": DEADLINE, "body_timeout_seconds": 60}
# How long a drip client keeps going before it gives up on an answer.
DRIP_LIMIT = 8.0
BOUNDARY = "drip-boundary"

EXECUTION_DEADLINE = (503, "deadline_exceeded")
BODY_TIMEOUT = {"error": {"message": "The request body did not arrive before the request deadline.",
                          "type": "invalid_request_error", "param": None, "code": "request_timeout"}}


@pytest.fixture
def gateway():
    made = []

    def make(config=None, script=None):
        plane = FakeControlPlane(dict({"authenticate": "{}"}, **(script or {})))
        running = RunningGateway(plane, dict(CONFIG, **(config or {})))
        running.__enter__()
        made.append(running)
        return plane, running

    yield make
    for running in made:
        running.__exit__(None, None, None)


def read_answer(buffer):
    """(status, headers, body) once `buffer` holds a whole answer framed by content-length."""
    head, sep, rest = buffer.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if len(rest) < length:
        return None
    return int(lines[0].split(" ")[1]), headers, rest[:length]


def drip_h1(port, path, content_type, declared, opening=b"", gap=0.25, chunked=False):
    """Sends the head and `opening`, then one byte each `gap` seconds (never reaching the declared
    length); (status, headers, body, seconds) of the answer, or None if none came in DRIP_LIMIT."""
    framing = "transfer-encoding: chunked" if chunked else "content-length: %d" % declared
    head = ("POST %s HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\ncontent-type: %s\r\n%s\r\n\r\n"
            % (path, content_type, framing)).encode()
    started = time.monotonic()
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=DRIP_LIMIT) as s:
        s.sendall(head + ((b"%x\r\n%s\r\n" % (len(opening), opening)) if chunked and opening else opening))
        s.settimeout(gap)
        while time.monotonic() - started < DRIP_LIMIT:
            try:
                s.sendall(b"1\r\n \r\n" if chunked else b" ")
            except OSError:
                pass  # the gateway may stop reading once it has answered
            try:
                piece = s.recv(65536)
                if not piece:
                    break
                received += piece
                answer = read_answer(received)
                if answer:
                    return (*answer, time.monotonic() - started)
            except socket.timeout:
                continue
            except OSError:
                break
    answer = read_answer(received)
    return (*answer, time.monotonic() - started) if answer else None


def file_upload_opening():
    return ("--%s\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n--%s\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.jsonl\"\r\n\r\n" % (BOUNDARY, BOUNDARY)).encode()


ROUTES = [
    pytest.param("/v1/chat/completions", "application/json", b'{"model": "m", "messages": [', EXECUTION_DEADLINE,
                 id="chat"),
    pytest.param("/v1/responses", "application/json", b'{"model": "m", "input": "', EXECUTION_DEADLINE,
                 id="responses"),
    pytest.param("/v1/embeddings", "application/json", b'{"model": "m", "input": "', EXECUTION_DEADLINE,
                 id="embeddings"),
    pytest.param("/v1/batches", "application/json", b'{"input_file_id": "', (408, BODY_TIMEOUT), id="batches"),
    pytest.param("/v1/files", "multipart/form-data; boundary=" + BOUNDARY, file_upload_opening(), (408, BODY_TIMEOUT),
                 id="files"),
]


def check_answer(answer, expected):
    assert answer is not None, "no answer before the client gave up"
    status, headers, body, seconds = answer
    want_status, want = expected
    assert status == want_status, body
    if isinstance(want, dict):
        assert json.loads(body) == want
    else:
        assert json.loads(body)["error"]["code"] == want
    # Answered after the deadline, and the connection is not kept for a body that never ended.
    assert seconds >= DEADLINE - 0.1
    assert headers.get("connection") == "close"


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
@pytest.mark.parametrize("path, content_type, opening, expected", ROUTES)
def test_a_dripped_body_is_answered_with_the_routes_timeout_at_the_deadline(gateway, path, content_type, opening,
                                                                          expected, chunked):
    plane, running = gateway()
    answer = drip_h1(running.port, path, content_type, 10_000, opening, chunked=chunked)
    check_answer(answer, expected)
    # Nothing past "authenticate" ever ran for a body that never came.
    assert set(plane.methods_called()) <= {"authenticate"}


def test_a_dripped_http2_body_is_answered_at_the_deadline(gateway):
    import h2.config
    import h2.connection
    import h2.events

    plane, running = gateway()
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", running.port), timeout=DRIP_LIMIT) as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", "/v1/chat/completions"), (":scheme", "http"),
                                (":authority", "x"), ("authorization", "Bearer client-key"),
                                ("content-type", "application/json"), ("content-length", "10000")])
        conn.send_data(sid, b'{"model": "m", "messages": [')
        sock.sendall(conn.data_to_send())
        sock.settimeout(0.25)
        status, body, ended = None, b"", False
        while not ended and time.monotonic() - started < DRIP_LIMIT:
            try:
                if status is None:
                    conn.send_data(sid, b" ")
                    sock.sendall(conn.data_to_send())
            except Exception:
                pass  # the stream may be closed on our side once answered
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
                    status = dict(event.headers)[b":status"]
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == sid:
                    body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    ended = True
            sock.sendall(conn.data_to_send())
    assert ended, "no whole answer before the client gave up"
    assert status == b"503"
    assert json.loads(body)["error"]["code"] == "deadline_exceeded"
    assert time.monotonic() - started >= DEADLINE - 0.1


def test_a_dripped_upload_frees_its_permit_for_a_waiting_request_at_its_deadline(gateway):
    """One permit: the upload holds it while it drips, and gives it up at its deadline; a
    request that waits for it (up to its own deadline, later) is then served."""
    plane, running = gateway({"max_active_requests": 1, "request_timeout_seconds": 2.0},
                             {"batch_retrieve": json.dumps({"status": 200, "body": {"id": "batch_1"}})})
    answers = {}

    def upload():
        answers["upload"] = drip_h1(running.port, "/v1/files", "multipart/form-data; boundary=" + BOUNDARY, 10_000,
                                    file_upload_opening())

    dripping = threading.Thread(target=upload)
    dripping.start()
    plane.wait_for("authenticate")  # the upload holds the permit (taken before its key is read)
    time.sleep(1.0)
    retrieved = httpx.get(running.url + "/v1/batches/batch_1", headers={"authorization": "Bearer client-key"},
                          timeout=10)
    dripping.join(timeout=DRIP_LIMIT + 2)
    assert (retrieved.status_code, retrieved.json()) == (200, {"id": "batch_1"})
    status, _, body, seconds = answers["upload"]
    assert (status, json.loads(body)) == (408, BODY_TIMEOUT)
