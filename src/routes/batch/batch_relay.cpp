/*
 * Translates between the text of batch requests and replies and the values the routes work with: a
 * query string into list options, a body into selected argument members, and a reply envelope into
 * a status and body to relay. The functions keep no shared state. Replies go through
 * relay_envelope, which settles the status; read_envelope parses first, and read_file_content
 * looks for file bytes in a 200 reply before falling back to it. Bad input comes back as an error
 * value.
 */
#include "routes/batch/batch_relay.hpp"

#include "base/base64.hpp"
#include "base/percent.hpp"
#include "json/reader.hpp"
#include "server/respond.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace qvn::route_batches {

namespace {

namespace bj = boost::json;

constexpr std::string_view kLimitKey = "limit";
constexpr std::string_view kAfterKey = "after";
constexpr std::array<std::string_view, 3> kCopiedKeys = {"input_file_id", "endpoint", "metadata"};

std::optional<std::uint32_t> read_limit(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is removed here; "++5" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: the error code catches "-1" and the overflowing "4294967296", while
    // the end pointer catches trailing text as in "20x".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The status of an envelope: a JSON integer (not a number with a fraction or exponent).
std::optional<std::int64_t> integer_status(const bj::object& envelope) {
    const auto* status = envelope.if_contains("status");
    if (!status) return std::nullopt;
    if (status->is_int64()) return status->get_int64();
    if (status->is_uint64()) {
        const std::uint64_t value = status->get_uint64();
        // Values above 999 collapse to 1000, which keeps the cast from going negative and lies
        // outside every range tested below.
        return value > 999 ? std::optional<std::int64_t>(1000) : std::optional<std::int64_t>(static_cast<std::int64_t>(value));
    }
    return std::nullopt;
}

}  // namespace

std::expected<BatchListQuery, std::string> parse_list_query(std::string_view query) {
    BatchListQuery out;
    std::size_t at = 0;
    // After a trailing '&' the position equals the size, as with "limit=5&" where both are 8; the
    // last round then sees an empty pair and stops.
    while (at <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        at = end + 1;
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            // Without an '=' the whole pair is the key and the value is empty, so a bare "after"
            // sets an empty string while a bare "limit" is refused. Keys are compared after
            // decoding, and unknown ones are ignored.
            const std::string key = percent::decode_form_lossy(pair.substr(0, equals));
            const std::string value =
                equals == std::string_view::npos ? std::string() : percent::decode_form_lossy(pair.substr(equals + 1));
            if (key == kLimitKey) {
                // Checked before the value is read, so "limit=5&limit=x" reports the duplicate and
                // not the bad digit.
                if (out.limit) return std::unexpected("duplicate field `limit`");
                auto limit = read_limit(value);
                if (!limit) return std::unexpected("limit: invalid digit found in string");
                out.limit = *limit;
            } else if (key == kAfterKey) {
                if (out.after) return std::unexpected("duplicate field `after`");
                out.after = value;
            }
        }
        if (end == query.size()) break;
    }
    return out;
}

std::expected<void, errors::PublicError> copy_batch_keys(std::string_view body, bj::object& argument) {
    auto parsed = json::parse_lenient(body);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(
            errors::PublicError::make(400, "invalid_request", kNotObjectMessage, "invalid_request_error"));
    }
    bj::object& fields = parsed->get_object();
    for (const std::string_view key : kCopiedKeys) {
        // Presence decides, so an explicit null is copied too. An absent key adds nothing, and a
        // member of that name already in the argument is replaced.
        if (auto* value = fields.if_contains(key)) argument[key] = std::move(*value);
    }
    return {};
}

std::expected<Relayed, errors::PublicError> relay_envelope(bj::value reply) {
    if (!reply.is_object()) return Relayed{500, nullptr};
    bj::object& envelope = reply.get_object();
    Relayed out;
    if (auto* body = envelope.if_contains("body")) out.body = std::move(*body);
    const auto status = integer_status(envelope);
    // A 1xx status is only interim in HTTP and cannot be a final answer, so it becomes an internal
    // error.
    if (status && *status >= 100 && *status <= 199) return std::unexpected(respond::internal_error());
    // A status that is missing, not an integer, below 100 or above 999 leaves the default of
    // Relayed in place; the body is relayed either way.
    if (status && *status >= 200 && *status <= 999) out.status = static_cast<std::uint16_t>(*status);
    return out;
}

std::expected<Relayed, errors::PublicError> read_envelope(std::string_view reply) {
    auto parsed = json::parse_lenient(reply);
    if (!parsed) return std::unexpected(respond::internal_error());
    return relay_envelope(std::move(*parsed));
}

std::expected<FileContent, errors::PublicError> read_file_content(std::string_view reply) {
    auto parsed = json::parse_lenient(reply);
    if (!parsed) return std::unexpected(respond::internal_error());
    if (parsed->is_object()) {
        const auto status = integer_status(parsed->get_object());
        // An empty optional never equals 200, so a reply without a usable status takes the relay
        // path below.
        if (status == 200) {
            const auto* body = parsed->get_object().if_contains("body");
            const auto* content = body && body->is_object() ? body->get_object().if_contains("content_b64") : nullptr;
            // Once the status is 200 there is no fallback: content that is missing, not a string
            // or not decodable is an internal error, and the envelope is not relayed.
            if (!content || !content->is_string()) return std::unexpected(respond::internal_error());
            auto bytes = base64::decode(content->get_string());
            if (!bytes) return std::unexpected(respond::internal_error());
            return FileContent(std::in_place_index<0>, std::move(*bytes));
        }
    }
    // The parsed value is moved only here, after the lookups above, whose pointers reach into it.
    auto relayed = relay_envelope(std::move(*parsed));
    if (!relayed) return std::unexpected(std::move(relayed.error()));
    return FileContent(std::in_place_index<1>, std::move(*relayed));
}

}  // namespace qvn::route_batches
