/*
 * Checks how the messages exchanged around a Google cached-content entry are read from JSON and
 * written back to it. The two reading tests feed texts to read_preparation and read_completion,
 * flatten what comes back into one line through describe(), and compare that line with the
 * expected one, or expect a refusal. The argument tests go the other way and compare the text
 * built by the prepare, renew and finish functions byte for byte. Because whole strings are
 * compared, key order and number formatting are part of what is tested.
 */
#include "waterfall/cache/messages.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace qvn {
namespace {

namespace gc = waterfall::attempt::google_cache;

// A record read back as one line, so that a table row names every field it expects.
std::string describe(const gc::Preparation& preparation) {
    // Boost.JSON objects keep insertion order, so the order of the assignments below is the order
    // in the printed line. Moving one breaks the expected strings even when the values are right.
    boost::json::object o;
    std::visit(
        [&](const auto& state) {
            using T = std::decay_t<decltype(state)>;
            // The tests on T must be if constexpr: the lambda is instantiated once per
            // alternative, and Disabled would not compile against a branch that reads
            // resource_name. The state is written as a literal here, so a text read into the wrong
            // alternative shows up as a different line.
            if constexpr (std::is_same_v<T, gc::Preparation::Disabled>) {
                o["state"] = "disabled";
            } else if constexpr (std::is_same_v<T, gc::Preparation::Unavailable>) {
                o["state"] = "unavailable";
            } else if constexpr (std::is_same_v<T, gc::Preparation::Ready>) {
                o["state"] = "ready";
                o["resource_name"] = state.resource_name;
                o["resource_prefix"] = state.resource_prefix;
                o["payload"] = state.payload;
                o["expires_at"] = state.expires_at;
                // An absent grant is printed as null rather than left out, so a row for a ready
                // record has to say whether a renewal was read.
                if (state.renew) {
                    // Boost.JSON turns a braced list of pairs whose first items are strings into
                    // an object, so this becomes a nested object with three keys.
                    o["renew"] = {{"operation_id", state.renew->operation_id},
                                  {"expires_at", state.renew->expires_at},
                                  {"expire_time", state.renew->expire_time}};
                } else {
                    o["renew"] = nullptr;
                }
            } else {
                // This last branch takes whatever alternative is left. A new state added to
                // Preparation would land here, and would either fail to compile for lack of these
                // fields or be printed as "create", so give it its own branch above.
                o["state"] = "create";
                o["operation_id"] = state.operation_id;
                o["resource_prefix"] = state.resource_prefix;
                o["url"] = state.url;
                o["payload"] = state.payload;
                o["expires_at"] = state.expires_at;
                o["measure_tokens"] = state.measure_tokens;
                o["minimum_tokens"] = state.minimum_tokens;
            }
        },
        preparation.state);
    return encode::compact_json(o);
}

std::string describe(const gc::Completion& completion) {
    // After this return the std::get below is expected to find Ready; it throws
    // std::bad_variant_access for any other alternative.
    if (std::holds_alternative<gc::Completion::Unavailable>(completion.state)) return R"({"state":"unavailable"})";
    const auto& ready = std::get<gc::Completion::Ready>(completion.state);
    boost::json::object o;
    o["state"] = "ready";
    o["payload"] = ready.payload;
    o["expires_at"] = ready.expires_at;
    return encode::compact_json(o);
}

struct ReadCase {
    std::string text;
    // Having no value means the reader must refuse the text, which is different from reading it as
    // the "unavailable" state.
    std::optional<std::string> record;  // describe() of what is read, or none when unreadable
};

// The accepted rows come first, then the refused ones grouped by cause. Unknown keys are ignored
// at the top level and inside "renew", yet a repeated key is refused even when it is unknown, as
// with "x" given twice. A payload may be null but its key must be present, and the state name is
// case-sensitive.
TEST(GoogleCachePreparation, Reading) {
    // These are the keys without braces or a state, so rows can put "state" before or after them
    // and show that key order does not matter to the reader. Rows also append further keys, which
    // is how the repeated "payload" row is made.
    const std::string ready_keys =
        R"("resource_name":"cachedContents/c1","resource_prefix":"cachedContents/","payload":{"cachedContent":"cachedContents/c1"},"expires_at":1900000000.5)";
    // The input has no "renew" key, yet the expected line ends in "renew":null because describe()
    // writes it for every ready record. An explicit null in the input gives the same line.
    const std::string ready_read =
        R"({"state":"ready","resource_name":"cachedContents/c1","resource_prefix":"cachedContents/","payload":{"cachedContent":"cachedContents/c1"},"expires_at":1900000000.5,"renew":null})";
    // The integer 1900003600 comes back as 1900003600.0, so the row using this grant spells out
    // its expected line instead of reusing this text. Another row reads "t" as expire_time, which
    // shows that the reader keeps that field as plain text and does not parse it as a time.
    const std::string grant = R"({"operation_id":"op-r","expires_at":1900003600,"expire_time":"2030-03-17T18:53:20Z"})";
    const std::string create_keys =
        R"("operation_id":"op-1","resource_prefix":"cachedContents/","url":"https://example.test/v1beta/cachedContents","payload":{"expireTime":"2030-01-01T00:00:00Z"},"expires_at":1893456000)";
    // The two token keys are missing from the input and show the defaults: measure_tokens false
    // and minimum_tokens 0. Missing is the only way to get them, since null for either key is
    // refused in the rows below.
    const std::string create_read =
        R"({"state":"create","operation_id":"op-1","resource_prefix":"cachedContents/","url":"https://example.test/v1beta/cachedContents","payload":{"expireTime":"2030-01-01T00:00:00Z"},"expires_at":1893456000.0,"measure_tokens":false,"minimum_tokens":0})";
    // The minimum_tokens rows pin the range of an unsigned 64-bit integer: 18446744073709551615 is
    // read exactly, while one more, -1 and 1.5 are all refused. A value passed through a double
    // would lose the last digits of that maximum.
    const std::vector<ReadCase> cases = {
        {R"({"state":"disabled"})", R"({"state":"disabled"})"},
        {R"({"state":"disabled","resource_name":"x"})", R"({"state":"disabled"})"},
        {R"( {"state":"unavailable","payload":[1]} )", R"({"state":"unavailable"})"},
        {"{" + ready_keys + R"(,"state":"ready"})", ready_read},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":null})", ready_read},
        {R"({"state":"ready",)" + ready_keys + R"(,"future":{"a":1}})", ready_read},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":)" + grant + "}",
         R"({"state":"ready","resource_name":"cachedContents/c1","resource_prefix":"cachedContents/","payload":{"cachedContent":"cachedContents/c1"},"expires_at":1900000000.5,"renew":{"operation_id":"op-r","expires_at":1900003600.0,"expire_time":"2030-03-17T18:53:20Z"}})"},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":{"operation_id":"op-r","expires_at":1,"expire_time":"t","x":0}})",
         R"({"state":"ready","resource_name":"cachedContents/c1","resource_prefix":"cachedContents/","payload":{"cachedContent":"cachedContents/c1"},"expires_at":1900000000.5,"renew":{"operation_id":"op-r","expires_at":1.0,"expire_time":"t"}})"},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":null,"expires_at":5})",
         R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":null,"expires_at":5.0,"renew":null})"},
        {R"({"state":"create",)" + create_keys + "}", create_read},
        {R"({"state":"create",)" + create_keys + R"(,"measure_tokens":true,"minimum_tokens":4096})",
         R"({"state":"create","operation_id":"op-1","resource_prefix":"cachedContents/","url":"https://example.test/v1beta/cachedContents","payload":{"expireTime":"2030-01-01T00:00:00Z"},"expires_at":1893456000.0,"measure_tokens":true,"minimum_tokens":4096})"},
        {R"({"state":"create",)" + create_keys + R"(,"minimum_tokens":18446744073709551615})",
         R"({"state":"create","operation_id":"op-1","resource_prefix":"cachedContents/","url":"https://example.test/v1beta/cachedContents","payload":{"expireTime":"2030-01-01T00:00:00Z"},"expires_at":1893456000.0,"measure_tokens":false,"minimum_tokens":18446744073709551615})"},
        // Unreadable: the text.
        {"", std::nullopt},
        {"null", std::nullopt},
        {R"(["disabled"])", std::nullopt},
        {R"({"state":"disabled"} x)", std::nullopt},
        {R"({"state":"disabled"}{})", std::nullopt},
        {R"({"state":"disabled")", std::nullopt},
        // Unreadable: the state.
        {R"({})", std::nullopt},
        {R"({"state":null})", std::nullopt},
        {R"({"state":"Disabled"})", std::nullopt},
        {R"({"state":"expired"})", std::nullopt},
        {R"({"state":1})", std::nullopt},
        {R"({"state":"disabled","state":"disabled"})", std::nullopt},
        {R"({"state":"create","state":"disabled"})", std::nullopt},
        // Unreadable: a key twice, at any depth.
        {R"({"state":"ready",)" + ready_keys + R"(,"payload":{}})", std::nullopt},
        {R"({"state":"disabled","x":1,"x":2})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{"a":1,"a":1},"expires_at":5})",
         std::nullopt},
        // Unreadable: missing or mistyped keys.
        {R"({"state":"ready","resource_prefix":"p","payload":{},"expires_at":5})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","payload":{},"expires_at":5})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","expires_at":5})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{}})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},"expires_at":"5"})", std::nullopt},
        {R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},"expires_at":null})", std::nullopt},
        {R"({"state":"ready","resource_name":1,"resource_prefix":"p","payload":{},"expires_at":5})", std::nullopt},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":{}})", std::nullopt},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":true})", std::nullopt},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":{"operation_id":"o","expires_at":1}})", std::nullopt},
        {R"({"state":"ready",)" + ready_keys + R"(,"renew":{"operation_id":"o","expires_at":"1","expire_time":"t"}})",
         std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"minimum_tokens":1.5})", std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"minimum_tokens":-1})", std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"minimum_tokens":18446744073709551616})", std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"minimum_tokens":null})", std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"measure_tokens":null})", std::nullopt},
        {R"({"state":"create",)" + create_keys + R"(,"measure_tokens":1})", std::nullopt},
        {R"({"state":"create","resource_prefix":"p","url":"u","payload":{},"expires_at":1})", std::nullopt},
        {R"({"state":"create","operation_id":"o","url":"u","payload":{},"expires_at":1})", std::nullopt},
        {R"({"state":"create","operation_id":"o","resource_prefix":"p","payload":{},"expires_at":1})", std::nullopt},
        {R"({"state":"create","operation_id":"o","resource_prefix":"p","url":"u","expires_at":1})", std::nullopt},
        {R"({"state":"create","operation_id":"o","resource_prefix":"p","url":"u","payload":{}})", std::nullopt},
        {R"({"state":"create","operation_id":"o","resource_prefix":"p","url":7,"payload":{},"expires_at":1})",
         std::nullopt},
    };
    for (const auto& [text, record] : cases) {
        auto read = gc::read_preparation(text);
        // ASSERT rather than EXPECT, because the branch below dereferences both read and record on
        // the strength of this match. It ends the whole test at the first mismatch, and the
        // streamed text tells which row it was.
        ASSERT_EQ(read.has_value(), record.has_value()) << text;
        if (read) {
            EXPECT_EQ(describe(*read), *record) << text;
        } else {
            // A refusal must carry some message, but its wording is left open, so it can change
            // without touching the table.
            EXPECT_FALSE(read.error().empty()) << text;
        }
    }
}

// An expiry may arrive as a JSON integer or as a JSON float, and both must give the same stored
// value. 1900000000 is far below 2 to the power 53, so a double holds it exactly and plain
// equality is enough.
TEST(GoogleCachePreparation, IntegerAndFloatExpiriesReadAlike) {
    auto whole = gc::read_preparation(
        R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},"expires_at":1900000000})");
    auto fraction = gc::read_preparation(
        R"({"state":"ready","resource_name":"n","resource_prefix":"p","payload":{},"expires_at":1900000000.0})");
    // Both results are dereferenced next, so the test has to stop here if either text was refused.
    ASSERT_TRUE(whole && fraction);
    EXPECT_EQ(std::get<gc::Preparation::Ready>(whole->state).expires_at,
              std::get<gc::Preparation::Ready>(fraction->state).expires_at);
}

// A completion knows two states, so "disabled" and "create", which a preparation accepts, are
// refused here. A payload sent along with "unavailable" is dropped, while "ready" needs both
// payload and expires_at. Whitespace around the object is allowed, but a second value after it is
// not.
TEST(GoogleCacheCompletion, Reading) {
    const std::vector<ReadCase> cases = {
        {R"({"state":"unavailable"})", R"({"state":"unavailable"})"},
        {R"({"payload":{"cachedContent":"cachedContents/c"},"state":"unavailable"})", R"({"state":"unavailable"})"},
        {R"({"state":"ready","payload":{"cachedContent":"cachedContents/c"},"expires_at":1893456000})",
         R"({"state":"ready","payload":{"cachedContent":"cachedContents/c"},"expires_at":1893456000.0})"},
        {R"({"expires_at":2.5,"payload":[],"state":"ready","extra":null})",
         R"({"state":"ready","payload":[],"expires_at":2.5})"},
        {"\t{\"state\":\"unavailable\"}\n", R"({"state":"unavailable"})"},
        {R"({"state":"ready","payload":{}})", std::nullopt},
        {R"({"state":"ready","expires_at":1})", std::nullopt},
        {R"({"state":"ready","payload":{},"expires_at":true})", std::nullopt},
        {R"({"state":"ready","payload":{},"payload":{},"expires_at":1})", std::nullopt},
        {R"({"state":"disabled"})", std::nullopt},
        {R"({"state":"create"})", std::nullopt},
        {R"({"state":"unavailable"} [])", std::nullopt},
        {R"({"state":"unavailable","state":"unavailable"})", std::nullopt},
        {R"({"status":"unavailable"})", std::nullopt},
        {R"("unavailable")", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, record] : cases) {
        auto read = gc::read_completion(text);
        // This guards the two dereferences below in the same way as in the preparation test; for
        // refused texts the match itself is the whole check.
        ASSERT_EQ(read.has_value(), record.has_value()) << text;
        if (read) {
            EXPECT_EQ(describe(*read), *record) << text;
        }
    }
}

TEST(GoogleCacheArguments, PrepareAndRenewTexts) {
    // The quote inside the deployment id must come out escaped, which shows that ids are encoded
    // as JSON strings and not pasted between quotes.
    EXPECT_EQ(gc::prepare_argument("req-1", "dep-\"x\""), R"({"request_id":"req-1","deployment_id":"dep-\"x\""})");
    // Rows are filled and unpacked by position, so the field order here must agree with both the
    // braces in the table and the names in the loop below.
    struct Case {
        gc::RenewOutcome outcome;
        std::optional<std::string> expire_time;
        std::string text;
    };
    // The last row passes an expire time with the outcome unknown and expects the same text as the
    // row without one: the argument is dropped, not written as null.
    const std::vector<Case> cases = {
        {gc::RenewOutcome::renewed, "2030-01-01T00:00:00.250Z",
         R"({"request_id":"r","deployment_id":"d","operation_id":"op-9","outcome":"renewed","expire_time":"2030-01-01T00:00:00.250Z"})"},
        {gc::RenewOutcome::failed, std::nullopt,
         R"({"request_id":"r","deployment_id":"d","operation_id":"op-9","outcome":"failed"})"},
        {gc::RenewOutcome::unknown, std::nullopt,
         R"({"request_id":"r","deployment_id":"d","operation_id":"op-9","outcome":"unknown"})"},
        // Only a renewal carries an expire time.
        {gc::RenewOutcome::unknown, "2030-01-01T00:00:00Z",
         R"({"request_id":"r","deployment_id":"d","operation_id":"op-9","outcome":"unknown"})"},
    };
    for (const auto& [outcome, expire_time, text] : cases) {
        // The three ids stay fixed, so any difference between rows comes from the outcome and the
        // expire time alone.
        EXPECT_EQ(gc::renew_argument("r", "d", "op-9", outcome, expire_time), text);
    }
}

TEST(GoogleCacheArguments, FinishTexts) {
    // The expiry comes before the creation time in these braces. Both are text, so swapping them
    // would still compile and would show up only as swapped values in the expected string. The
    // token count is the largest unsigned 64-bit value and must be printed in full, with no
    // rounding or exponent.
    const gc::Created created{"cachedContents/c1", "2030-01-01T00:05:00.5Z", "2030-01-01T00:00:00Z", 18446744073709551615u};
    // With no creation time the create_time key is left out of the text altogether, so
    // total_tokens follows expire_time directly.
    const gc::Created no_create_time{"cachedContents/c1", "2030-01-01T00:05:00Z", std::nullopt, 4096};
    struct Case {
        gc::FinishOutcome outcome;
        // No status means that http_status is omitted. The outcome unknown appears with no status,
        // with 503 and with 200, so the status is written whenever it is given and does not depend
        // on the outcome.
        std::optional<std::uint16_t> status;
        // Points at one of the two locals above, which outlive the table, and is null in the rows
        // whose outcome is not ready. Those rows expect none of the four record keys.
        const gc::Created* created;
        std::string text;
    };
    const std::vector<Case> cases = {
        {gc::FinishOutcome::not_created, std::nullopt, nullptr,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"not_created"})"},
        {gc::FinishOutcome::unknown, std::nullopt, nullptr,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"unknown"})"},
        {gc::FinishOutcome::unknown, 503, nullptr,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"unknown","http_status":503})"},
        {gc::FinishOutcome::unknown, 200, nullptr,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"unknown","http_status":200})"},
        {gc::FinishOutcome::ready, 200, &created,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"ready","http_status":200,"name":"cachedContents/c1","expire_time":"2030-01-01T00:05:00.5Z","create_time":"2030-01-01T00:00:00Z","total_tokens":18446744073709551615})"},
        {gc::FinishOutcome::ready, 201, &no_create_time,
         R"({"request_id":"r\u0001","deployment_id":"d","operation_id":"op","outcome":"ready","http_status":201,"name":"cachedContents/c1","expire_time":"2030-01-01T00:05:00Z","total_tokens":4096})"},
    };
    for (const auto& [outcome, status, record, text] : cases) {
        EXPECT_EQ(gc::finish_argument("r\x01", "d", "op", outcome, status, record), text);
    }
}

}  // namespace
}  // namespace qvn
