// A claim_scope reply the replay key reader refuses writes one diagnostic line naming the member
// at fault; a key that reads writes none.
#include "replay/replay.hpp"

#include "json/reader.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

// A complete reply that reads without complaint, and the base that the faulty ones are cut from.
// The two literals join with no space between them, so a fragment to be replaced must be spelled
// exactly as it stands here.
constexpr std::string_view kKey =
    R"({"organization_id":"org","identity_id":"idn","alias_revision_id":"rev","surface":"chat_completions",)"
    R"("caller_operation_sha256":"a","canonical_request_sha256":"c","guardrail_revision":null})";

// Replaces the first occurrence of a fragment, or removes it when the second argument is empty. A
// fragment that is not found fails the test and returns the text unchanged, because replace would
// throw on that position.
std::string with(std::string_view from, std::string_view to) {
    std::string text(kKey);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(RefusedClaimScope, OneLineNamesTheMemberAtFault) {
    struct Case {
        std::string reply;
        std::string line;  // the whole line after the prefix; empty: none
    };
    // A reply may also be an array, read by position in the member order of kKey: the 7 at index 5
    // is reported as canonical_request_sha256. An empty member name marks a fault of the reply as
    // a whole, such as a wrong length or type.
    const std::vector<Case> cases = {
        {std::string(kKey), ""},
        {with(R"("identity_id":"idn",)", ""),
         R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"identity_id","problem":"missing"})"},
        {with(R"("surface":"chat_completions")", R"("surface":null)"),
         R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"surface","problem":"expected a string, found null"})"},
        {with(R"("guardrail_revision":null)", R"("guardrail_revision":3)"),
         R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"guardrail_revision","problem":"expected a string, found an integer"})"},
        {R"(["org","idn","rev","chat_completions","a","c",null])", ""},
        {R"(["org","idn","rev","chat_completions","a",7])",
         R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"canonical_request_sha256","problem":"expected a string, found an integer"})"},
        {"[]", R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"","problem":"invalid length 0, expected at least 6 elements"})"},
        {"true", R"({"event":"control_plane_reply_refused","method":"claim_scope","member":"","problem":"invalid type: expected a replay key, found a boolean"})"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.reply);
        ASSERT_TRUE(value.has_value()) << c.reply;
        // Made after the parse and before the read, anew for each row, so the lines it holds come
        // from this one call.
        test::DiagCapture diag;
        auto key = replay::read_replay_key(*value);
        EXPECT_EQ(key.has_value(), c.line.empty()) << c.reply;
        std::vector<std::string> expected;
        if (!c.line.empty()) expected.push_back("qvn-gateway-native: " + c.line + "\n");
        // Comparing the whole list also catches a second line, or a line written for a key that
        // reads well.
        EXPECT_EQ(diag.lines, expected) << c.reply;
    }
    // The reader's own text, for tests, is the record reader's.
    EXPECT_EQ(replay::read_replay_key(*json::parse("[]")).error(), "invalid length 0, expected at least 6 elements");
}

}  // namespace
}  // namespace qvn
