import inspect
import json
import threading

import pytest

import qvn_gateway_native as gw


def test_module_docstring_and_attributes():
    assert gw.__doc__ == "The qvn_gateway_native extension module."
    assert gw.__version__ == "0.3.150"
    assert gw.AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION == 1
    assert gw.GUARDRAIL_CONTRACT_VERSION == 3
    assert gw.MODEL_STAGE_CONTRACT_VERSION == 1


def test_names_are_registered_in_order():
    expected_order = [
        "ShutdownHandle", "RegexDetector", "CaptureCollector", "CaptureResponse",
        "shutdown_handle", "serve", "metrics_snapshot_json", "encode_chat_fixture",
        "encode_responses_fixture", "completed_responses_fixture", "normalize_stream_fixture",
        "failure_public_error_fixture",
        "AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION", "GUARDRAIL_CONTRACT_VERSION",
        "MODEL_STAGE_CONTRACT_VERSION",
    ]
    present = [n for n in list(vars(gw)) if n in expected_order]
    assert present == [n for n in expected_order if n in present]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("shutdown_handle", "()"),
        ("normalize_stream_fixture", "(dialect, chunks_json)"),
        ("failure_public_error_fixture", "(failure_class, safe_message)"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(gw, name).__text_signature__ == signature
    assert str(inspect.signature(getattr(gw, name))) == signature


def test_shutdown_handle_surface():
    with pytest.raises(TypeError):
        gw.ShutdownHandle()
    assert gw.ShutdownHandle.__doc__.startswith("Embedder-owned stop signal for one `serve` call.")
    assert gw.shutdown_handle.__doc__ == "Create one stop handle to pass to `serve`."
    a, b = gw.shutdown_handle(), gw.shutdown_handle()
    assert a is not b
    assert gw.ShutdownHandle.request_shutdown.__text_signature__ == "($self)"
    assert gw.ShutdownHandle.request_shutdown.__doc__ == "Request one graceful stop; later calls are no-ops."
    assert str(inspect.signature(a.request_shutdown)) == "()"
    # Any number of calls, from any thread, each returning None.
    results = []
    threads = [threading.Thread(target=lambda: results.append(a.request_shutdown())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [None] * 8
    assert b.request_shutdown() is None


def payload(failure_class, message="m"):
    text = gw.failure_public_error_fixture(failure_class, message)
    return text, json.loads(text)


@pytest.mark.parametrize(
    "failure_class, status, code, error_type, retry_after",
    [
        ("invalid_request", 400, "invalid_request", "invalid_request_error", None),
        ("unsupported_capability", 400, "unsupported_capability", "invalid_request_error", None),
        ("authentication", 401, "invalid_key", "authentication_error", None),
        ("authorization", 403, "model_not_granted", "permission_error", None),
        ("quota_exceeded", 429, "insufficient_quota", "insufficient_quota", 3600),
        ("throttled", 429, "unavailable_route", "api_error", 5),
        ("transport", 502, "all_routes_failed", "api_error", None),
        ("timeout", 503, "deadline_exceeded", "api_error", 2),
        ("provider_authentication", 502, "all_routes_failed", "api_error", None),
        ("provider_not_found", 502, "all_routes_failed", "api_error", None),
        ("provider_quota", 502, "all_routes_failed", "api_error", None),
        ("refusal", 400, "refusal", "invalid_request_error", None),
        ("empty_completion", 400, "empty_completion", "invalid_request_error", None),
        ("malformed_response", 502, "all_routes_failed", "api_error", None),
        ("provider_internal", 502, "all_routes_failed", "api_error", None),
        ("cancelled", 499, "request_cancelled", "api_error", None),
        ("guardrail", 400, "content_filter", "invalid_request_error", None),
        ("internal", 502, "all_routes_failed", "api_error", None),
        ("unavailable", 503, "gateway_unavailable", "api_error", 2),
    ],
)
def test_failure_public_error_fixture_maps_every_class(failure_class, status, code, error_type, retry_after):
    text, body = payload(failure_class, "do \"this\"\n é")
    assert list(body)[:6] == ["status_code", "code", "message", "error_type", "param", "retry_after_seconds"]
    assert body["status_code"] == status
    assert body["code"] == code
    assert body["error_type"] == error_type
    assert body["retry_after_seconds"] == retry_after
    assert body["message"] == "do \"this\"\n é"
    assert "known_unbilled" not in body
    assert " " not in text.replace(body["message"], "").replace("do \\\"this\\\"\\n é", "")
    if failure_class == "refusal":
        assert list(body)[-1] == "refusal_reason" and body["refusal_reason"] == "unspecified"


def test_failure_public_error_fixture_exact_text():
    assert gw.failure_public_error_fixture("throttled", "slow down") == (
        '{"status_code":429,"code":"unavailable_route","message":"slow down",'
        '"error_type":"api_error","param":null,"retry_after_seconds":5}'
    )


def test_failure_public_error_fixture_errors():
    with pytest.raises(ValueError, match="^unknown failure class: Quota_exceeded$"):
        gw.failure_public_error_fixture("Quota_exceeded", "m")
    with pytest.raises(TypeError, match="failure_class"):
        gw.failure_public_error_fixture(3, "m")
    with pytest.raises(TypeError, match="safe_message"):
        gw.failure_public_error_fixture("timeout", b"m")
    with pytest.raises(TypeError):
        gw.failure_public_error_fixture("timeout")
    # keywords work too
    assert json.loads(gw.failure_public_error_fixture(safe_message="x", failure_class="timeout"))["status_code"] == 503
