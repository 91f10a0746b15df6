"""Host mistakes at the Python surface get a clear error, never a crash, a hang, a leak or a silent
cut. Rows that could crash the interpreter or hang it run in an interpreter of their own with a
time limit; each such row is a script that prints one JSON line saying what happened."""
import json
import os
import subprocess
import sys

import httpx
import pytest

import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, PublicError, RunningGateway

TESTS = os.path.dirname(os.path.abspath(__file__))

# Defined in every row's interpreter before the row's own lines.
PRELUDE = r'''
import gc, json, os, sys, threading, time
CONFIG = json.dumps({
    "delivery": {"maximum_records": 8, "maximum_bytes": 32 << 20, "maximum_record_bytes": 1 << 20},
    "maximum_pending_records": 8, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": True})
SERVE = json.dumps({"host": "127.0.0.1", "port": 0, "graceful_timeout_seconds": 1})
SPEC = json.dumps({"patterns": ["a"], "replacement": "X"})

def request(request_id):
    return json.dumps({
        "request_id": request_id, "scope": {"organization_id": "o", "identity_id": "i", "application_id": "a"},
        "protocol": "chat_completions", "model_id": None,
        "context": {"schema_version": 1, "request": {"model": "m", "messages": [{"role": "user", "content": "hi"}]}}})

def raised(call):
    """[exception type, text], or ["returned", repr of the value]."""
    try:
        value = call()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return ["returned", repr(value)]

def named_threads(prefix):
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                count += f.read().startswith(prefix)
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return count

def threads_settle_at(prefix, count, timeout=10.0):
    """The number of such threads once it reached `count` (or after `timeout`)."""
    deadline = time.monotonic() + timeout
    while named_threads(prefix) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return named_threads(prefix)

def report(**outcome):
    print(json.dumps(outcome), flush=True)
'''


def run_row(lines, timeout=60):
    """Runs a row in an interpreter of its own; what it reported. A crash or a hang fails here."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(gw.__file__), TESTS]))
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + lines], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the row hung for %d s" % timeout)
    assert done.returncode == 0, "exit status %d: %s" % (done.returncode, done.stderr)
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert reports, done.stdout + done.stderr
    return reports


# An object made with `Class.__new__(Class)` never ran `__init__`: pybind11 handed the methods raw
# storage (a segmentation fault, or a read of garbage). Each use now raises TypeError.
UNINITIALISED = [  # (id, the use, the class the TypeError names)
    ("collector counts", "gw.CaptureCollector.__new__(gw.CaptureCollector).counts()", "CaptureCollector"),
    ("collector begin", "gw.CaptureCollector.__new__(gw.CaptureCollector).begin(request('r'))", "CaptureCollector"),
    ("detector matches", "gw.RegexDetector.__new__(gw.RegexDetector).matches('x')", "RegexDetector"),
    ("response body_json", "gw.CaptureResponse.__new__(gw.CaptureResponse).body_json", "CaptureResponse"),
    ("serve shutdown", "gw.serve(object(), SERVE, gw.ShutdownHandle.__new__(gw.ShutdownHandle))", "ShutdownHandle"),
    ("serve capture", "gw.serve(object(), SERVE, capture=gw.CaptureCollector.__new__(gw.CaptureCollector))",
     "CaptureCollector"),
    ("serve detector",
     "gw.serve(object(), SERVE, guardrail_detectors={'a': gw.RegexDetector.__new__(gw.RegexDetector)})",
     "RegexDetector"),
]


@pytest.mark.parametrize("call,named", [c[1:] for c in UNINITIALISED], ids=[c[0] for c in UNINITIALISED])
def test_an_uninitialised_object_raises_type_error(call, named):
    [outcome] = run_row("import qvn_gateway_native as gw\nreport(outcome=raised(lambda: %s))\n" % call)
    kind, text = outcome["outcome"]
    assert kind == "TypeError"
    assert named + " object is not initialised: " in text


def test_a_second_init_is_refused_and_leaves_the_object_as_it_was():
    [outcome] = run_row(r'''
import qvn_gateway_native as gw
detector = gw.RegexDetector(SPEC)
collector = gw.CaptureCollector(CONFIG, lambda record: None)
report(
    detector=raised(lambda: detector.__init__(json.dumps({"patterns": ["b"], "replacement": "Y"}))),
    # Refused before its arguments are looked at: no silent acceptance of a bad configuration.
    collector=raised(lambda: collector.__init__("not json", 42)),
    redacted=detector.redact("ab"),
    begun=collector.begin(request("r")),
    counts=list(collector.counts()))
''')
    assert outcome["detector"] == [
        "TypeError", "RegexDetector.__init__() may be called only once: make a new RegexDetector instead"]
    assert outcome["collector"] == [
        "TypeError", "CaptureCollector.__init__() may be called only once: make a new CaptureCollector instead"]
    assert outcome["redacted"] == "Xb"  # the first rule, not the second
    assert outcome["begun"] is True
    assert outcome["counts"] == [0, 0, 0, 0, 0, 0]


def test_a_sink_that_holds_its_owner_is_collected_with_it():
    # The natural cycle owner -> collector -> sink (a bound method) -> owner, for both Python
    # destinations; one more such owner whose collector a running server shares stays alive
    # until the server has stopped.
    [outcome] = run_row(r'''
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane, RunningGateway

class Owner:
    def __init__(self, batched):
        self.records = []
        self.collector = gw.CaptureCollector.batched(CONFIG, self.batch) if batched else gw.CaptureCollector(CONFIG, self.one)
    def one(self, record):
        self.records.append(record)
    def batch(self, records):
        self.records.extend(records)
        return [True] * len(records)

gc.disable()  # only the explicit collections below
made = [Owner(i % 2 == 1) for i in range(20)]
# A worker names itself once it runs, which on a busy machine can be a while after its collector
# was made: counted when all are named.
alive = threads_settle_at("qvn-capture", 20)
del made
gc.collect()
after_collect = threads_settle_at("qvn-capture", 0)

served = Owner(False)
named = threads_settle_at("qvn-capture", 1)
gateway = RunningGateway(FakeControlPlane(), {"graceful_timeout_seconds": 0.1}, capture=served.collector)
with gateway:
    served_collector = served.collector
    del served
    gc.collect()
    while_serving = threads_settle_at("qvn-capture", 0, timeout=0.5)
    # Never settled: the server's drain at its stop runs out of time and leaves the thread to
    # whoever drops the collector last.
    begun = served_collector.begin(request("r"))
del served_collector, gateway
gc.collect()
report(alive=alive, after_collect=after_collect, named=named, while_serving=while_serving, begun=begun,
       after_serving=threads_settle_at("qvn-capture", 0))
''')
    assert outcome["alive"] == 20
    assert outcome["after_collect"] == 0
    assert outcome["named"] == 1
    # Shared with a server, the collector is in use: not collected, still capturing.
    assert outcome["while_serving"] == 1
    assert outcome["begun"] is True
    assert outcome["after_serving"] == 0


def test_a_collector_is_closed_in_a_forked_child_and_the_parent_is_unaffected():
    reports = run_row(r'''
import qvn_gateway_native as gw
records = []
collector = gw.CaptureCollector(CONFIG, records.append)
assert collector.begin(request("r1"))
child = os.fork()
if child == 0:
    # Before, settle() waited for ever for a delivery thread that does not exist here.
    report(side="child",
           settle=raised(lambda: collector.settle("r1", True, False)),
           begin=raised(lambda: collector.begin(request("r2"))),
           counts=raised(collector.counts),
           close=raised(lambda: collector.close(1)),
           serve=raised(lambda: gw.serve(object(), SERVE, capture=collector)))
    sys.exit(0)  # the interpreter ends as usual, dropping the collector on its way
_, status = os.waitpid(child, 0)
collector.settle("r1", True, False)
closed = collector.close(5)
report(side="parent", child_status=status, records=len(records), counts=list(collector.counts()), closed=closed)
''', timeout=30)
    child, parent = sorted(reports, key=lambda r: r["side"])
    forked = ("ValueError", "CaptureCollector was made before this process was forked: it is closed in the child, "
              "whose copy has no delivery thread; make a new collector after fork()")
    assert child["settle"] == list(forked)
    assert child["begin"] == list(forked)
    assert child["counts"] == list(forked)
    assert child["close"] == ["returned", "True"]
    assert child["serve"][0] == "ValueError" and "closed CaptureCollector" in child["serve"][1]
    assert parent["child_status"] == 0
    assert parent["records"] == 1
    assert parent["counts"] == [0, 0, 1, 0, 0, 0]
    assert parent["closed"] is True


def test_a_first_import_in_a_subinterpreter_raises_import_error():
    [outcome] = run_row(r'''
import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
refused = raised(lambda: interpreters.run_string(interpreter, "import qvn_gateway_native"))
import qvn_gateway_native as gw  # the main interpreter still imports it
report(refused=refused, version=gw.__version__)
''', timeout=30)
    assert outcome["refused"][0] == "RunFailedError"
    assert "ImportError" in outcome["refused"][1]
    assert "cannot be imported in a subinterpreter" in outcome["refused"][1]
    assert outcome["version"] == "0.3.150"


def test_the_largest_callback_permits_serves_and_one_more_is_refused():
    # Bridge threads attach to the interpreter one at a time: 4,096 of them start and stop in
    # seconds (before, some minutes). The time limit only catches a hang; speed is in bench/.
    [outcome] = run_row(r'''
import qvn_gateway_native as gw
from support.gateway import FakeControlPlane
handle = gw.shutdown_handle()
calls = []
def listening():
    calls.append(named_threads("gateway-bridge-"))
    handle.request_shutdown()
refused = raised(lambda: gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": 0,
                                                                  "callback_permits": 4097})))
served = raised(lambda: gw.serve(FakeControlPlane(), json.dumps({"host": "127.0.0.1", "port": 0,
                                                                 "callback_permits": 4096}), handle, listening))
report(refused=refused, served=served, threads_while_listening=calls, threads_after=named_threads("gateway-bridge-"))
''', timeout=180)
    assert outcome["refused"][0] == "ValueError"
    assert outcome["refused"][1].startswith(
        "invalid serve config: invalid value for `callback_permits`: expected at most 4096 bridge threads")
    assert outcome["served"] == ["returned", "None"]
    assert outcome["threads_while_listening"] == [4096]
    assert outcome["threads_after"] == 0


# ---- rows without a crash or hang to fear, in this process ----------------------------------------

CAPTURE_CONFIG = json.dumps({
    "delivery": {"maximum_records": 8, "maximum_bytes": 32 << 20, "maximum_record_bytes": 1 << 20},
    "maximum_pending_records": 8, "maximum_pending_bytes": 8 << 20, "maximum_request_bytes": 1 << 20,
    "maximum_response_bytes": 1 << 20, "ttl_seconds": 60, "settlement_required": False})


def sqlite_at(path):
    policy = {"scope": {"user_id": "ident", "application_id": "app"}, "enabled": True, "maximum_experiences": 10,
              "maximum_storage_bytes": 1 << 20, "maximum_experience_bytes": 1 << 16, "retention_seconds": 60}
    local = json.dumps({"database_path": path, "bindings": [{"alias": "main", "policy": policy}], "queue_capacity": 8})
    return gw.CaptureCollector.sqlite(CAPTURE_CONFIG, local)


def batched_spilling_to(directory):
    config = dict(json.loads(CAPTURE_CONFIG), spill={
        "directory": directory, "maximum_bytes": 1 << 20, "maximum_queued_bytes": 65536,
        "maximum_inflight_bytes": 0, "part_threshold_bytes": 4096})
    return gw.CaptureCollector.batched(json.dumps(config), lambda records: [True] * len(records))


def serve_on(host):
    """serve with `host`; a server that did start stops at once."""
    stop = gw.shutdown_handle()
    stop.request_shutdown()
    return gw.serve(FakeControlPlane(), json.dumps({"host": host, "port": 0}), stop)


# Each: what the host passes (given a fresh directory), the message (up to the position the
# configuration reader adds), and the path that a cut string would have made.
CUT_STRINGS = [
    ("sqlite database_path", lambda d: sqlite_at(d + "/a\0b.db"), "embedded null byte", "a"),
    ("spill directory", lambda d: batched_spilling_to(d + "/sp\0x"), "embedded null byte", "sp"),
    ("serve host with a NUL", lambda d: serve_on("127.0.0.1\0garbage"),
     "invalid serve config: invalid value for `host`: embedded null byte at line 1 column ", None),
    ("serve host a NUL alone", lambda d: serve_on("\0"),
     "invalid serve config: invalid value for `host`: embedded null byte at line 1 column ", None),
    ("serve host empty", lambda d: serve_on(""),
     "invalid serve config: invalid value for `host`: expected a host name or address, not an empty string "
     "at line 1 column ", None),
]


@pytest.mark.parametrize("call,message,cut", [c[1:] for c in CUT_STRINGS], ids=[c[0] for c in CUT_STRINGS])
def test_a_string_with_a_nul_or_an_empty_host_is_refused_not_cut(tmp_path, call, message, cut):
    with pytest.raises(ValueError) as refused:
        call(str(tmp_path))
    assert str(refused.value).startswith(message)
    assert os.listdir(tmp_path) == []
    if cut:
        assert not os.path.exists(tmp_path / cut)


def test_serve_refuses_a_closed_collector():
    collector = gw.CaptureCollector(CAPTURE_CONFIG, lambda record: None)
    assert collector.close(1) is True
    plane = FakeControlPlane()
    listened = []
    stop = gw.shutdown_handle()
    stop.request_shutdown()  # a server that did start stops at once
    with pytest.raises(ValueError) as refused:
        gw.serve(plane, json.dumps({"host": "127.0.0.1", "port": 0}), stop, lambda: listened.append(1),
                 capture=collector)
    assert str(refused.value) == ("serve() argument 'capture' is a closed CaptureCollector: a closed collector "
                                  "stays closed, so make a new one for this server")
    assert listened == [] and plane.closed == []  # nothing was started


# A 1xx head is interim: sent as the answer, it left an HTTP/1.1 client waiting for ever.
@pytest.mark.parametrize("status", [100, 101, 102, 103, 199])
def test_a_refusal_with_an_interim_status_is_answered_500(status):
    refusal = {"status_code": status, "code": "odd", "message": "An odd status."}
    body = {"error": {"message": "An odd status.", "type": "invalid_request_error", "param": None, "code": "odd"}}
    with RunningGateway(FakeControlPlane({"models": PublicError(refusal)})) as gateway:
        for client in (httpx.Client(timeout=5), httpx.Client(http1=False, http2=True, timeout=5)):
            with client:
                answer = client.get(gateway.url + "/v1/models", headers={"authorization": "Bearer sk"})
            assert (answer.status_code, answer.json()) == (500, body), answer.http_version
            assert answer.headers["content-type"] == "application/json"
