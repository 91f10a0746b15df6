// An admission the gateway refuses writes one diagnostic line naming the member at fault and
// what was wrong with it, never a value; the replies it reads write nothing.
#include "admission/admission.hpp"
#include "admission/start_response.hpp"
#include "json/reader.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace refused_reply_test {

// The same text stands in the authorization header that rung writes, so refusals can search each
// diagnostic line for a leaked header value.
constexpr std::string_view kSecret = "sk-provider-secret";

// Builds one valid rung as JSON text. Extra members go in before the closing brace, and the
// joining comma is added here, so callers pass them without a leading one.
std::string rung(std::string_view members = {}) {
    std::string out =
        R"({"provider":"acme","deployment_id":"dep_1","dialect":"openai_compatible","url":"https://api.example/v1",)"
        R"("headers":{"authorization":"Bearer sk-provider-secret"},"timeout_seconds":30,"idempotency_key":"idem_1")";
    if (!members.empty()) out += "," + std::string(members);
    return out + "}";
}

// The required admission keys around `route`, then `members`.
std::string admission(std::string_view route, std::string_view members = {}) {
    std::string out =
        R"({"request_id":"req_1","alias":"fast","alias_revision_id":"rev_1","stream":false,"include_usage":false,)"
        R"("exact_model_id":"m","route_reason":"primary","route":)" +
        std::string(route) + R"(,"maximum_total_attempts":2,"maximum_same_deployment_attempts":1)";
    // The extra members come last, so a key may appear a second time with another value. The row
    // for `"stream":"yes"` relies on this: the text already holds `"stream":false`, and the
    // refusal speaks of the later string.
    if (!members.empty()) out += "," + std::string(members);
    return out + "}";
}

// Removes the first exact match together with one neighbouring comma, which keeps the text valid
// JSON. The comma before the member is preferred. A first member such as request_id has a brace
// before it, so the comma after it goes instead.
std::string without(std::string text, std::string_view member) {
    auto at = text.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    // The position is used as an index below, so a member that was not found has to leave here.
    // The expectation above has already failed the test.
    if (at == std::string::npos) return text;
    std::size_t length = member.size();
    if (at > 0 && text[at - 1] == ',') {
        --at;
        ++length;
    } else if (at + length < text.size() && text[at + length] == ',') {
        ++length;
    }
    return text.erase(at, length);
}

// Changes only the first match. Replacing "30" reaches timeout_seconds because no earlier part of
// the rung contains those digits.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Must repeat the headers member of rung exactly, since replaced looks for it as plain text.
constexpr std::string_view kHeaders = R"("headers":{"authorization":"Bearer sk-provider-secret"})";

// "method member: problem" of each refusal line.
std::vector<std::string> refusals(const test::DiagCapture& diag) {
    std::vector<std::string> out;
    for (const auto& line : diag.lines) {
        // Checked before any filtering, so a line about some other event may not contain the
        // secret either.
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        // The JSON part of a line begins at its first brace, and whatever stands before it is
        // skipped.
        auto value = json::parse(std::string_view(line).substr(line.find('{')));
        if (!value || !value->is_object()) {
            ADD_FAILURE() << line;
            continue;
        }
        const auto& o = value->get_object();
        // Lines of other events are passed over, so callers compare refusals alone.
        if (o.at("event").as_string() != "control_plane_reply_refused") continue;
        out.push_back(std::string(o.at("method").as_string()) + " " + std::string(o.at("member").as_string()) + ": " +
                      std::string(o.at("problem").as_string()));
    }
    return out;
}

TEST(RefusedAdmission, OneLineNamesTheMemberAtFault) {
    struct Case {
        std::string name;
        std::string reply;
        std::string line;  // "admit <member>: <problem>"
    };
    const std::string ok = rung();
    // A member is given as a path: rungs are counted from 0, so a fault in the second one reads
    // route[1], and nested keys follow after dots. A fault of the whole reply has an empty path,
    // which gives "admit :". The unfinished text `{"request_id":` is 14 characters long, hence
    // column 14. For a nested re-dial policy the path stops at the policy, and the missing key is
    // named in the problem instead.
    const std::vector<Case> cases = {
        {"rung without idempotency_key", admission("[" + ok + "," + without(rung(), R"("idempotency_key":"idem_1")") + "]"),
         "admit route[1].idempotency_key: missing"},
        {"rung without timeout_seconds", admission("[" + without(rung(), R"("timeout_seconds":30)") + "]"),
         "admit route[0].timeout_seconds: missing"},
        {"timeout written as text", admission("[" + replaced(rung(), "30", R"("30")") + "]"),
         "admit route[0].timeout_seconds: expected a number, found a string"},
        {"rung url null", admission("[" + replaced(rung(), R"("https://api.example/v1")", "null") + "]"),
         "admit route[0].url: expected a string, found null"},
        {"header value not a text", admission("[" + replaced(rung(), kHeaders, R"("headers":{"x-tier":2})") + "]"),
         "admit route[0].headers.x-tier: expected a string, found an integer"},
        {"headers not an object", admission("[" + replaced(rung(), kHeaders, R"("headers":["a"])") + "]"),
         "admit route[0].headers: expected an object of strings, found an array"},
        {"tool translation of two values", admission("[" + rung(R"("native_tool_translation":{"search":["find",null]})") + "]"),
         "admit route[0].native_tool_translation.search: expected an array of three values, found an array"},
        {"rung re-dial policy without its keys", admission("[" + rung(R"("throttle_redial":{})") + "]"),
         "admit route[0].throttle_redial: missing field `max_attempts`"},
        {"rung re-dial budget negative", admission("[" + rung(R"("throttle_redial_budget":-1)") + "]"),
         "admit route[0].throttle_redial_budget: out of range: expected an integer from 0 to 4294967295"},
        {"rung as a short array", admission(R"([["acme","dep_1"]])"),
         "admit route[0]: invalid length 2, expected at least 23 elements"},
        {"rung as a text", admission(R"(["acme"])"), "admit route[0]: invalid type: expected a deployment rung, found a string"},
        {"route not a list", admission(ok), "admit route: expected an array of rungs, found an object"},
        {"route missing", without(admission("[]"), R"("route":[])"), "admit route: missing"},
        {"request_id missing", without(admission("[" + ok + "]"), R"("request_id":"req_1")"), "admit request_id: missing"},
        {"stream as text", admission("[" + ok + "]", R"("stream":"yes")"), "admit stream: expected a boolean, found a string"},
        {"attempts negative", admission("[" + ok + "]", R"("maximum_total_attempts":-1)"),
         "admit maximum_total_attempts: out of range: expected an integer from 0 to 4294967295"},
        {"attempts as fraction", admission("[" + ok + "]", R"("maximum_total_attempts":2.5)"),
         "admit maximum_total_attempts: expected an integer from 0 to 4294967295, found a number"},
        {"unknown output guardrail", admission("[" + ok + "]", R"("output_guardrail":"loud")"),
         "admit output_guardrail: unknown variant, expected one of `off`, `buffer`, `stream`"},
        {"backoff of an unknown type", admission("[" + ok + "]", R"("backoff":{"type":"linear"})"),
         "admit backoff: unknown variant, expected one of `none`, `exponential`"},
        {"web search query twice", admission("[" + ok + "]", R"("web_search":{"query":"a","query":"b","requests":1,"results":[],"include_sources":false})"),
         "admit web_search.query: given twice"},
        {"web search source url twice",
         admission("[" + ok + "]", R"("web_search":{"query":"a","requests":1,"results":[{"url":"u","url":"v","title":"t"}],"include_sources":false})"),
         "admit web_search.results[0].url: given twice"},
        {"array form with a web search key twice",
         R"(["req_1","fast","rev_1",false,false,"m","primary",[],[],2,1,null,null,false,null,null,"off",false,null,null,null,null,{"query":"a","query":"b"}])",
         "admit web_search.query: given twice"},
        {"array form too short", R"(["req_1","fast","rev_1"])", "admit : invalid length 3, expected at least 11 elements"},
        {"a number", "5", "admit : invalid type: expected an admission, found an integer"},
        {"not JSON", "{\"request_id\":", "admit : not JSON: EOF while parsing a value at line 1 column 14"},
    };
    for (const auto& c : cases) {
        // The capture starts anew for each reply. Comparing with a list of one element also fails
        // when a refusal writes two lines.
        test::DiagCapture diag;
        EXPECT_FALSE(admission::read_admission_text(c.reply).has_value()) << c.name;
        EXPECT_EQ(refusals(diag), std::vector<std::string>{c.line}) << c.name;
    }
}

TEST(RefusedAdmission, AnAdmissionThatReadsWritesNothing) {
    test::DiagCapture diag;
    // The unknown key "future" holds a repeated "x" and is still accepted, while a repeated key
    // inside web_search is refused in the table above. The rule about repeats therefore does not
    // reach into members the reader does not know.
    const std::string text = admission("[" + rung() + "]", R"("web_search":{"query":"a","requests":1,"results":[],"include_sources":false},"future":{"x":1,"x":2})");
    EXPECT_TRUE(admission::read_admission_text(text).has_value());
    // The same admission is read again from a parsed value, to show that both ways in accept it
    // and stay silent.
    auto value = json::parse_lenient(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(admission::read_admission(*value).has_value());
    EXPECT_TRUE(diag.lines.empty());
    // The placed reader is silent even when it refuses.
    auto refused = admission::read_admission_located(boost::json::value(5));
    // Has to hold before error() is read. The error's text is the bare problem, without the method
    // and member that the diagnostic line adds.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "invalid type: expected an admission, found an integer");
    EXPECT_TRUE(diag.lines.empty());
}

// These admissions all read successfully. The conflict is found and reported later, by
// preserves_chat_probabilities.
TEST(RefusedAdmission, LogprobsAChatAnswerCannotCarryAreNamedOnTheirRung) {
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::string> lines;
    };
    const std::string plain = rung();
    const std::string asks = rung(R"("upstream_payload":{"logprobs":true})");
    // In the first row only the second rung asks for logprobs, so the line names route[1] even
    // though the guardrail is set for the whole admission. The last row has the same request with
    // none of the three conflicts, and it writes nothing.
    const std::vector<Case> cases = {
        {"under an output guardrail", admission("[" + plain + "," + asks + "]", R"("output_guardrail":"buffer")"),
         {"admit route[1].upstream_payload.logprobs: logprobs asked for under an output guardrail"}},
        {"from another dialect", admission("[" + replaced(asks, "openai_compatible", "anthropic_messages") + "]"),
         {"admit route[0].upstream_payload.logprobs: logprobs asked for from a dialect other than openai_compatible"}},
        {"beside stop sequences", admission("[" + rung(R"("upstream_payload":{"logprobs":true},"stop_sequences":["x"])") + "]"),
         {"admit route[0].upstream_payload.logprobs: logprobs asked for on a rung with stop_sequences"}},
        {"carried intact", admission("[" + asks + "]"), {}},
    };
    for (const auto& c : cases) {
        auto read = admission::read_admission_text(c.reply);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        // Created after the reading, so it collects only what the probability check writes.
        test::DiagCapture diag;
        // The check returns true exactly when the row expects no line, which ties the returned
        // value to the diagnostic.
        EXPECT_EQ(read->preserves_chat_probabilities(), c.lines.empty()) << c.name;
        EXPECT_EQ(refusals(diag), c.lines) << c.name;
    }
}

TEST(RefusedStartReply, TheReaderPlacesWhatIsWrong) {
    struct Case {
        std::string reply;
        std::string member;
        std::string problem;
    };
    // The member is filled in when one key is at fault and empty when the reply as a whole is: bad
    // JSON, a wrong array length or a repeated key. A missing key inside failure is reported on
    // failure itself. A repeated top-level key is refused here, whereas an admission may repeat
    // "stream". The upper limit for route_depth is the largest unsigned 64-bit integer.
    const std::vector<Case> cases = {
        {R"({"attempt_id":7})", "attempt_id", "expected a string, found an integer"},
        {R"({"route_depth":-1})", "route_depth", "out of range: expected an integer from 0 to 18446744073709551615"},
        {R"({"exhausted":"true"})", "exhausted", "expected a boolean, found a string"},
        {R"({"exhausted":true,"failure":{"failure_class":"throttled"}})", "failure", "missing field `safe_message`"},
        {R"({"attempt_id":"a","attempt_id":"b"})", "", "duplicate key `attempt_id` at line 1 column 33"},
        {R"(["a",1,false,false,null,1])", "", "invalid length 6, expected at most 5 elements"},
        {"", "", "not JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        test::DiagCapture diag;
        auto read = waterfall::read_start_response_located(c.reply);
        // The three comparisons that follow read error(), which requires that the reply was
        // refused.
        ASSERT_FALSE(read.has_value()) << c.reply;
        EXPECT_EQ(read.error().member, c.member) << c.reply;
        EXPECT_EQ(read.error().problem, c.problem) << c.reply;
        // The text the silent reader has always given is kept.
        EXPECT_EQ(read.error().text, waterfall::read_start_response(c.reply).error()) << c.reply;
        EXPECT_TRUE(diag.lines.empty());  // the ladder, which knows the method, writes the line
    }
}

}  // namespace
}  // namespace qvn
