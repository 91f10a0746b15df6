"""Type stubs of the qvn_gateway_native extension module (the gateway's native data plane).

docs/configuration.md describes `serve` and its configuration, docs/control-plane.md the methods
the control plane answers. tests/test_type_stubs.py checks these stubs against the module.
"""
from typing import Callable, Sequence

__version__: str
AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION: int
GUARDRAIL_CONTRACT_VERSION: int
MODEL_STAGE_CONTRACT_VERSION: int

class ShutdownHandle:
    """Embedder-owned stop signal for one `serve` call; made by `shutdown_handle()` (the class
    itself has no constructor)."""

    def request_shutdown(self) -> None:
        """Request one graceful stop; later calls are no-ops."""

class RegexDetector:
    """One compiled deterministic guardrail rule, owned by the control plane."""

    def __init__(self, spec_json: str) -> None:
        """Compile one rule from its JSON spec; ValueError when the native detector cannot express it."""
    def matches(self, text: str) -> bool:
        """Whether one subject matches at all, without building a replacement."""
    def redact(self, text: str) -> str | None:
        """Redact one subject, returning `None` when nothing matched; ValueError over the inspection ceiling."""

class CaptureCollector:
    """One collector shared by the authority adapter, native server and storage destination.

    The host registers the requests it captures (`begin`), settles them, and passes the object to
    `serve(capture=...)`. Records reach the destination on the collector's own thread
    "qvn-capture". A collector belongs to the process that made it: in a child made by fork() it
    counts as closed. docs/capture.md describes the collector, its sinks and its counters."""

    def __init__(self, config_json: str, sink: Callable[[str], object]) -> None:
        """`sink(record_json)` receives one record text per call; any return value means taken, an
        exception means the record is offered again later. ValueError for an uncallable sink or a
        configuration the collector cannot use."""
    @staticmethod
    def batched(
        config_json: str,
        sink: Callable[
            [tuple[str | bytes | tuple[str, bytes, str, list[tuple[str, str, int]]], ...]], Sequence[bool]
        ],
        *,
        completion_references: bool = False,
        bytes_output: bool = False,
    ) -> CaptureCollector:
        """Deliver bounded groups with per-update commit acknowledgements; `sink(records)` answers
        one bool per record (True: taken). With a `spill` section, a record holding content in
        spill files, or too large for one text, arrives as ("split", head, key, [(kind, path,
        size), ...]); its part files exist during the calls that receive it."""
    @staticmethod
    def sqlite(config_json: str, local_json: str) -> CaptureCollector | None:
        """Use the same collector and delivery worker with a native local SQLite sink; None when
        `local_json` binds no enabled scope (no file is touched then). ValueError for a
        configuration or database the local store cannot use."""
    def begin(self, request_json: str) -> bool:
        """Register effective input from authenticated admission, without writing content."""
    def begin_bytes(self, request_json: bytes) -> bool:
        """Borrow immutable UTF-8 bytes without widening and re-encoding a Python string."""
    def select_model(self, request_id: str, model_id: str) -> None:
        """Freeze resolved model provenance before response collection begins."""
    def claim_relay(self, request_id: str) -> bool:
        """Claim caller-facing metadata only for an admitted original response."""
    def finish_relay(self, request_id: str, metadata_json: str, body: bytes | bytearray | Sequence[int]) -> bool:
        """Transfer raw wire bytes once; the delivery worker alone parses their JSON."""
    def settle(self, request_id: str, keep_prompt: bool, keep_response: bool) -> None:
        """Apply the host's final content eligibility, independently of inference accounting."""
    def close(self, timeout_seconds: float = 10.0) -> bool:
        """Close within the stated drain budget, releasing the GIL while a sink finishes."""
    def counts(self) -> tuple[int, int, int, int, int, int]:
        """Content-free pending, byte, success, failure, overload and skip counters."""
    def maintenance_failures(self) -> int:
        """Retention or WAL cleanup failures, separate from durable-write failures."""

class CaptureResponse:
    """Python view of the same response evidence used by the gateway's local sink.

    Built once, with the GIL released, from a response body as sent to the client; immutable.
    docs/capture.md describes the projection."""

    def __init__(self, protocol: str, body: bytes, sse: bool) -> None:
        """`protocol` is "chat", "responses" or "messages" (ValueError "unknown capture protocol"
        otherwise); `sse` says whether `body` is an event stream. TypeError names a parameter of
        the wrong type."""
    @property
    def body_json(self) -> str:
        """The response as JSON text: a JSON object body as received, or the projected object of an
        event stream."""
    @property
    def completed(self) -> bool:
        """Whether the response reached its protocol's normal end."""
    @property
    def events_json(self) -> str | None:
        """For a "responses" event stream that needs it, the source text of its event frames."""

def shutdown_handle() -> ShutdownHandle:
    """Create one stop handle to pass to `serve`."""

def serve(
    control_plane: object,
    config_json: str,
    shutdown: ShutdownHandle | None = None,
    on_listening: Callable[[], object] | None = None,
    guardrail_detectors: dict[str, RegexDetector] | None = None,
    capture: CaptureCollector | None = None,
) -> None:
    """Serve the gateway data plane until SIGINT, SIGTERM or `shutdown.request_shutdown()`.

    Raises TypeError for an argument of the wrong kind, ValueError ("invalid serve config: ...")
    for a configuration it cannot use and RuntimeError when the server cannot start or fails.
    """

def metrics_snapshot_json() -> str:
    """The process-global data-plane metrics as one JSON object (counts and durations only)."""

def encode_chat_fixture(
    request_id: str,
    model: str,
    created_at: int,
    include_usage: bool,
    events_json: str,
    ignored_parameters: Sequence[str] = ...,
) -> list[str]:
    """The Chat Completions server-sent-event frames of a JSON list of simplified events."""

def encode_responses_fixture(
    request_id: str, model: str, created_at: int, envelope_json: str, events_json: str
) -> list[str]:
    """The Responses server-sent-event frames of a JSON list of simplified events."""

def completed_responses_fixture(
    request_id: str, model: str, created_at: int, envelope_json: str, events_json: str
) -> str:
    """The non-streaming Responses body of the same events, as compact JSON."""

def normalize_stream_fixture(dialect: str, chunks_json: str) -> str:
    """Compact JSON {"events": [...], "failure": null | {...}} of raw provider stream chunks."""

def failure_public_error_fixture(failure_class: str, safe_message: str) -> str:
    """The public-error JSON of one failure class and safe message."""
