"""encode_chat_fixture: the Chat Completions stream encoder driven from Python fixtures."""
import inspect
import json
import os

import pytest

import qvn_gateway_native as gw

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "encode")
CREATED = 1700000000

# name: (include_usage, ignored_parameters); request id "req-<name>", model "gpt-test".
SCENARIOS = {
    "text": (True, []),
    "tool_calls": (True, ["temperature"]),
    "parallel_tools": (True, []),
    "refusal": (False, []),
    "length": (True, []),
}


def read(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8", newline="") as f:
        return f.read()


def encode(events, include_usage=False, ignored=None, request_id="req-1"):
    args = [request_id, "gpt-test", CREATED, include_usage, json.dumps(events)]
    if ignored is not None:
        args.append(ignored)
    return gw.encode_chat_fixture(*args)


def data(frame):
    assert frame.startswith("data: ") and frame.endswith("\n\n")
    body = frame[len("data: "):-2]
    return None if body == "[DONE]" else json.loads(body)


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenarios_match_the_encoder_fixtures(name):
    include_usage, ignored = SCENARIOS[name]
    frames = gw.encode_chat_fixture("req-" + name, "gpt-test", CREATED, include_usage,
                                    read(name + ".events.json"), ignored)
    assert "".join(frames) == read(name + ".chat.sse")
    for frame in frames:
        body = frame[len("data: "):-2]
        if body != "[DONE]":
            # Compact: no whitespace outside strings, keys as written.
            assert json.dumps(json.loads(body), separators=(",", ":"), ensure_ascii=False) == body


def test_empty_event_list_gives_only_the_role_chunk():
    frames = encode([])
    assert len(frames) == 1
    chunk = data(frames[0])
    assert list(chunk) == ["id", "object", "created", "model", "choices"]
    assert chunk["id"].startswith("chatcmpl_") and len(chunk["id"]) == 41
    assert chunk["object"] == "chat.completion.chunk"
    assert chunk["created"] == CREATED
    assert chunk["choices"] == [{"index": 0, "delta": {"role": "assistant"}, "finish_reason": None, "logprobs": None}]


def test_ids_are_deterministic_per_request():
    a = data(encode([], request_id="r")[0])["id"]
    assert a == data(encode([], request_id="r")[0])["id"]
    assert a != data(encode([], request_id="r ")[0])["id"]


def test_usage_chunk_and_disclosure():
    events = [{"kind": "text_delta", "text": "hi"},
              {"kind": "usage", "input_tokens": 10, "output_tokens": 5},
              {"kind": "completed"}]
    frames = encode(events, include_usage=True, ignored=("seed", "n"))
    assert frames[-1] == "data: [DONE]\n\n"
    usage_chunk = data(frames[-2])
    assert usage_chunk["choices"] == []
    assert "x-quorvane-ignored-parameters" not in usage_chunk
    assert usage_chunk["usage"] == {
        "prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
        "prompt_tokens_details": {"cached_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": 0},
        "unreported_token_details": ["cached_tokens", "cache_write_tokens", "reasoning_tokens"],
    }
    for frame in frames[:-2]:
        assert data(frame)["x-quorvane-ignored-parameters"] == ["seed", "n"]
    without = encode(events, include_usage=False)
    assert [data(f) for f in without[:-1]][-1]["choices"][0]["finish_reason"] == "stop"
    assert all("usage" not in (data(f) or {}) for f in without)


def test_failed_event_writes_the_error_body_and_the_sentinel():
    frames = encode([{"kind": "text_delta", "text": "a"}, {"kind": "failed", "text": "upstream broke"}])
    assert frames[-1] == "data: [DONE]\n\n"
    assert frames[-2] == ('data: {"error":{"message":"upstream broke","type":"api_error","param":null,'
                          '"code":"all_routes_failed"}}\n\n')
    frames = encode([{"kind": "failed"}])
    assert data(frames[1])["error"]["message"] == "provider stream failed"


@pytest.mark.parametrize("events, message", [
    ([{"kind": "tool_arguments_delta", "index": 3, "text": "{}"}],
     "Chat tool arguments arrived before tool-call start."),
    ([{"kind": "completed"}, {"kind": "text_delta", "text": "late"}],
     "Chat stream received an event after its terminal."),
    ([{"kind": "hosted_tool_item_started", "output_index": 0, "item_id": "x", "item_type": "web_search_call",
       "item": "{}"}],
     "Chat cannot represent a provider-hosted Responses tool item."),
    ([{"kind": "tool_call_started", "index": 0, "call_id": "a", "name": "f"},
      {"kind": "tool_call_started", "index": 1, "call_id": "a", "name": "g"}],
     "A Chat tool-call ID was started twice."),
    ([{"kind": "tool_call_started", "index": 0, "call_id": "a", "name": "f"},
      {"kind": "tool_arguments_delta", "index": 0, "text": "{\"x\":1}"},
      {"kind": "tool_call_completed", "index": 0, "call_id": "a", "name": "f", "raw_arguments": "{\"x\":2}"}],
     "Chat tool completion changed streamed identity or bytes."),
    ([{"kind": "tool_call_started", "index": 0, "call_id": "a", "name": "f", "custom": True},
      {"kind": "tool_call_completed", "index": 0, "call_id": "a", "name": "f", "raw_arguments": ""}],
     "Chat tool completion changed its custom tool kind."),
])
def test_encoder_refusals_raise_value_error_with_the_error_payload(events, message):
    with pytest.raises(ValueError) as caught:
        encode(events)
    payload = json.loads(str(caught.value))
    assert payload == {"status_code": 502, "code": "invalid_provider_stream", "message": message,
                       "error_type": "api_error", "param": None, "retry_after_seconds": None}


@pytest.mark.parametrize("events_json, message", [
    ("{}", "invalid events: "),
    ("[", "invalid events: "),
    ('[{"kind":"thinking_delta","index":0,"text":"x"}]', "unknown event kind: thinking_delta"),
    ('[{"kind":"provider_text_delta","text":"x"}]', "provider text delta requires item_id"),
    ('[1]', "event must be an object"),
])
def test_unreadable_events_raise_the_reader_text(events_json, message):
    with pytest.raises(ValueError) as caught:
        gw.encode_chat_fixture("r", "m", 0, False, events_json)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("args, kwargs, argument", [
    ((1, "m", 0, False, "[]"), {}, "request_id"),
    (("r", None, 0, False, "[]"), {}, "model"),
    (("r", "m", 1.5, False, "[]"), {}, "created_at"),
    (("r", "m", "0", False, "[]"), {}, "created_at"),
    (("r", "m", 0, 1, "[]"), {}, "include_usage"),
    (("r", "m", 0, None, "[]"), {}, "include_usage"),
    (("r", "m", 0, False, b"[]"), {}, "events_json"),
    (("r", "m", 0, False, "[]", "temperature"), {}, "ignored_parameters"),
    (("r", "m", 0, False, "[]", None), {}, "ignored_parameters"),
    (("r", "m", 0, False, "[]", ["a", 1]), {}, "ignored_parameters"),
    (("r", "m", 0, False), {}, "events_json"),
    ((), {"request_id": "r", "model": "m", "created_at": 0, "include_usage": False}, "events_json"),
    (("r", "m", 0, False, "[]"), {"model": "x"}, "model"),
    (("r", "m", 0, False, "[]"), {"bogus": 1}, "bogus"),
])
def test_wrong_arguments_raise_type_error_naming_them(args, kwargs, argument):
    with pytest.raises(TypeError) as caught:
        gw.encode_chat_fixture(*args, **kwargs)
    assert argument in str(caught.value)
    assert "encode_chat_fixture()" in str(caught.value)


def test_created_at_outside_int64_overflows():
    with pytest.raises(OverflowError):
        gw.encode_chat_fixture("r", "m", 2 ** 63, False, "[]")
    frames = gw.encode_chat_fixture("r", "m", -(2 ** 63), False, "[]")
    assert data(frames[0])["created"] == -(2 ** 63)


def test_keywords_and_sequences_are_accepted():
    by_keyword = gw.encode_chat_fixture(events_json="[]", include_usage=True, created_at=5, model="m",
                                        request_id="r", ignored_parameters=("a",))
    assert by_keyword == gw.encode_chat_fixture("r", "m", 5, True, "[]", ["a"])
    assert data(by_keyword[0])["x-quorvane-ignored-parameters"] == ["a"]
    assert "x-quorvane-ignored-parameters" not in data(gw.encode_chat_fixture("r", "m", 5, True, "[]", [])[0])


def test_signature_and_registration_order():
    fn = gw.encode_chat_fixture
    assert fn.__text_signature__ == (
        "(request_id, model, created_at, include_usage, events_json, ignored_parameters=...)")
    assert list(inspect.signature(fn).parameters) == [
        "request_id", "model", "created_at", "include_usage", "events_json", "ignored_parameters"]
    assert fn.__doc__.startswith("Encode one normalized event fixture through the Chat Completions")
    names = list(vars(gw))
    assert names.index("encode_chat_fixture") < names.index("failure_public_error_fixture")
