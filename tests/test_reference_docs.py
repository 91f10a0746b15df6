"""The reference documents stay true: docs/control-plane.md lists exactly the control-plane
methods the C++ sources can call and exactly the keys each surface sends to `admit`, and
docs/configuration.md lists exactly the keyword arguments of `serve` and the keys of its
configuration, with the types, defaults and bounds the module applies."""
import inspect
import json
import math
import os
import re
import socket

import pytest

import qvn_gateway_native as gw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
DOCS = os.path.join(ROOT, "docs")

# Every control-plane method name is one constant `k...Method` beside the code that calls it, or
# `k...Reply` beside the reader of its reply (which the calling code's `k...Method` then names).
METHOD_CONSTANT = re.compile(r'constexpr\s+std::string_view\s+(k\w*(?:Method|Reply))\s*=\s*"([^"]*)"\s*;')
# The first argument of a call on a bridge: `bridge->call(first, ...)`, `state.bridge->call(...)`,
# `guard.bridge()->call(...)`, `bridge.call(...)`.
BRIDGE_CALL = re.compile(r'\bbridge(?:\(\))?\s*(?:->|\.)\s*call\(\s*([^,]*),')
PYTHON_METHOD_CALL = re.compile(r'PyObject_CallMethod\w*\(\s*\w+\s*,\s*([^,]*),')


def sources():
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            if name.endswith((".hpp", ".cpp")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, ROOT), f.read()


def methods_in_sources():
    """The method names the module can hand to the control plane, with where each came from."""
    found = {}
    for path, text in sources():
        for constant, name in METHOD_CONSTANT.findall(text):
            found.setdefault(name, []).append("%s (%s)" % (path, constant))
        for pattern in (BRIDGE_CALL, PYTHON_METHOD_CALL):
            for first in pattern.findall(text):
                first = first.strip()
                literal = re.fullmatch(r'(?:std::string\()?"([^"]*)"\)?', first)
                if literal:
                    found.setdefault(literal.group(1), []).append(path + " (literal)")
                    continue
                # Otherwise a constant, or a parameter of a helper whose callers pass constants.
                assert re.search(r'\bk\w*Method\b', first) or re.fullmatch(r'(?:std::move\()?(?:method|name)\)?', first), (
                    "%s calls the control plane with %r: name the method in a k...Method constant" % (path, first))
    return found


def documented_methods():
    """The method names of the "### `name`" headings under "## Methods"."""
    with open(os.path.join(DOCS, "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Methods\n", 1)[1].split("\n## ", 1)[0]
    names = []
    for heading in re.findall(r'^### (.+)$', section, re.M):
        names += re.findall(r'`([a-z_]+)`', heading)
    return names


def test_every_method_the_module_can_call_is_documented_and_nothing_else():
    found = methods_in_sources()
    documented = documented_methods()
    assert len(documented) == len(set(documented)), "a method is documented twice"
    assert {"authenticate", "admit", "start_attempt", "settle", "close_thread_resources"} <= set(found)
    missing = {name: where for name, where in found.items() if name not in documented}
    assert not missing, "methods the module calls but docs/control-plane.md does not list: %r" % missing
    stale = sorted(set(documented) - set(found))
    assert not stale, "docs/control-plane.md lists methods the module never calls: %r" % stale


def test_each_method_name_is_defined_once():
    found = methods_in_sources()
    twice = {name: where for name, where in found.items() if len(where) > 1}
    assert not twice


def test_the_request_order_places_every_documented_method():
    with open(os.path.join(DOCS, "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    order = text.split("\n## The order of one request\n", 1)[1].split("\n## ", 1)[0]
    assert set(documented_methods()) <= set(re.findall(r'`([a-z_]+)`', order))


# ---- the admit argument, per surface ------------------------------------------------------------

SURFACES = {  # the column of the admit table, the route, the header that carries the key, the method
    "Chat": ("/v1/chat/completions", {"authorization": "Bearer sk-test"}, "admit"),
    "Responses": ("/v1/responses", {"authorization": "Bearer sk-test"}, "admit"),
    "Messages": ("/v1/messages", {"x-api-key": "sk-test"}, "admit"),
    "Images": ("/v1/images/generations", {"authorization": "Bearer sk-test"}, "admit_images"),
    "Embeddings": ("/v1/embeddings", {"authorization": "Bearer sk-test"}, "admit_embeddings"),
}
WITH_KEY = "with `Idempotency-Key`"


def admit_table():
    """The admit argument's table in docs/control-plane.md: {surface: [(key, cell), ...]} in the
    documented order."""
    with open(os.path.join(DOCS, "control-plane.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n### `admit`\n", 1)[1].split("\nReply: ", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in section.splitlines() if line.startswith("| ")]
    head, rows = rows[0], rows[1:]
    assert head[:1 + len(SURFACES)] == ["key", *SURFACES], head
    return {surface: [(key_of(row[0]), row[1 + i]) for row in rows] for i, surface in enumerate(SURFACES)}


def documented_admit(surface, keyed):
    """The keys a surface's admit argument holds as documented, in order, and the values the
    table fixes; `keyed`: the request has an Idempotency-Key header."""
    keys, fixed = [], {}
    for key, cell in admit_table()[surface]:
        if cell == "no" or (cell == WITH_KEY and not keyed):
            continue
        assert cell in ("yes", WITH_KEY) or re.fullmatch(r'`"[a-z_]+"`', cell), (surface, key, cell)
        keys.append(key)
        if cell.startswith('`"'):
            fixed[key] = cell.strip('`"')
    return keys, fixed


@pytest.fixture(scope="module")
def admit_arguments():
    """What the gateway sends to its admission method from each surface, without and with an
    Idempotency-Key: {(surface, keyed): argument text}. The admission is refused, so no provider
    is needed."""
    import httpx
    from support.gateway import FakeControlPlane, PublicError, RunningGateway

    refusal = PublicError({"status_code": 404, "code": "model_not_found", "message": "No such model."})
    plane = FakeControlPlane({
        "authenticate": "{}",
        "admit": refusal,
        "admit_images": refusal,
        "admit_embeddings": refusal,
        "claim_scope": json.dumps({
            "organization_id": "o", "identity_id": "i", "alias_revision_id": "r", "surface": "s",
            "caller_operation_sha256": "a", "canonical_request_sha256": "c", "guardrail_revision": None}),
    })
    seen = {}
    with RunningGateway(plane) as gateway:
        for surface, (path, headers, method) in SURFACES.items():
            for keyed in (False, True):
                sent = dict(headers, **({"idempotency-key": "k-%s" % surface} if keyed else {}))
                before = len(plane.methods_called())
                r = httpx.post(gateway.url + path, headers=sent, timeout=10,
                               json={"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "Hi"}]})
                assert r.status_code == 404, r.text
                with plane.lock:
                    calls = [c for c in plane.calls[before:] if c[0] == method]
                assert len(calls) == 1, (surface, keyed)
                seen[(surface, keyed)] = calls[0][1]
    return seen


@pytest.mark.parametrize("surface", list(SURFACES))
@pytest.mark.parametrize("keyed", [False, True], ids=["plain", "idempotency-key"])
def test_each_surfaces_admit_argument_holds_the_documented_keys(admit_arguments, surface, keyed):
    argument = json.loads(admit_arguments[(surface, keyed)])
    keys, fixed = documented_admit(surface, keyed)
    assert list(argument) == keys, "docs/control-plane.md's admit table is out of date for %s" % surface
    for key, value in fixed.items():
        assert argument[key] == value
    assert argument["raw_key"] == "sk-test"


# ---- docs/configuration.md ----------------------------------------------------------------------


def table(heading):
    """The rows of the first table under `heading` in docs/configuration.md, as lists of cells."""
    with open(os.path.join(DOCS, "configuration.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## %s\n" % heading, 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    return [[cell.strip() for cell in row.strip().strip("|").split("|")] for row in rows[1:]]


def key_of(cell):
    return re.fullmatch(r'`(\w+)`', cell).group(1)


def test_documented_keyword_arguments_are_serves():
    documented = [(key_of(row[0]), row[2]) for row in table("Keyword arguments")]
    parameters = inspect.signature(gw.serve).parameters.values()
    assert documented == [(p.name, "required" if p.default is inspect.Parameter.empty else str(p.default))
                          for p in parameters]


class Config:
    """One documented key: its type, default and bounds as docs/configuration.md states them."""

    def __init__(self, row):
        self.key = key_of(row[0])
        self.type = row[1]
        self.default = None if row[2] == "required" else json.loads(row[2])
        self.bounds = tuple(int(n) for n in re.fullmatch(r'(-?\d+) to (-?\d+)', row[3]).groups()) if row[3] else None

    def valid(self):
        if self.default is not None:
            return self.default
        return {"string": "127.0.0.1", "integer": 0}[self.type]


CONFIG = [Config(row) for row in table("`config_json`")]
# The array form holds the first thirteen keys; those after them are object-only.
POSITIONAL = CONFIG[:13]
OBJECT_ONLY = CONFIG[13:]


def config_error(config):
    """serve's ValueError text for a configuration. An object always carries a bad last key, so
    that a configuration the reader accepts still never starts a server."""
    if isinstance(config, dict):
        config = dict(config, trusted_proxy_networks=config.get("trusted_proxy_networks", 5))
    with pytest.raises(ValueError) as raised:
        gw.serve(object(), json.dumps(config))
    message = str(raised.value)
    assert message.startswith("invalid serve config: ")
    return message


def named_key(message):
    match = re.search(r'`(\w+)`', message)
    return match.group(1) if match else None


def accepted(key, value):
    """Whether the reader takes `value` for `key`: it then reaches the bad last key."""
    if key == "trusted_proxy_networks":
        return networks_accepted(value)
    return named_key(config_error({"host": "127.0.0.1", "port": 0, key: value})) == "trusted_proxy_networks"


def networks_accepted(value):
    """The last key read has nothing after it to fail: a configuration that reads is served on a
    port already taken, so `serve` fails to bind instead of serving."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        config = {"host": "127.0.0.1", "port": taken.getsockname()[1], "trusted_proxy_networks": value}
        with pytest.raises((ValueError, RuntimeError)) as raised:
            gw.serve(object(), json.dumps(config))
    if raised.type is RuntimeError:
        assert str(raised.value).startswith("failed to bind 127.0.0.1:")
        return True
    assert named_key(str(raised.value)) == "trusted_proxy_networks"
    return False


def test_documented_keys_are_the_readers_in_its_positional_order():
    # A null at each position names the key the reader keeps there; one value too many is refused.
    for position, documented in enumerate(POSITIONAL):
        values = [c.valid() for c in POSITIONAL[:position]] + [None]
        if position < 2:
            values = [c.valid() for c in POSITIONAL[:2]]
            values[position] = None
        assert named_key(config_error(values)) == documented.key
    assert "invalid length %d, expected at most %d values" % (len(POSITIONAL) + 1, len(POSITIONAL)) in config_error(
        [c.valid() for c in POSITIONAL] + [None])
    # The object-only keys are read too, the networks last.
    assert [c.key for c in OBJECT_ONLY][-1] == "trusted_proxy_networks"
    assert named_key(config_error({"host": "127.0.0.1", "port": 0, "trusted_proxy_networks": ["nonsense"]})) == (
        "trusted_proxy_networks")
    for documented in OBJECT_ONLY[:-1]:
        assert named_key(config_error({"host": "127.0.0.1", "port": 0, documented.key: None})) == documented.key
    assert [c.key for c in CONFIG[:2]] == ["host", "port"]
    assert named_key(config_error({"port": 0})) == "host"
    assert named_key(config_error({"host": "127.0.0.1"})) == "port"


def test_documented_types_and_defaults_are_accepted_and_others_refused():
    wrong = {"string": 5, "integer": 1.5, "number": "1", "boolean": 1, "array of strings": "127.0.0.1/32"}
    for config in CONFIG:
        assert config.type in wrong, config.key
        assert accepted(config.key, config.valid()), config.key
        assert not accepted(config.key, wrong[config.type]), config.key
        assert not accepted(config.key, None), config.key


def test_documented_defaults_are_the_configs():
    with open(os.path.join(SRC, "server", "config.hpp"), encoding="utf-8") as f:
        header = f.read()
    for config in CONFIG:
        if config.default is None:
            continue
        initializer = re.search(r'\b%s\s*=\s*([^;]+);' % config.key, header).group(1).strip()
        if initializer.startswith("{"):
            initializer = "[" + initializer[1:-1] + "]"
        assert json.loads(initializer) == config.default, config.key


def test_documented_bounds_are_enforced():
    for config in CONFIG:
        if config.bounds is None:
            continue
        low, high = config.bounds
        assert accepted(config.key, low) and accepted(config.key, high), config.key
        assert not accepted(config.key, high + 1) and not accepted(config.key, low - 1), config.key
        if config.type == "number":
            assert accepted(config.key, high - 0.5) and not accepted(config.key, math.nextafter(high, math.inf))
