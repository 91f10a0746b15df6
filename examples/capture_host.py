#!/usr/bin/env python3
"""examples/host.py with capture: every Chat Completions, Responses and Messages exchange it
admits is captured and written, one record a line, to a JSON-lines file.

    PYTHONPATH=build/python /usr/bin/python3 examples/capture_host.py --capture-file captures.jsonl

The three steps a capturing host adds (docs/capture.md, "A capturing host, step by step"):
`admit` registers the request with `collector.begin`, under the `request_id` its admission
returns; the last `settle` of the request tells the collector what to keep; `abandon` drops a
capture whose request never reached an attempt. The gateway taps the response itself.
"""
import argparse
import json
import sys
import threading

import qvn_gateway_native as gateway

import host
from stand_in_provider import StandInProvider

# The record's protocol by the admit argument's "surface" (Chat sends none). `begin` takes
# "chat_completions" where CaptureResponse takes "chat".
PROTOCOLS = {None: "chat_completions", "responses": "responses", "messages": "messages"}
SCOPE = {"organization_id": "example-org", "identity_id": "example-identity", "application_id": "example-app"}
CAPTURE_CONFIG = {
    "delivery": {"maximum_records": 64, "maximum_bytes": 64 << 20, "maximum_record_bytes": 4 << 20},
    "maximum_pending_records": 256,
    "maximum_pending_bytes": 32 << 20,
    "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20,
    "ttl_seconds": 60,
    # The host decides in `settle` what is kept; without it every capture counts as settled.
    "settlement_required": True,
    # The end of a response only queues its record: the sink's pace never holds a client.
    "asynchronous_delivery": True,
}


class JsonLinesSink:
    """The collector's sink: called on the collector's own thread, one record (a str) a call.
    Returning takes the record; raising offers it again later."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def __call__(self, record_json):
        with self.lock:
            self.file.write(record_json + "\n")
            self.file.flush()


class CapturingControlPlane(host.ControlPlane):
    def __init__(self, upstream, collector):
        super().__init__(upstream)
        self.collector = collector

    def admit(self, argument):
        admitted = host.ControlPlane.admit(self, argument)  # a refusal raises: nothing to capture
        given, request_id = json.loads(argument), json.loads(admitted)["request_id"]
        context = {"schema_version": 1, "request": json.loads(given["body"])}
        if given.get("capture_session_id"):  # the client's x-session-id header
            context["session_id"] = given["capture_session_id"]
        # Registered before the admission is returned, under the id it returns: the gateway
        # finds the capture by that id when the response starts.
        if not self.collector.begin(json.dumps({
                "request_id": request_id, "scope": SCOPE, "protocol": PROTOCOLS[given.get("surface")],
                "model_id": host.MODEL, "context": context})):
            print("capture skipped for %s" % request_id, file=sys.stderr)
        return admitted

    def settle(self, argument):
        given = json.loads(argument)
        if given["finalize"]:  # the request's last attempt: keep the prompt, and the answer if it completed
            self.collector.settle(given["request_id"], True, given["outcome"] == "completed")
        return host.ControlPlane.settle(self, argument)

    def abandon(self, argument):
        self.collector.settle(json.loads(argument)["request_id"], False, False)
        return host.ControlPlane.abandon(self, argument)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--capture-file", required=True, help="the JSON-lines file records are appended to")
    args = parser.parse_args()

    stand_in = StandInProvider()
    upstream = host.Upstream(stand_in.url, "openai_compatible", "stand-in", {}, host.STAND_IN_SINGLE_MODELS)
    collector = gateway.CaptureCollector(json.dumps(CAPTURE_CONFIG), JsonLinesSink(args.capture_file))

    def listening():
        print("listening on http://%s:%d (Ctrl-C stops)" % (args.host, args.port), file=sys.stderr)

    # serve closes the collector when it stops, after the records still pending were delivered.
    gateway.serve(CapturingControlPlane(upstream, collector), json.dumps({"host": args.host, "port": args.port}),
                  on_listening=listening, capture=collector)
    stand_in.close()
    print("stopped; capture counts %s" % (collector.counts(),), file=sys.stderr)


if __name__ == "__main__":
    main()
