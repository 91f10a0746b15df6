/*
 * Reads deployment rungs, singly or as a route, from JSON into `DeploymentWire`. `Field` and
 * `kNames` together define the record: the reader asks for a field by its enumerator, and the name
 * at that position is its key. `read_wire_located` does the work for one rung, with separate
 * readers for the nested maps, and `read_route_located` applies it to each array element and adds
 * the index to a fault's place. The variants without "located" keep only the text of the fault,
 * and `read_wire_text` parses first so that it can also refuse repeated keys.
 */
#include "admission/wire.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <array>

namespace qvn::waterfall::wire {
namespace {

namespace bj = boost::json;

// Each enumerator is an index into `kNames` and the position of the value in the array form. A new
// field has to go at the same place in both lists, or values are read under the wrong key. The
// enum is unscoped so that its members convert to `std::size_t` without a cast.
enum Field : std::size_t {
    provider,
    deployment_id,
    exact_model_id,
    dialect,
    url,
    headers,
    model_id,
    billing_customer_managed,
    explicit_cache,
    automatic_cache,
    timeout_seconds,
    upstream_payload,
    upstream_body,
    fireworks_reasoning_route_sha256,
    hunyuan_reasoning_route_sha256,
    reasoning_output_exposed,
    reasoning_output_hidden,
    stop_sequences,
    serialize_tool_calls,
    cache_writes_within_reads,
    native_tool_translation,
    image_output,
    idempotency_key,
    time_to_first_byte_base_seconds,
    time_to_first_byte_seconds_per_million_input_tokens,
    time_to_first_token_base_seconds,
    throttle_redial_budget,
    throttle_redial,
    zdr_constrained,
    failover_only_on,
    capture_logprobs,
};

constexpr std::array<std::string_view, kFieldCount> kNames = {
    "provider",
    "deployment_id",
    "exact_model_id",
    "dialect",
    "url",
    "headers",
    "model_id",
    "billing_customer_managed",
    "explicit_cache",
    "automatic_cache",
    "timeout_seconds",
    "upstream_payload",
    "upstream_body",
    "fireworks_reasoning_route_sha256",
    "hunyuan_reasoning_route_sha256",
    "reasoning_output_exposed",
    "reasoning_output_hidden",
    "stop_sequences",
    "serialize_tool_calls",
    "cache_writes_within_reads",
    "native_tool_translation",
    "image_output",
    "idempotency_key",
    "time_to_first_byte_base_seconds",
    "time_to_first_byte_seconds_per_million_input_tokens",
    "time_to_first_token_base_seconds",
    "throttle_redial_budget",
    "throttle_redial",
    "zdr_constrained",
    "failover_only_on",
    "capture_logprobs",
};
// Checks the last entry, which catches a name left out or added in one list alone. Two names
// swapped further up would still pass, so their order has to be compared by eye.
static_assert(kNames[capture_logprobs] == "capture_logprobs");

constexpr json::RecordShape kShape{"a deployment rung", kNames, kMinPositional};

// The smallest idle timeout, in seconds.
constexpr double kIdleFloorSeconds = 0.001;

// A member of `headers` or `native_tool_translation` is placed by its key, the host's own name;
// the text names the map.
json::Fault member_fault(std::string_view map, std::string_view name, std::string text) {
    json::Fault fault = json::fault_of(std::move(text));
    fault.member = json::join_member(map, name);
    return fault;
}

// One bad member refuses the whole map. The result is a vector of pairs, which keeps the order of
// the object's members, and it owns copies of both names and values.
std::expected<std::vector<std::pair<std::string, std::string>>, json::Fault> read_headers(const json::Value& value) {
    std::string_view key = kNames[headers];
    if (!value.is_object()) return std::unexpected(json::fault_of(json::invalid_type(key, "an object of strings", value)));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(value.get_object().size());
    for (const auto& member : value.get_object()) {
        auto text = json::read_text(member.value(), key);
        if (!text) return std::unexpected(member_fault(key, member.key(), std::move(text.error())));
        out.emplace_back(std::string(member.key()), std::move(*text));
    }
    return out;
}

// The three values are the client name, the namespace or null, and the custom flag: `["run", null,
// true]` gives the name "run", no namespace and `custom` true.
std::expected<NativeToolTranslation, std::string> read_translation(const json::Value& value) {
    std::string_view key = kNames[native_tool_translation];
    // The size must be exactly three, so a missing namespace is written as null and cannot be left
    // out.
    if (!value.is_array() || value.get_array().size() != 3)
        return std::unexpected(json::invalid_type(key, "an array of three values", value));
    const bj::array& triple = value.get_array();
    NativeToolTranslation out;
    json::Assign assign;
    assign(out.client_name, json::read_text(triple[0], key));
    if (!triple[1].is_null()) assign(out.client_namespace, json::read_text(triple[1], key));
    assign(out.custom, json::read_flag(triple[2], key));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return out;
}

// A null entry is refused like any other value that is no array. The map's `std::less<>` allows
// lookups by `std::string_view` without building a string.
std::expected<std::map<std::string, NativeToolTranslation, std::less<>>, json::Fault> read_translations(
    const json::Value& value) {
    std::string_view key = kNames[native_tool_translation];
    if (!value.is_object()) return std::unexpected(json::fault_of(json::invalid_type(key, "an object", value)));
    std::map<std::string, NativeToolTranslation, std::less<>> out;
    for (const auto& member : value.get_object()) {
        auto translation = read_translation(member.value());
        if (!translation) return std::unexpected(member_fault(key, member.key(), std::move(translation.error())));
        out.insert_or_assign(std::string(member.key()), std::move(*translation));
    }
    return out;
}

// Defaulted members: absent takes the default, null is a wrong type like any other.
template <typename T, typename Read>
auto defaulted(const json::Record& record, std::size_t field, Read read) -> decltype(read(json::Value())) {
    const json::Value* value = record.get(field);
    // The empty `T` converts to the result type of `read`, so an absent field counts as a
    // successful read of an empty value.
    if (!value) return T{};
    return read(*value);
}

// Applies to the rung's own keys alone: the path is empty only at the top level, so names repeated
// inside `headers` or another nested object are not refused here, nor are unknown keys.
bool refuse_repeated_rung_key(std::span<const json::PathStep> path, std::string_view key) {
    return path.empty() && is_wire_key(key);
}

}  // namespace

rt::Duration DeploymentWire::idle_timeout() const {
    double seconds = timeout_seconds;
    // The negated test is deliberate: each comparison with NaN is false, so `seconds <
    // kIdleFloorSeconds` would let NaN through. Zero, negative values and 0.0005 all become 0.001,
    // while 30 stays 30.
    if (!(seconds >= kIdleFloorSeconds)) seconds = kIdleFloorSeconds;  // NaN too
    return rt::seconds_saturating(seconds);
}

bool is_wire_key(std::string_view key) { return std::find(kNames.begin(), kNames.end(), key) != kNames.end(); }

// Fields are read in the order of `Field`. The chain is broken where a field needs its own reader,
// and those readers run only while `assign.ok()` holds. A fault anywhere discards the partly
// filled rung.
std::expected<DeploymentWire, json::Fault> read_wire_located(const boost::json::value& value) {
    auto opened = json::Record::open(value, kShape);
    if (!opened) return std::unexpected(json::fault_of(std::move(opened.error())));
    const json::Record& record = *opened;
    DeploymentWire rung;
    json::Assign assign;
    assign(rung.provider, record.text(provider))
        (rung.deployment_id, record.text(deployment_id))
        (rung.exact_model_id, record.text_or(exact_model_id))
        (rung.dialect, record.text(dialect))
        (rung.url, record.text(url));
    if (assign.ok()) {
        // `headers` must be present, unlike the defaulted map further down. The result wraps a
        // pointer, hence the double dereference when it is read.
        auto value_of = record.required(headers);
        if (!value_of) {
            assign.fail(std::move(value_of.error()));
        } else {
            // The key is empty because faults from `read_headers` already say which member they
            // concern.
            assign("", rung.headers, read_headers(**value_of));
        }
    }
    assign(rung.model_id, record.text_or(model_id))
        (rung.billing_customer_managed, record.flag_or(billing_customer_managed))
        (rung.explicit_cache, record.flag_or(explicit_cache))
        (rung.automatic_cache, record.flag_or(automatic_cache))
        (rung.timeout_seconds, record.number(timeout_seconds));
    // Any JSON type is accepted and copied as it stands, so this step cannot fail and needs no
    // `assign`. It may run after an earlier fault, which does no harm since the rung is then
    // dropped.
    if (const json::Value* payload = record.get(upstream_payload)) rung.upstream_payload = *payload;
    assign(rung.upstream_body, record.optional_text(upstream_body))
        (rung.fireworks_reasoning_route_sha256, record.optional_text(fireworks_reasoning_route_sha256))
        (rung.hunyuan_reasoning_route_sha256, record.optional_text(hunyuan_reasoning_route_sha256))
        (rung.reasoning_output_exposed, record.flag_or(reasoning_output_exposed))
        (rung.reasoning_output_hidden, record.flag_or(reasoning_output_hidden))
        (rung.stop_sequences, record.texts_or_empty(stop_sequences))
        (rung.serialize_tool_calls, record.flag_or(serialize_tool_calls))
        (rung.cache_writes_within_reads, record.flag_or(cache_writes_within_reads));
    // Here too the key is empty, as `read_translations` places its own faults. An absent member
    // leaves an empty map.
    if (assign.ok())
        assign("", rung.native_tool_translation,
               defaulted<std::map<std::string, NativeToolTranslation, std::less<>>>(record, native_tool_translation,
                                                                                    read_translations));
    assign(rung.image_output, record.flag_or(image_output))
        (rung.idempotency_key, record.text(idempotency_key))
        (rung.time_to_first_byte_base_seconds, record.optional_number(time_to_first_byte_base_seconds))
        (rung.time_to_first_byte_seconds_per_million_input_tokens,
         record.optional_number(time_to_first_byte_seconds_per_million_input_tokens))
        (rung.time_to_first_token_base_seconds, record.optional_number(time_to_first_token_base_seconds))
        (rung.throttle_redial_budget, record.u32_or(throttle_redial_budget, 0));
    if (assign.ok()) {
        // This reader returns plain text without a place, so the field's name is passed along to
        // `assign`, unlike for the two maps above.
        if (const json::Value* policy = record.optional(throttle_redial))
            assign(kNames[throttle_redial], rung.throttle_redial, throttle_backoff::read_throttle_redial(*policy));
    }
    assign(rung.zdr_constrained, record.flag_or(zdr_constrained))
        (rung.failover_only_on, record.optional_texts(failover_only_on))
        (rung.capture_logprobs, record.flag_or(capture_logprobs));
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return rung;
}

// An empty array gives an empty route, not a fault. The first bad rung ends the reading and no
// partial route is returned.
std::expected<std::vector<DeploymentWire>, json::Fault> read_route_located(const boost::json::value& value) {
    if (!value.is_array()) {
        json::Fault fault = json::fault_of(json::invalid_type("route", "an array of rungs", value));
        fault.member.clear();  // the route itself: its holder names it
        return std::unexpected(std::move(fault));
    }
    std::vector<DeploymentWire> route;
    route.reserve(value.get_array().size());
    for (std::size_t i = 0; i < value.get_array().size(); ++i) {
        auto rung = read_wire_located(value.get_array()[i]);
        // Puts the element's index, counted from 0, in front of the place inside the rung, so a
        // fault in the third rung is reported under index 2.
        if (!rung) return std::unexpected(json::within(json::element_step(i), std::move(rung.error())));
        route.push_back(std::move(*rung));
    }
    return route;
}

// For callers that need only the message; the place of the fault is dropped.
std::expected<DeploymentWire, std::string> read_wire(const boost::json::value& value) {
    auto rung = read_wire_located(value);
    if (!rung) return std::unexpected(std::move(rung.error().text));
    return std::move(*rung);
}

std::expected<std::vector<DeploymentWire>, std::string> read_route(const boost::json::value& value) {
    auto route = read_route_located(value);
    if (!route) return std::unexpected(std::move(route.error().text));
    return std::move(*route);
}

// Repeated keys have to be caught while parsing: a Boost.JSON object holds one value per key, so
// `read_wire` could no longer see the repeat. The error is the parser's message or, once the text
// has parsed, the record reader's.
std::expected<DeploymentWire, std::string> read_wire_text(std::string_view text) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = refuse_repeated_rung_key;
    auto value = json::parse(text, options);
    if (!value) return std::unexpected(std::move(value.error().message));
    return read_wire(*value);
}

}  // namespace qvn::waterfall::wire
