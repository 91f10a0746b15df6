#!/usr/bin/env python3
"""Gateway host for bench/gateway_load.sh: a control plane that answers at once.

Serves 127.0.0.1 on --port (0 picks a free one), prints the port on stdout once listening, and
stops gracefully on SIGINT or SIGTERM. Requests to /v1/models must carry `Authorization: Bearer k`.
"""
import argparse
import json
import socket
import sys

import qvn_gateway_native as gateway

KEY = "k"
MODELS_JSON = json.dumps(
    {
        "object": "list",
        "data": [
            {"id": "bench-chat", "object": "model", "created": 1733788800, "owned_by": "bench"},
            {"id": "bench-embed", "object": "model", "created": 1733788800, "owned_by": "bench"},
        ],
    },
    separators=(",", ":"),
)
# The gateway writes the argument as compact JSON; comparing texts keeps the host's own cost
# out of the figures.
MODELS_ARGUMENT = json.dumps({"raw_key": KEY}, separators=(",", ":"))


class Refusal(Exception):
    def __init__(self, status, code, message, error_type):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type}
        )


class ControlPlane:
    """Every answer is a constant: what is measured is the gateway's path to Python and back."""

    def models(self, argument):
        if argument != MODELS_ARGUMENT and json.loads(argument).get("raw_key") != KEY:
            raise Refusal(401, "invalid_key", "The gateway key is not valid.", "authentication_error")
        return MODELS_JSON

    def readiness(self, argument):
        return "true"

    def close_thread_resources(self, argument):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--callback-permits", type=int, default=4)
    args = parser.parse_args()
    port = args.port or free_port()
    config = json.dumps(
        {
            "host": "127.0.0.1",
            "port": port,
            "callback_permits": args.callback_permits,
            "graceful_timeout_seconds": 2,
        }
    )

    def listening():
        print(port, flush=True)

    gateway.serve(ControlPlane(), config, on_listening=listening)
    print("gateway host stopped", file=sys.stderr)


if __name__ == "__main__":
    main()
