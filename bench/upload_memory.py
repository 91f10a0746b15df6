#!/usr/bin/env python3
"""Peak memory of one large body: the gateway's peak resident memory over its baseline while it
takes one POST /v1/files upload (default 100 MiB) and while it relays one POST /v1/embeddings
answer of the provider (default 64 MiB), each as bytes and as a multiple of the body's size.

The gateway runs in a child process of its own (`serve` with a Python control plane that answers
at once and never parses "file_create"'s argument, so what is measured is the gateway's, and the
str the bridge makes of the argument); the client and the fake provider run here, so their
copies of the bodies are not counted. The child's peak (VmHWM) is reset through
/proc/<pid>/clear_refs after a warm-up of one small upload and one small answer; the baseline is
its VmRSS then. Each body is measured --rounds times and the largest peak is reported. Everything
stays on 127.0.0.1; the child is stopped at the end.

    bench/upload_memory.py [--build-dir build] [--upload-mib 100] [--answer-mib 64] [--rounds 2]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
PY = "/usr/bin/python3"
BOUNDARY = "bench-boundary"
EMBEDDINGS = "/v1/embeddings"


def serve_child(config, provider_url):
    """The child: serve with a control plane that admits embeddings on the provider and answers
    file_create at once."""
    import qvn_gateway_native as gw
    from support.admissions import SingleAnswerPlane, rung

    admitted = {"request_id": "req-1", "alias": "embed-alias", "alias_revision_id": "rev-1",
                "exact_model_id": "canonical-model", "route_reason": "primary",
                "route": [rung(provider_url + EMBEDDINGS, deployment_id="dep-0",
                               payload={"model": "provider-model"})],
                "input_count": 1, "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1}
    created = json.dumps({"status": 200, "body": {"id": "file-1"}})
    plane = SingleAnswerPlane("admit_embeddings", admitted, {"file_create": lambda argument: created})
    handle = gw.shutdown_handle()
    gw.serve(plane, json.dumps(config), handle, lambda: print("listening", flush=True))


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def upload_body(size):
    content = b"{}\n" * (size // 3) + b"x" * (size % 3)
    return (b"--%s\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n--%s\r\n"
            b"Content-Disposition: form-data; name=\"file\"; filename=\"in.jsonl\"\r\n"
            b"Content-Type: application/jsonl\r\n\r\n" % (BOUNDARY.encode(), BOUNDARY.encode())
            + content + b"\r\n--%s--\r\n" % BOUNDARY.encode())


def post(port, path, content_type, body):
    head = ("POST %s HTTP/1.1\r\nhost: x\r\nauthorization: Bearer client-key\r\ncontent-type: %s\r\n"
            "content-length: %d\r\nconnection: close\r\n\r\n" % (path, content_type, len(body))).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(head)
        s.sendall(body)
        received = 0
        first = b""
        while piece := s.recv(1 << 20):
            if len(first) < 64:
                first += piece[:64]
            received += len(piece)
    return int(first.split(b" ")[1]), received


def measure(pid, send, size, rounds):
    peaks = []
    for _ in range(rounds):
        time.sleep(0.5)  # freed memory goes back first
        baseline = status_kib(pid, "VmRSS")
        reset_peak(pid)
        status = send()
        peak = status_kib(pid, "VmHWM")
        if status != 200:
            raise RuntimeError("status %d" % status)
        peaks.append((peak - baseline) * 1024)
    over = max(peaks)
    return over, over / size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--upload-mib", type=int, default=100)
    parser.add_argument("--answer-mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        spec = json.loads(args.child)
        serve_child(spec["config"], spec["provider"])
        return

    from support.fake_provider_server import FakeProvider, Reply

    upload_size = args.upload_mib << 20
    answer_size = args.answer_mib << 20

    def answer(size):
        embedding = "A" * (size - 200)
        value = {"object": "list", "model": "provider-embed",
                 "data": [{"object": "embedding", "index": 0, "embedding": embedding}],
                 "usage": {"prompt_tokens": 1, "total_tokens": 1}}
        return Reply(status=200, headers=(("content-type", "application/json"),), pieces=[json.dumps(value)],
                     chunked=False)

    replies = [answer(4096)] + [answer(answer_size)] * args.rounds
    with FakeProvider(replies) as provider:
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        number = port.getsockname()[1]
        port.close()
        config = {"host": "127.0.0.1", "port": number, "request_timeout_seconds": 120}
        env = dict(os.environ, PYTHONPATH=os.path.join(args.build_dir, "python"))
        child = subprocess.Popen([PY, os.path.abspath(__file__), "--child",
                                  json.dumps({"config": config, "provider": provider.url("")})],
                                 stdout=subprocess.PIPE, env=env, text=True)
        try:
            if child.stdout.readline().strip() != "listening":
                raise RuntimeError("the gateway did not start")
            multipart = "multipart/form-data; boundary=" + BOUNDARY
            request = json.dumps({"model": "embed-alias", "input": "one"}).encode()
            # Warm-up: every path taken once with small bodies.
            post(number, "/v1/files", multipart, upload_body(4096))
            post(number, EMBEDDINGS, "application/json", request)
            body = upload_body(upload_size)
            upload = measure(child.pid, lambda: post(number, "/v1/files", multipart, body)[0], upload_size,
                             args.rounds)
            del body
            relay = measure(child.pid, lambda: post(number, EMBEDDINGS, "application/json", request)[0],
                            answer_size, args.rounds)
        finally:
            child.kill()
            child.wait()
    print("upload  %4d MiB: peak %7.1f MiB over the baseline, %.2fx its size" % (
        args.upload_mib, upload[0] / (1 << 20), upload[1]))
    print("answer  %4d MiB: peak %7.1f MiB over the baseline, %.2fx its size" % (
        args.answer_mib, relay[0] / (1 << 20), relay[1]))


if __name__ == "__main__":
    main()
