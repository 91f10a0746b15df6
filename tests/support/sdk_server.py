"""A local stand-in provider for the Node.js SDK tests, and the runner of their client scripts.

The server answers each POST with what `answer(path, request)` gives: (body bytes, streamed) or
None for a 404. Bodies are written in small odd-sized pieces, so frames, lines and UTF-8
sequences arrive split.
"""
import contextlib
import json
import os
import shutil
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NODE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "node")


def node_packages_installed(*packages):
    return shutil.which("node") is not None and all(
        os.path.isdir(os.path.join(NODE_DIR, "node_modules", *p.split("/"))) for p in packages)


@contextlib.contextmanager
def serve_answers(answer, piece=37):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("content-length", "0"))
            request = json.loads(self.rfile.read(length) or b"{}")
            found = answer(self.path, request)
            if found is None:
                self.send_error(404)
                return
            body, streamed = found
            self.send_response(200)
            self.send_header("content-type", "text/event-stream; charset=utf-8" if streamed else "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()


def run_client(script, base, cases):
    """Runs tests/node/<script> over the cases; its JSON result list."""
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run(["node", os.path.join(NODE_DIR, script), json.dumps({"base": base, "cases": cases})],
                          cwd=NODE_DIR, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
