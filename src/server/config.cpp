/*
 * Turns the config text into a ServeConfig by walking tables of keys. A table row pairs a key with
 * a rule, and the rule's type picks the `read` overload that checks the JSON value and stores it
 * through a pointer to member. parse_serve_config reads the document, then feeds the rows by
 * position for an array or by name for an object; the network list has no row and is read last, by
 * hand. The first failure ends the parse, so a caller gets a whole config or one message, not a
 * half-filled struct.
 */
#include "server/config.hpp"

#include "base/c_string.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "server/incoming.hpp"

#include <array>
#include <cmath>
#include <variant>

namespace qvn::server {
namespace {

// For a value of the right type but outside its range; a wrong type is told through
// json::invalid_type instead. Port 70000 gives "invalid value for `port`: expected an integer from
// 0 to 65535".
std::string invalid_value(std::string_view key, std::string_view expected) {
    std::string out = "invalid value for `";
    out += key;
    out += "`: expected ";
    out += expected;
    return out;
}

using Outcome = std::expected<void, std::string>;

// What each key holds and where it goes.
struct Text {
    // A pointer to member names the field without an instance, which lets the tables be constexpr
    // and serve whichever config is passed in.
    std::string ServeConfig::*member;
};
struct Port {
    std::uint16_t ServeConfig::*member;
};
struct Count {
    std::uint64_t ServeConfig::*member;
    // Inclusive: 4096 callback permits are accepted, 4097 are not.
    std::uint64_t max;
    std::string_view bound;  // the expectation a value above `max` is told
};
struct Seconds {
    double ServeConfig::*member;
    // The request timeout is used unchanged; every other duration is clamped where it is used.
    bool non_negative;
};
struct Flag {
    bool ServeConfig::*member;
};
using Rule = std::variant<Text, Port, Count, Seconds, Flag>;

// The variant's alternative is the type check: changing a key's rule type also changes which JSON
// values it takes.
struct Field {
    std::string_view key;
    Rule rule;
};

// In the order of the positional form, which is also the order the object form is checked in.
constexpr std::array<Field, 13> kFields = {{
    {"host", Text{&ServeConfig::host}},
    {"port", Port{&ServeConfig::port}},
    {"max_active_requests",
     Count{&ServeConfig::max_active_requests, kMaxAdmissionPermits, "at most 2305843009213693951 permits"}},
    {"request_timeout_seconds", Seconds{&ServeConfig::request_timeout_seconds, true}},
    {"connect_timeout_seconds", Seconds{&ServeConfig::connect_timeout_seconds, false}},
    {"public_upstreams_only", Flag{&ServeConfig::public_upstreams_only}},
    {"time_to_first_byte_seconds", Seconds{&ServeConfig::time_to_first_byte_seconds, false}},
    {"time_to_first_byte_seconds_per_million_input_tokens",
     Seconds{&ServeConfig::time_to_first_byte_seconds_per_million_input_tokens, false}},
    {"time_to_first_token_seconds", Seconds{&ServeConfig::time_to_first_token_seconds, false}},
    {"pre_first_byte_budget_seconds", Seconds{&ServeConfig::pre_first_byte_budget_seconds, false}},
    {"callback_permits", Count{&ServeConfig::callback_permits, kMaxCallbackPermits, "at most 4096 bridge threads"}},
    {"native_usage_enabled", Flag{&ServeConfig::native_usage_enabled}},
    {"graceful_timeout_seconds", Seconds{&ServeConfig::graceful_timeout_seconds, false}},
}};

// Keys only the object form sets, read after the positional ones.
constexpr std::array<Field, 5> kObjectFields = {{
    {"header_timeout_seconds", Seconds{&ServeConfig::header_timeout_seconds, false}},
    {"idle_timeout_seconds", Seconds{&ServeConfig::idle_timeout_seconds, false}},
    {"body_timeout_seconds", Seconds{&ServeConfig::body_timeout_seconds, false}},
    {"max_connections", Count{&ServeConfig::max_connections, kMaxConnections, "at most 2147483647 connections"}},
    {"request_body_memory_bytes",
     Count{&ServeConfig::request_body_memory_bytes, kMaxBodyMemoryBytes, "at most 2305843009213693951 bytes"}},
}};

// Keys without which there is no config.
constexpr std::size_t kRequiredFields = 2;

// The host goes to the resolver as a C string: a NUL would cut it (and an empty one resolve to
// the loopback address), so neither reaches it.
Outcome read(ServeConfig& config, std::string_view key, const Text& rule, const json::Value& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(key, "a string", v));
    const std::string_view text = v.get_string();
    if (text.empty()) return std::unexpected(invalid_value(key, "a host name or address, not an empty string"));
    // Tested on the JSON text, whose length is known; after the conversion to a C string the cut
    // could no longer be seen.
    if (c_string::embeds_null(text)) {
        std::string out = "invalid value for `";
        out += key;
        out += "`: ";
        out += c_string::kEmbeddedNullByte;
        return std::unexpected(out);
    }
    // The dot binds tighter than `.*`, so this reads as config.*(rule.member).
    config.*rule.member = std::string(text);
    return {};
}

Outcome read(ServeConfig& config, std::string_view key, const Port& rule, const json::Value& v) {
    if (!json::is_integer(v)) return std::unexpected(json::invalid_type(key, "an integer", v));
    auto n = json::as_u64(v);
    // The range test has to come before the cast: 65536 narrowed to 16 bits would become port 0.
    // Zero itself is accepted.
    if (!n || *n > 65535) return std::unexpected(invalid_value(key, "an integer from 0 to 65535"));
    config.*rule.member = static_cast<std::uint16_t>(*n);
    return {};
}

Outcome read(ServeConfig& config, std::string_view key, const Count& rule, const json::Value& v) {
    if (!json::is_integer(v)) return std::unexpected(json::invalid_type(key, "an unsigned integer", v));
    auto n = json::as_u64(v);
    // Two refusals with different words: an integer that has no unsigned 64-bit form is told the
    // kind of number wanted, one above the limit is told the limit of its own key.
    if (!n) return std::unexpected(invalid_value(key, "an unsigned integer"));
    if (*n > rule.max) return std::unexpected(invalid_value(key, rule.bound));
    config.*rule.member = *n;
    return {};
}

Outcome read(ServeConfig& config, std::string_view key, const Seconds& rule, const json::Value& v) {
    // The JSON library keeps a number as a double, a signed or an unsigned integer, depending on
    // how it was written. All three are taken, so 120 and 120.0 both store 120.0.
    double seconds = 0;
    if (v.is_double()) {
        seconds = v.get_double();
    } else if (v.is_int64()) {
        seconds = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
        seconds = static_cast<double>(v.get_uint64());
    } else {
        return std::unexpected(json::invalid_type(key, "a number of seconds", v));
    }
    // The finite test is needed beside the limit: a NaN compares false with everything and would
    // pass the second test alone. The absolute value bounds negative numbers too, and exactly
    // 4000000000 still passes.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxDurationSeconds)
        return std::unexpected(invalid_value(key, "a number of seconds of at most 4000000000"));
    // Keys without the flag keep their sign: -1 is stored as it is for `connect_timeout_seconds`
    // and refused for `request_timeout_seconds`.
    if (rule.non_negative && seconds < 0) return std::unexpected(invalid_value(key, "a non-negative number of seconds"));
    config.*rule.member = seconds;
    return {};
}

Outcome read(ServeConfig& config, std::string_view key, const Flag& rule, const json::Value& v) {
    // No conversion from numbers or texts: 1 and "true" are both refused.
    if (!v.is_bool()) return std::unexpected(json::invalid_type(key, "a boolean", v));
    config.*rule.member = v.get_bool();
    return {};
}

// Null is refused for every key before its own rule sees the value.
Outcome set_field(ServeConfig& config, const Field& field, const json::Value& v) {
    // An explicit null is therefore not the same as an absent key: it is an error, not a request
    // for the default.
    if (v.is_null()) return std::unexpected(json::invalid_type(field.key, "a value", v));
    // Overload resolution on the alternative picks the reader, so a new alternative in Rule does
    // not compile until it has a `read` of its own.
    return std::visit([&](const auto& rule) { return read(config, field.key, rule, v); }, field.rule);
}

}  // namespace

std::expected<ServeConfig, std::string> parse_serve_config(std::string_view text) {
    auto doc = json::read_document(text);
    // A syntax error goes out with the reader's own message; only the errors found below pass
    // through `located`.
    if (!doc) return std::unexpected(doc.error().message);
    // Member errors are located at the end of the value, where the reader finished it.
    std::size_t end = text.find_last_not_of(" \t\r\n");
    // One past the last character that is not blank: for `["h",80]` and a newline the last such
    // index is 7, so end is 8. The line and column of a member error thus point behind the whole
    // document, not at the member.
    end = end == std::string_view::npos ? 0 : end + 1;
    auto located = [&](std::string message) { return std::unexpected(json::located(message, text, end)); };

    // Starts from the defaults of the struct, which stay wherever no value is given.
    ServeConfig config;
    const json::Value& root = doc->value;
    if (root.is_array()) {
        const auto& values = root.get_array();
        // Checked first because the index into kFields below follows the array's length.
        if (values.size() > kFields.size())
            return located("invalid length " + std::to_string(values.size()) + ", expected at most 13 values");
        // The length is also the index of the first absent field: an empty array is told that
        // `host` is missing, an array of one that `port` is.
        if (values.size() < kRequiredFields) return located(json::missing_field(kFields[values.size()].key));
        // A short array sets a prefix of the table: three values set host, port and
        // max_active_requests. Since null is refused, a position cannot be skipped to reach a
        // later one.
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto r = set_field(config, kFields[i], values[i]);
            if (!r) return located(r.error());
        }
        return config;
    }
    if (!root.is_object())
        return located(std::string("invalid type: expected a config object, found ") + std::string(json::type_name(root)));
    const auto& object = root.get_object();
    // Walks the table, not the object, so the error reported does not depend on the order of keys
    // in the text: with both host and port wrong, host is named. A key nobody looks up is passed
    // over, which leaves a misspelt optional key at its default.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const Field& field = kFields[i];
        const json::Value* v = object.if_contains(field.key);
        if (!v) {
            if (i < kRequiredFields) return located(json::missing_field(field.key));
            continue;
        }
        auto r = set_field(config, field, *v);
        if (!r) return located(r.error());
    }
    // All of these are optional, so absence needs no error branch.
    for (const Field& field : kObjectFields) {
        if (const json::Value* v = object.if_contains(field.key)) {
            auto r = set_field(config, field, *v);
            if (!r) return located(r.error());
        }
    }
    if (const json::Value* networks = object.if_contains("trusted_proxy_networks")) {
        constexpr std::string_view key = "trusted_proxy_networks";
        if (!networks->is_array()) return located(json::invalid_type(key, "an array of network texts", *networks));
        // A given list replaces the loopback defaults instead of adding to them; an empty array
        // leaves no trusted network.
        config.trusted_proxy_networks.clear();
        for (const auto& network : networks->get_array()) {
            if (!network.is_string()) return located(json::invalid_type(key, "an array of network texts", network));
            config.trusted_proxy_networks.emplace_back(network.get_string());
        }
        auto parsed = incoming::TrustedNetworks::parse(config.trusted_proxy_networks);
        if (!parsed) return located("invalid value for `trusted_proxy_networks`: " + parsed.error());
    }
    return config;
}

}  // namespace qvn::server
