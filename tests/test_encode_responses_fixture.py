"""encode_responses_fixture and completed_responses_fixture: the Responses encoder and its
non-streamed body driven from Python fixtures."""
import glob
import hashlib
import inspect
import json
import os

import pytest

import qvn_gateway_native as gw

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "encode_responses")
CREATED = 1700000000
REQUEST = "req-fixture-1"
NAMES = sorted(os.path.basename(p)[:-len(".events.json")] for p in glob.glob(os.path.join(FIXTURES, "*.events.json")))


def read(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8", newline="") as f:
        return f.read()


def envelope_of(name):
    path = os.path.join(FIXTURES, name + ".envelope.json")
    return read(name + ".envelope.json") if os.path.exists(path) else "{}"


def stream(events, envelope="{}", request_id="req-1"):
    return gw.encode_responses_fixture(request_id, "gpt-test", CREATED, envelope, json.dumps(events))


def body(events, envelope="{}", request_id="req-1"):
    return gw.completed_responses_fixture(request_id, "gpt-test", CREATED, envelope, json.dumps(events))


def parse(frame):
    head, data, rest = frame.split("\n", 2)
    assert rest == "\n" and head.startswith("event: ") and data.startswith("data: ")
    payload = json.loads(data[len("data: "):])
    assert payload["type"] == head[len("event: "):]
    return payload


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def stable_id(prefix, text):
    return prefix + "_" + hashlib.sha256(text.encode()).hexdigest()[:32]


def test_the_fixture_table_is_there():
    assert len(NAMES) >= 10


@pytest.mark.parametrize("name", NAMES)
def test_fixtures_encode_to_their_recorded_bytes(name):
    frames = gw.encode_responses_fixture(REQUEST, "gpt-test", CREATED, envelope_of(name), read(name + ".events.json"))
    assert "".join(frames) == read(name + ".sse")
    for number, frame in enumerate(frames):
        payload = parse(frame)
        assert payload["sequence_number"] == number
        # Compact JSON with the keys in the encoder's order.
        assert frame.split("\n")[1] == "data: " + compact(payload)
    collected = gw.completed_responses_fixture(REQUEST, "gpt-test", CREATED, envelope_of(name),
                                               read(name + ".events.json"))
    assert collected == read(name + ".json")


@pytest.mark.parametrize("name", NAMES)
def test_the_streamed_final_response_is_the_collected_body(name):
    frames = gw.encode_responses_fixture(REQUEST, "gpt-test", CREATED, envelope_of(name), read(name + ".events.json"))
    collected = gw.completed_responses_fixture(REQUEST, "gpt-test", CREATED, envelope_of(name),
                                               read(name + ".events.json"))
    final = parse(frames[-1])
    if final["type"] == "response.failed":
        assert collected == "null"
    else:
        assert compact(final["response"]) == collected


def test_text_stream_shape():
    frames = stream([{"kind": "text_delta", "text": "Hi"}, {"kind": "completed"}])
    types = [parse(f)["type"] for f in frames]
    assert types == ["response.created", "response.in_progress", "response.output_item.added",
                     "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                     "response.content_part.done", "response.output_item.done", "response.completed"]
    created = parse(frames[0])["response"]
    assert list(created) == ["id", "object", "created_at", "completed_at", "status", "error", "incomplete_details",
                             "instructions", "metadata", "model", "output", "parallel_tool_calls", "temperature",
                             "top_p", "reasoning", "tool_choice", "tools", "max_output_tokens",
                             "previous_response_id", "usage"]
    assert created["id"] == stable_id("resp", "req-1")
    assert parse(frames[2])["item"]["id"] == stable_id("msg", "req-1")
    final = parse(frames[-1])["response"]
    assert final["completed_at"] == final["created_at"] == CREATED


def test_empty_event_list_gives_only_the_opening_frames():
    frames = stream([])
    assert [parse(f)["type"] for f in frames] == ["response.created", "response.in_progress"]


def test_envelope_is_reflected_and_ignored_parameters_disclosed():
    envelope = {"metadata": {"k": "v"}, "temperature": 0.5, "ignored_parameters": ["seed"], "tools": None}
    frames = stream([{"kind": "completed"}], json.dumps(envelope))
    for frame in frames:
        response = parse(frame)["response"]
        assert response["metadata"] == {"k": "v"}
        assert response["temperature"] == 0.5
        assert response["tools"] is None
        assert list(response)[-1] == "x-quorvane-ignored-parameters"
        assert response["x-quorvane-ignored-parameters"] == ["seed"]
    # The array form reads positionally.
    frames = stream([], "[null, false]")
    assert parse(frames[0])["response"]["parallel_tool_calls"] is False


def test_function_call_item_ids():
    frames = stream([{"kind": "tool_call_started", "index": 0, "call_id": "call_1", "name": "f"},
                     {"kind": "completed"}])
    added = parse(frames[2])
    assert added["item"]["id"] == stable_id("fc", stable_id("resp", "req-1") + ":call_1")
    assert added["item"]["status"] == "in_progress"


def test_failed_terminal():
    events = [{"kind": "text_delta", "text": "x"}, {"kind": "failed", "text": ""}]
    final = parse(stream(events)[-1])
    assert final["type"] == "response.failed"
    assert final["response"]["error"] == {"code": "server_error", "message": "provider stream failed"}
    assert body(events) == "null"


def test_signatures_and_docstrings():
    for function, first in [(gw.encode_responses_fixture, "encode_responses_fixture"),
                            (gw.completed_responses_fixture, "completed_responses_fixture")]:
        signature = "(request_id, model, created_at, envelope_json, events_json)"
        assert function.__text_signature__ == signature
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ and function.__doc__.strip()
        assert first in gw.__dict__


def test_keyword_arguments():
    frames = gw.encode_responses_fixture(events_json="[]", envelope_json="{}", created_at=CREATED, model="m",
                                         request_id="r")
    assert len(frames) == 2
    assert gw.completed_responses_fixture("r", "m", CREATED, "{}", events_json='[{"kind":"completed"}]')


@pytest.mark.parametrize("function", [gw.encode_responses_fixture, gw.completed_responses_fixture])
def test_argument_errors(function):
    name = function.__name__
    good = ["r", "m", CREATED, "{}", "[]"]
    with pytest.raises(TypeError, match="missing required argument 'events_json'"):
        function("r", "m", CREATED, "{}")
    with pytest.raises(TypeError, match="request_id"):
        function(1, "m", CREATED, "{}", "[]")
    with pytest.raises(TypeError, match="created_at"):
        function("r", "m", "now", "{}", "[]")
    with pytest.raises(TypeError, match="envelope_json"):
        function("r", "m", CREATED, {}, "[]")
    with pytest.raises(TypeError, match="events_json"):
        function("r", "m", CREATED, "{}", [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        function(*good, extra=1)
    with pytest.raises(TypeError, match=name):
        function(*good, "more")
    with pytest.raises(OverflowError):
        function("r", "m", 2 ** 63, "{}", "[]")


@pytest.mark.parametrize("function", [gw.encode_responses_fixture, gw.completed_responses_fixture])
def test_envelope_is_read_before_the_events(function):
    with pytest.raises(ValueError, match=r"^invalid envelope: "):
        function("r", "m", CREATED, "not json", "also not json")
    with pytest.raises(ValueError, match=r"^invalid envelope: invalid type for `parallel_tool_calls`"):
        function("r", "m", CREATED, '{"parallel_tool_calls": "true"}', "[]")
    with pytest.raises(ValueError, match=r"^invalid envelope: duplicate key `tools`"):
        function("r", "m", CREATED, '{"tools": [], "tools": []}', "[]")
    with pytest.raises(ValueError, match=r"^invalid envelope: invalid length 12"):
        function("r", "m", CREATED, json.dumps([None] * 12), "[]")
    with pytest.raises(ValueError, match=r"^invalid events: "):
        function("r", "m", CREATED, "{}", "{}")
    with pytest.raises(ValueError, match=r"^unknown event kind: thinking_delta$"):
        function("r", "m", CREATED, "{}", '[{"kind":"thinking_delta"}]')


def test_encoder_refusals_raise_the_public_error_payload():
    events = [{"kind": "text_delta", "text": "a"}, {"kind": "refusal_delta", "text": "b"}, {"kind": "completed"}]
    for function in (gw.encode_responses_fixture, gw.completed_responses_fixture):
        with pytest.raises(ValueError) as raised:
            function("r", "m", CREATED, "{}", json.dumps(events))
        payload = json.loads(str(raised.value))
        assert payload == {"status_code": 502, "code": "invalid_provider_stream",
                           "message": "Responses output cannot mix text and refusal deltas.",
                           "error_type": "api_error", "param": None, "retry_after_seconds": None}


def test_body_without_a_terminal_is_an_error():
    with pytest.raises(ValueError) as raised:
        body([{"kind": "text_delta", "text": "a"}])
    payload = json.loads(str(raised.value))
    assert (payload["status_code"], payload["code"], payload["message"]) == (
        502, "all_routes_failed", "Provider stream ended without a terminal result.")
    # The stream function makes no finishing call: it simply ends after the last event.
    assert parse(stream([{"kind": "text_delta", "text": "a"}])[-1])["type"] == "response.output_text.delta"


def test_hosted_progress_keeps_the_providers_members_under_the_gateways_head():
    item = {"id": "ws_1", "type": "web_search_call", "status": "in_progress"}
    payload = '{"type":"x","item_id":"ws_1","output_index":7,"sequence_number":3,"extra":true}'
    frames = stream([
        {"kind": "text_delta", "text": "a"},
        {"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f"},
        {"kind": "hosted_tool_item_started", "output_index": 4, "item": json.dumps(item)},
        {"kind": "hosted_tool_item_progress", "output_index": 4, "event_type": "response.web_search_call.searching",
         "payload": payload},
    ])
    assert frames[-1] == ('event: response.web_search_call.searching\ndata: {"type":"response.web_search_call.'
                          'searching","sequence_number":7,"extra":true,"item_id":"ws_1","output_index":2}\n\n')
