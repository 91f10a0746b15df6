#include "server/config.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"
#include "server/respond.hpp"

#include <array>
#include <cmath>

namespace qvn::server {
namespace {

enum class Kind { text, port, count, seconds, flag };

struct Field {
    std::string_view key;
    Kind kind;
};

constexpr std::array<Field, 13> kFields = {{
    {"host", Kind::text},
    {"port", Kind::port},
    {"max_active_requests", Kind::count},
    {"request_timeout_seconds", Kind::seconds},
    {"connect_timeout_seconds", Kind::seconds},
    {"public_upstreams_only", Kind::flag},
    {"time_to_first_byte_seconds", Kind::seconds},
    {"time_to_first_byte_seconds_per_million_input_tokens", Kind::seconds},
    {"time_to_first_token_seconds", Kind::seconds},
    {"pre_first_byte_budget_seconds", Kind::seconds},
    {"callback_permits", Kind::count},
    {"native_usage_enabled", Kind::flag},
    {"graceful_timeout_seconds", Kind::seconds},
}};

std::string invalid_value(std::string_view key, std::string_view expected) {
    std::string out = "invalid value for `";
    out += key;
    out += "`: expected ";
    out += expected;
    return out;
}

std::expected<void, std::string> set_field(ServeConfig& config, std::size_t index, const json::Value& v) {
    const Field& field = kFields[index];
    std::string_view key = field.key;
    switch (field.kind) {
        case Kind::text:
            if (!v.is_string()) return std::unexpected(json::invalid_type(key, "a string", v));
            config.host = std::string(v.get_string());
            return {};
        case Kind::port: {
            if (!json::is_integer(v)) return std::unexpected(json::invalid_type(key, "an integer", v));
            auto n = json::as_u64(v);
            if (!n || *n > 65535) return std::unexpected(invalid_value(key, "an integer from 0 to 65535"));
            config.port = static_cast<std::uint16_t>(*n);
            return {};
        }
        case Kind::count: {
            if (!json::is_integer(v)) return std::unexpected(json::invalid_type(key, "an unsigned integer", v));
            auto n = json::as_u64(v);
            if (!n) return std::unexpected(invalid_value(key, "an unsigned integer"));
            if (index == 2) {
                if (*n > kMaxAdmissionPermits)
                    return std::unexpected(invalid_value(key, "at most 2305843009213693951 permits"));
                config.max_active_requests = *n;
            } else {
                if (*n > kMaxCallbackPermits) return std::unexpected(invalid_value(key, "at most 4096 bridge threads"));
                config.callback_permits = *n;
            }
            return {};
        }
        case Kind::seconds: {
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
            if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxDurationSeconds)
                return std::unexpected(invalid_value(key, "a number of seconds of at most 4000000000"));
            // The request timeout is used unchanged; every other duration is clamped later.
            if (index == 3 && seconds < 0) return std::unexpected(invalid_value(key, "a non-negative number of seconds"));
            double* slots[] = {nullptr,
                               nullptr,
                               nullptr,
                               &config.request_timeout_seconds,
                               &config.connect_timeout_seconds,
                               nullptr,
                               &config.time_to_first_byte_seconds,
                               &config.time_to_first_byte_seconds_per_million_input_tokens,
                               &config.time_to_first_token_seconds,
                               &config.pre_first_byte_budget_seconds,
                               nullptr,
                               nullptr,
                               &config.graceful_timeout_seconds};
            *slots[index] = seconds;
            return {};
        }
        case Kind::flag:
            if (!v.is_bool()) return std::unexpected(json::invalid_type(key, "a boolean", v));
            (index == 5 ? config.public_upstreams_only : config.native_usage_enabled) = v.get_bool();
            return {};
    }
    return {};
}

}  // namespace

std::expected<ServeConfig, std::string> parse_serve_config(std::string_view text) {
    auto doc = json::read_document(text);
    if (!doc) return std::unexpected(doc.error().message);
    // Member errors are located at the end of the value, where the reader finished it.
    std::size_t end = text.find_last_not_of(" \t\r\n");
    end = end == std::string_view::npos ? 0 : end + 1;
    auto located = [&](std::string message) { return std::unexpected(json::located(message, text, end)); };

    ServeConfig config;
    const json::Value& root = doc->value;
    if (root.is_array()) {
        const auto& values = root.get_array();
        if (values.size() > kFields.size())
            return located("invalid length " + std::to_string(values.size()) + ", expected at most 13 values");
        if (values.size() < 2) return located(json::missing_field(kFields[values.size()].key));
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].is_null()) return located(json::invalid_type(kFields[i].key, "a value", values[i]));
            auto r = set_field(config, i, values[i]);
            if (!r) return located(r.error());
        }
        return config;
    }
    if (!root.is_object())
        return located(std::string("invalid type: expected a config object, found ") + std::string(json::type_name(root)));
    const auto& object = root.get_object();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const json::Value* v = object.if_contains(kFields[i].key);
        if (!v) {
            if (i < 2) return located(json::missing_field(kFields[i].key));
            continue;
        }
        if (v->is_null()) return located(json::invalid_type(kFields[i].key, "a value", *v));
        auto r = set_field(config, i, *v);
        if (!r) return located(r.error());
    }
    if (const json::Value* networks = object.if_contains("trusted_proxy_networks")) {
        constexpr std::string_view key = "trusted_proxy_networks";
        if (!networks->is_array()) return located(json::invalid_type(key, "an array of network texts", *networks));
        config.trusted_proxy_networks.clear();
        for (const auto& network : networks->get_array()) {
            if (!network.is_string()) return located(json::invalid_type(key, "an array of network texts", network));
            config.trusted_proxy_networks.emplace_back(network.get_string());
        }
        auto parsed = respond::TrustedNetworks::parse(config.trusted_proxy_networks);
        if (!parsed) return located("invalid value for `trusted_proxy_networks`: " + parsed.error());
    }
    return config;
}

}  // namespace qvn::server
