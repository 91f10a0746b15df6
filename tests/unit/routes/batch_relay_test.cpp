// What the batch and file routes read and relay: the list query, the keys a batch creation
// copies, the reply envelope and a file's content.
#include "routes/batch/batch_relay.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvn::route_batches {
namespace batch_relay_test {

// Runs tables of raw text through the readers of the batch and file routes, without a server or a
// runtime. parse_list_query turns a query string into a limit and an after; copy_batch_keys adds
// chosen members of a request body to an argument the caller has begun. read_envelope and
// read_file_content both take the reply's JSON text: the first gives a status and body to relay,
// the second gives decoded bytes or falls back to such a relayed answer, which is why both tests
// print through outcome.
TEST(BatchListQuery, LimitAndAfterReadAsTheServerReadsThem) {
    struct Case {
        std::string query;
        // No value means that the key was absent. That differs from a key with an empty or zero
        // value: after= gives an empty text and limit=0 gives 0.
        std::optional<std::uint32_t> limit;
        std::optional<std::string> after;
        std::string refused;  // the reason, when refused
    };
    // A plus sign in a query decodes to a space, so limit=+7 reads as " 7" and is refused, while
    // %2B7 decodes to "+7" and gives 7. 4294967295 is the largest 32-bit value; one more is
    // refused with the same text as a word. The byte FF is not UTF-8 and becomes the replacement
    // character. A repeated limit or after is refused, but a repeated unknown key is ignored.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, ""},
        {"limit=20&after=batch_1", 20, "batch_1", ""},
        {"after=", std::nullopt, "", ""},
        {"limit=4294967295", 4294967295u, std::nullopt, ""},
        {"limit=%2B7", 7, std::nullopt, ""},
        {"limit=+7", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=0", 0, std::nullopt, ""},
        {"after=a+b%20c%2Fd&other=1&other=2", std::nullopt, "a b c/d", ""},
        {"after=%FF", std::nullopt, "\xEF\xBF\xBD", ""},
        {"&&limit=1&", 1, std::nullopt, ""},
        {"limit=4294967296", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=-1", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=ten", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=%201", std::nullopt, std::nullopt, "limit: invalid digit found in string"},
        {"limit=1&limit=2", std::nullopt, std::nullopt, "duplicate field `limit`"},
        {"after=a&after=b", std::nullopt, std::nullopt, "duplicate field `after`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto read = parse_list_query(c.query);
        if (!c.refused.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refused);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->limit, c.limit);
        EXPECT_EQ(read->after, c.after);
    }
}

// The copied keys come out as input_file_id, endpoint, metadata, whatever their order in the body.
// A key that is absent is skipped, while one that is null is copied as null, and values are not
// checked: an endpoint of 7 goes through.
TEST(BatchCreate, CopiesTheThreeKeysInOrderWhateverTheirType) {
    struct Case {
        std::string body;
        std::string argument;  // empty when refused
    };
    const std::vector<Case> cases = {
        {R"({"metadata":{"a":1},"x":2,"endpoint":"/v1/chat/completions","input_file_id":"file_1"})",
         R"({"bearer_key":"k","input_file_id":"file_1","endpoint":"/v1/chat/completions","metadata":{"a":1}})"},
        {R"({"input_file_id":"file_1","unknown":true})", R"({"bearer_key":"k","input_file_id":"file_1"})"},
        {R"({"metadata":null})", R"({"bearer_key":"k","metadata":null})"},
        {R"({"endpoint":7})", R"({"bearer_key":"k","endpoint":7})"},
        {"{}", R"({"bearer_key":"k"})"},
        {"[1]", ""},
        {R"("text")", ""},
        {R"({"input_file_id":)", ""},
        {"", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        boost::json::object argument;
        // Filled in before the call to show that the copy adds to the object and leaves its first
        // member in place.
        argument["bearer_key"] = "k";
        auto copied = copy_batch_keys(c.body, argument);
        if (c.argument.empty()) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().status_code, 400);
            EXPECT_EQ(copied.error().code, "invalid_request");
            EXPECT_EQ(copied.error().message, "The request body must be a JSON object.");
            EXPECT_EQ(copied.error().error_type, "invalid_request_error");
            continue;
        }
        ASSERT_TRUE(copied);
        // The objects are compared as text, which makes the order of the keys count.
        EXPECT_EQ(encode::compact_json(argument), c.argument);
    }
}

// "500 generic" stands for the generic internal error; otherwise "status body".
std::string outcome(const std::expected<Relayed, errors::PublicError>& relayed) {
    // An error prints its code and a relayed answer its body as JSON, so "500 internal_error" and
    // "500 null" are different outcomes: the second is a reply that is passed on with a null body.
    if (!relayed) return std::to_string(relayed.error().status_code) + " " + relayed.error().code;
    return std::to_string(relayed->status) + " " + encode::compact_json(relayed->body);
}

// The status passes when it is an integer from 200 to 999. Integers outside 100 to 999, other
// types and a missing status become 500, but the body is still relayed; 200.0 and 2e2 count as
// other types because they parse as floating point. From 100 to 199 the reply is replaced by the
// internal error and its body is dropped.
TEST(ReplyEnvelope, StatusAndBodyAsTheClientGetsThem) {
    struct Case {
        std::string reply;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"status": 201, "body": {"id": "batch_1", "object": "batch"}, "extra": 1})",
         R"(201 {"id":"batch_1","object":"batch"})"},
        {R"({"status":404,"body":{"error":{"message":"no such batch"}}})", R"(404 {"error":{"message":"no such batch"}})"},
        {R"({"status":200})", "200 null"},
        {R"({"status":999,"body":[1]})", "999 [1]"},
        {R"({"status":200,"body":1.5e0})", "200 1.5"},
        {R"({"status":42,"body":{"a":1}})", R"(500 {"a":1})"},
        {R"({"status":1000,"body":"x"})", R"(500 "x")"},
        {R"({"status":-200,"body":"x"})", R"(500 "x")"},
        {R"({"status":18446744073709551615,"body":"x"})", R"(500 "x")"},
        {R"({"status":"200","body":"x"})", R"(500 "x")"},
        {R"({"status":200.0,"body":"x"})", R"(500 "x")"},
        {R"({"status":2e2,"body":"x"})", R"(500 "x")"},
        {R"({"body":"x"})", R"(500 "x")"},
        {"{}", "500 null"},
        {"[1,2]", "500 null"},
        {"7", "500 null"},
        // A status below 200 cannot be a final answer.
        {R"({"status":100,"body":{}})", "500 internal_error"},
        {R"({"status":101,"body":{}})", "500 internal_error"},
        {R"({"status":199,"body":{}})", "500 internal_error"},
        {"not json", "500 internal_error"},
        {"", "500 internal_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(outcome(read_envelope(c.reply)), c.answer);
    }
}

TEST(FileContent, TheDecodedFileOrTheRelayedEnvelope) {
    struct Case {
        std::string reply;
        std::string answer;  // "file:<bytes>", or as `outcome`
    };
    // YQ== decodes to the letter a. YR== would give the same letter, but R leaves a bit set that
    // the padding discards, so it is refused, as are missing padding and a space. With a status of
    // 200.0 the reply counts as a 500, so its content_b64 is relayed as it stands and not decoded.
    const std::vector<Case> cases = {
        {R"({"status":200,"body":{"content_b64":"eyJhIjoxfQo="}})", "file:{\"a\":1}\n"},
        {R"({"status":200,"body":{"content_b64":""}})", "file:"},
        {R"({"status":200,"body":{"content_b64":"YQ=="},"other":1})", "file:a"},
        // A 200 without a usable text is unusable, not an empty file.
        {R"({"status":200,"body":{}})", "500 internal_error"},
        {R"({"status":200})", "500 internal_error"},
        {R"({"status":200,"body":null})", "500 internal_error"},
        {R"({"status":200,"body":"YQ=="})", "500 internal_error"},
        {R"({"status":200,"body":{"content_b64":null}})", "500 internal_error"},
        {R"({"status":200,"body":{"content_b64":42}})", "500 internal_error"},
        {R"({"status":200,"body":{"content_b64":"YQ"}})", "500 internal_error"},
        {R"({"status":200,"body":{"content_b64":"YR=="}})", "500 internal_error"},
        {R"({"status":200,"body":{"content_b64":"Y Q=="}})", "500 internal_error"},
        {"not json", "500 internal_error"},
        {R"({"status":404,"body":{"error":{"message":"gone"}}})", R"(404 {"error":{"message":"gone"}})"},
        {R"({"status":200.0,"body":{"content_b64":"YQ=="}})", R"(500 {"content_b64":"YQ=="})"},
        {R"({"status":101,"body":{"content_b64":"YQ=="}})", "500 internal_error"},
        {"[1]", "500 null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto read = read_file_content(c.reply);
        std::string got;
        if (!read) {
            got = std::to_string(read.error().status_code) + " " + read.error().code;
            EXPECT_EQ(read.error().message,
                      "The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
                      "inspect the server logs.");
        } else if (const auto* bytes = std::get_if<0>(&*read)) {
            got = "file:" + *bytes;
        } else {
            // The second alternative is the relayed envelope, printed as the envelope test prints
            // it.
            got = outcome(std::get<1>(*read));
        }
        EXPECT_EQ(got, c.answer);
    }
}

}  // namespace
}  // namespace qvn::route_batches
