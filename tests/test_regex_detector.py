import gc
import inspect
import json
import sys
import threading

import httpx
import pytest

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, RunningGateway

MIB = 1024 * 1024


def detector(patterns=(), builtins=(), replacement="[R]"):
    return gw.RegexDetector(
        json.dumps({"patterns": list(patterns), "builtin_patterns": list(builtins), "replacement": replacement})
    )


def test_class_surface_and_signatures():
    cls = gw.RegexDetector
    assert cls.__text_signature__ == "(spec_json)"
    assert str(inspect.signature(cls)) == "(spec_json)"
    assert cls.__doc__ == (
        "One compiled deterministic guardrail rule, owned by the control plane.\n"
        "\n"
        "The control plane compiles each authored `regex` adapter once at policy\n"
        "load and reuses the handle for every request: in python for the input\n"
        "chain, and inside the data plane for a deterministic output chain. A rule\n"
        "the native detector cannot express raises at construction, and the caller\n"
        "keeps the python adapter for it."
    )
    assert cls.matches.__text_signature__ == "($self, text)"
    assert cls.redact.__text_signature__ == "($self, text)"
    assert cls.matches.__doc__ == "Whether one subject matches at all, without building a replacement."
    assert cls.redact.__doc__ == (
        "Redact one subject, returning `None` when nothing matched.\n"
        "\n"
        "The scan runs with the GIL released. A subject over the inspection\n"
        "ceiling, or one that produces more matches than the ceiling allows,\n"
        "raises so the caller fails closed."
    )
    d = detector(["a"])
    assert str(inspect.signature(d.matches)) == "(text)"
    assert str(inspect.signature(d.redact)) == "(text)"
    assert str(inspect.signature(cls.redact)) == "(self, /, text)"


def test_arguments_by_position_and_keyword():
    d = gw.RegexDetector(spec_json='{"patterns":["b+"],"replacement":"*"}')
    assert d.matches("abba") is True
    assert d.matches(text="aaa") is False
    assert d.redact(text="abba") == "a*a"
    assert d.redact("aaa") is None


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: gw.RegexDetector(b"{}"), "spec_json"),
        (lambda: gw.RegexDetector(None), "spec_json"),
        (lambda: detector(["a"]).matches(b"a"), "text"),
        (lambda: detector(["a"]).redact(7), "text"),
    ],
)
def test_non_text_arguments_raise_type_error_naming_the_argument(call, argument):
    with pytest.raises(TypeError, match=argument):
        call()


@pytest.mark.parametrize(
    "spec, message",
    [
        ('{"patterns":["a"]}', "invalid detector spec: missing field `replacement`"),
        ('{"patterns":"a","replacement":"x"}', "invalid detector spec: "),
        ('{"patterns":["a"],"replacement":"x","replacement":"y"}', "invalid detector spec: "),
        ('{"patterns":["a"],"replacement":"x"} trailing', "invalid detector spec: "),
        (json.dumps({"patterns": ["("] * 33, "replacement": "x"}), "too many custom expressions"),
        (json.dumps({"patterns": ["a"], "replacement": ""}), "replacement must contain 1 to 128 characters"),
        (json.dumps({"patterns": ["a"], "replacement": "é" * 129}), "replacement must contain 1 to 128 characters"),
        (json.dumps({"patterns": [""], "replacement": "x"}), "each expression must contain 1 to 1024 UTF-8 bytes"),
        (json.dumps({"patterns": ["a" * 1025], "replacement": "x"}), "each expression must contain 1 to 1024 UTF-8 bytes"),
        (json.dumps({"patterns": [r"(a)\1"], "replacement": "x"}), "backreferences are not supported"),
        (json.dumps({"patterns": ["a\\"], "replacement": "x"}), "trailing escape"),
        (json.dumps({"patterns": [r"[\D]"], "replacement": "x"}), "negated perl class inside a class"),
        (json.dumps({"patterns": [r"[\b]"], "replacement": "x"}), "word boundary inside a class"),
        (json.dumps({"patterns": ["[[:alpha"], "replacement": "x"}), "unterminated posix class"),
        (json.dumps({"patterns": ["[a--b]"], "replacement": "x"}), "ambiguous class subtraction syntax"),
        (json.dumps({"patterns": ["[abc"], "replacement": "x"}), "unterminated character class"),
        (json.dumps({"patterns": ["(?=a)"], "replacement": "x"}), "expression is not supported by the native detector"),
        (json.dumps({"patterns": ["x{1000}" * 33], "replacement": "x"}),
         "expression is not supported by the native detector"),
        (json.dumps({"replacement": "x"}), "rule has no expressions"),
        (json.dumps({"builtin_patterns": ["phone"], "replacement": "x"}), "unknown builtin family"),
    ],
)
def test_construction_errors(spec, message):
    with pytest.raises(ValueError) as raised:
        gw.RegexDetector(spec)
    text = str(raised.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message), text
    else:
        assert text == message


def test_limits_on_the_rule():
    assert detector(["a"] * 32).matches("a")
    assert detector(["a"], replacement="€" * 128).redact("a") == "€" * 128  # 384 bytes, 128 characters
    assert detector(["a" * 1024]).matches("a" * 1024)
    assert detector(["x{1000}" * 32]).matches("x" * 32000)


def test_families():
    email = detector(builtins=["email"])
    assert email.redact("Write to alice@example.com or bob.smith+tag@mail.example.org today.") == (
        "Write to [R] or [R] today."
    )
    assert email.redact("no address here") is None

    keys = detector(builtins=["api_key"])
    body = "abcdefghijKLMNOPQRST"
    for key in ["sk-" + body, "sk-proj-" + body, "sk-ant-api03-" + body, "ghp_" + body, "github_pat_" + body,
                "qvn_" + body, "AKIAABCDEFGHIJ012345"]:
        assert keys.redact("key=" + key + ";") == "key=[R];", key
    for not_key in ["sk-short", "AKIAABCDEFGHIJ01234", "ghx_" + body]:
        assert not keys.matches(not_key), not_key


@pytest.mark.parametrize(
    "subject, redacted",
    [
        ("pay 4111 1111 1111 1111 now", "pay [R] now"),
        ("pay 4111-1111-1111-1111 now", "pay [R] now"),
        ("pay 378282246310005 now", "pay [R] now"),
        ("pay 4111 1111 1111 1112 now", None),  # fails the Luhn check
        ("pay 0000 0000 0000 0000 now", None),  # one repeated digit
        ("pay 4111 1111 111 now", None),  # too short
    ],
)
def test_credit_cards_need_the_luhn_check(subject, redacted):
    d = detector(builtins=["credit_card"])
    assert d.redact(subject) == redacted
    assert d.matches(subject) is (redacted is not None)


def test_subject_and_match_limits():
    d = detector(["b"])
    assert d.redact("a" * MIB) is None
    for call in (d.matches, d.redact):
        with pytest.raises(ValueError, match="^regex subject exceeds the 1 MiB inspection limit$"):
            call("a" * (MIB + 1))
    # The limit is in bytes: 2-byte characters reach it at half the length.
    with pytest.raises(ValueError, match="1 MiB"):
        d.matches("é" * (MIB // 2 + 1))
    assert d.redact("b " * 4096) == "[R] " * 4096
    for call in (d.matches, d.redact):
        with pytest.raises(ValueError, match="^regex subject exceeds the match limit$"):
            call("b " * 4097)
    empty_everywhere = detector([r"\d*"])
    assert empty_everywhere.matches("a" * 4095) is False
    with pytest.raises(ValueError, match="match limit"):
        empty_everywhere.matches("a" * 4096)


def test_overlapping_spans_are_replaced_once():
    d = detector(["abc", "cde"], replacement="#")
    assert d.redact("xabcdex abcd") == "x#x #d"


def test_scans_release_the_gil():
    # With a switch interval far beyond the test, a thread waiting for the interpreter lock only
    # runs when the main thread gives the lock up, which it does only inside a scan.
    d = detector([r"\bzz\d{6}\b"], ["email", "api_key", "credit_card"])
    subject = ("lorem ipsum dolor 12345 sit amet " * (MIB // 33))[:MIB]
    ready, go = threading.Event(), threading.Event()
    ran = []

    def other():
        ready.set()
        go.wait()
        ran.append(True)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=other)
        worker.start()
        ready.wait()
        go.set()
        scans = 0
        while not ran and scans < 200:
            d.redact(subject)
            scans += 1
        assert ran, "no other thread ran during %d scans" % scans
    finally:
        sys.setswitchinterval(previous)
        worker.join()


def test_scans_from_many_threads_share_one_detector():
    d = detector([r"secret\d+"], ["email"])
    subject = "a secret42 for x@y.io " * 2000
    expected = d.redact(subject)
    results = []
    threads = [threading.Thread(target=lambda: results.append(d.redact(subject))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 8


class Subclassed(gw.RegexDetector):
    pass


def test_serve_shares_detectors_and_subclasses():
    pii = detector(builtins=["email"])
    sub = Subclassed('{"patterns":["x"],"replacement":"y"}')
    assert sub.redact("axa") == "aya"
    plane = FakeControlPlane({"readiness": "true"})
    with RunningGateway(plane, guardrail_detectors={"pii": pii, "sub": sub}) as gateway:
        assert httpx.get(gateway.url + "/health/ready").json() == {"status": "ready"}
    assert gateway.error is None
    # The host's objects keep working after the server let its shares go.
    del gateway
    gc.collect()
    assert pii.redact("to a@b.io") == "to [R]"


@pytest.mark.parametrize(
    "detectors, message",
    [
        ({1: "x"}, "guardrail_detectors keys must be str, not int"),
        ({"pii": "x"}, "guardrail_detectors values must be RegexDetector, not str"),
        ({"pii": 3}, "guardrail_detectors values must be RegexDetector, not int"),
    ],
)
def test_serve_refuses_other_detector_values(detectors, message):
    plane = FakeControlPlane()
    with pytest.raises(TypeError, match="^" + message + "$"):
        gw.serve(plane, '{"host":"127.0.0.1","port":1}', guardrail_detectors=detectors)
    assert plane.calls == []
