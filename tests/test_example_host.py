import os
import signal
import subprocess
import sys
import time

import httpx

from support.gateway import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_example_host_serves_and_stops_on_sigint():
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    process = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "examples", "host.py"), "--port", str(port)],
        env=env, stderr=subprocess.PIPE, text=True,
    )
    try:
        url = "http://127.0.0.1:%d" % port
        deadline = time.time() + 10
        while True:
            try:
                if httpx.get(url + "/health/live").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.time() < deadline and process.poll() is None
            time.sleep(0.05)
        r = httpx.get(url + "/v1/models", headers={"authorization": "Bearer sk-example"})
        assert [m["id"] for m in r.json()["data"]] == ["example-chat", "example-embed"]
        r = httpx.get(url + "/v1/models", headers={"authorization": "Bearer wrong"})
        assert r.status_code == 401
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=20) == 0
        assert "stopped" in process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
