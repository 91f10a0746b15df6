"""A gateway process capturing into a local SQLite database, for the durability test: it serves
Chat Completions from a fake provider, registers every admitted request with a
`CaptureCollector.sqlite` collector, prints "listening <port>" once it serves and then, every few
milliseconds, "acknowledged <n>" with the collector's count of deliveries the store committed.

Run as `python3 -m support.sqlite_capture_gateway <database path>` with tests/ and the module's
folder on PYTHONPATH. It runs until it is killed.
"""
import itertools
import json
import sys
import threading
import time

import qvn_gateway_native as gw
from support.admissions import ChatControlPlane, admission, rung
from support.fake_provider_server import FakeProvider, openai_stream_reply
from support.gateway import RunningGateway

CONFIG = {
    "delivery": {"maximum_records": 64, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
    "maximum_pending_records": 256,
    "maximum_pending_bytes": 32 << 20,
    "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20,
    "ttl_seconds": 60,
    "settlement_required": False,
}


def local(path):
    policy = {"scope": {"user_id": "ident", "application_id": "app"}, "enabled": True,
              "maximum_experiences": 1_000_000, "maximum_storage_bytes": 1 << 40,
              "maximum_experience_bytes": 1 << 20, "retention_seconds": 86_400}
    return json.dumps({"database_path": path, "bindings": [{"alias": "main", "policy": policy}],
                       "queue_capacity": CONFIG["delivery"]["maximum_records"]})


def main():
    path = sys.argv[1]
    collector = gw.CaptureCollector.sqlite(json.dumps(CONFIG), local(path))
    provider = FakeProvider([openai_stream_reply(["Hel", "lo"], usage=(7, 3))])
    provider.__enter__()
    numbers = itertools.count()
    lock = threading.Lock()

    def admit(argument):
        with lock:
            request_id = "req-%d" % next(numbers)
        collector.begin(json.dumps({
            "request_id": request_id,
            "scope": {"organization_id": "org", "identity_id": "ident", "application_id": "app"},
            "protocol": "chat_completions",
            "model_id": None,
            "context": {"schema_version": 1, "request": {"model": "m", "messages": [{"role": "user", "content": "hi"}]}},
        }))
        return json.dumps(admission([rung(provider.url())], request_id=request_id))

    plane = ChatControlPlane(admission([rung(provider.url())]), {"admit": admit})
    gateway = RunningGateway(plane, capture=collector)
    gateway.__enter__()
    print("listening %d" % gateway.port, flush=True)
    while True:
        print("acknowledged %d" % collector.counts()[2], flush=True)
        time.sleep(0.005)


if __name__ == "__main__":
    main()
