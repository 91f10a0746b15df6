/*
 * Turns relay metadata text and the raw wire request body into the transport object that a record
 * stores. Metadata::read checks the metadata and stops at the first error, while Relay::decode
 * works on what was read and returns no error. Between the two, drop_body_for_memory may discard
 * the body; it leaves a marker in the wire request, which decode later removes and turns into the
 * body kind. Both add members to the wire request only when it is a JSON object.
 */
#include "capture/record/relay.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/budget.hpp"
#include "capture/record/response_json.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn::capture::relay {
namespace {

// Order matters here: Metadata::read fetches members by position, so 0 is wire_request and 4 is
// client_disconnected.
constexpr std::string_view kNames[] = {"wire_request", "headers", "timing", "relay_completed", "client_disconnected"};
constexpr json::RecordShape kShape{"struct Metadata", kNames, 5};

// Pairs go into a vector, so header order and repeated names survive. One malformed pair fails the
// whole list, while an empty array gives an empty list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_headers(
    const boost::json::value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type("headers", "a sequence", value));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(value.get_array().size());
    for (const auto& pair : value.get_array()) {
        if (!pair.is_array() || pair.get_array().size() != 2 || !pair.get_array()[0].is_string() ||
            !pair.get_array()[1].is_string())
            return std::unexpected(json::invalid_type("headers", "a tuple of size 2", pair));
        const auto& name = pair.get_array()[0].get_string();
        const auto& text = pair.get_array()[1].get_string();
        out.emplace_back(std::string(name), std::string(text));
    }
    return out;
}

// Sets a member in place, or appends it.
void set(boost::json::object& object, std::string_view key, boost::json::value value) {
    object[key] = std::move(value);
}

}  // namespace

std::expected<Metadata, std::string> Metadata::read(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = json::Record::open(*parsed, kShape);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto known = record->refuse_unknown(); !known) return std::unexpected(std::move(known.error()));
    Metadata out;
    // An absent wire request is accepted, unlike absent headers or timing, which end the read with
    // an error.
    if (const auto* wire = record->optional(0)) out.wire_request = *wire;
    const auto* headers = record->get(1);
    if (!headers) return std::unexpected(json::missing_field("headers"));
    auto read = read_headers(*headers);
    if (!read) return std::unexpected(std::move(read.error()));
    out.headers = std::move(*read);
    const auto* timing = record->get(2);
    if (!timing) return std::unexpected(json::missing_field("timing"));
    out.timing = *timing;
    json::Assign assign;
    assign(out.relay_completed, record->flag(3))(out.client_disconnected, record->flag(4));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return out;
}

std::uint64_t Relay::size(const Relay& relay) {
    using saturating::add;
    // A fixed 200 plus 48 per header on top of its text: a header "accept" with value "text/html"
    // adds 48 + 6 + 9 = 63.
    std::uint64_t total = 200;
    if (relay.metadata.wire_request) total = add(total, budget::heap_bytes(*relay.metadata.wire_request));
    total = add(total, budget::heap_bytes(relay.metadata.timing));
    for (const auto& [name, value] : relay.metadata.headers) total = add(total, add(48, add(name.size(), value.size())));
    return add(total, relay.body.size());
}

void Relay::drop_body_for_memory(Relay& relay) {
    // Clearing alone keeps the string's capacity, so the shrink request is what can give the
    // memory back.
    relay.body.clear();
    relay.body.shrink_to_fit();
    if (relay.metadata.wire_request && relay.metadata.wire_request->is_object()) {
        auto& wire = relay.metadata.wire_request->get_object();
        set(wire, "truncated", true);
        set(wire, "body_dropped_for_memory", true);
    }
}

boost::json::value Relay::decode(Relay relay) {
    auto& wire_request = relay.metadata.wire_request;
    if (wire_request && wire_request->is_object()) {
        auto& wire = wire_request->get_object();
        std::string_view kind;
        boost::json::value body;
        if (relay.body.empty()) {
            kind = "empty";
        } else {
            json::ReadOptions options;
            options.duplicates = json::Duplicates::last_wins;
            auto parsed = json::parse(relay.body, options);
            if (parsed) {
                kind = "json";
                body = std::move(*parsed);
                if (response::contains_wide_number(body)) set(wire, "body_source_json", boost::json::string(relay.body));
            } else {
                // A body that does not parse is still kept, as a string; the lossy conversion
                // comes first because JSON text has to be valid UTF-8.
                kind = "text";
                body = boost::json::string(utf8::lossy(relay.body));
            }
        }
        // This has to follow the choice of kind above. A dropped body is empty and would otherwise
        // be recorded as "empty"; the marker changes that to "dropped" and is erased, while
        // "truncated" stays.
        if (auto dropped = wire.find("body_dropped_for_memory"); dropped != wire.end()) {
            wire.erase(dropped);
            kind = "dropped";
        }
        set(wire, "body_kind", boost::json::string(kind));
        set(wire, "body", std::move(body));
        // The limit covers the whole wire request, not just the body. An ASCII text body of
        // 4,000,000 bytes exceeds 3,670,016 by itself, so body becomes null and the source copy
        // goes too.
        if (budget::json_bytes(*wire_request) > kMaximumWireRequestBytes) {
            set(wire, "body", nullptr);
            if (auto source = wire.find("body_source_json"); source != wire.end()) wire.erase(source);
            set(wire, "body_kind", "dropped");
            set(wire, "truncated", true);
        }
    }
    boost::json::object transport;
    // The value is moved out only now because the edits above work on it in place. An absent wire
    // request is written as null.
    transport["wire_request"] = wire_request ? std::move(*wire_request) : boost::json::value();
    boost::json::array headers;
    headers.reserve(relay.metadata.headers.size());
    for (auto& [name, value] : relay.metadata.headers)
        headers.emplace_back(boost::json::array{boost::json::string(name), boost::json::string(value)});
    transport["headers"] = std::move(headers);
    transport["timing"] = std::move(relay.metadata.timing);
    transport["relay_completed"] = relay.metadata.relay_completed;
    transport["client_disconnected"] = relay.metadata.client_disconnected;
    boost::json::value out(std::move(transport));
    (void)response::lossless_projection(out);
    return out;
}

}  // namespace qvn::capture::relay
