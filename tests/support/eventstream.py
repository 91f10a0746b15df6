"""AWS-style binary event-stream encoder for test fixtures.

Written from the wire format alone (it shares nothing with the gateway's decoder), so a
fixture exercises the decoder against an independent producer.

A message is: a 12-byte prelude (total length, headers length, CRC-32 of those 8 bytes),
the headers, the payload, and a CRC-32 of everything before it. All integers are
big-endian. Each header is: name length (1 byte), name, value type 7 (string), value
length (2 bytes), value.

Fixture form (bedrock_converse_stream), instead of "chunks":
    "messages": [{"headers": {":message-type": "event", ":event-type": "...", ...},
                  "payload": <JSON value, written compactly, or a raw string;
                              absent: an empty payload>}, ...],
    "split": [byte offsets where the body is cut into chunks]   (optional),
    "truncate": <bytes cut from the end of the body>             (optional)
The chunks are returned as str, one character per byte (latin-1), as the fixture driver
hands them to the module.
"""

from __future__ import annotations

import json
import struct
import zlib
from typing import Any, Iterable, Mapping

STRING_HEADER_TYPE = 7
PRELUDE_BYTES = 12
CRC_BYTES = 4


def crc32(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def encode_headers(headers: Mapping[str, str]) -> bytes:
    out = bytearray()
    for name, value in headers.items():
        name_bytes = name.encode("utf-8")
        value_bytes = value.encode("utf-8")
        if not 1 <= len(name_bytes) <= 255:
            raise ValueError(f"header name must be 1 to 255 bytes: {name!r}")
        if len(value_bytes) > 0xFFFF:
            raise ValueError(f"header value too long for {name!r}")
        out.append(len(name_bytes))
        out += name_bytes
        out.append(STRING_HEADER_TYPE)
        out += struct.pack(">H", len(value_bytes))
        out += value_bytes
    return bytes(out)


def encode_payload(payload: Any) -> bytes:
    """A raw string is sent as its UTF-8 bytes; any other JSON value (null included) as compact JSON."""
    if isinstance(payload, bytes):
        return payload
    if isinstance(payload, str):
        return payload.encode("utf-8")
    return json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def encode_message(headers: Mapping[str, str], payload: bytes) -> bytes:
    header_bytes = encode_headers(headers)
    total = PRELUDE_BYTES + len(header_bytes) + len(payload) + CRC_BYTES
    prelude = struct.pack(">II", total, len(header_bytes))
    prelude += struct.pack(">I", crc32(prelude))
    body = prelude + header_bytes + payload
    return body + struct.pack(">I", crc32(body))


def encode_messages(messages: Iterable[Mapping[str, Any]]) -> bytes:
    return b"".join(
        encode_message(message.get("headers", {}), encode_payload(message.get("payload", ""))) for message in messages
    )


def split_body(body: bytes, offsets: Iterable[int]) -> list[bytes]:
    """Cuts the body at the given offsets (non-decreasing, within the body)."""
    chunks = []
    start = 0
    for offset in offsets:
        if not isinstance(offset, int) or offset < start or offset > len(body):
            raise ValueError(f"split offset {offset!r} is out of order or outside the {len(body)}-byte body")
        chunks.append(body[start:offset])
        start = offset
    chunks.append(body[start:])
    return chunks


def to_chunk_text(chunk: bytes) -> str:
    return chunk.decode("latin-1")


def chunks_from_fixture(case: dict) -> list[str]:
    """The raw chunks of a fixture case: its "chunks" as given, or its encoded "messages"."""
    if "chunks" in case:
        return list(case["chunks"])
    body = encode_messages(case["messages"])
    truncate = case.get("truncate", 0)
    if not isinstance(truncate, int) or truncate < 0 or truncate > len(body):
        raise ValueError(f"truncate {truncate!r} does not fit the {len(body)}-byte body")
    body = body[: len(body) - truncate]
    if "split" in case:
        chunks = split_body(body, case["split"])
    else:
        chunks = [body] if body else []
    return [to_chunk_text(chunk) for chunk in chunks]
