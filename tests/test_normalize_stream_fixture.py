"""normalize_stream_fixture: raw provider stream chunks through the frame decoder and the
dialect normalizer, checked against the recorded stream corpus under fixtures/streams."""
import glob
import inspect
import json
import os

import pytest

import qvn_gateway_native as gw

STREAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "streams")
DIALECTS = [
    "openai_responses", "anthropic_messages", "openai_compatible",
    "gemini_generate_content", "bedrock_converse_stream", "veltrane_orbitalis",
]
NO_TERMINAL = {"failure_class": "malformed_response",
               "safe_message": "provider stream ended without a terminal event"}
NOT_STREAMED = {"failure_class": "malformed_response", "safe_message": "decision models do not stream"}


def corpus():
    cases = []
    for path in sorted(glob.glob(os.path.join(STREAMS, "*", "*.json"))):
        dialect = os.path.basename(os.path.dirname(path))
        cases.append(pytest.param(dialect, path, id=dialect + "/" + os.path.basename(path)[:-len(".json")]))
    return cases


def load_case(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def chunks_of(dialect, case):
    if "messages" in case:
        assert dialect == "bedrock_converse_stream", "only event-stream cases may give messages"
        # Written beside the Bedrock corpus; imported here so the other dialects run without it.
        from support.eventstream import chunks_from_fixture
        return chunks_from_fixture(case)
    return case["chunks"]


def normalize(dialect, chunks):
    text = gw.normalize_stream_fixture(dialect, json.dumps(chunks))
    result = json.loads(text)
    assert list(result) == ["events", "failure"]
    return result


@pytest.mark.parametrize("dialect, path", corpus())
def test_corpus_case(dialect, path):
    assert dialect in DIALECTS, "fixture directory is not a dialect name: " + dialect
    case = load_case(path)
    assert isinstance(case.get("description"), str) and case["description"], "a case says what it is"
    assert ("chunks" in case) != ("messages" in case), "a case gives either chunks or messages"
    expected = case["expected"]
    assert list(expected) == ["events", "failure"]
    result = normalize(dialect, chunks_of(dialect, case))
    assert result["events"] == expected["events"]
    assert result["failure"] == expected["failure"]


def test_corpus_files_are_in_dialect_directories():
    for entry in sorted(os.listdir(STREAMS)) if os.path.isdir(STREAMS) else []:
        assert entry in DIALECTS, entry


# ---- The function's surface ----


def test_text_signature_and_docstring():
    assert gw.normalize_stream_fixture.__text_signature__ == "(dialect, chunks_json)"
    assert str(inspect.signature(gw.normalize_stream_fixture)) == "(dialect, chunks_json)"
    # The interpreter takes the "signature, --, blank line" head off the docstring.
    assert gw.normalize_stream_fixture.__doc__.startswith("Run raw provider stream chunks through the dialect's")


def test_keywords_and_positions_are_the_same_call():
    by_position = gw.normalize_stream_fixture("openai_compatible", "[]")
    assert gw.normalize_stream_fixture(chunks_json="[]", dialect="openai_compatible") == by_position
    assert gw.normalize_stream_fixture("openai_compatible", chunks_json="[]") == by_position


@pytest.mark.parametrize(
    "args, kwargs, pattern",
    [
        ((), {}, "dialect"),
        (("openai_compatible",), {}, "chunks_json"),
        ((3, "[]"), {}, "dialect"),
        ((None, "[]"), {}, "dialect"),
        (("openai_compatible", b"[]"), {}, "chunks_json"),
        (("openai_compatible", ["data: x"]), {}, "chunks_json"),
        (("openai_compatible", "[]", "extra"), {}, "at most 2"),
        (("openai_compatible",), {"chunks": "[]"}, "chunks"),
        (("openai_compatible", "[]"), {"dialect": "openai_compatible"}, "dialect"),
    ],
)
def test_argument_errors_are_type_errors(args, kwargs, pattern):
    with pytest.raises(TypeError, match=pattern):
        gw.normalize_stream_fixture(*args, **kwargs)


@pytest.mark.parametrize("name", ["OpenAI_Compatible", "openai", "", " openai_compatible", "bedrock"])
@pytest.mark.parametrize("chunks_json", ["[]", "not json", "{}", "[1]"])
def test_unknown_dialect_is_refused_before_the_chunks_are_read(name, chunks_json):
    with pytest.raises(ValueError) as raised:
        gw.normalize_stream_fixture(name, chunks_json)
    assert str(raised.value) == "unknown dialect: " + name


@pytest.mark.parametrize(
    "chunks_json",
    ["", "not json", "[", '["a"] x', '["a"]["b"]', "{}", '"data"', "null", "[1]", '["a", null]', '[["a"]]'],
)
def test_chunks_that_are_not_an_array_of_texts(chunks_json):
    with pytest.raises(ValueError, match="^invalid chunks: .+"):
        gw.normalize_stream_fixture("openai_compatible", chunks_json)


def test_whitespace_around_the_chunks_is_allowed():
    assert normalize_text("openai_compatible", ' \n [ "data: [DONE]\\n\\n" ] \t') == \
        '{"events":[{"kind":"completed"}],"failure":null}'


def normalize_text(dialect, chunks_json):
    return gw.normalize_stream_fixture(dialect, chunks_json)


# ---- Edge cases of the run ----


@pytest.mark.parametrize("dialect", [d for d in DIALECTS if d != "veltrane_orbitalis"])
def test_no_chunks_is_a_stream_without_terminal(dialect):
    assert normalize_text(dialect, "[]") == (
        '{"events":[],"failure":{"failure_class":"malformed_response",'
        '"safe_message":"provider stream ended without a terminal event"}}'
    )


@pytest.mark.parametrize("dialect", [d for d in DIALECTS if d != "veltrane_orbitalis"])
def test_empty_chunks_are_no_stream_either(dialect):
    assert normalize(dialect, ["", ""]) == {"events": [], "failure": NO_TERMINAL}


@pytest.mark.parametrize(
    "chunks",
    [[], [""], ["data: {}\n\n"], ["data: [DONE]\n\n"], ["\x00\x00\x00\x10"], ["\u0100 anything \xff"]],
)
def test_decision_dialect_never_streams(chunks):
    assert normalize("veltrane_orbitalis", chunks) == {"events": [], "failure": NOT_STREAMED}


def test_character_above_latin1_feeds_a_question_mark():
    chunk = 'data: {"choices":[{"index":0,"delta":{"content":"a\u0100b"}}]}\n\ndata: [DONE]\n\n'
    assert normalize("openai_compatible", [chunk])["events"] == [
        {"kind": "text_delta", "text": "a?b"}, {"kind": "completed"}]


def test_each_character_is_one_byte():
    # "\u00c3\u00a9" are the two bytes of the UTF-8 form of "é"; split across chunks they still join.
    chunks = ['data: {"choices":[{"delta":{"content":"caf\u00c3', '\u00a9"}}]}\n\n', "data: [DONE]\n\n"]
    assert normalize("openai_compatible", chunks)["events"] == [
        {"kind": "text_delta", "text": "café"}, {"kind": "completed"}]


def test_a_lone_latin1_character_is_not_utf8():
    result = normalize("openai_compatible", ['data: {"choices":[{"delta":{"content":"\u00e9"}}]}\n\n'])
    assert result == {"events": [],
                      "failure": {"failure_class": "malformed_response",
                                  "safe_message": "provider stream contains invalid UTF-8"}}


@pytest.mark.parametrize(
    "chunks",
    [
        ["data: [DONE]\n\n", "data: \xff\n\n"],
        ["data: [DONE]\n\n", "data: {broken\n\n"],
        ["data: [DONE]\n\ndata: {broken\n\n"],
        ["data: [DONE]\n\n", "event: x\n"],
    ],
)
def test_nothing_after_the_terminal_is_decoded_or_fed(chunks):
    assert normalize("openai_compatible", chunks) == {"events": [{"kind": "completed"}], "failure": None}


def test_an_unterminated_last_event_is_still_fed():
    assert normalize("openai_compatible", ["data: [DONE]"]) == {"events": [{"kind": "completed"}], "failure": None}


def test_a_cut_field_at_the_end_is_a_decoder_failure():
    result = normalize("openai_compatible", ['data: {"choices":[{"delta":{"content":"hi"}}]}\n\n', "event: x"])
    assert result == {"events": [{"kind": "text_delta", "text": "hi"}],
                      "failure": {"failure_class": "malformed_response",
                                  "safe_message": "provider stream ended with an incomplete SSE field"}}


def test_event_stream_cut_inside_a_message():
    # Four bytes of a prelude and nothing more.
    assert normalize("bedrock_converse_stream", ["\x00\x00\x00\x40"]) == {
        "events": [],
        "failure": {"failure_class": "malformed_response",
                    "safe_message": "provider stream ended inside an event-stream message"},
    }


def test_calls_share_nothing():
    first = normalize_text("openai_compatible", json.dumps(['data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{}"}}]}}]}\n\n', "data: [DONE]\n\n"]))
    second = normalize_text("openai_compatible", json.dumps(['data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{}"}}]}}]}\n\n', "data: [DONE]\n\n"]))
    assert first == second
