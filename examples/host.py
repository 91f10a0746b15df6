#!/usr/bin/env python3
"""A small host that embeds the gateway data plane and serves real completions.

The control plane below accepts one gateway key (sk-example), serves one chat model
(example-chat) and admits every Chat Completions, Responses and Messages request that carries
what its API requires (a 400 otherwise) to one provider rung; it counts a Messages request's
tokens roughly (POST /v1/messages/count_tokens). Image generations (example-image), embeddings
(example-embedding), transcriptions (example-transcribe), speech (example-speech) and
OpenAI-format decisions (example-decider) get one rung each too, and batches and files are kept
in memory. By default every rung is a stand-in OpenAI-compatible provider this script starts on
127.0.0.1 (examples/stand_in_provider.py); --upstream-url points the chat rung at a real
OpenAI-compatible or Anthropic Messages endpoint, with the key taken from $UPSTREAM_API_KEY (an
OpenAI-compatible one serves images, embeddings, transcriptions and speech too when their
provider models are named). /v1/models lists the models served.

    curl -H 'Authorization: Bearer sk-example' http://127.0.0.1:8080/v1/chat/completions \\
         -d '{"model": "example-chat", "messages": [{"role": "user", "content": "Hi"}]}'
    curl -H 'Authorization: Bearer sk-example' http://127.0.0.1:8080/v1/embeddings \\
         -d '{"model": "example-embedding", "input": ["Hi", "there"]}'

Every method of ControlPlane takes one JSON text and returns one JSON text; the gateway calls
them on its bridge threads. docs/control-plane.md describes each of them.
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import threading
import time
import uuid

import qvn_gateway_native as gateway

from stand_in_provider import StandInProvider

GATEWAY_KEY = "sk-example"
MODEL = "example-chat"
IMAGE_MODEL = "example-image"
EMBEDDING_MODEL = "example-embedding"
ALIAS_REVISION = "example-rev-1"
TRANSCRIPTION_MODEL = "example-transcribe"
SPEECH_MODEL = "example-speech"
DECISION_MODEL = "example-decider"
# What each API requires of a request body, by the admit argument's "surface" (None for Chat).
# A request missing one is refused with 400, which the gateway words in that API's error shape.
REQUIRED = {None: ("model", "messages"), "responses": ("model", "input"),
            "messages": ("model", "max_tokens", "messages")}
STAND_IN_SINGLE_MODELS = {IMAGE_MODEL: "stand-in-image", EMBEDDING_MODEL: "stand-in-embedding",
                          TRANSCRIPTION_MODEL: "stand-in-transcribe", SPEECH_MODEL: "stand-in-speech",
                          DECISION_MODEL: "stand-in-decider"}


class Refusal(Exception):
    """A control-plane refusal: the gateway answers the client with this public error."""

    def __init__(self, status, code, message, error_type="invalid_request_error", param=None):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type, "param": param})


class Upstream:
    """Where the one rung goes: a URL, the provider's wire format, its model name and headers."""

    def __init__(self, url, dialect, model, headers, single_models=None):
        self.url, self.dialect, self.model, self.headers = url, dialect, model, headers
        # The provider models of the image and embedding rungs, by client model; one left out
        # is not served.
        self.single_models = single_models or {}

    @classmethod
    def real(cls, url, kind, model, key, single_models=None):
        if kind == "anthropic":
            return cls(url, "anthropic_messages", model, {"x-api-key": key, "anthropic-version": "2023-06-01"})
        return cls(url, "openai_compatible", model, {"authorization": "Bearer " + key}, single_models)

    def single_url(self, path):
        """The URL of an OpenAI-style endpoint beside the chat one ("/v1/embeddings")."""
        base = self.url.split("/v1/", 1)[0]
        return base + path


class ControlPlane:
    def __init__(self, upstream):
        self.upstream = upstream
        # The models this host serves: the chat model and each single-answer model with a rung.
        self.served = [{"id": model, "object": "model", "created": 1733788800, "owned_by": "example"}
                       for model in [MODEL, *upstream.single_models]]
        self.lock = threading.Lock()
        self.requests = 0
        self.totals = {"input_tokens": 0, "output_tokens": 0}
        self.files = {}
        self.batches = {}

    # ---- The request path, in the order a request calls it ------------------------------------

    def authenticate(self, argument):
        if json.loads(argument).get("raw_key") != GATEWAY_KEY:
            raise Refusal(401, "invalid_key", "The gateway key is not valid.", "authentication_error")
        return "{}"

    def claim_scope(self, argument):
        """Only for a request with an Idempotency-Key header: the key's scope for replays."""
        given = json.loads(argument)
        return json.dumps({
            "organization_id": "example-org",
            "identity_id": "example-identity",
            "alias_revision_id": ALIAS_REVISION,
            "surface": given.get("surface", "chat_completions"),
            "caller_operation_sha256": sha256(given["idempotency_key"]),
            "canonical_request_sha256": sha256(given["body"]),
            "guardrail_revision": None,
        })

    def admit(self, argument):
        """Reads the client's body and answers the admission: one rung, no guardrails."""
        given = json.loads(argument)
        surface = given.get("surface")  # "responses" or "messages"; Chat sends none
        try:
            body = json.loads(given["body"])
        except ValueError:
            raise Refusal(400, "invalid_json", "Request body must contain valid JSON.")
        require(body, REQUIRED[surface])
        if body.get("model") != MODEL:
            raise Refusal(404, "model_not_found", "The model does not exist; use %s." % MODEL)
        stream = body.get("stream") is True
        include_usage = surface is None and bool((body.get("stream_options") or {}).get("include_usage"))
        with self.lock:
            self.requests += 1
        rung = {
            "provider": "example",
            "deployment_id": "example-deployment",
            "dialect": self.upstream.dialect,
            "url": self.upstream.url,
            "headers": self.upstream.headers,
            "model_id": self.upstream.model,
            "timeout_seconds": 60.0,
            "upstream_payload": provider_payload(self.upstream, surface, body),
            "idempotency_key": uuid.uuid4().hex,
        }
        return json.dumps({
            "request_id": "req_" + uuid.uuid4().hex,
            "alias": MODEL,
            "alias_revision_id": ALIAS_REVISION,
            "stream": stream,
            "include_usage": include_usage,
            "exact_model_id": self.upstream.model,
            "route_reason": "primary",
            "route": [rung],
            "ignored_parameters": [],
            "maximum_total_attempts": 1,
            "maximum_same_deployment_attempts": 1,
        })

    def admit_images(self, argument):
        """POST /v1/images/generations: the rung's request is the client's, for the provider's
        model; the gateway checks that the answer holds the "n" images asked for."""
        body = self._single_body(argument, IMAGE_MODEL)
        count = body.get("n", 1)
        if type(count) is not int or not 1 <= count <= 10:
            raise Refusal(400, "invalid_request", "n must be an integer from 1 to 10.")
        return self._single_admission(IMAGE_MODEL, "/v1/images/generations", body, "image_count", count)

    def admit_embeddings(self, argument):
        """POST /v1/embeddings: the gateway checks that the answer covers every input once."""
        body = self._single_body(argument, EMBEDDING_MODEL)
        given = body.get("input")
        if isinstance(given, str) or (isinstance(given, list) and given and all(type(t) is int for t in given)):
            count = 1  # one text, or one text as tokens
        elif isinstance(given, list) and given:
            count = len(given)
        else:
            raise Refusal(400, "invalid_request", "input must be a text or a non-empty list.")
        return self._single_admission(EMBEDDING_MODEL, "/v1/embeddings", body, "input_count", count)

    def admit_transcription(self, argument):
        """POST /v1/audio/transcriptions: the upload's fields (the gateway already measured and
        hashed the audio, described under "file") become the provider's multipart fields; the
        provider may bill at most the measured duration."""
        try:
            upload = json.loads(json.loads(argument)["upload"])
        except ValueError:
            raise Refusal(400, "invalid_request", "The upload fields are not JSON.")
        self._check_model(upload.get("model"), TRANSCRIPTION_MODEL)
        described = upload.pop("file")
        fields = {key: value for key, value in upload.items() if isinstance(value, (str, int, float, list))}
        fields["model"] = self.upstream.single_models[TRANSCRIPTION_MODEL]
        return self._audio_admission(TRANSCRIPTION_MODEL, "/v1/audio/transcriptions", fields,
                                     maximum_audio_milli=described["duration_milli"],
                                     response_format=upload.get("response_format"))

    def admit_speech(self, argument):
        """POST /v1/audio/speech: billed by the characters of its input."""
        body = self._single_body(argument, SPEECH_MODEL)
        text = body.get("input")
        if not isinstance(text, str) or not text:
            raise Refusal(400, "invalid_request", "input must be a non-empty text.")
        payload = {**body, "model": self.upstream.single_models[SPEECH_MODEL]}
        return self._audio_admission(SPEECH_MODEL, "/v1/audio/speech", payload, input_characters=len(text))

    def _check_model(self, given, model):
        if given != model or model not in self.upstream.single_models:
            raise Refusal(404, "model_not_found", "The model does not exist; use %s." % model)

    def _audio_admission(self, model, path, payload, **members):
        admitted = json.loads(self._single_admission(model, path, payload, "billing_modes", ["metered"]))
        admitted["route"][0]["upstream_payload"] = payload
        admitted.update(members)
        return json.dumps(admitted)

    def admit_openai_decisions(self, argument):
        """POST /v1/decisions: {"model", "questions"}; the gateway checks every answer against its
        question before the client sees it."""
        body = self._single_body(argument, DECISION_MODEL)
        questions = body.get("questions")
        if not isinstance(questions, list) or not questions or not all(
                isinstance(q, dict) and q.get("type") in ("choice", "score", "predicate") for q in questions):
            raise Refusal(400, "invalid_request", "questions must be a non-empty list of choice, score or "
                          "predicate questions.")
        admission = json.loads(self._single_admission(DECISION_MODEL, "/v1/decisions", body, None, None))
        admission["route"][0]["dialect"] = "openai_responses"
        admission.update({"wire": "openai", "openai_questions": questions})
        return json.dumps(admission)

    def _single_body(self, argument, model):
        try:
            body = json.loads(json.loads(argument)["body"])
        except ValueError:
            raise Refusal(400, "invalid_json", "Request body must contain valid JSON.")
        if not isinstance(body, dict) or body.get("model") != model or model not in self.upstream.single_models:
            raise Refusal(404, "model_not_found", "The model does not exist; use %s." % model)
        return body

    def _single_admission(self, model, path, body, count_key, count):
        with self.lock:
            self.requests += 1
        provider_model = self.upstream.single_models[model]
        rung = {
            "provider": "example",
            "deployment_id": "example-" + model.split("-", 1)[1],
            "dialect": "openai_compatible",
            "url": self.upstream.single_url(path),
            "headers": self.upstream.headers,
            "model_id": provider_model,
            "timeout_seconds": 60.0,
            "upstream_payload": {**body, "model": provider_model},
            "idempotency_key": uuid.uuid4().hex,
        }
        return json.dumps({
            "request_id": "req_" + uuid.uuid4().hex,
            "alias": model,
            "alias_revision_id": ALIAS_REVISION,
            "exact_model_id": provider_model,
            "route_reason": "primary",
            "route": [rung],
            **({count_key: count} if count_key else {}),
            "maximum_total_attempts": 1,
            "maximum_same_deployment_attempts": 1,
        })

    def start_attempt(self, argument):
        """The rung to try next: the only one first, then nothing (the request fails)."""
        given = json.loads(argument)
        if given["attempt_ordinal"] == 0:
            return json.dumps({"attempt_id": given["request_id"] + "-1", "route_depth": 0})
        return json.dumps({"exhausted": True})

    def settle(self, argument):
        """How an attempt ended, with its usage; a real host bills it here."""
        usage = json.loads(argument).get("usage") or {}
        with self.lock:
            for key in self.totals:
                self.totals[key] += usage.get(key) or 0
        return "{}"

    def abandon(self, argument):
        """A request that ended with no attempt left to settle."""
        return "{}"

    def remember(self, argument):
        """A Responses answer the client may continue later. This host keeps nothing, so it continues
        nothing; docs/control-plane.md (`remember`) shows a host that does, for each caller alone."""
        return "{}"

    def count_tokens(self, argument):
        """POST /v1/messages/count_tokens: {"input_tokens": N} for a Messages body. A rough count,
        the words of its texts (what the stand-in bills), not the provider's tokenizer."""
        try:
            body = json.loads(json.loads(argument)["body"])
        except ValueError:
            raise Refusal(400, "invalid_json", "Request body must contain valid JSON.")
        require(body, ("model", "messages"))
        if body.get("model") != MODEL:
            raise Refusal(404, "model_not_found", "The model does not exist; use %s." % MODEL)
        texts = [text_of(body.get("system"))]
        texts += [text_of(m.get("content")) for m in body["messages"] if isinstance(m, dict)]
        return json.dumps({"input_tokens": sum(len(text.split()) for text in texts)})

    # ---- Batches and files: kept in memory, answered as {"status", "body"} envelopes -------------

    def _owner(self, argument):
        given = json.loads(argument)
        return given, given.get("bearer_key") == GATEWAY_KEY

    def file_create(self, argument):
        given, _ = self._owner(argument)  # "authenticate" already checked the key
        content = base64.b64decode(given["content_b64"])
        file = {"id": "file-" + uuid.uuid4().hex[:24], "object": "file", "bytes": len(content),
                "created_at": int(time.time()), "filename": given["filename"], "purpose": given["purpose"]}
        with self.lock:
            self.files[file["id"]] = (file, given["content_b64"])
        return envelope(200, file)

    def file_retrieve(self, argument):
        given, owner = self._owner(argument)
        with self.lock:
            found = self.files.get(given["file_id"]) if owner else None
        return envelope(200, found[0]) if found else not_found("file", owner)

    def file_content(self, argument):
        given, owner = self._owner(argument)
        with self.lock:
            found = self.files.get(given["file_id"]) if owner else None
        return envelope(200, {"content_b64": found[1]}) if found else not_found("file", owner)

    def batch_create(self, argument):
        given, _ = self._owner(argument)
        with self.lock:
            if given.get("input_file_id") not in self.files:
                return envelope(400, error_body("input_file_id must name an uploaded file."))
            batch = {"id": "batch_" + uuid.uuid4().hex[:24], "object": "batch", "endpoint": given.get("endpoint"),
                     "input_file_id": given["input_file_id"], "completion_window": "24h", "status": "validating",
                     "created_at": int(time.time()), "metadata": given.get("metadata"), "errors": None}
            self.batches[batch["id"]] = batch
        return envelope(200, batch)

    def batch_retrieve(self, argument):
        given, owner = self._owner(argument)
        with self.lock:
            found = self.batches.get(given["batch_id"]) if owner else None
        return envelope(200, found) if found else not_found("batch", owner)

    def batch_cancel(self, argument):
        given, owner = self._owner(argument)
        with self.lock:
            found = self.batches.get(given["batch_id"]) if owner else None
            if found:
                found["status"] = "cancelled"
        return envelope(200, found) if found else not_found("batch", owner)

    def batch_list(self, argument):
        given, owner = self._owner(argument)
        if not owner:
            return not_found("batch", owner)
        with self.lock:
            batches = sorted(self.batches.values(), key=lambda b: b["id"])
        if "after" in given:
            batches = [b for b in batches if b["id"] > given["after"]]
        page = batches[:given.get("limit", 20)]
        return envelope(200, {"object": "list", "data": page, "first_id": page[0]["id"] if page else None,
                              "last_id": page[-1]["id"] if page else None, "has_more": len(batches) > len(page)})

    # ---- The operational endpoints -------------------------------------------------------------

    def models(self, argument):
        self.authenticate(argument)
        return json.dumps({"object": "list", "data": self.served})

    def model_detail(self, argument):
        self.authenticate(argument)
        model_id = json.loads(argument)["model_id"]
        for model in self.served:
            if model["id"] == model_id:
                return json.dumps(model)
        raise Refusal(404, "model_not_found", "The model does not exist.")

    def readiness(self, argument):
        return "true"

    def metrics_json(self, argument):
        with self.lock:
            return json.dumps({"host_requests": self.requests, "data_plane": json.loads(gateway.metrics_snapshot_json())})

    def metrics_text(self, argument):
        with self.lock:
            text = "# TYPE example_host_requests counter\nexample_host_requests_total %d\n" % self.requests
        return json.dumps({"text": text})

    def usage_json(self, argument):
        with self.lock:
            return json.dumps({"object": "usage", "requests": self.requests, **self.totals})

    def usage_page(self, argument):
        with self.lock:
            line = "%d requests, %d input and %d output tokens" % (
                self.requests, self.totals["input_tokens"], self.totals["output_tokens"])
        return json.dumps({"html": "<!doctype html><title>Usage</title><p>%s</p>" % line})

    def close_thread_resources(self, argument):
        pass


def require(body, keys):
    """Refuses a body that is not an object or lacks one of `keys` (null counts as missing)."""
    if not isinstance(body, dict):
        raise Refusal(400, "invalid_request", "The request body must be a JSON object.")
    for key in keys:
        if body.get(key) is None:
            raise Refusal(400, "missing_required_parameter", "Missing required parameter: '%s'." % key, param=key)


def envelope(status, body):
    return json.dumps({"status": status, "body": body})


def error_body(message, code="invalid_request", error_type="invalid_request_error"):
    return {"error": {"message": message, "type": error_type, "param": None, "code": code}}


def not_found(kind, owner):
    if not owner:
        return envelope(401, error_body("The gateway key is not valid.", "invalid_key", "authentication_error"))
    return envelope(404, error_body("No such %s." % kind, "not_found"))


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def provider_payload(upstream, surface, body):
    """The provider request for a client body (`surface` None for Chat). The gateway posts it
    as it is and never translates a request, so the host does; it always asks for a stream (the
    gateway reads provider streams) and, from a Chat provider, for the usage."""
    if upstream.dialect == "openai_compatible":
        return chat_payload(surface, body, upstream.model)
    if surface == "messages":
        return {**body, "model": upstream.model, "stream": True}
    system, turns, max_tokens = conversation(surface, body)
    payload = {"model": upstream.model, "stream": True, "max_tokens": max_tokens or 1024,
               "messages": [{"role": role, "content": text} for role, text in turns]}
    if system:
        payload["system"] = system
    return payload


def chat_payload(surface, body, model):
    """The Chat Completions request for a client's body. `surface` is the admit argument's
    "surface": None for Chat, "responses" or "messages"."""
    def text(content):  # a string, or a list of parts that carry "text"
        if isinstance(content, str):
            return content
        return "".join(part.get("text", "") for part in content or [] if isinstance(part, dict))

    asks = {"model": model, "stream": True, "stream_options": {"include_usage": True}}
    if surface is None:  # already a Chat request: ask for the stream and the usage
        return {**body, **asks}
    if surface == "responses":
        given = body.get("input")
        turns = [{"role": "user", "content": given}] if isinstance(given, str) else given or []
        system, limit = body.get("instructions"), body.get("max_output_tokens")
    else:  # "messages"
        turns, limit = body.get("messages") or [], body.get("max_tokens")
        system = text(body.get("system"))
    messages = [{"role": "system", "content": system}] if system else []
    messages += [{"role": turn["role"], "content": text(turn.get("content"))} for turn in turns
                 if isinstance(turn, dict) and turn.get("role") in ("user", "assistant")]
    payload = {**asks, "messages": messages}
    if limit:
        payload["max_tokens"] = limit
    return payload


def conversation(surface, body):
    """(system text, [(role, text)], max tokens) of a Chat or Responses body."""
    if surface == "responses":
        given = body.get("input")
        items = [{"role": "user", "content": given}] if isinstance(given, str) else given or []
        system, max_tokens = body.get("instructions"), body.get("max_output_tokens")
    else:
        items = body.get("messages") or []
        system = "\n".join(text_of(m.get("content")) for m in items
                           if isinstance(m, dict) and m.get("role") in ("system", "developer"))
        max_tokens = body.get("max_completion_tokens") or body.get("max_tokens")
    turns = [(m["role"], text_of(m.get("content"))) for m in items
             if isinstance(m, dict) and m.get("role") in ("user", "assistant")]
    return system or None, turns, max_tokens


def text_of(content):
    """The text of a message content: a string or a list of parts that carry "text"."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--upstream-url", help="a real provider URL instead of the stand-in, e.g. "
                        "https://api.openai.com/v1/chat/completions or https://api.anthropic.com/v1/messages")
    parser.add_argument("--upstream-format", choices=["openai", "anthropic"], default="openai",
                        help="the provider's wire format (default: openai, i.e. OpenAI-compatible Chat Completions)")
    parser.add_argument("--upstream-model", help="the provider's model name (required with --upstream-url)")
    parser.add_argument("--upstream-image-model", help="the OpenAI-compatible provider's image model, which "
                        "serves %s (none: not served with --upstream-url)" % IMAGE_MODEL)
    parser.add_argument("--upstream-embedding-model", help="the OpenAI-compatible provider's embedding model, "
                        "which serves %s (none: not served with --upstream-url)" % EMBEDDING_MODEL)
    parser.add_argument("--upstream-transcription-model", help="the OpenAI-compatible provider's transcription "
                        "model, which serves %s (none: not served with --upstream-url)" % TRANSCRIPTION_MODEL)
    parser.add_argument("--upstream-speech-model", help="the OpenAI-compatible provider's speech model, which "
                        "serves %s (none: not served with --upstream-url)" % SPEECH_MODEL)
    args = parser.parse_args()

    stand_in = None
    if args.upstream_url:
        key = os.environ.get("UPSTREAM_API_KEY")
        if not key or not args.upstream_model:
            parser.error("--upstream-url needs --upstream-model and the provider key in $UPSTREAM_API_KEY")
        single_models = {client: provider for client, provider in (
            (IMAGE_MODEL, args.upstream_image_model), (EMBEDDING_MODEL, args.upstream_embedding_model),
            (TRANSCRIPTION_MODEL, args.upstream_transcription_model), (SPEECH_MODEL, args.upstream_speech_model))
            if provider}
        upstream = Upstream.real(args.upstream_url, args.upstream_format, args.upstream_model, key, single_models)
    else:
        stand_in = StandInProvider()
        upstream = Upstream(stand_in.url, "openai_compatible", "stand-in", {}, STAND_IN_SINGLE_MODELS)

    config = json.dumps({"host": args.host, "port": args.port})
    print("qvn_gateway_native %s, provider %s" % (gateway.__version__, upstream.url), file=sys.stderr)

    def listening():
        print("listening on http://%s:%d (Ctrl-C stops)" % (args.host, args.port), file=sys.stderr)

    # serve blocks until SIGINT or SIGTERM, and returns after a graceful stop.
    gateway.serve(ControlPlane(upstream), config, on_listening=listening)
    if stand_in:
        stand_in.close()
    print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
