/*
 * Checks how the serve config is read from JSON text, as an object with named keys or as an array
 * with fixed places. The first test parses valid texts and compares the fields, which shows the
 * defaults for whatever is left out. The second runs a table of bad texts and compares the whole
 * error, position included, so any change to the wording or to the point where a fault is noticed
 * shows up here. Both call only parse_serve_config, which returns either a config or an error
 * string, and share no state.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(ServeConfig, DefaultsAndBothForms) {
    auto object = server::parse_serve_config(R"({"host":"127.0.0.1","port":8080,"graceful_timeout":3})");
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->host, "127.0.0.1");
    EXPECT_EQ(object->port, 8080);
    EXPECT_EQ(object->max_active_requests, 64u);
    EXPECT_EQ(object->request_timeout_seconds, 120.0);
    EXPECT_EQ(object->connect_timeout_seconds, 5.0);
    EXPECT_FALSE(object->public_upstreams_only);
    EXPECT_EQ(object->time_to_first_byte_seconds, 15.0);
    EXPECT_EQ(object->time_to_first_byte_seconds_per_million_input_tokens, 240.0);
    EXPECT_EQ(object->time_to_first_token_seconds, 120.0);
    EXPECT_EQ(object->pre_first_byte_budget_seconds, 90.0);
    EXPECT_EQ(object->callback_permits, 4u);
    EXPECT_TRUE(object->native_usage_enabled);
    // The text sets "graceful_timeout", which is not the name of this key. The unknown key is
    // ignored without an error, so the default of 10 stays rather than 3.
    EXPECT_EQ(object->graceful_timeout_seconds, 10.0);

    // Host and port are enough in the array form, and white space around the array is allowed.
    auto array = server::parse_serve_config(R"(  ["127.0.0.1", 8080]  )");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->host, "127.0.0.1");
    EXPECT_EQ(array->port, 8080);
    EXPECT_EQ(array->graceful_timeout_seconds, 10.0);

    // All thirteen places are filled. Zero is accepted for the port, both counts and the graceful
    // timeout, and -1 for the budget.
    auto full = server::parse_serve_config(R"(["h",0,0,1,2,true,3,4,5,-1,0,false,0])");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->max_active_requests, 0u);
    EXPECT_EQ(full->request_timeout_seconds, 1.0);
    EXPECT_TRUE(full->public_upstreams_only);
    EXPECT_EQ(full->pre_first_byte_budget_seconds, -1.0);
    EXPECT_FALSE(full->native_usage_enabled);
}

TEST(ServeConfig, RejectsWithTheKeyAndPosition) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Two overflows fail at different stages: 1e300 fits a double and is refused by the key's own
    // limit, while 1e999 does not fit, so the number itself is refused and the message names no
    // key.
    const std::vector<Case> cases = {
        {"{}", "missing field `host` at line 1 column 2"},
        {R"({"host":"h"})", "missing field `port` at line 1 column 12"},
        {R"({"host":"h","port":1,"host":"x"})", "duplicate key `host` at line 1 column 30"},
        {R"({"host":"h","port":null})", "invalid type for `port`: expected a value, found null at line 1 column 24"},
        {R"({"host":"h","port":70000})", "invalid value for `port`: expected an integer from 0 to 65535 at line 1 column 25"},
        {R"({"host":"h","port":-1})", "invalid value for `port`: expected an integer from 0 to 65535 at line 1 column 22"},
        {R"({"host":"h","port":80.0})", "invalid type for `port`: expected an integer, found a number at line 1 column 24"},
        {R"({"host":1,"port":80})", "invalid type for `host`: expected a string, found an integer at line 1 column 20"},
        // The host is handed on as a C string: neither cut at a NUL nor empty.
        {R"({"host":"127.0.0.1\u0000garbage","port":80})",
         "invalid value for `host`: embedded null byte at line 1 column 43"},
        {R"({"host":"\u0000","port":80})", "invalid value for `host`: embedded null byte at line 1 column 27"},
        {R"({"host":"","port":80})",
         "invalid value for `host`: expected a host name or address, not an empty string at line 1 column 21"},
        {R"(["",80])", "invalid value for `host`: expected a host name or address, not an empty string at line 1 column 7"},
        {R"({"host":"h","port":80,"public_upstreams_only":1})",
         "invalid type for `public_upstreams_only`: expected a boolean, found an integer at line 1 column 48"},
        {R"({"host":"h","port":80,"request_timeout_seconds":-1})",
         "invalid value for `request_timeout_seconds`: expected a non-negative number of seconds at line 1 column 51"},
        {R"({"host":"h","port":80,"graceful_timeout_seconds":1e300})",
         "invalid value for `graceful_timeout_seconds`: expected a number of seconds of at most 4000000000 at line 1 column 55"},
        {R"({"host":"h","port":80,"connect_timeout_seconds":1e999})", "number out of range at line 1 column 53"},
        {R"({"host":"h","port":80,"max_active_requests":2305843009213693952})",
         "invalid value for `max_active_requests`: expected at most 2305843009213693951 permits at line 1 column 64"},
        {R"({"host":"h","port":80,"max_active_requests":1.5})",
         "invalid type for `max_active_requests`: expected an unsigned integer, found a number at line 1 column 48"},
        {R"({"host":"h","port":80} x)", "trailing characters at line 1 column 24"},
        {R"(["h"])", "missing field `port` at line 1 column 5"},
        {R"(["h",1,2,3,4,true,5,6,7,8,9,true,10,11])", "invalid length 14, expected at most 13 values at line 1 column 39"},
        {R"("h")", "invalid type: expected a config object, found a string at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = server::parse_serve_config(c.text);
        // Stops at the first text that parses, because error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace qvn
