"""What request bodies may hold in memory: a file upload is encoded into its "file_create"
argument as it arrives (the argument's bytes are those of the whole file encoded at once, however
the body was cut), and the bytes of bodies still being read across the process stay within
`request_body_memory_bytes`: a new upload waits for room until its deadline, then gets 503 with
Retry-After."""
import base64
import json
import socket
import threading
import time

import httpx
import pytest

from support.gateway import FakeControlPlane, RunningGateway

KEY = {"authorization": "Bearer client-key"}
BOUNDARY = "mem-boundary"
NO_ROOM = {"error": {"message": "The gateway holds as many request bodies as it may. Retry the request shortly.",
                     "type": "api_error", "param": None, "code": "gateway_unavailable"}}


def upload_body(content, purpose=b"batch", filename="in.jsonl"):
    return (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
            b"Content-Type: application/jsonl\r\n\r\n%s\r\n--%s\r\n"
            b"Content-Disposition: form-data; name=\"purpose\"\r\n\r\n%s\r\n--%s--\r\n"
            % (BOUNDARY.encode(), filename.encode(), content, BOUNDARY.encode(), purpose, BOUNDARY.encode()))


def send_pieces(port, body, sizes, chunked, pause=0.0, wait_before=0.0):
    """Posts the upload cut into pieces of `sizes` (cycled), each its own write (a chunk when
    chunked); (status, headers, body)."""
    framing = "transfer-encoding: chunked" if chunked else "content-length: %d" % len(body)
    head = ("POST /v1/files HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\n"
            "content-type: multipart/form-data; boundary=%s\r\n%s\r\nconnection: close\r\n\r\n"
            % (BOUNDARY, framing)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head)
        time.sleep(wait_before)
        at, i = 0, 0
        try:
            while at < len(body):
                piece = body[at:at + sizes[i % len(sizes)]]
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                at += len(piece)
                i += 1
                if pause:
                    time.sleep(pause)
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        answer = b""
        while piece := s.recv(65536):
            answer += piece
    head_text, _, payload = answer.partition(b"\r\n\r\n")
    lines = head_text.decode("latin-1").split("\r\n")
    headers = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:]))
    return int(lines[0].split(" ")[1]), headers, payload


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
@pytest.mark.parametrize("size, sizes", [
    (0, [7]), (1, [1]), (2, [1]), (3, [2]), (4, [1, 2]), (65537, [65536, 1]), (100_003, [1, 2, 3, 5, 8191]),
])
def test_the_file_is_encoded_into_the_argument_as_it_arrives(size, sizes, chunked):
    content = bytes((i * 7 + 3) % 256 for i in range(size))
    plane = FakeControlPlane({"authenticate": "{}",
                              "file_create": json.dumps({"status": 200, "body": {"id": "file-1"}})})
    with RunningGateway(plane, {"request_timeout_seconds": 10}) as running:
        status, _, body = send_pieces(running.port, upload_body(content), sizes, chunked)
    assert (status, json.loads(body)) == (200, {"id": "file-1"})
    # Byte for byte the argument the whole file encoded at once gives, members in their order.
    assert plane.raw_arguments("file_create") == [
        '{"bearer_key":"client-key","purpose":"batch","filename":"in.jsonl","content_b64":"%s"}'
        % base64.b64encode(content).decode()]


def held_upload(config, hold_seconds):
    """Two uploads under `config`: the first (900 KiB) is read whole, and its "file_create" call
    holds it (and the room its body took) for `hold_seconds`; the second (500 KiB) is sent while
    it is held. The plane, both answers, and how long the second took."""
    def file_create(argument):
        if '"content_b64":"eHh4' in argument:  # the first upload's "xxx..."
            time.sleep(hold_seconds)
        return json.dumps({"status": 200, "body": {"id": "file-1"}})

    plane = FakeControlPlane({"authenticate": "{}", "file_create": file_create})
    with RunningGateway(plane, config) as running:
        answers = {}

        def first_upload():
            answers["first"] = send_pieces(running.port, upload_body(b"x" * (900 << 10)), [1 << 16], False)

        holder = threading.Thread(target=first_upload)
        holder.start()
        plane.wait_for("file_create")
        started = time.monotonic()
        # Sent in two writes: its body cannot have arrived whole with its head.
        second = send_pieces(running.port, upload_body(b"y" * (500 << 10)), [1 << 16], False, wait_before=0.1)
        waited = time.monotonic() - started
        holder.join(timeout=20)
    return plane, answers["first"], second, waited


def test_a_second_upload_waits_for_room_then_is_answered_503_at_its_deadline():
    """Room for 1 MiB of bodies: the first upload holds it; the second waits until its deadline
    and is refused with Retry-After."""
    plane, first, (status, headers, body), waited = held_upload(
        {"request_timeout_seconds": 1.0, "request_body_memory_bytes": 1 << 20}, 2.5)
    assert (status, json.loads(body)) == (503, NO_ROOM)
    assert headers["retry-after"] == "2"
    assert waited >= 0.9  # it waited for room until its deadline
    assert first[0] == 200
    assert len(plane.raw_arguments("file_create")) == 1


def test_an_upload_waiting_for_room_is_served_once_room_is_given_back():
    plane, first, second, waited = held_upload(
        {"request_timeout_seconds": 5, "request_body_memory_bytes": 1 << 20}, 0.5)
    assert (first[0], second[0]) == (200, 200)
    assert len(plane.raw_arguments("file_create")) == 2


def test_without_the_key_the_bound_leaves_room_for_more_than_one_upload():
    """Without the key the bound is four bodies of the largest limit: a second upload is read while
    the first is held."""
    plane, first, second, waited = held_upload({"request_timeout_seconds": 5}, 1.0)
    assert (first[0], second[0]) == (200, 200)
    assert waited < 1.0  # not held back by the first


@pytest.mark.parametrize("value, accepted", [(0, True), (1, True), (2305843009213693951, True),
                                             (2305843009213693952, False), (-1, False), (1.5, False)])
def test_the_body_memory_bound_is_an_unsigned_count(value, accepted):
    import qvn_gateway_native as gw
    config = {"host": "127.0.0.1", "port": 0, "request_body_memory_bytes": value, "trusted_proxy_networks": 5}
    with pytest.raises(ValueError) as raised:
        gw.serve(object(), json.dumps(config))
    named = "trusted_proxy_networks" if accepted else "request_body_memory_bytes"
    assert "`%s`" % named in str(raised.value)
