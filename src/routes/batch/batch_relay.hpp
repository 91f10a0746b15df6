// What the batch and file routes read and relay, with no I/O: the list query, the copied keys of
// a batch creation, and the control plane's reply envelope {"status", "body"} turned into the
// client's answer (for a file's content, the decoded file).
#pragma once
#include "failures/errors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qvn::route_batches {

inline constexpr std::string_view kQueryRejection = "Failed to deserialize query string: ";
inline constexpr std::string_view kNotObjectMessage = "The request body must be a JSON object.";

// GET /v1/batches?limit=&after=: both passed on unchanged when given.
struct BatchListQuery {
    std::optional<std::uint32_t> limit;
    std::optional<std::string> after;
};

// The query as form-urlencoded pairs ('+' a space, "%XX" a byte; text read leniently as UTF-8).
// Keys other than `limit` and `after` are ignored; `limit` is a decimal 0 to 4,294,967,295 with
// an optional leading '+'. A known key given twice, a `limit` that does not read or an escape
// that does not decode is refused with the reason (the server's text follows kQueryRejection).
std::expected<BatchListQuery, std::string> parse_list_query(std::string_view query);

// The body of POST /v1/batches read as JSON: `input_file_id`, `endpoint` and `metadata`, in this
// order, appended to `argument` when the body has them (null kept); every other key dropped.
// Not JSON, or not an object: 400 "invalid_request" kNotObjectMessage.
std::expected<void, errors::PublicError> copy_batch_keys(std::string_view body, boost::json::object& argument);

// The answer an envelope gives: its status and its body.
struct Relayed {
    std::uint16_t status = 500;
    boost::json::value body;
};

// A parsed reply as the client's answer: a non-object is 500 with the body null; `status` counts
// when it is a JSON integer from 200 to 999, else 500 with the envelope's `body` (null when it has
// none). A status from 100 to 199 cannot be a final answer: the reply is unusable (the generic
// 500 error).
std::expected<Relayed, errors::PublicError> relay_envelope(boost::json::value reply);
// The reply text read as JSON first: not JSON is the generic 500 error.
std::expected<Relayed, errors::PublicError> read_envelope(std::string_view reply);

// A "file_content" reply: with the integer status 200, the file's bytes decoded from
// `body.content_b64` (canonical padded Base64; "" is an empty file). A 200 that lacks `body` or
// `content_b64`, whose `content_b64` is not text, or whose text does not decode, is the generic
// 500 error. Any other reply is relayed as an envelope.
using FileContent = std::variant<std::string, Relayed>;
std::expected<FileContent, errors::PublicError> read_file_content(std::string_view reply);

}  // namespace qvn::route_batches
