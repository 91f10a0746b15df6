"""What docs/capture.md tells a host beyond the reference tables, held to the built module: why
`begin` answers False, what `counts()` holds while a record is delivered, and the causes behind
each error message of `CaptureCollector.sqlite`."""
import glob
import json
import os
import re
import sqlite3
import threading

import pytest

import qvn_gateway_native as gw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAXIMUM_RECORD_BYTES = 1 << 20
CONFIG = {
    "delivery": {"maximum_records": 8, "maximum_bytes": 64 << 20, "maximum_record_bytes": MAXIMUM_RECORD_BYTES},
    "maximum_pending_records": 8, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 4096,
    "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": True,
}
SCOPE = {"organization_id": "org", "identity_id": "ident", "application_id": "app"}


def request(**changes):
    value = {"request_id": "r1", "scope": SCOPE, "protocol": "chat_completions", "model_id": "m",
             "context": {"schema_version": 1, "request": {"messages": [{"role": "user", "content": "hi"}]}}}
    value.update(changes)
    return json.dumps(value)


def section(title):
    with open(os.path.join(ROOT, "docs", "capture.md"), encoding="utf-8") as f:
        text = f.read()
    return text.split("\n## %s\n" % title, 1)[1].split("\n## ", 1)[0]


@pytest.mark.parametrize("text", [
    "not json",
    request(scope={"organization_id": "org", "identity_id": "ident"}),
    request(extra=1),
    request(model_id=5),
    request(protocol="chat"),
    request(scope=dict(SCOPE, identity_id=" ")),
    request(request_id="r" * 513),
    request(context={"request": {}}),
    request(context={"schema_version": 1, "request": "{\"messages\": []}"}),
    request(context={"schema_version": "1", "request": {}}),
    request(context={"schema_version": 1, "request": {"messages": [{"content": "x" * 5000}]}}),
])
def test_each_mistake_begin_answers_false_for_is_a_skip(text):
    collector = gw.CaptureCollector(json.dumps(CONFIG), lambda record: None)
    try:
        assert collector.begin(text) is False
        assert collector.counts()[5] == 1
        assert collector.begin(request()) is True  # the right text still goes in
        collector.settle("r1", False, False)
    finally:
        assert collector.close(5.0) is True


def test_a_pending_request_id_and_a_closed_collector_answer_false():
    collector = gw.CaptureCollector(json.dumps(CONFIG), lambda record: None)
    assert collector.begin(request()) is True
    assert collector.begin(request()) is False
    collector.settle("r1", False, False)  # discarded: the id is free again
    assert collector.begin(request()) is True
    collector.settle("r1", False, False)
    assert collector.close(5.0) is True
    assert collector.begin(request(request_id="r2")) is False


def test_counts_bytes_hold_the_preparation_reserve_while_a_record_is_delivered():
    entered, release = threading.Event(), threading.Event()

    def sink(record):
        entered.set()
        release.wait(10)

    collector = gw.CaptureCollector(json.dumps(dict(CONFIG, asynchronous_delivery=True)), sink)
    try:
        assert collector.begin(request())
        collector.settle("r1", True, False)  # the prompt alone: sent at once
        assert entered.wait(10)
        pending, charged = collector.counts()[:2]
        reserve = 5 * MAXIMUM_RECORD_BYTES + 256
        assert pending == 1 and reserve < charged < reserve + 16384
    finally:
        release.set()
        assert collector.close(10.0) is True
    assert collector.counts()[:3] == (0, 0, 1)


def sqlite_local(path):
    policy = {"scope": {"user_id": "ident", "application_id": "app"}, "enabled": True, "maximum_experiences": 10,
              "maximum_storage_bytes": 1 << 20, "maximum_experience_bytes": 1 << 20, "retention_seconds": 60}
    return json.dumps({"database_path": str(path), "bindings": [{"alias": "main", "policy": policy}],
                       "queue_capacity": 8})


def sqlite_error(path):
    with pytest.raises(ValueError) as raised:
        gw.CaptureCollector.sqlite(json.dumps(dict(CONFIG, settlement_required=False)), sqlite_local(path))
    return str(raised.value)


def test_the_causes_docs_give_for_the_sqlite_errors(tmp_path):
    documented = section("Errors of `CaptureCollector.sqlite`")
    text_file = tmp_path / "notes.db"
    text_file.write_text('{"not": "sqlite"}\n' * 100)
    text_file.chmod(0o600)
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as connection:
        connection.execute("CREATE TABLE notes (x)")
    other.chmod(0o600)
    made = tmp_path / "made.db"
    collector = gw.CaptureCollector.sqlite(json.dumps(dict(CONFIG, settlement_required=False)), sqlite_local(made))
    assert collector.close(5.0)
    companion = tmp_path / "made.db-journal"
    companion.touch(mode=0o600)
    companion.chmod(0o644)
    cases = [
        (tmp_path, "local capture storage must be a regular file, not a symlink"),  # a directory
        (str(tmp_path) + "/", "invalid local capture storage filename"),
        (str(tmp_path) + "/..", "invalid local capture storage filename"),
        (tmp_path / "missing" / "x.db", "cannot resolve local capture storage directory"),
        (text_file, "local gateway capture database operation failed"),
        (other, "unsupported local capture database schema; preserve this file and use a fresh traffic database"),
        (made, "local capture storage requires owner-only file permissions"),  # its companion
    ]
    for path, message in cases:
        assert sqlite_error(path) == message, path
        assert '"%s"' % message in documented


def test_the_documented_sqlite_messages_are_the_modules_own():
    sources = ""
    for name in glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]pp"), recursive=True):
        with open(name, encoding="utf-8") as f:
            sources += f.read()
    rows = [line for line in section("Errors of `CaptureCollector.sqlite`").splitlines() if line.startswith('| "')]
    messages = [m for row in rows for m in re.findall(r'"([^"]+)"', row.split(" | ")[0])]
    assert len(messages) >= 20
    for message in messages:
        # A literal may be split across lines in the source: compare without the breaks.
        assert message in re.sub(r'"\s*\n\s*"', "", sources), message
