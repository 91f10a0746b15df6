#!/usr/bin/env python3
"""Memory per pending capture: begins N captures of a typical Chat request (none settled, so every
one stays pending) and reports, per record, the growth of the process's resident set and the
bytes the collector charges it against `maximum_pending_bytes` (found by filling a small budget
until `begin` refuses). Only the request side is measured: a tapped response adds its buffer's
capacity (the body plus up to 4,095 bytes of headroom) and 280 bytes until it is delivered.

    PYTHONPATH=build/python python3 bench/capture_memory.py [N]
"""
import gc
import json
import sys

import qvn_gateway_native as gateway

MESSAGES = [
    {"role": "system", "content": "You are a helpful assistant. Answer briefly."},
    {"role": "user", "content": "Say hello, and tell me what the weather is usually like in Lisbon in May."},
]


def request(request_id):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "org-bench", "identity_id": "ident-bench", "application_id": "app-bench"},
        "protocol": "chat_completions",
        "model_id": "bench-chat",
        "context": {"schema_version": 1, "request": {"model": "bench-chat", "stream": True, "messages": MESSAGES}},
    }, separators=(",", ":")).encode()


def config(records, pending_bytes):
    return json.dumps({
        "delivery": {"maximum_records": 16, "maximum_bytes": 64 << 20, "maximum_record_bytes": 1 << 20},
        "maximum_pending_records": records,
        "maximum_pending_bytes": pending_bytes,
        "maximum_request_bytes": 64 << 10,
        "maximum_response_bytes": 64 << 10,
        "ttl_seconds": 3600,
        "settlement_required": True,
    })


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def charged_per_record():
    """The collector's own figure: how many pending captures fill a 1 MiB budget."""
    budget = 1 << 20
    collector = gateway.CaptureCollector(config(4096, budget), lambda record: None)
    admitted = 0
    while collector.begin_bytes(request("charge-%d" % admitted)):
        admitted += 1
    for i in range(admitted):
        collector.settle("charge-%d" % i, False, False)
    collector.close(1.0)
    return budget / admitted, admitted


def resident_per_record(n):
    collector = gateway.CaptureCollector(config(4096, 256 << 20), lambda record: None)
    texts = [request("rss-%d" % i) for i in range(n)]
    gc.collect()
    before = rss_bytes()
    begun = sum(1 for text in texts if collector.begin_bytes(text))
    after = rss_bytes()
    for i in range(n):
        collector.settle("rss-%d" % i, False, False)
    collector.close(1.0)
    return (after - before) / max(begun, 1), begun


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    if not 1 <= n <= 4096:
        sys.exit("N is 1 to 4096 (the largest maximum_pending_records)")
    charged, fitted = charged_per_record()
    resident, begun = resident_per_record(n)
    print("request JSON: %d bytes (%d messages)" % (len(request("rss-0")), len(MESSAGES)))
    print("charged per pending record: %.0f bytes (%d records filled a 1 MiB budget)" % (charged, fitted))
    print("resident set growth per pending record: %.0f bytes (%d records begun)" % (resident, begun))


if __name__ == "__main__":
    main()
