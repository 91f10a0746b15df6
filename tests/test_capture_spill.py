"""A batched collector with a spill directory, end to end: a large Chat answer (streamed or
collected) and a large request's message list leave memory for spill files, and the batch sink
receives split records whose part files hold exactly the bytes captured. Part files are owner-only
in an owner-only directory, they stay while the sink has not acknowledged the record and are gone
once it has; two collectors sharing a directory keep each other's files, while stale files of
processes that are gone are removed."""

import itertools
import json
import os
import re
import shutil
import stat
import threading

import httpx
import pytest

import qvn_gateway_native as gw
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, openai_stream_reply
from support.gateway import RunningGateway, eventually, serving

CHAT = "/v1/chat/completions"
IDS = itertools.count(1)
KEY = re.compile(r"\$quorvane_capture_part_[0-9a-f]{24}")
PREFIX = "qvn-capture-"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def spill(directory, **overrides):
    value = {"directory": str(directory), "maximum_bytes": 64 << 20, "maximum_queued_bytes": 16 << 20,
             "maximum_inflight_bytes": 64 << 20, "part_threshold_bytes": 8192}
    value.update(overrides)
    return value


def config(directory, **overrides):
    value = {
        # Records of at most 64 KiB: message lists over 32 KiB leave the record at once.
        "delivery": {"maximum_records": 8, "maximum_bytes": 16 << 20, "maximum_record_bytes": 64 << 10},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 << 20,
        "maximum_request_bytes": 4 << 20,
        # Answers over 32 KiB go to a spill file.
        "maximum_response_bytes": 32 << 10,
        "ttl_seconds": 60,
        "settlement_required": False,
        "spill": spill(directory),
    }
    value.update(overrides)
    return json.dumps(value)


def capture_request(request_id, messages):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
        "protocol": "chat_completions",
        "model_id": None,
        "context": {"schema_version": 1, "request": {"model": "m", "messages": messages, "stream": True}},
    })


def spill_files(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith(PREFIX))


class BatchSink:
    """A batch sink that reads the part files of every split record during its call, as a host
    must; it refuses the first `refusals` calls (the records come back) and can be held."""

    def __init__(self, refusals=0):
        self.lock = threading.Lock()
        self.refusals = refusals
        self.calls = []       # per call: the records as received
        self.taken = []       # split records taken: (head, key, [(kind, path, size, contents, mode)])
        self.texts = []       # records taken as one text
        self.gate = threading.Event()
        self.gate.set()

    def __call__(self, records):
        self.gate.wait(20)
        with self.lock:
            self.calls.append(list(records))
            if self.refusals > 0:
                self.refusals -= 1
                return [False] * len(records)
            for record in records:
                if isinstance(record, tuple):
                    tag, head, key, parts = record
                    assert tag == "split"
                    read = []
                    for kind, path, size in parts:
                        with open(path, "rb") as f:
                            contents = f.read()
                        read.append((kind, path, size, contents, stat.S_IMODE(os.stat(path).st_mode)))
                    self.taken.append((head, key, read))
                else:
                    self.texts.append(record)
            return [True] * len(records)

    def splits(self):
        with self.lock:
            return list(self.taken)


class Captured:
    """A fake provider, a control plane whose admit registers each request with the collector
    (with the given message list) under a fresh request id, and the gateway serving with it."""

    def __init__(self, replies, collector, messages, stream):
        self.provider = FakeProvider(replies)
        self.provider.__enter__()
        self.request_ids = []
        self.rung = rung(self.provider.url(), deployment_id="dep-%d" % next(IDS))
        template = admission([self.rung], stream=stream)

        self.messages = messages

        def admit(argument):
            request_id = "req-%d" % next(IDS)
            self.request_ids.append(request_id)
            listed = self.messages if isinstance(self.messages, list) else next(self.messages)
            assert collector.begin(capture_request(request_id, listed))
            return json.dumps({**template, "request_id": request_id})

        self.plane = ChatControlPlane(template, {"admit": admit})
        self.gateway = RunningGateway(self.plane, capture=collector)
        self.gateway.__enter__()

    def close(self):
        self.gateway.__exit__(None, None, None)
        self.provider.__exit__(None, None, None)


@pytest.fixture
def served():
    yield from serving(Captured)


def large_messages():
    return [{"role": "system", "content": "be brief"},
            {"role": "user", "content": "é" + "m" * 60_000 + " \"quoted\" \\ end"}]


def data_lines(body):
    """The data text of every event of an event-stream body, as sent."""
    out = []
    for block in body.split("\n\n"):
        data = [line[len("data: "):] for line in block.split("\n") if line.startswith("data: ")]
        if data:
            out.append("\n".join(data))
    return out


def test_large_streamed_answer_and_messages_arrive_as_split_records(tmp_path, served):
    directory = tmp_path / "spill"
    # The first call is refused: the same files are offered again, and stay until taken.
    sink = BatchSink(refusals=1)
    collector = gw.CaptureCollector.batched(config(directory), sink)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    messages = large_messages()
    pieces = ["piece %03d " % i + "x" * 2000 for i in range(40)]
    route = served([openai_stream_reply(pieces)], collector, messages, stream=True)
    with httpx.Client(timeout=30) as c:
        r = c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                   content=json.dumps({"stream": True}).encode())
    assert r.status_code == 200
    assert eventually(lambda: len(sink.splits()) == 1)

    head, key, parts = sink.splits()[0]
    assert type(head) is bytes and type(key) is str and KEY.fullmatch(key)
    record = json.loads(head)
    assert record["schema_version"] == 1
    assert record["request"]["request_id"] == route.request_ids[0]
    assert record["request"]["context"]["request"] == {"model": "m", "stream": True, "messages": {key: 0}}
    response = record["response"]
    assert response == {"kind": "sse", "status": 200, "frames": {key: 1}, "truncated": False,
                        "client_disconnected": False, "source_json": None}
    assert record["deployment_id"] == route.rung["deployment_id"]

    assert [(kind, size) for kind, _, size, _, _ in parts] == [("json", len(parts[0][3])), ("frames", len(parts[1][3]))]
    # The message list exactly as the host gave it, as compact JSON.
    assert parts[0][3] == compact(messages).encode()
    # One line per event the client received, each its data as compact JSON ([DONE] as a string).
    sent = [line if line != "[DONE]" else '"[DONE]"' for line in data_lines(r.text)]
    assert parts[1][3].decode().split("\n") == sent + [""]
    assert "".join(pieces) in "".join(
        json.loads(line)["choices"][0]["delta"].get("content", "") for line in sent[:-1] if json.loads(line)["choices"])
    assert all(mode == 0o600 for *_, mode in parts)

    # The refused call held the same part files.
    refused = sink.calls[0][0]
    assert [path for _, path, _ in refused[3]] == [path for _, path, _, _, _ in parts]
    # Taken: the part files go.
    assert eventually(lambda: not any(os.path.exists(path) for _, path, _, _, _ in parts))
    assert eventually(lambda: spill_files(directory) == [])
    assert collector.close(5.0) is True


def test_large_collected_answer_is_parsed_with_its_long_strings_in_parts(tmp_path, served):
    directory = tmp_path / "spill"
    sink = BatchSink()
    collector = gw.CaptureCollector.batched(config(directory), sink)
    answer = "answer " + "y" * 50_000
    # A small message list stays in the record; the split still gives it a part of its own.
    messages = [{"role": "user", "content": "hi"}]
    route = served([openai_stream_reply([answer[:20_000], answer[20_000:]])], collector, messages, stream=False)
    with httpx.Client(timeout=30) as c:
        r = c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                   content=json.dumps({"stream": False}).encode())
    assert r.status_code == 200
    assert r.json()["choices"][0]["message"]["content"] == answer
    assert eventually(lambda: len(sink.splits()) == 1)
    head, key, parts = sink.splits()[0]
    record = json.loads(head)
    assert record["request"]["context"]["request"]["messages"] == {key: 0}
    assert parts[0][3] == compact(messages).encode()
    response = record["response"]
    assert response["kind"] == "json" and response["status"] == 200 and response["source_json"] is None
    # The answer's text is a JSON part of its own; the rest of the body stands as received.
    assert response["body"]["choices"][0]["message"]["content"] == {key: 1}
    assert parts[1][:1] == ("json",)
    assert parts[1][3] == compact(answer).encode()
    body = r.json()
    body["choices"][0]["message"]["content"] = {key: 1}
    assert response["body"] == body
    assert eventually(lambda: spill_files(directory) == [])
    assert collector.close(5.0) is True


def test_small_records_stay_one_text(tmp_path, served):
    directory = tmp_path / "spill"
    sink = BatchSink()
    collector = gw.CaptureCollector.batched(config(directory), sink, bytes_output=True)
    route = served([openai_stream_reply(["Hel", "lo"])], collector, [{"role": "user", "content": "hi"}], stream=True)
    with httpx.Client(timeout=30) as c:
        assert c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                      content=b"{}").status_code == 200
    assert eventually(lambda: len(sink.texts) == 1)
    assert type(sink.texts[0]) is bytes and sink.texts[0].startswith(b'{"schema_version":1')
    assert sink.splits() == []
    assert spill_files(directory) == []
    assert collector.close(5.0) is True


def test_two_collectors_in_one_directory_keep_each_others_files(tmp_path):
    directory = tmp_path / "spill"
    directory.mkdir(mode=0o700)
    # Left by a process that is gone: removed; files of other names are never touched.
    (directory / (PREFIX + "999999999-0")).write_bytes(b"stale")
    (directory / "other-file").write_bytes(b"kept")
    first_sink, second_sink = BatchSink(), BatchSink()
    first = gw.CaptureCollector.batched(config(directory), first_sink)
    assert spill_files(directory) == []
    assert (directory / "other-file").read_bytes() == b"kept"

    messages = large_messages()
    assert first.begin(capture_request("a", messages))
    assert eventually(lambda: len(spill_files(directory)) == 1)
    first_file = spill_files(directory)[0]
    assert re.fullmatch(PREFIX + str(os.getpid()) + r"-\d+", first_file)

    second = gw.CaptureCollector.batched(config(directory), second_sink)
    assert spill_files(directory) == [first_file]
    assert second.begin(capture_request("b", messages))
    assert eventually(lambda: len(spill_files(directory)) == 2)
    second_file = next(name for name in spill_files(directory) if name != first_file)

    # The first collector's record goes (the prompt alone): its file goes, the other's stays.
    first.settle("a", True, False)
    assert eventually(lambda: len(first_sink.splits()) == 1)
    assert first_sink.splits()[0][2][0][3] == compact(messages).encode()
    assert eventually(lambda: spill_files(directory) == [second_file])
    second.settle("b", True, False)
    assert eventually(lambda: len(second_sink.splits()) == 1)
    assert second_sink.splits()[0][2][0][3] == compact(messages).encode()
    assert eventually(lambda: spill_files(directory) == [])
    assert first.close(5.0) is True and second.close(5.0) is True


def test_spill_construction_refusals(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(ValueError, match="^cannot create capture spill directory$"):
        gw.CaptureCollector.batched(config(blocker / "spill"), print)
    # The store is built before the delivery bounds are checked: the directory is made and its
    # stale files are gone even though the collector is refused.
    directory = tmp_path / "made"
    directory.mkdir()
    (directory / (PREFIX + "999999999-3")).write_bytes(b"stale")
    bad_delivery = {"maximum_records": 0, "maximum_bytes": 16 << 20, "maximum_record_bytes": 64 << 10}
    with pytest.raises(ValueError, match="^invalid capture delivery bounds$"):
        gw.CaptureCollector.batched(config(directory, delivery=bad_delivery), print)
    assert spill_files(directory) == []
    # The plain constructor still refuses a spill section.
    with pytest.raises(ValueError, match="^capture spill requires a destination that accepts split records$"):
        gw.CaptureCollector(config(tmp_path / "unused"), print)
    assert not (tmp_path / "unused").exists()


# ---- a spill directory that fails while the gateway serves ----------------------------------------

REMADE = "capture_spill_directory_remade"


def remade_lines(stderr, directory):
    lines = [json.loads(line[len("qvn-gateway-native: "):]) for line in stderr.splitlines()
             if line.startswith("qvn-gateway-native: ") and REMADE in line]
    assert all(line == {"event": REMADE, "directory": str(directory)} for line in lines)
    return len(lines)


def test_a_spill_directory_removed_while_serving_is_made_again_once(tmp_path, served, capfd):
    directory = tmp_path / "deep" / "spill"
    sink = BatchSink()
    collector = gw.CaptureCollector.batched(config(directory), sink)
    pieces = ["piece %03d " % i + "x" * 2000 for i in range(40)]
    route = served([openai_stream_reply(pieces)], collector, [{"role": "user", "content": "hi"}], stream=True)
    shutil.rmtree(tmp_path / "deep")
    with httpx.Client(timeout=30) as c:
        for _ in range(2):
            r = c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                       content=json.dumps({"stream": True}).encode())
            assert r.status_code == 200
    assert eventually(lambda: len(sink.splits()) == 2)
    # Made again as at the start, owner-only, and told once.
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert remade_lines(capfd.readouterr().err, directory) == 1
    for head, key, parts in sink.splits():
        record = json.loads(head)
        assert record["response"]["frames"] == {key: 1} and record["response"]["truncated"] is False
        assert b"piece 000 " in parts[1][3] and b"piece 039 " in parts[1][3]
    assert collector.counts()[2:4] == (2, 0)
    assert collector.close(5.0) is True


def unwritable(directory, how):
    if how == "replaced by a file":
        shutil.rmtree(directory)
        directory.write_bytes(b"")
    else:
        directory.chmod(0o500)


@pytest.mark.parametrize("how", [
    "replaced by a file",
    pytest.param("read-only", marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes anyway")),
])
@pytest.mark.parametrize("stream", [True, False], ids=["streamed", "collected"])
def test_records_whose_parts_cannot_be_written_arrive_with_what_is_held(tmp_path, served, stream, how):
    directory = tmp_path / "spill"
    sink = BatchSink()
    collector = gw.CaptureCollector.batched(config(directory), sink)
    pieces = ["piece %03d " % i + "x" * 2000 for i in range(40)]
    small = [{"role": "user", "content": "hi"}]
    messages = iter([small, large_messages(), small])
    route = served([openai_stream_reply(pieces)], collector, None, stream=stream)
    # Each request's message list in turn: a large one goes to a background write that fails.
    route.messages = messages
    unwritable(directory, how)
    try:
        with httpx.Client(timeout=30) as c:
            for _ in range(3):
                r = c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                           content=json.dumps({"stream": stream}).encode())
                assert r.status_code == 200
        # Every record is delivered, as one text, with its whole prompt and its response cut.
        assert eventually(lambda: len(sink.texts) == 3)
        assert sink.splits() == []
        records = sorted((json.loads(text) for text in sink.texts), key=lambda r: r["request"]["request_id"])
        assert [r["request"]["request_id"] for r in records] == route.request_ids
        assert [r["request"]["context"]["request"]["messages"] for r in records] == [small, large_messages(), small]
        for record in records:
            if stream:
                assert record["response"] == {"kind": "sse", "status": 200, "frames": [], "truncated": True,
                                              "client_disconnected": False, "source_json": None}
            else:
                assert record["response"] is None
            assert record["deployment_id"] == route.rung["deployment_id"]
        assert collector.counts()[2:5] == (3, 0, 0)
        assert collector.close(5.0) is True
    finally:
        if how == "read-only":
            directory.chmod(0o700)


def test_a_full_spill_budget_keeps_the_record_with_its_response_cut(tmp_path, served):
    directory = tmp_path / "spill"
    sink = BatchSink()
    # The answer fills the whole spill budget: no part of the split can be written after it.
    collector = gw.CaptureCollector.batched(config(directory, spill=spill(directory, maximum_bytes=1 << 20)), sink)
    pieces = ["piece %03d " % i + "x" * 8000 for i in range(160)]
    # A prompt kept in the record, larger than what the answer leaves of the budget.
    messages = [{"role": "user", "content": "m" * 20_000}]
    route = served([openai_stream_reply(pieces)], collector, messages, stream=True)
    with httpx.Client(timeout=30) as c:
        r = c.post(route.gateway.url + CHAT, headers={"authorization": "Bearer k"},
                   content=json.dumps({"stream": True}).encode())
    assert r.status_code == 200 and "piece 159 " in r.text
    assert eventually(lambda: len(sink.texts) + len(sink.splits()) == 1)
    record = json.loads(sink.texts[0])
    assert record["request"]["context"]["request"]["messages"] == messages
    assert record["response"]["truncated"] is True and record["response"]["frames"] == []
    assert collector.counts()[2:4] == (1, 0)
    assert collector.close(5.0) is True
