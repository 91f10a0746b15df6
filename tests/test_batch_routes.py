"""The seven batch and file routes end to end: each request becomes one control-plane call whose
argument carries the caller's key, and the client gets the status and body of the reply envelope
(a file's content decoded). Every request holds one admission permit, the model routes' own."""
import base64
import json
import socket
import threading

import httpx
import pytest

from support.gateway import FakeControlPlane, PublicError, RunningGateway
from support.sdk_server import node_packages_installed, run_client

KEY = {"authorization": "Bearer client-key"}
GENERIC = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
           "inspect the server logs.")
INVALID_KEY = {"error": {"message": "A valid gateway Bearer key is required. Send the virtual key as "
                                    "'Authorization: Bearer <key>'.",
                         "type": "authentication_error", "param": None, "code": "invalid_key"}}
TOO_LARGE = {"error": {"message": "Request body exceeds the gateway limit. Reduce the request size and resend.",
                       "type": "invalid_request_error", "param": None, "code": "request_too_large"}}


def invalid_request(message):
    return {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": "invalid_request"}}


def envelope(status, body):
    return json.dumps({"status": status, "body": body})


class BatchPlane(FakeControlPlane):
    def __init__(self, script=None):
        base = {"authenticate": "{}"}
        base.update(script or {})
        super().__init__(base)


@pytest.fixture
def gateway():
    made = []

    def make(script=None, config=None):
        plane = BatchPlane(script)
        running = RunningGateway(plane, config or {"request_timeout_seconds": 10})
        running.__enter__()
        made.append(running)
        return plane, running

    yield make
    for running in made:
        running.__exit__(None, None, None)


def multipart(parts, boundary="form-boundary"):
    """parts: (headers text, content bytes); the body and its Content-Type."""
    body = b""
    for head, content in parts:
        body += b"--" + boundary.encode() + b"\r\n" + head.encode("latin-1") + b"\r\n\r\n" + content + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary


def file_part(content, filename="input.jsonl", name="file"):
    declared = '' if filename is None else '; filename="%s"' % filename
    return ('Content-Disposition: form-data; name="%s"%s\r\nContent-Type: application/jsonl' % (name, declared),
            content)


def text_part(name, text, content_type=None):
    head = 'Content-Disposition: form-data; name="%s"' % name
    if content_type:
        head += "\r\nContent-Type: " + content_type
    return head, text


# ---- the relayed routes: arguments and answers ----------------------------------------------------

BATCH = {"id": "batch_1", "object": "batch", "status": "validating"}
ROUTES = [
    pytest.param("GET", "/v1/batches/batch_1", "batch_retrieve", '{"bearer_key":"client-key","batch_id":"batch_1"}',
                 id="batch-retrieve"),
    pytest.param("POST", "/v1/batches/batch_1/cancel", "batch_cancel",
                 '{"bearer_key":"client-key","batch_id":"batch_1"}', id="batch-cancel"),
    pytest.param("GET", "/v1/files/file%2D1", "file_retrieve", '{"bearer_key":"client-key","file_id":"file-1"}',
                 id="file-retrieve"),
    pytest.param("GET", "/v1/batches", "batch_list", '{"bearer_key":"client-key"}', id="batch-list-bare"),
    pytest.param("GET", "/v1/batches?limit=20&after=batch_0", "batch_list",
                 '{"bearer_key":"client-key","limit":20,"after":"batch_0"}', id="batch-list-page"),
    pytest.param("GET", "/v1/batches?after=&other=x&other=y", "batch_list",
                 '{"bearer_key":"client-key","after":""}', id="batch-list-empty-after"),
    pytest.param("GET", "/v1/batches?limit=4294967295", "batch_list",
                 '{"bearer_key":"client-key","limit":4294967295}', id="batch-list-largest-limit"),
]


@pytest.mark.parametrize("method, path, plane_method, argument", ROUTES)
def test_a_keyed_route_sends_its_argument_and_relays_the_envelope(gateway, method, path, plane_method, argument):
    plane, running = gateway({plane_method: '{"status": 201, "body": {"id": "x", "n": [1, 2.5]}, "extra": 0}'})
    r = httpx.request(method, running.url + path, headers=KEY, timeout=10)
    assert (r.status_code, r.headers["content-type"], r.content) == (201, "application/json",
                                                                     b'{"id":"x","n":[1,2.5]}')
    # The key goes to the method itself; "authenticate" is not called.
    assert plane.methods_called() == [plane_method]
    assert plane.raw_arguments(plane_method) == [argument]


def test_batch_create_authenticates_then_copies_three_keys(gateway):
    plane, running = gateway({"batch_create": envelope(200, BATCH)})
    body = {"metadata": None, "completion_window": "24h", "endpoint": "/v1/chat/completions",
            "input_file_id": "file-1"}
    r = httpx.post(running.url + "/v1/batches", headers=KEY, content=json.dumps(body), timeout=10)
    assert (r.status_code, r.json()) == (200, BATCH)
    assert plane.methods_called() == ["authenticate", "batch_create"]
    assert plane.raw_arguments("authenticate") == ['{"raw_key":"client-key"}']
    assert plane.raw_arguments("batch_create") == [
        '{"bearer_key":"client-key","input_file_id":"file-1","endpoint":"/v1/chat/completions","metadata":null}']


@pytest.mark.parametrize("body", [b"[1]", b'"text"', b'{"input_file_id": "f', b""])
def test_batch_create_refuses_a_body_that_is_not_an_object(gateway, body):
    plane, running = gateway({"batch_create": envelope(200, BATCH)})
    r = httpx.post(running.url + "/v1/batches", headers=KEY, content=body, timeout=10)
    assert (r.status_code, r.json()) == (400, invalid_request("The request body must be a JSON object."))
    assert plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("reply, status, body", [
    (envelope(404, {"error": {"message": "no such batch"}}), 404, {"error": {"message": "no such batch"}}),
    ('{"status": 42, "body": {"a": 1}}', 500, {"a": 1}),
    ('{"status": "201", "body": {"a": 1}}', 500, {"a": 1}),
    ('{"status": 201.5, "body": {"a": 1}}', 500, {"a": 1}),
    ('{"status": 201}', 201, None),
    ("[1, 2]", 500, None),
    ("not json", 500, {"error": {"message": GENERIC, "type": "api_error", "param": None, "code": "internal_error"}}),
    # A status below 200 is no final answer (101 would read as a protocol switch).
    (envelope(101, {"a": 1}), 500, {"error": {"message": GENERIC, "type": "api_error", "param": None,
                                              "code": "internal_error"}}),
    (envelope(100, {"a": 1}), 500, {"error": {"message": GENERIC, "type": "api_error", "param": None,
                                              "code": "internal_error"}}),
], ids=["404", "status-42", "status-text", "status-fraction", "no-body", "array", "not-json", "status-101",
        "status-100"])
def test_the_envelope_decides_the_answer(gateway, reply, status, body):
    plane, running = gateway({"batch_retrieve": reply})
    r = httpx.get(running.url + "/v1/batches/b", headers=KEY, timeout=10)
    assert (r.status_code, r.headers["content-type"], r.json()) == (status, "application/json", body)


def test_a_control_plane_error_is_answered_unchanged(gateway):
    refusal = {"status_code": 403, "code": "batch_forbidden", "message": "not yours", "type": "permission_error"}
    plane, running = gateway({"batch_cancel": PublicError(refusal)})
    r = httpx.post(running.url + "/v1/batches/b/cancel", headers=KEY, timeout=10)
    assert r.status_code == 403
    assert r.json()["error"]["code"] == "batch_forbidden"
    assert plane.methods_called() == ["batch_cancel"]


# ---- file content -----------------------------------------------------------------------------------

LINE = b'{"custom_id":"r1","body":{"caf\xc3\xa9":1}}\n'


@pytest.mark.parametrize("reply, status, content_type, body", [
    (envelope(200, {"content_b64": base64.b64encode(LINE).decode()}), 200, "application/jsonl", LINE),
    (envelope(200, {"content_b64": ""}), 200, "application/jsonl", b""),
    (envelope(404, {"error": {"message": "gone"}}), 404, "application/json", b'{"error":{"message":"gone"}}'),
], ids=["decoded", "explicit-empty", "relayed-404"])
def test_file_content_is_decoded_or_relayed(gateway, reply, status, content_type, body):
    plane, running = gateway({"file_content": reply})
    r = httpx.get(running.url + "/v1/files/file-1/content", headers=KEY, timeout=10)
    assert (r.status_code, r.headers["content-type"], r.content) == (status, content_type, body)
    assert plane.raw_arguments("file_content") == ['{"bearer_key":"client-key","file_id":"file-1"}']


@pytest.mark.parametrize("reply", [
    envelope(200, {}),
    '{"status": 200}',
    envelope(200, {"content_b64": None}),
    envelope(200, {"content_b64": 12}),
    envelope(200, "eyJ9"),
    envelope(200, {"content_b64": "eyJ9Cg"}),
    "not json",
], ids=["no-content", "no-body", "null-content", "number-content", "body-text", "unpadded", "not-json"])
def test_file_content_without_a_usable_file_is_the_generic_500(gateway, reply):
    plane, running = gateway({"file_content": reply})
    r = httpx.get(running.url + "/v1/files/file-1/content", headers=KEY, timeout=10)
    assert (r.status_code, r.json()) == (500, {"error": {"message": GENERIC, "type": "api_error", "param": None,
                                                         "code": "internal_error"}})


# ---- uploads ------------------------------------------------------------------------------------------


def upload(running, parts, headers=None):
    body, content_type = multipart(parts)
    sent = dict(KEY, **{"content-type": content_type}, **(headers or {}))
    return httpx.post(running.url + "/v1/files", headers=sent, content=body, timeout=20)


@pytest.mark.parametrize("parts, purpose, filename, content", [
    ([text_part("purpose", b"batch"), file_part(LINE)], "batch", "input.jsonl", LINE),
    ([file_part(LINE, filename=None)], "", "batch.jsonl", LINE),
    ([file_part(LINE, filename="")], "", "", LINE),
    ([file_part(b"first", filename="a.jsonl"), text_part("other", b"x"), file_part(b"second", filename=None)],
     "", "batch.jsonl", b"second"),
    ([text_part("purpose", b"caf\xe9", "text/plain; charset=iso-8859-1"), file_part(b"")], "caf\u00e9",
     "input.jsonl", b""),
    ([text_part("purpose", b"\xff\xfeb\x00a\x00", "text/plain; charset=latin1"), file_part(b"x")], "ba",
     "input.jsonl", b"x"),
    ([text_part("purpose", b"ba\xfftch"), file_part(b"x")], "ba\ufffdtch", "input.jsonl", b"x"),
    ([text_part("Purpose", b"ignored"), text_part("purpose", b"one"), text_part("purpose", b"two"),
      file_part(b"x")], "two", "input.jsonl", b"x"),
], ids=["purpose-and-file", "no-name-no-purpose", "empty-name", "second-file-wins", "latin1-purpose",
        "bom-decides", "invalid-utf8", "last-purpose-wins"])
def test_an_upload_is_sent_as_purpose_filename_and_base64(gateway, parts, purpose, filename, content):
    plane, running = gateway({"file_create": envelope(200, {"id": "file-9"})})
    r = upload(running, parts)
    assert (r.status_code, r.json()) == (200, {"id": "file-9"})
    assert plane.methods_called() == ["authenticate", "file_create"]
    (argument,) = plane.raw_arguments("file_create")
    assert list(json.loads(argument)) == ["bearer_key", "purpose", "filename", "content_b64"]
    assert json.loads(argument) == {"bearer_key": "client-key", "purpose": purpose, "filename": filename,
                                    "content_b64": base64.b64encode(content).decode()}


def test_an_upload_without_a_file_part_is_refused(gateway):
    plane, running = gateway({"file_create": envelope(200, {})})
    r = upload(running, [text_part("purpose", b"batch"), text_part("File", b"wrong case")])
    assert (r.status_code, r.json()) == (400, invalid_request("The upload must carry a multipart part named file."))
    assert plane.methods_called() == ["authenticate"]


def test_a_truncated_upload_is_malformed(gateway):
    plane, running = gateway({"file_create": envelope(200, {})})
    body, content_type = multipart([file_part(LINE)])
    r = httpx.post(running.url + "/v1/files", headers=dict(KEY, **{"content-type": content_type}),
                   content=body[:-30], timeout=10)
    assert (r.status_code, r.json()) == (400, invalid_request("The multipart upload is malformed or truncated."))
    assert plane.methods_called() == ["authenticate"]


def raw_exchange(port, head, pieces=()):
    """Sends the head and the body pieces (stopping when the gateway has closed its side), then
    reads the answer to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head)
        try:
            for piece in pieces:
                s.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                answer += got
                if b"\r\n\r\n" in answer and answer.rstrip().endswith(b"}"):
                    break
        except ConnectionResetError:
            pass
    return answer


UPLOAD_HEAD = ("POST /v1/files HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\n"
               "content-type: multipart/form-data; boundary=b\r\n")


@pytest.mark.parametrize("chunked", [False, True], ids=["declared-length", "chunked"])
def test_an_upload_past_110_mib_is_too_large(gateway, chunked):
    plane, running = gateway({"file_create": envelope(200, {})})
    part = b'--b\r\nContent-Disposition: form-data; name="file"; filename="a.jsonl"\r\n\r\n'
    size = 115_343_360 + 1
    if chunked:
        piece = b"x" * (1 << 20)
        chunks = [b"%x\r\n%s\r\n" % (len(part), part)] + [b"%x\r\n%s\r\n" % (len(piece), piece)] * (size // len(piece) + 1)
        answer = raw_exchange(running.port, (UPLOAD_HEAD + "transfer-encoding: chunked\r\n\r\n").encode(), chunks)
    else:
        # The declared length alone is refused; nothing of the body is sent.
        answer = raw_exchange(running.port, (UPLOAD_HEAD + "content-length: %d\r\n\r\n" % size).encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413"), answer[:200]
    assert json.loads(body) == TOO_LARGE
    assert plane.methods_called() == ["authenticate"]


@pytest.mark.parametrize("content_type", [None, "application/json", "multipart/form-data"])
def test_an_upload_without_a_boundary_is_the_server_s_rejection(gateway, content_type):
    plane, running = gateway()
    headers = dict(KEY, **({"content-type": content_type} if content_type else {}))
    r = httpx.post(running.url + "/v1/files", headers=headers, content=b"x", timeout=10)
    assert r.status_code == 400
    assert r.text == "Invalid `boundary` for `multipart/form-data` request"
    assert plane.methods_called() == []


def test_an_unauthenticated_upload_is_refused_before_its_parts_are_read(gateway):
    refusal = {"status_code": 401, "code": "invalid_key", "message": "unknown key", "type": "authentication_error"}
    plane, running = gateway({"authenticate": PublicError(refusal)})
    # Headers only: the body never comes, and the refusal does not wait for it.
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as s:
        s.sendall(b"POST /v1/files HTTP/1.1\r\nhost: x\r\nauthorization: Bearer bad\r\n"
                  b"content-type: multipart/form-data; boundary=b\r\ncontent-length: 1000\r\n\r\n")
        answer = s.recv(65536)
    assert answer.startswith(b"HTTP/1.1 401"), answer
    assert b'"unknown key"' in answer
    assert plane.methods_called() == ["authenticate"]


# ---- the server's own rejections, the key and the permit --------------------------------------------


@pytest.mark.parametrize("query", ["limit=4294967296", "limit=-1", "limit=", "limit=ten", "limit=1&limit=2"])
def test_a_query_that_does_not_read_is_rejected_before_anything_else(gateway, query):
    plane, running = gateway()
    r = httpx.get(running.url + "/v1/batches?" + query, timeout=10)
    assert r.status_code == 400
    assert r.text.startswith("Failed to deserialize query string")
    assert plane.methods_called() == []


def test_a_path_segment_that_does_not_decode_is_rejected(gateway):
    plane, running = gateway()
    r = httpx.get(running.url + "/v1/files/%FF", headers=KEY, timeout=10)
    assert r.status_code == 400
    assert r.text.startswith("Invalid URL: ")
    assert plane.methods_called() == []


EVERY_ROUTE = [("GET", "/v1/batches"), ("POST", "/v1/batches"), ("GET", "/v1/batches/b"),
               ("POST", "/v1/batches/b/cancel"), ("POST", "/v1/files"), ("GET", "/v1/files/f"),
               ("GET", "/v1/files/f/content")]


@pytest.mark.parametrize("method, path", EVERY_ROUTE)
@pytest.mark.parametrize("authorization", [None, "bearer client-key", "Bearer", "Basic client-key"],
                         ids=["none", "lower", "no-key", "basic"])
def test_every_route_needs_a_bearer_key(gateway, method, path, authorization):
    plane, running = gateway()
    headers = {"content-type": "multipart/form-data; boundary=b"}
    if authorization is not None:
        headers["authorization"] = authorization
    r = httpx.request(method, running.url + path, headers=headers, content=b"{}", timeout=10)
    assert (r.status_code, r.json()) == (401, INVALID_KEY)
    assert plane.methods_called() == []


@pytest.mark.parametrize("method, path", EVERY_ROUTE)
def test_with_every_permit_held_past_the_timeout_the_answer_is_429(gateway, method, path):
    release = threading.Event()

    def held(argument):
        release.wait(10)
        return envelope(200, {})

    plane, running = gateway({"batch_retrieve": held},
                             config={"request_timeout_seconds": 0.4, "max_active_requests": 1})
    holder = threading.Thread(target=lambda: httpx.get(running.url + "/v1/batches/held", headers=KEY, timeout=20))
    holder.start()
    try:
        plane.wait_for("batch_retrieve")
        r = httpx.request(method, running.url + path, headers={"content-type": "multipart/form-data; boundary=b"},
                          content=b"{}", timeout=10)
        # The permit comes before the key: a request without one waits too.
        assert (r.status_code, r.json()) == (429, {"error": {
            "message": "The gateway is at capacity; retry the batch request shortly.", "type": "api_error",
            "param": None, "code": "unavailable_route"}})
        assert "retry-after" not in r.headers
    finally:
        release.set()
        holder.join()
    # With the permit back, the next request goes through at once.
    r = httpx.get(running.url + "/v1/batches/b", headers=KEY, timeout=10)
    assert r.status_code == 200


# ---- the official OpenAI SDK for Node.js -------------------------------------------------------------


@pytest.mark.skipif(not node_packages_installed("openai"), reason="SDK clients not installed (run tests/node/install.sh)")
def test_official_openai_sdk_uploads_a_file_and_creates_and_retrieves_a_batch():
    batch = {"id": "batch_abc", "object": "batch", "endpoint": "/v1/chat/completions", "input_file_id": "file-abc",
             "completion_window": "24h", "status": "validating", "created_at": 1700000000, "errors": None}

    def file_create(argument):
        given = json.loads(argument)
        return envelope(200, {"id": "file-abc", "object": "file", "bytes": len(base64.b64decode(given["content_b64"])),
                              "created_at": 1700000000, "filename": given["filename"], "purpose": given["purpose"]})

    plane = BatchPlane({"file_create": file_create, "batch_create": envelope(200, batch),
                        "batch_retrieve": envelope(200, dict(batch, status="completed"))})
    with RunningGateway(plane) as running:
        result = run_client("batch_files_client.mjs", running.url, [])
    assert result["file"] == {"id": "file-abc", "bytes": 2 * len(b'{"custom_id":"r1"}\n'), "filename": "input.jsonl",
                              "purpose": "batch"}
    assert result["created"] == {"id": "batch_abc", "status": "validating"}
    assert result["retrieved"] == {"id": "batch_abc", "status": "completed"}
    (uploaded,) = plane.raw_arguments("file_create")
    assert base64.b64decode(json.loads(uploaded)["content_b64"]) == b'{"custom_id":"r1"}\n' * 2
    (created,) = plane.raw_arguments("batch_create")
    assert json.loads(created) == {"bearer_key": "client-key", "input_file_id": "file-abc",
                                   "endpoint": "/v1/chat/completions", "metadata": {"run": "7"}}
    assert plane.raw_arguments("batch_retrieve") == ['{"bearer_key":"client-key","batch_id":"batch_abc"}']
