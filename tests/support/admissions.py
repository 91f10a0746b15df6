"""Control-plane answers for the text routes: admissions, rungs, start_attempt replies, and a
scripted control plane that serves a whole request (authenticate, admit, start_attempt, settle,
abandon) while recording every argument it was given.

The keys are the admission and rung readers' own (src/admission/admission.cpp, wire.cpp); only
what a test passes differs from the defaults below.
"""
from __future__ import annotations

import json
import threading
from typing import Any, Callable, Iterable

from support.gateway import FakeControlPlane


def rung(url: str, *, provider: str = "openai", deployment_id: str = "dep-0", dialect: str = "openai_compatible",
         model_id: str = "provider-model", exact_model_id: str = "", timeout_seconds: float = 30.0,
         headers: dict | None = None, payload: Any = None, **extra: Any) -> dict:
    """One rung (DeploymentWire) in object form. `payload` is the provider request body; by
    default a streamed Chat Completions request for the rung's model."""
    value = {
        "provider": provider,
        "deployment_id": deployment_id,
        "exact_model_id": exact_model_id,
        "dialect": dialect,
        "url": url,
        "headers": headers if headers is not None else {"authorization": "Bearer provider-secret"},
        "model_id": model_id,
        "timeout_seconds": timeout_seconds,
        "upstream_payload": payload if payload is not None else {
            "model": model_id, "stream": True, "stream_options": {"include_usage": True},
            "messages": [{"role": "user", "content": "hi"}]},
        "idempotency_key": "idem-" + deployment_id,
    }
    value.update(extra)
    return value


def admission(route: list[dict], *, request_id: str = "req-1", alias: str = "test-alias",
              alias_revision_id: str = "rev-1", stream: bool = False, include_usage: bool = False,
              maximum_total_attempts: int = 2, maximum_same_deployment_attempts: int = 1,
              output_guardrail: str = "off", **extra: Any) -> dict:
    """An admission in object form."""
    value = {
        "request_id": request_id,
        "alias": alias,
        "alias_revision_id": alias_revision_id,
        "stream": stream,
        "include_usage": include_usage,
        "exact_model_id": "canonical-model",
        "route_reason": "primary",
        "route": route,
        "ignored_parameters": [],
        "maximum_total_attempts": maximum_total_attempts,
        "maximum_same_deployment_attempts": maximum_same_deployment_attempts,
        "output_guardrail": output_guardrail,
    }
    value.update(extra)
    return value


def replay_key(*, alias_revision_id: str = "rev-1", canonical_request_sha256: str = "c" * 64,
               guardrail_revision: str | None = None) -> dict:
    """A claim_scope answer (replay::ReplayKey)."""
    return {
        "organization_id": "org-1",
        "identity_id": "ident-1",
        "alias_revision_id": alias_revision_id,
        "surface": "chat_completions",
        "caller_operation_sha256": "a" * 64,
        "canonical_request_sha256": canonical_request_sha256,
        "guardrail_revision": guardrail_revision,
    }


def start(attempt_id: str, route_depth: int) -> str:
    return json.dumps({"attempt_id": attempt_id, "route_depth": route_depth})


def exhausted(failure: dict | None = None, known_unbilled: bool = False) -> str:
    return json.dumps({"exhausted": True, "known_unbilled": known_unbilled, "failure": failure})


def failure(failure_class: str, safe_message: str, **extra: Any) -> dict:
    value = {"failure_class": failure_class, "safe_message": safe_message}
    value.update(extra)
    return value


def in_order(*answers: Any) -> Callable[[str], Any]:
    """Answers in turn, repeating the last one; each may itself be a str, an exception or a callable."""
    it = iter(answers)
    last = [None]
    lock = threading.Lock()

    def answer(argument):
        with lock:
            try:
                last[0] = next(it)
            except StopIteration:
                pass
            current = last[0]
        if isinstance(current, BaseException):
            raise current
        if callable(current):
            return current(argument)
        return current

    return answer


def attempts(depths: Iterable[int]) -> Callable[[str], str]:
    """start_attempt answers reserving the given depths in turn, by the argument's
    "attempt_ordinal" ("att-1" for ordinal 0, ...); once they are used up, the request is
    exhausted. Every request starts again from the first depth."""
    depths = list(depths)

    def answer(argument):
        ordinal = json.loads(argument)["attempt_ordinal"]
        if ordinal < len(depths):
            return start("att-%d" % (ordinal + 1), depths[ordinal])
        return exhausted(failure("provider_internal", "all exact-model deployments are unavailable"))

    return answer


class ChatControlPlane(FakeControlPlane):
    """A control plane that admits one route and settles whatever it is told; the script can
    replace any method. `arguments(method)` gives the parsed arguments in call order."""

    def __init__(self, admitted: dict, script: dict | None = None, depths: Iterable[int] | None = None):
        base = {
            "authenticate": "{}",
            "admit": json.dumps(admitted),
            "start_attempt": attempts(depths if depths is not None else range(len(admitted["route"]))),
            "settle": "{}",
            "abandon": "{}",
            "claim_scope": json.dumps(replay_key(alias_revision_id=admitted["alias_revision_id"])),
            "readiness": "true",
        }
        base.update(script or {})
        super().__init__(base)
        self.admitted = admitted


class SingleAnswerPlane(FakeControlPlane):
    """A control plane that admits `admitted` on a single-answer route's admission `method` (a
    record, or a prepared answer: a text or a callable) and settles whatever it is told; the
    script can replace any method. The attempts reserve `depths`, by default every rung of a
    record, else the first."""

    def __init__(self, method: str, admitted, script: dict | None = None, depths: Iterable[int] | None = None):
        if depths is None:
            depths = range(len(admitted["route"])) if isinstance(admitted, dict) else [0]
        base = {"authenticate": "{}", method: json.dumps(admitted) if isinstance(admitted, dict) else admitted,
                "start_attempt": attempts(depths), "settle": "{}", "abandon": "{}"}
        base.update(script or {})
        super().__init__(base)
