#!/usr/bin/env python3
"""Start and stop of `serve` against its number of bridge threads (`callback_permits`): for each
count, the seconds from the call to `on_listening` and from the stop request to `serve`
returning, each in a fresh interpreter, beside the same number of plain threads started and
joined (the operating system's own share).

    PYTHONPATH=build/python python3 bench/serve_permits.py [COUNT ...]   (default 256 1024 2048 4096)
"""
import json
import os
import subprocess
import sys

ONE_RUN = r'''
import json, sys, threading, time
import qvn_gateway_native as gw

class Plane:
    def close_thread_resources(self, argument):
        return "{}"

count = int(sys.argv[1])
handle = gw.shutdown_handle()
marks = {}
def listening():
    marks["listening"] = time.monotonic()
    handle.request_shutdown()
started = time.monotonic()
gw.serve(Plane(), json.dumps({"host": "127.0.0.1", "port": 0, "callback_permits": count}), handle, listening)
returned = time.monotonic()

release = threading.Event()
threads = [threading.Thread(target=release.wait) for _ in range(count)]
plain_started = time.monotonic()
for thread in threads:
    thread.start()
plain_running = time.monotonic()
release.set()
for thread in threads:
    thread.join()
plain_joined = time.monotonic()
print(json.dumps({"listening": marks["listening"] - started, "stopped": returned - marks["listening"],
                  "plain_start": plain_running - plain_started, "plain_join": plain_joined - plain_running}))
'''


def main():
    counts = [int(a) for a in sys.argv[1:]] or [256, 1024, 2048, 4096]
    print("%8s %12s %12s %14s %14s" % ("threads", "listening s", "stopped s", "plain start s", "plain join s"))
    for count in counts:
        done = subprocess.run([sys.executable, "-c", ONE_RUN, str(count)], capture_output=True, text=True,
                              env=dict(os.environ), timeout=600, check=True)
        run = json.loads(done.stdout.strip().splitlines()[-1])
        print("%8d %12.2f %12.2f %14.2f %14.2f" % (count, run["listening"], run["stopped"], run["plain_start"],
                                                   run["plain_join"]))


if __name__ == "__main__":
    main()
