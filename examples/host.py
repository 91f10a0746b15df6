#!/usr/bin/env python3
"""A small host that embeds the gateway data plane.

It keeps an in-memory control plane with one gateway key and a model list, serves on
127.0.0.1:8080 (see --host and --port) and stops on Ctrl-C.

    curl http://127.0.0.1:8080/health/live
    curl -H 'Authorization: Bearer sk-example' http://127.0.0.1:8080/v1/models
"""
import argparse
import json
import sys
import threading

import qvn_gateway_native as gateway

GATEWAY_KEY = "sk-example"
MODELS = [
    {"id": "example-chat", "object": "model", "created": 1733788800, "owned_by": "example"},
    {"id": "example-embed", "object": "model", "created": 1733788800, "owned_by": "example"},
]


class Refusal(Exception):
    """A control-plane refusal: the gateway sends `public_error_json` to the client."""

    def __init__(self, status, code, message, error_type="invalid_request_error"):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type}
        )


class ControlPlane:
    """Every method takes one JSON text and returns one JSON text."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0

    def _check_key(self, argument):
        if json.loads(argument).get("raw_key") != GATEWAY_KEY:
            raise Refusal(401, "invalid_key", "The gateway key is not valid.", "authentication_error")

    def models(self, argument):
        self._check_key(argument)
        with self.lock:
            self.requests += 1
        return json.dumps({"object": "list", "data": MODELS})

    def model_detail(self, argument):
        self._check_key(argument)
        model_id = json.loads(argument)["model_id"]
        for model in MODELS:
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
        return json.dumps({"object": "usage", "data": []})

    def usage_page(self, argument):
        return json.dumps({"html": "<!doctype html><title>Usage</title><p>No usage yet.</p>"})

    def close_thread_resources(self, argument):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args()
    config = json.dumps({"host": args.host, "port": args.port})
    print("qvn_gateway_native %s" % gateway.__version__, file=sys.stderr)

    def listening():
        print("listening on http://%s:%d (Ctrl-C stops)" % (args.host, args.port), file=sys.stderr)

    # serve blocks until SIGINT or SIGTERM, and returns after a graceful stop.
    gateway.serve(ControlPlane(), config, on_listening=listening)
    print("stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
