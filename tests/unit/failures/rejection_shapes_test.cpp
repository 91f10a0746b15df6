/*
 * Checks the readers that recognise particular rejection shapes in parsed error documents or
 * message text: filtered choices, error sentences, errors relayed by a gateway,
 * encrypted-reasoning failures, account blocks and missing references. Most tests keep JSON as
 * text in a table, parse it through one shared helper and compare the reader's answer with the
 * row. Relayed errors get the most attention, since the real error may sit inside a wrapper as an
 * object, as JSON text in a string, or as a damaged fragment. The tests keep no state between
 * them.
 */
#include "failures/error_envelope.hpp"
#include "failures/rejection_shapes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

// Parses a row's JSON. The check is the non-fatal EXPECT_TRUE because a fatal gtest assertion
// returns without a value and so cannot be used in a function that returns one.
boost::json::value doc(std::string_view text) {
    auto parsed = error_envelope::parse_error_document(text);
    EXPECT_TRUE(parsed) << text;
    // After a failed parse a null JSON value is returned, so the optional is not dereferenced
    // while empty and the remaining rows still run.
    return parsed ? std::move(*parsed) : boost::json::value();
}

// Expected outcome for filtered_choice. A missing message means that the choice carried no text
// beyond whitespace.
struct Filtered {
    std::string reason;
    std::optional<std::string> message;
};

// A choice counts as filtered through its finish_reason or through a recognised code in its nested
// filter error.
TEST(FilteredChoice, Table) {
    struct Case {
        std::string body;
        std::optional<Filtered> result;
    };
    // Only the first choice is read: a number in front hides a later safety entry, and a later
    // stop does not undo a content_filter. A recognised nested code becomes the reason even when
    // finish_reason is stop, and is returned with its spaces, as " CBRN " shows. An unrecognised
    // code such as "other" leaves finish_reason in charge: with content_filter its message is
    // still used, with stop there is no result. finish_reason is matched with exact case.
    const std::vector<Case> cases = {
        {R"({"choices":[{"finish_reason":"content_filter"}]})", Filtered{"content_filter", std::nullopt}},
        {R"({"choices":[{"finish_reason":"safety"}]})", Filtered{"safety", std::nullopt}},
        {R"({"choices":[{"finish_reason":"content_filter","content_filter_results":{"error":{"code":"content_policy_violation","message":"blocked"}}}]})",
         Filtered{"content_policy_violation", "blocked"}},
        {R"({"choices":[{"finish_reason":"stop","content_filter_results":{"error":{"code":" CBRN ","message":"  m "}}}]})",
         Filtered{" CBRN ", "  m "}},
        {R"({"choices":[{"finish_reason":"content_filter","content_filter_results":{"error":{"code":"other","message":"why"}}}]})",
         Filtered{"content_filter", "why"}},
        {R"({"choices":[{"finish_reason":"content_filter","content_filter_results":{"error":{"message":" \t"}}}]})",
         Filtered{"content_filter", std::nullopt}},
        {R"({"choices":[{"finish_reason":"content_filter","content_filter_results":{"hate":{"filtered":true}}}]})",
         Filtered{"content_filter", std::nullopt}},
        {R"({"choices":[{"finish_reason":"stop","content_filter_results":{"error":{"code":"other","message":"why"}}}]})",
         std::nullopt},
        {R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt},
        {R"({"choices":[{"finish_reason":"Content_Filter"}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":[1,{"finish_reason":"safety"}]})", std::nullopt},
        {R"({"choices":{"finish_reason":"safety"}})", std::nullopt},
        {R"([{"finish_reason":"safety"}])", std::nullopt},
        {R"({"choices":[{"finish_reason":"content_filter"},{"finish_reason":"stop"}]})",
         Filtered{"content_filter", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto result = rejection_shapes::filtered_choice(doc(c.body));
        // Fatal on purpose: once both sides agree on presence, the lines below can dereference
        // both.
        ASSERT_EQ(result.has_value(), c.result.has_value()) << c.body;
        if (!result) continue;
        EXPECT_EQ(result->reason, c.result->reason) << c.body;
        EXPECT_EQ(result->message, c.result->message) << c.body;
    }
}

// Picks one sentence from the places where an error text may stand and trims it.
TEST(JsonErrorSentence, FirstTextCandidateWins) {
    struct Case {
        std::string document;
        std::optional<std::string> sentence;
    };
    const std::vector<Case> cases = {
        {R"({"error":{"message":" bad input "},"message":"top"})", "bad input"},
        {R"({"error":{"message":"  "},"detail":"d"})", std::nullopt},
        {R"({"error":{"code":1},"message":"top","detail":"d"})", "top"},
        {R"({"detail":"only detail"})", "only detail"},
        {R"({"detail":[{"msg":"x"}],"error":"plain"})", "plain"},
        {R"({"error":"\u00a0plain\u3000"})", "plain"},
        {R"({"message":7,"detail":null})", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection_shapes::json_error_sentence(doc(c.document)), c.sentence) << c.document;
}

// Replaces a gateway's generic message with the upstream error held in its metadata, prefixed by
// the provider's name when that is usable.
TEST(UpstreamRelayedMessage, Table) {
    struct Case {
        std::string message;
        std::string metadata;
        std::optional<std::string> result;
    };
    // The literal includes the outer quotes, so it can be spliced in as a JSON string whose
    // content is JSON again. The reader has to parse that content a second time to reach "quota
    // exceeded".
    const std::string raw_doc = R"("{\"error\":{\"message\":\"quota exceeded\"}}")";
    // The message must be one of the generic wordings, with case, outer spaces and trailing dots
    // ignored; "Provider returned an error" does not qualify. An unusable provider name, such as
    // one with a slash, costs only the prefix. raw may be an object, JSON text or plain text, but
    // JSON without a message yields nothing.
    const std::vector<Case> cases = {
        {"Provider returned error.", R"({"raw":)" + raw_doc + R"(,"provider_name":"Acme Cloud"})",
         "Acme Cloud: quota exceeded"},
        {"Provider returned error.", R"({"raw":)" + raw_doc + R"(,"provider_name":"acme/cloud"})", "quota exceeded"},
        {"  PROVIDER ERROR...  ", R"({"raw":)" + raw_doc + R"(,"provider_name":"  A-b.c_1  "})", "A-b.c_1: quota exceeded"},
        {"Provider returned error", R"({"raw":)" + raw_doc + R"(,"provider_name":"   "})", "quota exceeded"},
        {"Provider returned error", R"({"raw":)" + raw_doc + R"(,"provider_name":7})", "quota exceeded"},
        {"Provider returned error", R"({"raw":"  upstream timed out \n"})", "upstream timed out"},
        {"Provider returned error", R"({"raw":{"message":"object raw"}})", "object raw"},
        {"Provider returned error", R"({"raw":"{\"code\":1}"})", std::nullopt},
        {"Provider returned error", R"({"raw":"   "})", std::nullopt},
        {"Provider returned error", R"({"raw":5})", std::nullopt},
        {"Provider returned error", R"({"raw":null})", std::nullopt},
        {"Provider returned error", R"({"provider_name":"Acme"})", std::nullopt},
        {"Provider returned error", R"(["raw"])", std::nullopt},
        {"Provider returned an error", R"({"raw":"x"})", std::nullopt},
        {"error", R"({"raw":"x"})", std::nullopt},
    };
    // The metadata is the first argument and the message the second, the reverse of the order in
    // the rows.
    for (const auto& c : cases)
        EXPECT_EQ(rejection_shapes::upstream_relayed_message(doc(c.metadata), c.message), c.result)
            << c.message << " / " << c.metadata;
}

// Recovers the error from a log-like sentence that quotes the upstream body after "raw:".
TEST(RelayedDecodeFailure, Table) {
    struct Case {
        std::string text;
        // Kept apart from the code, because a recognised failure may well have none.
        bool recognised;
        std::optional<std::string> code;
        std::string message;
    };
    // The opening phrase is matched in any case, and the "raw:" marker is required. Code 0 and "0"
    // mean no code, while "00" is kept as text. JSON may be followed by other words, and if it is
    // damaged the message is taken from the text after "message":" up to the next quote or the
    // end. A blank or missing message leaves the failure unrecognised.
    const std::vector<Case> cases = {
        {R"(Failed to decode error response: raw: {"error":{"message":"slow down","code":"rate_limit_exceeded"}})",
         true, "rate_limit_exceeded", "slow down"},
        {R"(  FAILED TO DECODE ERROR RESPONSE: status 429, raw:    {"error":{"message":"m","code":0}})", true,
         std::nullopt, "m"},
        {R"(failed to decode error response: raw: {"error":{"message":"m","code":"0"}})", true, std::nullopt, "m"},
        {R"(failed to decode error response: raw: {"error":{"message":"m","code":"00"}})", true, "00", "m"},
        {R"(failed to decode error response: raw: {"message":"flat"} trailing log)", true, std::nullopt, "flat"},
        {R"(Failed to decode error response: raw: <html>oops</html>)", false, std::nullopt, ""},
        {R"(Failed to decode error response: raw: {"error":{"message":"rate limited"} cut)", true, std::nullopt,
         "rate limited"},
        {R"(Failed to decode error response: raw: xx "message":" rate limited " and more)", true, std::nullopt,
         "rate limited"},
        {R"(Failed to decode error response: raw: xx "message":"unterminated)", true, std::nullopt, "unterminated"},
        {R"(Failed to decode error response: raw: xx "message":"  ")", false, std::nullopt, ""},
        {R"(Failed to decode error response: raw: {"code":"c"})", false, std::nullopt, ""},
        {R"(Failed to decode error response: raw: 404 not found)", false, std::nullopt, ""},
        {R"(Failed to decode error response: {"message":"m"})", false, std::nullopt, ""},
        {R"(Could not decode error response: raw: {"message":"m"})", false, std::nullopt, ""},
        {"", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto result = rejection_shapes::relayed_decode_failure(c.text);
        // Stops at a mismatch; when both sides say unrecognised, the loop moves on and the row's
        // code and message are not compared.
        ASSERT_EQ(result.has_value(), c.recognised) << c.text;
        if (!result) continue;
        EXPECT_EQ(result->code, c.code) << c.text;
        EXPECT_EQ(result->message, c.message) << c.text;
    }
}

// The verdict may come from the document's own error or from one nested in metadata.raw, at more
// than one level.
TEST(EncryptedReasoningVerdict, DirectAndRelayed) {
    struct Case {
        std::string document;
        bool verdict;
    };
    // The code must match exactly, including case. Otherwise the message, after leading spaces,
    // has to begin with "The encrypted content" and also say that it could not be verified; "is
    // fine" fails the second part. Unlike upstream_relayed_message, the wrapper's wording does not
    // matter, as the rows with message "p" show, and raw may alternate between object and string
    // from level to level.
    const std::vector<Case> cases = {
        {R"({"error":{"code":"invalid_encrypted_content","message":"x"}})", true},
        {R"({"error":{"code":"Invalid_Encrypted_Content"}})", false},
        {R"({"error":{"message":"  The encrypted content for item rs_1 could not be verified."}})", true},
        {R"({"error":{"message":"the encrypted content for item rs_1 could not be verified."}})", false},
        {R"({"error":{"message":"The encrypted content is fine"}})", false},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"code\":\"invalid_encrypted_content\"}}"}}})",
         true},
        {R"({"error":{"message":"Provider returned error","metadata":{"raw":{"error":{"message":"The encrypted content x could not be verified"}}}}})",
         true},
        {R"({"error":{"message":"p","metadata":{"raw":{"error":{"message":"p","metadata":{"raw":"{\"error\":{\"message\":\"q\",\"metadata\":{\"raw\":{\"error\":{\"code\":\"invalid_encrypted_content\"}}}}}"}}}}}})",
         true},
        {R"({"error":{"message":"p","metadata":{"raw":"not json"}}})", false},
        {R"({"error":{"message":"p","metadata":{"raw":7}}})", false},
        {R"({"error":{"message":"p"}})", false},
        {R"({"object":"error","code":"invalid_encrypted_content"})", true},
        {R"({"no":"envelope"})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection_shapes::encrypted_reasoning_verdict(doc(c.document)), c.verdict) << c.document;
}

TEST(EncryptedReasoningVerdict, DeepRelayChainsEndWithoutRecursion) {
    // Each level wraps the previous one as an object; the reader's depth limit bounds the chain.
    std::string inner = R"({"error":{"code":"invalid_encrypted_content"}})";
    // Each pass adds three object levels: the document, error and metadata. Forty passes around
    // the two innermost levels make 122, and the document must both parse and be followed to its
    // end.
    for (int i = 0; i < 40; ++i) inner = R"({"error":{"message":"p","metadata":{"raw":)" + inner + "}}}";
    EXPECT_TRUE(rejection_shapes::encrypted_reasoning_verdict(doc(inner)));
}

// The phrase may stand anywhere in the text and in any case, but it must be complete.
TEST(AccountPolicyBlock, CaseInsensitiveSubstring) {
    EXPECT_TRUE(rejection_shapes::names_account_policy_block(
        "Your organization HAS BEEN BLOCKED FOR A PREVIOUS POLICY VIOLATION; contact support"));
    // Lacks the word "previous", so a similar sentence is not mistaken for the account block.
    EXPECT_FALSE(rejection_shapes::names_account_policy_block("has been blocked for a policy violation"));
    EXPECT_FALSE(rejection_shapes::names_account_policy_block(""));
}

// Either param equal to "input" or a message with a known opening is enough.
TEST(CallerReferenceNotFound, ParamInputOrStoredReferenceMessages) {
    struct Case {
        std::string error;
        bool not_found;
    };
    // Both tests are case-sensitive: "Input" and "item with id" fail. The space after "id" belongs
    // to the opening, so "Response with idx" does not match. With param "input" the message may
    // say anything, and an error that is a bare string is refused even if its text would match.
    const std::vector<Case> cases = {
        {R"({"message":"Item with id rs_1 not found."})", true},
        {R"({"message":"item with id rs_1 not found."})", false},
        {R"({"message":"Conversation with id c_1 not found."})", true},
        {R"({"message":"Previous response with id resp_1 not found."})", true},
        {R"({"message":"Response with id resp_1 not found."})", true},
        {R"({"message":"Response with idx"})", false},
        {R"({"param":"input","message":"anything"})", true},
        {R"({"param":"Input"})", false},
        {R"({"message":7})", false},
        {R"("Item with id x")", false},
    };
    // The reader takes the error object itself, not the document around it, so the rows have no
    // outer envelope.
    for (const auto& c : cases)
        EXPECT_EQ(rejection_shapes::rejected_caller_reference_not_found(doc(c.error)), c.not_found) << c.error;
}

}  // namespace
}  // namespace qvn
