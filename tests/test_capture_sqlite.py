"""CaptureCollector.sqlite end to end: the constructor's refusals in their order, None when no
scope is bound, the rows of captured Chat Completions, Responses and Messages exchanges read back
with sqlite3, pruning, and durability: a gateway process killed during capture keeps every row
whose delivery it acknowledged, in a database that opens cleanly."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import qvn_gateway_native as gw
from support.gateway import RunningGateway, eventually

TESTS = os.path.dirname(os.path.abspath(__file__))


def config(**overrides):
    value = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 << 20,
        "maximum_request_bytes": 1 << 20,
        "maximum_response_bytes": 1 << 20,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    for key, item in overrides.items():
        if isinstance(item, dict) and isinstance(value.get(key), dict):
            value[key] = {**value[key], **item}
        else:
            value[key] = item
    return json.dumps(value)


def policy(user="ident", application="app", **limits):
    value = {"scope": {"user_id": user, "application_id": application}, "enabled": True,
             "maximum_experiences": 1000, "maximum_storage_bytes": 1 << 30,
             "maximum_experience_bytes": 1 << 20, "retention_seconds": 86_400}
    value.update(limits)
    return value


def local(path, bindings=None, queue_capacity=8):
    if bindings is None:
        bindings = [{"alias": "main", "policy": policy()}]
    return json.dumps({"database_path": str(path), "bindings": bindings, "queue_capacity": queue_capacity})


SPILL = {"directory": "/tmp/qvn-sqlite-spill-unused", "maximum_bytes": 1 << 20, "maximum_queued_bytes": 65536,
         "maximum_inflight_bytes": 0, "part_threshold_bytes": 4096}


def test_surface():
    assert gw.CaptureCollector.sqlite.__text_signature__ == "(config_json, local_json)"
    assert gw.CaptureCollector.sqlite.__doc__.endswith(
        "Use the same collector and delivery worker with a native local SQLite sink.")


def test_refusals_in_order(tmp_path):
    db = tmp_path / "traffic.db"
    good = local(db)
    cases = [
        (b"{}", good, TypeError, "config_json"),
        (config(), b"{}", TypeError, "local_json"),
        ("{", "{", ValueError, "invalid capture configuration"),
        (config(delivery={"maximum_records": 0}), "{", ValueError, "invalid capture delivery bounds"),
        (config(spill=dict(SPILL, part_threshold_bytes=1)), "{", ValueError, "invalid capture spill bounds"),
        (config(ttl_seconds=0), "{", ValueError, "invalid capture collector bounds"),
        (config(settlement_required=True), "{", ValueError, "local capture cannot require hosted settlement"),
        (config(), "{", ValueError, "invalid local capture configuration"),
        (config(), good.replace('"queue_capacity": 8', '"queue_capacity": 8.0'), ValueError,
         "invalid local capture configuration"),
        (config(), good[:-1] + ', "extra": 1}', ValueError, "invalid local capture configuration"),
        (config(), good + " x", ValueError, "invalid local capture configuration"),
        (config(), local(db, queue_capacity=9), ValueError, "local delivery bounds must match"),
        (config(), local(db, queue_capacity=0), ValueError, "local delivery bounds must match"),
        (config(), local("traffic.db"), ValueError, "invalid bounded local gateway capture configuration"),
        (config(), local("traffic.db", bindings=[]), ValueError,
         "invalid bounded local gateway capture configuration"),
        (config(), local(db, bindings=[{"alias": "main", "policy": policy(retention_seconds=0)}]), ValueError,
         "invalid bounded local gateway capture configuration"),
        (config(), local(db, bindings=[{"alias": "a", "policy": policy()},
                                       {"alias": "a", "policy": policy(application="other")}]), ValueError,
         "invalid bounded local gateway capture configuration"),
        (config(), local(tmp_path / "missing" / "traffic.db"), ValueError,
         "cannot resolve local capture storage directory"),
        (config(), local("/"), ValueError, "cannot resolve local capture storage directory"),
        (config(delivery={"maximum_bytes": 3 * (1 << 20) + 1447}), good, ValueError,
         "capture byte budget must fit destination preparation and one record"),
    ]
    for config_json, local_json, error, message in cases:
        with pytest.raises(error) as raised:
            gw.CaptureCollector.sqlite(config_json, local_json)
        assert message in str(raised.value), (config_json, local_json)
        if error is ValueError:
            assert str(raised.value) == message
    # Only the budget case got as far as the database.
    assert db.exists()


def test_no_enabled_binding_returns_none_and_touches_nothing(tmp_path):
    db = tmp_path / "traffic.db"
    assert gw.CaptureCollector.sqlite(config(), local(db, bindings=[])) is None
    assert gw.CaptureCollector.sqlite(config(), local(db, bindings=[
        {"alias": "main", "policy": policy(enabled=False)}])) is None
    assert gw.CaptureCollector.sqlite(config(spill=SPILL), local(db, bindings=[])) is None
    assert not db.exists()
    # Called on an instance, it is the same static method.
    collector = gw.CaptureCollector.sqlite(config(), local(db))
    assert isinstance(collector, gw.CaptureCollector)
    assert collector.sqlite(config(), local(db, bindings=[])) is None
    assert collector.counts() == (0, 0, 0, 0, 0, 0)
    assert collector.maintenance_failures() == 0
    assert collector.close(5.0) is True


def test_spill_is_refused_after_the_database_was_opened(tmp_path):
    db = tmp_path / "traffic.db"
    with pytest.raises(ValueError) as raised:
        gw.CaptureCollector.sqlite(config(spill=SPILL), local(db))
    assert str(raised.value) == "capture spill requires a destination that accepts split records"
    with sqlite3.connect(db) as connection:
        assert connection.execute("SELECT COUNT(*) FROM gateway_captures").fetchone() == (0,)


def test_private_file_and_schema_refusals(tmp_path):
    db = tmp_path / "traffic.db"
    db.touch(mode=0o600)
    os.chmod(db, 0o644)
    with pytest.raises(ValueError, match="^local capture storage requires owner-only file permissions$"):
        gw.CaptureCollector.sqlite(config(), local(db))
    os.chmod(db, 0o600)
    link = tmp_path / "link.db"
    link.symlink_to(db)
    with pytest.raises(ValueError, match="^local capture storage must be a regular file, not a symlink$"):
        gw.CaptureCollector.sqlite(config(), local(link))
    with sqlite3.connect(db) as connection:
        connection.execute("CREATE TABLE gateway_captures (id INTEGER PRIMARY KEY, payload TEXT)")
    with pytest.raises(ValueError) as raised:
        gw.CaptureCollector.sqlite(config(), local(db))
    assert str(raised.value) == ("unsupported local capture database schema; preserve this file and use a fresh "
                                 "traffic database")


def test_pruning_blocked_by_another_writer_fails_the_opening(tmp_path):
    """Another process holds the database's write lock past the 100 ms busy timeout: the first
    pruning pass fails; once the lock is gone the store opens."""
    db = tmp_path / "traffic.db"
    gw.CaptureCollector.sqlite(config(), local(db)).close(5.0)
    blocker = sqlite3.connect(db, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(ValueError) as raised:
            gw.CaptureCollector.sqlite(config(), local(db))
        assert str(raised.value) == "cannot prune local capture database"
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    collector = gw.CaptureCollector.sqlite(config(), local(db))
    assert collector is not None
    collector.close(5.0)


# ---- Captured exchanges through the gateway ------------------------------------------------------

def begin_request(request_id, protocol, context=None):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
        "protocol": protocol,
        "model_id": "model-x",
        "context": context or {"schema_version": 1, "session_id": "sess-1",
                               "request": {"model": "m", "previous_response_id": "resp-prev",
                                           "messages": [{"role": "user", "content": "hi"}]}},
    })


class CapturedGateway:
    """A provider streaming Chat Completions, a control plane whose admit registers each request
    with the collector under the route's protocol, and the gateway serving with that collector."""

    def __init__(self, collector, replies):
        from support.admissions import ChatControlPlane, admission, rung
        from support.fake_provider_server import FakeProvider

        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.protocol = "chat_completions"
        self.stream = False
        self.number = 0

        def admit(argument):
            self.number += 1
            request_id = "req-%d" % self.number
            assert collector.begin(begin_request(request_id, self.protocol))
            return json.dumps(admission([rung(self.provider.url())], request_id=request_id, stream=self.stream))

        self.plane = ChatControlPlane(admission([rung(self.provider.url())]), {"admit": admit, "remember": "{}"})
        self.gateway = RunningGateway(self.plane, capture=collector)
        self.gateway.__enter__()

    def close(self):
        try:
            self.gateway.__exit__(None, None, None)
        finally:
            self.provider.close()


def rows(db):
    with sqlite3.connect(db) as connection:
        connection.row_factory = sqlite3.Row
        return [dict(row) for row in connection.execute("SELECT * FROM gateway_captures ORDER BY sequence")]


def sse_datas(text):
    out = []
    for block in text.split("\n\n"):
        for line in block.split("\n"):
            if line.startswith("data: ") and line != "data: [DONE]":
                out.append(json.loads(line[len("data: "):]))
    return out


ROUTES = {
    "chat_completions": ("/v1/chat/completions", {"authorization": "Bearer k"}),
    "responses": ("/v1/responses", {"authorization": "Bearer k"}),
    "messages": ("/v1/messages", {"x-api-key": "k"}),
}


def public_id(protocol, stream, response):
    if not stream:
        return response.json()["id"]
    datas = sse_datas(response.text)
    if protocol == "chat_completions":
        return datas[0]["id"]
    if protocol == "responses":
        return next(d["response"]["id"] for d in datas if d.get("type") == "response.completed")
    return next(d["message"]["id"] for d in datas if d.get("type") == "message_start")


@pytest.mark.parametrize("stream", [False, True])
def test_rows_of_captured_exchanges(tmp_path, stream):
    import httpx
    from support.fake_provider_server import openai_stream_reply

    db = tmp_path / "traffic.db"
    collector = gw.CaptureCollector.sqlite(config(), local(db))
    served = CapturedGateway(collector, [openai_stream_reply(["Hel", "lo"], usage=(7, 3))])
    served.stream = stream
    try:
        expected = []
        with httpx.Client(timeout=20) as client:
            for protocol, (path, headers) in ROUTES.items():
                served.protocol = protocol
                body = {"model": "m", "stream": stream, "messages": [{"role": "user", "content": "hi"}]}
                if protocol == "messages":
                    body["max_tokens"] = 16
                r = client.post(served.gateway.url + path, headers=headers, content=json.dumps(body).encode())
                assert r.status_code == 200, (protocol, r.text)
                expected.append((protocol, "req-%d" % served.number, public_id(protocol, stream, r)))
                assert eventually(lambda: len(rows(db)) == len(expected)), protocol
        assert eventually(lambda: collector.counts()[:4] == (0, 0, 3, 0))
    finally:
        served.close()
    stored = rows(db)
    assert [row["sequence"] for row in stored] == [1, 2, 3]
    for row, (protocol, request_id, response_id) in zip(stored, expected):
        payload = json.loads(row["payload"])
        assert row["user_id"] == "ident" and row["application_id"] == "app"
        assert row["response_id"] == response_id == payload["response_id"]
        assert row["experience_id"] == payload["experience_id"]
        assert row["experience_id"].startswith("experience-") and len(row["experience_id"]) == 75
        assert row["payload_bytes"] == len(row["payload"].encode())
        assert abs(row["captured_at"] - time.time()) < 60
        assert row["expires_at"] == row["captured_at"] + 86_400
        assert list(payload) == ["schema_version", "experience_id", "response_id", "episode_id",
                                 "parent_response_id", "scope", "protocol", "captured_at", "request", "response",
                                 "provenance"]
        assert payload["protocol"] == protocol
        assert payload["episode_id"] == "sess-1"
        assert payload["parent_response_id"] == "resp-prev"
        assert payload["scope"] == {"user_id": "ident", "application_id": "app"}
        assert int(payload["captured_at"]) == row["captured_at"]
        assert payload["provenance"] == {"source_id": request_id, "model_id": "model-x", "deployment_id": "dep-0"}
        assert payload["request"]["qvn_context"]["session_id"] == "sess-1"
        output = payload["request"]["qvn_capture_output"]
        assert output["response"]["kind"] == ("sse" if stream else "json")
        assert output["response"]["status"] == 200
        response = payload["response"]
        assert response["id"] == response_id
        if protocol == "chat_completions":
            assert response["choices"][0]["message"]["content"] == "Hello"
        elif protocol == "responses":
            assert response["status"] == "completed"
            assert response["output"][0]["content"][0]["text"] == "Hello"
        else:
            assert response["type"] == "message"
            assert response["content"][0]["text"] == "Hello"


def test_record_without_response_is_acknowledged_without_a_row_and_pruning_keeps_the_newest(tmp_path):
    import httpx
    from support.fake_provider_server import openai_stream_reply

    db = tmp_path / "traffic.db"
    bindings = [{"alias": "main", "policy": policy(maximum_experiences=2)}]
    collector = gw.CaptureCollector.sqlite(config(), local(db, bindings))
    served = CapturedGateway(collector, [openai_stream_reply(["Hi"], usage=(1, 1))])
    try:
        # The prompt alone: nothing this store keeps, acknowledged as taken.
        assert collector.begin(begin_request("prompt-only", "chat_completions"))
        collector.settle("prompt-only", True, False)
        assert eventually(lambda: collector.counts()[2] == 1)
        assert rows(db) == []
        with httpx.Client(timeout=20) as client:
            for _ in range(4):
                r = client.post(served.gateway.url + "/v1/chat/completions", headers={"authorization": "Bearer k"},
                                content=b"{}")
                assert r.status_code == 200
        assert eventually(lambda: collector.counts()[2] == 5)
        assert collector.counts()[3] == 0
    finally:
        served.close()
    assert [row["sequence"] for row in rows(db)] == [3, 4]


def test_scope_without_policy_is_acknowledged_without_a_row(tmp_path):
    db = tmp_path / "traffic.db"
    bindings = [{"alias": "main", "policy": policy(user="someone-else")}]
    collector = gw.CaptureCollector.sqlite(config(), local(db, bindings))
    assert collector.begin(begin_request("r1", "chat_completions"))
    collector.settle("r1", True, False)
    assert eventually(lambda: collector.counts()[2] == 1)
    assert collector.counts()[3] == 0
    assert collector.close(5.0) is True
    assert rows(db) == []


def test_a_deleted_database_fails_its_deliveries_until_the_path_is_opened_again(tmp_path, capfd):
    """The traffic database deleted while the gateway captures: a delivery that went into the
    unlinked file counts as a failure, one diagnostic line says why, the path is opened again as a
    private database and the rows from then on, a failed one retried, are stored there."""
    import httpx
    from support.fake_provider_server import openai_stream_reply

    db = tmp_path / "traffic.db"
    collector = gw.CaptureCollector.sqlite(config(), local(db))
    served = CapturedGateway(collector, [openai_stream_reply(["Hi"], usage=(1, 1))])
    try:
        with httpx.Client(timeout=20) as client:
            def post():
                return client.post(served.gateway.url + "/v1/chat/completions",
                                   headers={"authorization": "Bearer k"}, content=b"{}")

            assert post().status_code == 200
            assert eventually(lambda: len(rows(db)) == 1)
            os.remove(db)
            for _ in range(5):
                assert post().status_code == 200
        assert eventually(lambda: collector.counts()[2] == 6)
    finally:
        served.close()
    # The delivery into the unlinked file failed, unless the pruning pass of that second noticed
    # the deletion first.
    assert collector.counts()[3] in (0, 1)
    assert collector.maintenance_failures() == 0
    prefix = "qvn-gateway-native: "
    lines = [json.loads(line[len(prefix):]) for line in capfd.readouterr().err.splitlines()
             if line.startswith(prefix) and "local_capture_database" in line]
    assert lines == [{"event": "local_capture_database_gone", "path": os.path.realpath(db),
                      "cause": "the database file was deleted", "reopened": True}]
    assert os.lstat(db).st_mode & 0o077 == 0
    stored = rows(db)
    assert [row["sequence"] for row in stored] == [1, 2, 3, 4, 5]
    assert len({row["response_id"] for row in stored}) == 5
    with sqlite3.connect(db) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_rows_survive_a_killed_gateway(tmp_path):
    """SIGKILL during capture: every delivery the collector counted as taken before the kill is a
    row afterwards, and the database passes its integrity check."""
    import httpx

    db = tmp_path / "traffic.db"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([TESTS] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    log = open(tmp_path / "gateway.log", "w")
    process = subprocess.Popen([sys.executable, "-m", "support.sqlite_capture_gateway", str(db)], cwd=TESTS,
                               env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    acknowledged = 0
    stop = threading.Event()
    workers = []
    # Complete answers the clients read, by whether they were a 200: the body of a captured answer
    # ends only once its record was delivered.
    lock = threading.Lock()
    answered = {True: 0, False: 0}
    try:
        first = process.stdout.readline()
        assert first.startswith("listening "), (tmp_path / "gateway.log").read_text()
        url = "http://127.0.0.1:%d/v1/chat/completions" % int(first.split()[1])

        def load():
            with httpx.Client(timeout=5) as client:
                while not stop.is_set():
                    try:
                        r = client.post(url, headers={"authorization": "Bearer k"}, content=b"{}")
                    except httpx.HTTPError:
                        return
                    with lock:
                        answered[r.status_code == 200] += 1

        workers += [threading.Thread(target=load) for _ in range(2)]
        for worker in workers:
            worker.start()
        deadline = time.monotonic() + 20
        for line in process.stdout:
            acknowledged = max(acknowledged, int(line.split()[1]))
            if acknowledged >= 20 or time.monotonic() > deadline:
                break
        process.send_signal(signal.SIGKILL)
        # Lines already written were printed before the kill.
        for line in process.stdout:
            acknowledged = max(acknowledged, int(line.split()[1]))
    finally:
        stop.set()
        if process.poll() is None:
            process.kill()
        process.wait()
        for worker in workers:
            worker.join()
        log.close()
    assert process.returncode == -signal.SIGKILL
    assert acknowledged >= 1
    with sqlite3.connect(db) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        count = connection.execute("SELECT COUNT(*) FROM gateway_captures").fetchone()[0]
        distinct = connection.execute("SELECT COUNT(DISTINCT response_id) FROM gateway_captures").fetchone()[0]
    assert count == distinct
    # A 200 answer read in full is a row; an acknowledgement without a row is a record this store
    # does not keep (an answer other than 200).
    assert count >= answered[True]
    assert count + answered[False] >= acknowledged, (count, answered, acknowledged)
    # The store opens again over the recovered file and keeps its rows.
    collector = gw.CaptureCollector.sqlite(config(), local(db))
    assert len(rows(db)) == count
    collector.close(5.0)
