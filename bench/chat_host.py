#!/usr/bin/env python3
"""Gateway host for bench/chat_load.sh and bench/stream_memory.py: a control plane that answers at once.

Every request is admitted to one rung whose URL is --provider-url (the mock provider), streamed
when the client's body asks for it ("stream":true), collected otherwise; an embeddings request
(POST /v1/embeddings) to one rung at /v1/embeddings beside it, for two inputs. Every answer is a text
prepared at start-up, so what is measured is the gateway's own path (and its bridge to Python),
not the host's work. Serves 127.0.0.1 on --port (0 picks a free one), prints the port on stdout
once listening, and stops gracefully on SIGINT or SIGTERM.

With --capture-sqlite PATH every Chat request is captured into the local SQLite store at PATH: the
admission names a request id of its own, registered with the collector (the client's body as the
captured context) before the answer goes back, as a capturing host does.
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

    def __init__(self, provider_url, timeout_seconds, collector=None):
        self.collector = collector
        self.numbers = itertools.count()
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
        answer = self.admit_streamed if self.STREAM_MARK in argument else self.admit_collected
        if self.collector is None:
            return answer
        request_id = "req-bench-%d" % next(self.numbers)
        body = json.loads(json.loads(argument)["body"])
        self.collector.begin(compact({
            "request_id": request_id,
            "scope": {"organization_id": "bench-org", "identity_id": "bench-user", "application_id": "bench-app"},
            "protocol": "chat_completions",
            "model_id": None,
            "context": {"schema_version": 1, "request": body},
        }))
        return answer.replace('"req-bench"', '"%s"' % request_id, 1)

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
    parser.add_argument("--capture-sqlite", help="capture every Chat exchange into this SQLite database")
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

    collector = None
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
        }
        policy = {"scope": {"user_id": "bench-user", "application_id": "bench-app"}, "enabled": True,
                  "maximum_experiences": 1_000_000, "maximum_storage_bytes": 1 << 40,
                  "maximum_experience_bytes": 1 << 20, "retention_seconds": 86_400}
        local = {"database_path": os.path.abspath(args.capture_sqlite),
                 "bindings": [{"alias": "bench", "policy": policy}], "queue_capacity": records}
        collector = gateway.CaptureCollector.sqlite(compact(capture), compact(local))

    plane = ControlPlane(args.provider_url, args.timeout_seconds, collector)
    gateway.serve(plane, config, on_listening=listening, capture=collector)
    if collector is not None:
        print("capture counts %s" % (collector.counts(),), file=sys.stderr)
    print("gateway host stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
