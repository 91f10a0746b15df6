// Each key of the serve config lands in its own field, in both forms, and is refused by its
// own rule.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qvn {
namespace {

using server::ServeConfig;

// A number read back from whichever field a key fills.
using Reading = std::function<double(const ServeConfig&)>;

// One row of a key table: the key, the JSON text to give it, and how to read the result back.
// Every reading is a double, so counts, seconds and switches share one comparison; true reads as 1
// and false as 0.
struct KeyCase {
    const char* key;
    const char* value;  // JSON text, different from the default
    Reading read;
    double expected;
};

// The order of the rows matters: the positional tests join these values after host and port, so a
// row out of place would fill the wrong field. The expected numbers all differ from each other, so
// two keys that swapped fields would be noticed.
std::vector<KeyCase> key_cases() {
    return {
        {"max_active_requests", "7", [](const ServeConfig& c) { return double(c.max_active_requests); }, 7},
        {"request_timeout_seconds", "11", [](const ServeConfig& c) { return c.request_timeout_seconds; }, 11},
        {"connect_timeout_seconds", "12.5", [](const ServeConfig& c) { return c.connect_timeout_seconds; }, 12.5},
        {"public_upstreams_only", "true", [](const ServeConfig& c) { return double(c.public_upstreams_only); }, 1},
        {"time_to_first_byte_seconds", "13", [](const ServeConfig& c) { return c.time_to_first_byte_seconds; }, 13},
        {"time_to_first_byte_seconds_per_million_input_tokens", "14",
         [](const ServeConfig& c) { return c.time_to_first_byte_seconds_per_million_input_tokens; }, 14},
        {"time_to_first_token_seconds", "15", [](const ServeConfig& c) { return c.time_to_first_token_seconds; }, 15},
        {"pre_first_byte_budget_seconds", "-16", [](const ServeConfig& c) { return c.pre_first_byte_budget_seconds; }, -16},
        {"callback_permits", "17", [](const ServeConfig& c) { return double(c.callback_permits); }, 17},
        {"native_usage_enabled", "false", [](const ServeConfig& c) { return double(c.native_usage_enabled); }, 0},
        {"graceful_timeout_seconds", "18", [](const ServeConfig& c) { return c.graceful_timeout_seconds; }, 18},
    };
}

TEST(ServeConfigKeys, EachKeyFillsItsOwnFieldOnly) {
    const ServeConfig defaults;
    const auto cases = key_cases();
    for (const auto& c : cases) {
        // For the first row this builds {"host":"h","port":9,"max_active_requests":7}. Host and
        // port are in every text because the parser refuses a config without them.
        std::string text = std::string(R"({"host":"h","port":9,")") + c.key + "\":" + c.value + "}";
        auto parsed = server::parse_serve_config(text);
        // The streamed error is evaluated only when the assertion fails, which is the only time
        // the result holds an error.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        for (const auto& other : cases) {
            // This compares pointers, not text. It works because both rows come from the same
            // vector, so a row matches only itself; its field must hold the new value and the
            // other ten their defaults.
            double want = other.key == c.key ? c.expected : other.read(defaults);
            EXPECT_EQ(other.read(*parsed), want) << "given " << c.key << ", read " << other.key;
        }
    }
}

TEST(ServeConfigKeys, PositionalFormFollowsTheKeyOrder) {
    std::string text = R"(["h",9)";
    // The finished text is ["h",9,7,11,12.5,true,13,14,15,-16,17,false,18], thirteen places in
    // all.
    for (const auto& c : key_cases()) text += std::string(",") + c.value;
    text += "]";
    auto parsed = server::parse_serve_config(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->host, "h");
    EXPECT_EQ(parsed->port, 9);
    for (const auto& c : key_cases()) EXPECT_EQ(c.read(*parsed), c.expected) << c.key;
}

TEST(ServeConfigKeys, EveryKeyRefusesNullAndTheWrongKind) {
    for (const auto& c : key_cases()) {
        std::string key = c.key;
        auto null_text = R"({"host":"h","port":9,")" + key + "\":null}";
        auto refused = server::parse_serve_config(null_text);
        ASSERT_FALSE(refused.has_value()) << key;
        // Only the start of the message is compared, since the position that ends it changes with
        // the length of the key.
        EXPECT_TRUE(refused.error().starts_with("invalid type for `" + key + "`: expected a value, found null"))
            << refused.error();
        // The value is the quoted text "1": a string is refused even where the number inside it
        // would do, so nothing is converted.
        auto string_text = R"({"host":"h","port":9,")" + key + "\":\"1\"}";
        refused = server::parse_serve_config(string_text);
        ASSERT_FALSE(refused.has_value()) << key;
        EXPECT_TRUE(refused.error().starts_with("invalid type for `" + key + "`: expected ")) << refused.error();
        EXPECT_NE(refused.error().find("found a string"), std::string::npos) << refused.error();
    }
}

// Keys the positional form cannot set.
std::vector<KeyCase> object_key_cases() {
    // 0.3 has no exact binary form, so the exact comparison also requires the parser to round to
    // the same double as the compiler. The body timeout takes -1, while request_timeout_seconds
    // refuses a negative number.
    return {
        {"header_timeout_seconds", "0.3", [](const ServeConfig& c) { return c.header_timeout_seconds; }, 0.3},
        {"idle_timeout_seconds", "2", [](const ServeConfig& c) { return c.idle_timeout_seconds; }, 2},
        {"body_timeout_seconds", "-1", [](const ServeConfig& c) { return c.body_timeout_seconds; }, -1},
        {"max_connections", "100", [](const ServeConfig& c) { return double(c.max_connections); }, 100},
        {"request_body_memory_bytes", "1048576",
         [](const ServeConfig& c) { return double(c.request_body_memory_bytes); }, 1048576},
    };
}

TEST(ServeConfigKeys, ObjectOnlyKeysFillTheirFieldsAndKeepTheirDefaultsOtherwise) {
    const ServeConfig defaults;
    EXPECT_EQ(defaults.header_timeout_seconds, 30.0);
    EXPECT_EQ(defaults.idle_timeout_seconds, 75.0);
    EXPECT_EQ(defaults.body_timeout_seconds, 60.0);
    EXPECT_EQ(defaults.max_connections, 0u);
    EXPECT_EQ(defaults.request_body_memory_bytes, 0u);
    auto cases = object_key_cases();
    // Reading back all sixteen fields, the eleven positional ones and these five, shows an
    // object-only key that spilled into a positional field too.
    auto all = key_cases();
    all.insert(all.end(), cases.begin(), cases.end());
    for (const auto& c : cases) {
        std::string text = std::string(R"({"host":"h","port":9,")") + c.key + "\":" + c.value + "}";
        auto parsed = server::parse_serve_config(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        for (const auto& other : all) {
            // The text of the keys is compared here, so the match does not depend on both rows
            // holding the same pointer after the copy into the joined list.
            double want = std::string_view(other.key) == c.key ? c.expected : other.read(defaults);
            EXPECT_EQ(other.read(*parsed), want) << "given " << c.key << ", read " << other.key;
        }
        // Null, a string and an array must all be refused as a wrong type. Only the part of the
        // message they share is checked, because what was found differs.
        for (const char* wrong : {"null", "\"1\"", "[]"}) {
            std::string refused_text = std::string(R"({"host":"h","port":9,")") + c.key + "\":" + wrong + "}";
            auto refused = server::parse_serve_config(refused_text);
            ASSERT_FALSE(refused.has_value()) << refused_text;
            EXPECT_TRUE(refused.error().starts_with(std::string("invalid type for `") + c.key + "`")) << refused.error();
        }
    }
    // The positional form keeps its thirteen places.
    std::string positional = R"(["h",9)";
    // The text is left without its closing bracket so that a fourteenth value can be added. The
    // same thirteen values are accepted by the positional test above, so the extra 1 is the only
    // reason for a refusal.
    for (const auto& c : key_cases()) positional += std::string(",") + c.value;
    EXPECT_FALSE(server::parse_serve_config(positional + ",1]").has_value());
}

// Limits are tried from both sides where it matters: 4096 callback permits pass and 4097 do not,
// and 2147483647 connections pass and one more does not. The 4097 accepted for max_active_requests
// shows that the callback limit is not shared between counts.
TEST(ServeConfigKeys, CountsHaveTheirOwnBounds) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A null message means the text must parse. The column in a refusal is that of the closing
    // bracket, not of the bad value: in ["h",9,1,-1] the -1 starts at column 10, and the error
    // names column 12.
    const std::vector<Case> cases = {
        {R"({"host":"h","port":9,"callback_permits":4096})", nullptr},
        {R"({"host":"h","port":9,"callback_permits":4097})",
         "invalid value for `callback_permits`: expected at most 4096 bridge threads at line 1 column 45"},
        {R"({"host":"h","port":9,"callback_permits":-1})",
         "invalid value for `callback_permits`: expected an unsigned integer at line 1 column 43"},
        {R"({"host":"h","port":9,"max_active_requests":4097})", nullptr},
        {R"({"host":"h","port":9,"max_active_requests":-1})",
         "invalid value for `max_active_requests`: expected an unsigned integer at line 1 column 46"},
        {R"({"host":"h","port":9,"connect_timeout_seconds":-1})", nullptr},
        {R"(["h",9,1,-1])",
         "invalid value for `request_timeout_seconds`: expected a non-negative number of seconds at line 1 column 12"},
        {R"(["h",null])", "invalid type for `port`: expected a value, found null at line 1 column 10"},
        {R"({"host":"h","port":9,"max_connections":2147483647})", nullptr},
        {R"({"host":"h","port":9,"max_connections":2147483648})",
         "invalid value for `max_connections`: expected at most 2147483647 connections at line 1 column 50"},
        {R"({"host":"h","port":9,"max_connections":1.5})",
         "invalid type for `max_connections`: expected an unsigned integer, found a number at line 1 column 43"},
        {R"({"host":"h","port":9,"idle_timeout_seconds":4000000001})",
         "invalid value for `idle_timeout_seconds`: expected a number of seconds of at most 4000000000 at line 1 column 55"},
    };
    for (const auto& c : cases) {
        auto parsed = server::parse_serve_config(c.text);
        if (!c.message) {
            EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
            continue;
        }
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace qvn
