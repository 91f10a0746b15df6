// The retry delay policy and the throttle re-dial policy: their forms and refusals.
#include "admission/request_policy.hpp"
#include "admission/throttle_backoff.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace request_policy_test {

namespace bj = boost::json;

// A row with malformed JSON fails the test here. The null returned in its place lets the loop go
// on to the other rows. Both readers refuse null, so without this expectation a mistyped row could
// pass as "refused".
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// The exponential part is dereferenced only after the "none" form has been ruled out.
// std::to_string writes six decimals, so a multiplier of 2 is expected as "2.000000".
std::string describe(const request_policy::Backoff& backoff) {
    if (backoff.is_none()) return "none";
    const auto& e = *backoff.exponential;
    return "exponential " + std::to_string(e.base_delay_ms) + " " + std::to_string(e.max_delay_ms) + " " +
           std::to_string(e.multiplier);
}

TEST(Backoff, ReadsTaggedObjectsAndArrays) {
    struct Case {
        std::string text;
        std::string expected;  // "refused" when it cannot be read
    };
    // The type decides how strict the reading is: "none" ignores other keys, while "exponential"
    // refuses an unknown one such as max_delay. Delays must be unsigned 64-bit integers, so
    // 18446744073709551615 is read, but one more, -1 and 100.0 are refused. The multiplier may be
    // an integer or a fraction. An array starts with the type and must have the exact length, 1
    // for "none" and 4 for "exponential".
    const std::vector<Case> cases = {
        {R"({"type":"none"})", "none"},
        {R"({"type":"none","base_delay_ms":"ignored"})", "none"},
        {R"({"type":"exponential","base_delay_ms":100,"max_delay_ms":2000,"multiplier":2})",
         "exponential 100 2000 2.000000"},
        {R"({"multiplier":1.5,"max_delay_ms":2000,"type":"exponential","base_delay_ms":100})",
         "exponential 100 2000 1.500000"},
        // Out of the ladder's ranges, still read: the ladder refuses them.
        {R"({"type":"exponential","base_delay_ms":0,"max_delay_ms":60001,"multiplier":4.5})",
         "exponential 0 60001 4.500000"},
        {R"({"type":"exponential","base_delay_ms":18446744073709551615,"max_delay_ms":1,"multiplier":1})",
         "exponential 18446744073709551615 1 1.000000"},
        {R"(["none"])", "none"},
        {R"(["exponential",100,2000,2.5])", "exponential 100 2000 2.500000"},
        // Refusals.
        {R"({"type":"exponential","base_delay_ms":100,"max_delay_ms":2000,"multiplier":2,"max_delay":5})",
         "refused"},
        {R"({"type":"exponential","base_delay_ms":100,"max_delay_ms":2000})", "refused"},
        {R"({"type":"exponential","base_delay_ms":100,"max_delay_ms":2000,"multiplier":null})", "refused"},
        {R"({"type":"exponential","base_delay_ms":100.0,"max_delay_ms":2000,"multiplier":2})", "refused"},
        {R"({"type":"exponential","base_delay_ms":-1,"max_delay_ms":2000,"multiplier":2})", "refused"},
        {R"({"type":"exponential","base_delay_ms":18446744073709551616,"max_delay_ms":2000,"multiplier":2})",
         "refused"},
        {R"({"type":"exponential","base_delay_ms":1,"max_delay_ms":2,"multiplier":"2"})", "refused"},
        {R"({"type":"linear"})", "refused"},
        {R"({"type":"None"})", "refused"},
        {R"({"type":1})", "refused"},
        {R"({"type":null})", "refused"},
        {R"({})", "refused"},
        {R"([])", "refused"},
        {R"(["none",1])", "refused"},
        {R"(["exponential",100,2000])", "refused"},
        {R"(["exponential",100,2000,2,1])", "refused"},
        {R"("none")", "refused"},
        {"null", "refused"},
        {"3", "refused"},
    };
    for (const auto& c : cases) {
        auto read = request_policy::read_backoff(parsed(c.text));
        // A reader's error is reduced to "refused", so these rows fix which forms are accepted and
        // not the wording of the message.
        EXPECT_EQ(read ? describe(*read) : std::string("refused"), c.expected) << c.text;
    }
}

TEST(ThrottleRedial, ReadsThreeRequiredValuesIgnoringOtherKeys) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // max_attempts has a 32-bit limit: 4294967295 is read and 4294967296 is refused, while a delay
    // may fill 64 bits. Unlike the exponential backoff, an unknown max_delay is ignored. The
    // reader does not compare the values with each other, so a maximum delay of 0 below a larger
    // base is accepted. An array needs exactly three values.
    const std::vector<Case> cases = {
        {R"({"max_attempts":2,"base_delay_ms":100,"max_delay_ms":1000})", "2 100 1000"},
        {R"({"max_delay_ms":1000,"max_attempts":0,"base_delay_ms":0,"max_delay":5})", "0 0 1000"},
        {R"({"max_attempts":4294967295,"base_delay_ms":18446744073709551615,"max_delay_ms":0})",
         "4294967295 18446744073709551615 0"},
        {R"([3,10,20])", "3 10 20"},
        {R"({"max_attempts":4294967296,"base_delay_ms":1,"max_delay_ms":1})", "refused"},
        {R"({"max_attempts":-1,"base_delay_ms":1,"max_delay_ms":1})", "refused"},
        {R"({"max_attempts":1.5,"base_delay_ms":1,"max_delay_ms":1})", "refused"},
        {R"({"max_attempts":2.0,"base_delay_ms":1,"max_delay_ms":1})", "refused"},
        {R"({"max_attempts":null,"base_delay_ms":1,"max_delay_ms":1})", "refused"},
        {R"({"max_attempts":1,"base_delay_ms":1})", "refused"},
        {R"({"max_attempts":1,"base_delay_ms":1,"max_delay_ms":null})", "refused"},
        {R"([3,10])", "refused"},
        {R"([3,10,20,30])", "refused"},
        {R"("3")", "refused"},
        {"null", "refused"},
    };
    for (const auto& c : cases) {
        auto read = throttle_backoff::read_throttle_redial(parsed(c.text));
        // Written in a fixed order of attempts, base delay and maximum delay, so a row that lists
        // its keys in another order also shows that they are matched by name.
        std::string got = read ? std::to_string(read->max_attempts) + " " + std::to_string(read->base_delay_ms) +
                                     " " + std::to_string(read->max_delay_ms)
                               : std::string("refused");
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace qvn
