"""qvn_gateway_native.pyi, installed beside the built module, describes exactly what the module
exposes: every name, every function's and method's parameters (names, kinds, defaults) as the
module's own text signatures give them, the attributes' types, and the return types the stubs
promise, checked on real calls."""
import ast
import inspect
import json
import os

import pytest

import qvn_gateway_native as gw

STUB = os.path.join(os.path.dirname(gw.__file__), "qvn_gateway_native.pyi")


@pytest.fixture(scope="module")
def stub():
    assert os.path.isfile(STUB), "the build installs the stubs beside the module"
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


def public_names():
    return [name for name in vars(gw) if not name.startswith("_") or name == "__version__"]


def stub_members(body):
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = node
    return members


def stub_parameters(function, method=False):
    """(name, kind, default) of a stub function; the default as source text or None."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = [(a.arg, "POSITIONAL_ONLY" if a in args.posonlyargs else "POSITIONAL_OR_KEYWORD", d)
           for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, "VAR_POSITIONAL", None))
    out += [(a.arg, "KEYWORD_ONLY", None if d is None else ast.unparse(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, "VAR_KEYWORD", None))
    return out[1:] if method else out


def module_parameters(callable_object):
    """The same, from the module's own text signature."""
    out = []
    for p in inspect.signature(callable_object).parameters.values():
        default = None if p.default is inspect.Parameter.empty else ("..." if p.default is ... else repr(p.default))
        out.append((p.name, p.kind.name, default))
    return out


def test_the_stubs_name_everything_the_module_exposes_and_nothing_else(stub):
    assert sorted(stub_members(stub.body)) == sorted(public_names())


@pytest.mark.parametrize("name", [n for n in public_names() if inspect.isbuiltin(getattr(gw, n))])
def test_function_parameters_match_the_text_signatures(stub, name):
    function = stub_members(stub.body)[name]
    assert isinstance(function, ast.FunctionDef)
    assert getattr(gw, name).__text_signature__, "%s has a text signature" % name
    assert stub_parameters(function) == module_parameters(getattr(gw, name))


@pytest.mark.parametrize("name", [n for n in public_names() if isinstance(getattr(gw, n), type)])
def test_class_methods_match_the_text_signatures(stub, name):
    cls = getattr(gw, name)
    node = stub_members(stub.body)[name]
    assert isinstance(node, ast.ClassDef)
    methods = stub_members(node.body)
    # Read-only attributes are properties on both sides.
    properties = sorted(m for m in vars(cls) if not m.startswith("_") and isinstance(vars(cls)[m], property))
    stub_properties = sorted(n for n, f in methods.items() if isinstance(f, ast.FunctionDef)
                             and [ast.unparse(d) for d in f.decorator_list] == ["property"])
    assert stub_properties == properties
    methods = {n: f for n, f in methods.items() if n not in stub_properties}
    public = sorted(m for m in vars(cls) if not m.startswith("_") and callable(vars(cls)[m]))
    constructible = cls.__text_signature__ is not None
    assert sorted(methods) == sorted(public + (["__init__"] if constructible else []))
    for method in public:
        assert stub_parameters(methods[method], method=True) == module_parameters(getattr(cls, method))[1:]
    if constructible:
        assert stub_parameters(methods["__init__"], method=True) == module_parameters(cls)
    else:
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("name", [n for n in public_names() if not callable(getattr(gw, n))])
def test_attribute_types(stub, name):
    node = stub_members(stub.body)[name]
    assert isinstance(node, ast.AnnAssign)
    assert ast.unparse(node.annotation) == type(getattr(gw, name)).__name__


def returns(stub, name, cls=None):
    members = stub_members(stub.body)
    if cls:
        members = stub_members(members[cls].body)
    return ast.unparse(members[name].returns)


def test_return_types_hold_on_real_calls(stub):
    handle = gw.shutdown_handle()
    assert returns(stub, "shutdown_handle") == "ShutdownHandle" and type(handle) is gw.ShutdownHandle
    assert returns(stub, "request_shutdown", "ShutdownHandle") == "None" and handle.request_shutdown() is None
    assert returns(stub, "metrics_snapshot_json") == "str" and isinstance(json.loads(gw.metrics_snapshot_json()), dict)
    assert returns(stub, "failure_public_error_fixture") == "str"
    assert isinstance(gw.failure_public_error_fixture("internal", "m"), str)
    assert returns(stub, "normalize_stream_fixture") == "str"
    assert isinstance(gw.normalize_stream_fixture("openai_compatible", "[]"), str)
    frames = gw.encode_chat_fixture("r", "m", 0, False, "[]")
    assert returns(stub, "encode_chat_fixture") == "list[str]"
    assert isinstance(frames, list) and all(isinstance(f, str) for f in frames)
    detector = gw.RegexDetector('{"patterns":["b+"],"replacement":"*"}')
    assert returns(stub, "matches", "RegexDetector") == "bool" and detector.matches("abc") is True
    assert returns(stub, "redact", "RegexDetector") == "str | None"
    assert detector.redact("abc") == "a*c" and detector.redact("xyz") is None
    assert returns(stub, "serve") == "None"
    view = gw.CaptureResponse("responses", b"data: {}\n\n", True)
    assert returns(stub, "body_json", "CaptureResponse") == "str" and isinstance(view.body_json, str)
    assert returns(stub, "completed", "CaptureResponse") == "bool" and view.completed is False
    assert returns(stub, "events_json", "CaptureResponse") == "str | None" and isinstance(view.events_json, str)
    assert gw.CaptureResponse("chat", b"{}", False).events_json is None
    # Their docstrings: "Returns the frames in order." and "returns the response object as compact JSON".
    assert returns(stub, "encode_responses_fixture") == "list[str]"
    assert returns(stub, "completed_responses_fixture") == "str"
