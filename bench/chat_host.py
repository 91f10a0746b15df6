#!/usr/bin/env python3
"""Gateway host for bench/chat_load.sh and bench/stream_memory.py: a control plane that answers at once.

Every request is admitted to one rung whose URL is --provider-url (the mock provider), streamed
when the client's body asks for it ("stream":true), collected otherwise; an embeddings request
(POST /v1/embeddings) to one rung at /v1/embeddings beside it, for two inputs. Every answer is a text
prepared at start-up, so what is measured is the gateway's own path (and its bridge to Python),
not the host's work. Serves 127.0.0.1 on --port (0 picks a free one), prints the port on stdout
once listening, and stops gracefully on SIGINT or SIGTERM.

With --capture, every Chat, Responses and Messages request is also captured: admit registers it
with a CaptureCollector (`begin_bytes`, under a request id of its own) whose Python sink only
counts the records, and the server taps its answer; the capture needs no settlement and no relay.
--capture-delivery picks the collector's delivery: "async" queues each record, "sync" finishes a
response only once the sink took its record; --capture-sink batch counts through
CaptureCollector.batched instead (groups of records per call, asynchronous). The count is printed
on standard error at the end. With --capture-sqlite PATH the same requests are captured into the
local SQLite store at PATH instead.
"""
import argparse
import itertools
import json
import os
import sys
import threading
import time

import qvn_gateway_native as gateway
from gateway_host import free_port

ALIAS = "bench-chat"


def rung(url, timeout_seconds):
    return {
        "provider": "openai",
        "deployment_id": "bench-dep",
        "exact_model_id": "",
        "dialect": "openai_compatible",
        "url": url,
        "headers": {"authorization": "Bearer provider-secret"},
        "model_id": "provider-model",
        "timeout_seconds": timeout_seconds,
        "upstream_payload": {
            "model": "provider-model",
            "stream": True,
            "stream_options": {"include_usage": True},
            "messages": [{"role": "user", "content": "Say hello."}],
        },
        "idempotency_key": "idem-bench",
    }


def admission(url, stream, timeout_seconds):
    return {
        "request_id": "req-bench",
        "alias": ALIAS,
        "alias_revision_id": "rev-1",
        "stream": stream,
        "include_usage": True,
        "exact_model_id": "canonical-model",
        "route_reason": "primary",
        "route": [rung(url, timeout_seconds)],
        "ignored_parameters": [],
        "maximum_total_attempts": 1,
        "maximum_same_deployment_attempts": 1,
        "output_guardrail": "off",
    }


def embeddings_admission(url, timeout_seconds):
    """The admit_embeddings record: one rung, whose answer must cover two inputs."""
    embedding_rung = dict(rung(url, timeout_seconds), deployment_id="bench-embed-dep",
                          upstream_payload={"model": "provider-embed", "input": ["Say hello.", "Bye."]})
    return {
        "request_id": "req-bench-embed",
        "alias": "bench-embed",
        "alias_revision_id": "rev-1",
        "exact_model_id": "canonical-embed",
        "route_reason": "primary",
        "route": [embedding_rung],
        "input_count": 2,
        "maximum_total_attempts": 1,
        "maximum_same_deployment_attempts": 1,
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class ControlPlane:
    """Constant answers. The only look at an argument is a substring test: the admit argument
    carries the client's body as a JSON string, so a streamed request holds \\"stream\\":true."""

    STREAM_MARK = '\\"stream\\":true'
    FIRST_ATTEMPT_MARK = '"attempt_ordinal":0,'

    def __init__(self, provider_url, timeout_seconds):
        self.admit_streamed = compact(admission(provider_url, True, timeout_seconds))
        self.admit_collected = compact(admission(provider_url, False, timeout_seconds))
        embeddings_url = provider_url.split("/v1/", 1)[0] + "/v1/embeddings"
        self.admitted_embeddings = compact(embeddings_admission(embeddings_url, timeout_seconds))
        self.started = compact({"attempt_id": "att-1", "route_depth": 0})
        self.exhausted = compact(
            {
                "exhausted": True,
                "known_unbilled": False,
                "failure": {"failure_class": "provider_internal", "safe_message": "the bench rung failed"},
            }
        )

    def authenticate(self, argument):
        return "{}"

    def admit(self, argument):
        return self.admit_streamed if self.STREAM_MARK in argument else self.admit_collected

    def admit_embeddings(self, argument):
        return self.admitted_embeddings

    def start_attempt(self, argument):
        # One rung, one attempt: a failed attempt ends the request instead of retrying it.
        return self.started if self.FIRST_ATTEMPT_MARK in argument else self.exhausted

    def settle(self, argument):
        return "{}"

    def abandon(self, argument):
        return "{}"

    def remember(self, argument):
        # A Responses answer is kept by nobody here; a missing remember would withhold its
        # response.completed.
        return "{}"

    def readiness(self, argument):
        return "true"

    def close_thread_resources(self, argument):
        pass


class CapturingControlPlane(ControlPlane):
    """The same answers, with every admitted text request registered for capture under a fresh
    request id (the prepared admission texts are split around theirs)."""

    REQUEST = (b'{"request_id":"%s","scope":{"organization_id":"org-bench","identity_id":"ident-bench",'
               b'"application_id":"app-bench"},"protocol":"chat_completions","model_id":"bench-chat",'
               b'"context":{"schema_version":1,"request":{"model":"bench-chat","messages":[{"role":"user",'
               b'"content":"Say hello."}]}}}')

    def __init__(self, provider_url, timeout_seconds, collector):
        super().__init__(provider_url, timeout_seconds)
        self.collector = collector
        self.ids = itertools.count()
        mark = '"request_id":"req-bench"'
        self.streamed_parts = self.admit_streamed.split(mark, 1)
        self.collected_parts = self.admit_collected.split(mark, 1)

    def admit(self, argument):
        request_id = "req-bench-%d" % next(self.ids)
        self.collector.begin_bytes(self.REQUEST % request_id.encode())
        head, tail = self.streamed_parts if self.STREAM_MARK in argument else self.collected_parts
        return head + '"request_id":"' + request_id + '"' + tail


class CountingSink:
    """Takes every record and counts it; nothing else. `batch` is the batch sink's form: a group
    of records per call, all taken."""

    def __init__(self):
        self.records = 0

    def __call__(self, record):
        self.records += 1

    def batch(self, records):
        self.records += len(records)
        return [True] * len(records)


def capture_config(delivery):
    return compact({
        "delivery": {"maximum_records": 4096, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": 4096,
        "maximum_pending_bytes": 128 << 20,
        "maximum_request_bytes": 1 << 20,
        "maximum_response_bytes": 64 << 10,
        "ttl_seconds": 60,
        "settlement_required": False,
        "asynchronous_delivery": delivery == "async",
    })


def write_metrics(path):
    """The gateway's metrics snapshot, rewritten every 200 ms (replaced whole, never half written)."""
    while True:
        text = gateway.metrics_snapshot_json()
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--provider-url", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--callback-permits", type=int, default=4)
    parser.add_argument("--max-active-requests", type=int, default=4096)
    parser.add_argument("--metrics-file", help="keep the gateway's metrics snapshot in this file")
    parser.add_argument("--timeout-seconds", type=float, default=30.0, help="the rung's and the request's timeout")
    parser.add_argument("--capture", action="store_true", help="capture every text request to a counting sink")
    parser.add_argument("--capture-delivery", choices=("async", "sync"),
                        help="the collector's delivery (default: async with --capture, sync with --capture-sqlite)")
    parser.add_argument("--capture-sink", choices=("one", "batch"), default="one",
                        help="a record per sink call, or CaptureCollector.batched's groups (asynchronous)")
    parser.add_argument("--capture-sqlite", help="capture every text request into this SQLite database")
    parser.add_argument("--capture-maximum-experiences", type=int, default=1_000_000,
                        help="the SQLite store's maximum_experiences for the scope (default 1,000,000)")
    args = parser.parse_args()
    port = args.port or free_port()
    config = compact(
        {
            "host": "127.0.0.1",
            "port": port,
            "callback_permits": args.callback_permits,
            "max_active_requests": args.max_active_requests,
            "request_timeout_seconds": max(args.timeout_seconds, 1.0),
            "time_to_first_token_seconds": max(args.timeout_seconds, 1.0),
            "graceful_timeout_seconds": 2,
        }
    )

    def listening():
        print(port, flush=True)

    if args.metrics_file:
        threading.Thread(target=write_metrics, args=(args.metrics_file,), name="metrics", daemon=True).start()

    if args.capture_sqlite:
        records = 4096
        capture = {
            "delivery": {"maximum_records": records, "maximum_bytes": 256 << 20, "maximum_record_bytes": 1 << 20},
            "maximum_pending_records": 4096,
            "maximum_pending_bytes": 64 << 20,
            "maximum_request_bytes": 1 << 20,
            "maximum_response_bytes": 1 << 20,
            "ttl_seconds": 60,
            "settlement_required": False,
            "asynchronous_delivery": args.capture_delivery == "async",
        }
        policy = {"scope": {"user_id": "ident-bench", "application_id": "app-bench"}, "enabled": True,
                  "maximum_experiences": args.capture_maximum_experiences, "maximum_storage_bytes": 1 << 40,
                  "maximum_experience_bytes": 1 << 20, "retention_seconds": 86_400}
        local = {"database_path": os.path.abspath(args.capture_sqlite),
                 "bindings": [{"alias": "bench", "policy": policy}], "queue_capacity": records}
        collector = gateway.CaptureCollector.sqlite(compact(capture), compact(local))
        plane = CapturingControlPlane(args.provider_url, args.timeout_seconds, collector)
        gateway.serve(plane, config, on_listening=listening, capture=collector)
        print("capture counts %s" % (collector.counts(),), file=sys.stderr)
    elif args.capture:
        sink = CountingSink()
        if args.capture_sink == "batch":
            collector = gateway.CaptureCollector.batched(capture_config("async"), sink.batch)
        else:
            collector = gateway.CaptureCollector(capture_config(args.capture_delivery or "async"), sink)
        plane = CapturingControlPlane(args.provider_url, args.timeout_seconds, collector)
        gateway.serve(plane, config, on_listening=listening, capture=collector)
        print("captured records: %d; counts %s" % (sink.records, collector.counts()), file=sys.stderr)
    else:
        gateway.serve(ControlPlane(args.provider_url, args.timeout_seconds), config, on_listening=listening)
    print("gateway host stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
