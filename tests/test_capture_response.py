"""CaptureResponse: the Python view of one response body through the capture frame reader and
response projection: construction, attributes, errors and the signatures the module reports."""
import inspect
import json
import threading

import pytest

import qvn_gateway_native as gw

CR = gw.CaptureResponse


def sse(*data):
    return "".join("data: %s\n\n" % d for d in data).encode()


CHAT = sse(
    '{"id":"c1","model":"m","created":5,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]}',
    '{"id":"c1","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]}',
    "[DONE]",
)
RESPONSES_DONE = sse(
    '{"type":"response.created","response":{"id":"r","status":"in_progress"}}',
    '{"type":"response.completed","response":{"id":"r","status":"completed","output":[]}}',
)
MESSAGES = sse(
    '{"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","content":[],'
    '"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}}}',
    '{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}}',
    '{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\\"n\\": 18446744073709551616}"}}',
    '{"type":"content_block_stop","index":0}',
    '{"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}}',
    '{"type":"message_stop"}',
)


def test_class_surface():
    assert CR.__name__ == "CaptureResponse"
    assert CR.__module__ == "qvn_gateway_native"
    assert CR.__text_signature__ == "(protocol, body, sse)"
    assert str(inspect.signature(CR)) == "(protocol, body, sse)"
    assert CR.__doc__ == "Python view of the same response evidence used by the gateway's local sink."
    attributes = [n for n in vars(CR) if not n.startswith("_")]
    assert attributes == ["body_json", "completed", "events_json"]
    for name in attributes:
        assert isinstance(vars(CR)[name], property)
        assert not vars(CR)[name].__doc__


def test_json_body_comes_back_byte_for_byte():
    body = b' {"choices": [{"finish_reason": "stop"}]}\n'
    view = CR("chat", body, False)
    assert view.body_json == body.decode()
    assert view.completed is True
    assert view.events_json is None


@pytest.mark.parametrize(
    "protocol, body, completed",
    [
        ("responses", b'{"status":"completed"}', True),
        ("responses", b'{"status":"incomplete"}', False),
        ("messages", b'{"type":"message","content":[],"stop_reason":"end_turn"}', True),
        ("messages", b'{"type":"message","content":[],"stop_reason":""}', False),
        ("chat", b'{"choices":[]}', False),
    ],
)
def test_json_verdicts(protocol, body, completed):
    view = CR(protocol, body, False)
    assert view.body_json == body.decode()
    assert view.completed is completed
    assert view.events_json is None


@pytest.mark.parametrize(
    "body, body_json",
    [
        (b"", "{}"),
        (b"[1,2]", '{"capture_unparsed_response":true}'),
        (b'"text"', '{"capture_unparsed_response":true}'),
        (b"\xff{}", '{"capture_unparsed_response":true}'),
        (b"not json", '{"capture_unparsed_response":true}'),
    ],
)
def test_unparsed_json_bodies(body, body_json):
    view = CR("responses", body, False)
    assert view.body_json == body_json
    assert view.completed is False
    assert view.events_json is None


def test_chat_stream_projects_to_the_completion():
    view = CR("chat", CHAT, True)
    assert json.loads(view.body_json) == {
        "id": "c1", "object": "chat.completion", "model": "m", "created": 5,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello"}, "finish_reason": "stop"}],
    }
    assert view.body_json.startswith('{"id":"c1","object":"chat.completion"')
    assert view.completed is True
    assert view.events_json is None


def test_messages_stream_never_has_events_json_and_keeps_the_tool_input_text():
    view = CR("messages", MESSAGES, True)
    assert view.completed is True
    assert view.events_json is None
    block = json.loads(view.body_json)["content"][0]
    assert block["capture_input_source_json"] == '{"n": 18446744073709551616}'


def test_responses_stream_events_json():
    done = CR("responses", RESPONSES_DONE, True)
    assert done.completed is True
    assert done.events_json is None
    assert done.body_json == '{"id":"r","status":"completed","output":[]}'

    cut = CR("responses", sse('{"type":"response.created","response":{"id":"r"}}'), True)
    assert cut.completed is False
    assert cut.body_json == '{"capture_incomplete":true}'
    assert cut.events_json == '[{"type":"response.created","response":{"id":"r"}}]'

    wide = CR("responses", sse('{"type":"x","n": 18446744073709551616 }', "[DONE]")
              + RESPONSES_DONE, True)
    assert wide.events_json is not None
    assert '{"type":"x","n": 18446744073709551616 }' in wide.events_json
    assert wide.events_json.endswith('"[DONE]",{"type":"response.created","response":{"id":"r","status":"in_progress"}},'
                                     '{"type":"response.completed","response":{"id":"r","status":"completed","output":[]}}]')


def test_keywords_and_bytes_subclasses():
    class Body(bytes):
        pass

    view = CR(protocol="chat", body=Body(CHAT), sse=True)
    assert view.completed is True


@pytest.mark.parametrize(
    "args, error, parameter",
    [
        (("chat", "{}", False), TypeError, "body"),
        (("chat_completions", "{}", False), TypeError, "body"),
        ((1, b"{}", False), TypeError, "protocol"),
        (("chat", bytearray(b"{}"), False), TypeError, "body"),
        (("chat", b"{}", 1), TypeError, "sse"),
        (("chat", b"{}", None), TypeError, "sse"),
    ],
)
def test_argument_types_are_checked_in_order(args, error, parameter):
    with pytest.raises(error) as raised:
        CR(*args)
    assert "'%s'" % parameter in str(raised.value)


@pytest.mark.parametrize("name", ["chat_completions", "Chat", "", "response"])
def test_unknown_protocol(name):
    with pytest.raises(ValueError, match="^unknown capture protocol$"):
        CR(name, b"\xff", False)


def test_missing_arguments_and_read_only_attributes():
    with pytest.raises(TypeError):
        CR("chat", b"{}")
    view = CR("chat", b"{}", False)
    for name in ("body_json", "completed", "events_json"):
        with pytest.raises(AttributeError):
            setattr(view, name, None)


def test_views_are_built_in_parallel_threads():
    results = []
    lock = threading.Lock()

    def build():
        for _ in range(50):
            view = CR("chat", CHAT, True)
            with lock:
                results.append(view.completed)

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 200
