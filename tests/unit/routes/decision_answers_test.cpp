// The decision admission record, and the answers of both decision wires: what each accepts and
// what the client then receives, what each refuses and with which message, in the order the
// checks run.
#include "routes/decision/decision_admission.hpp"
#include "routes/decision/decision_answers.hpp"
#include "routes/decision/decision_checks.hpp"
#include "routes/decision/openai_answers.hpp"

#include "encoders/encode/encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::route_decisions {
namespace {

namespace bj = boost::json;

// Turns literal JSON into a value for the readers under test. ASSERT cannot be used in a function
// that returns a value, so text that does not parse records a failure, prints the text and yields
// a JSON null. The calling test then runs on with that null, so the parse failure is the first
// message to look at, not the mismatches that follow it.
bj::value parsed(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : bj::value();
}

// Flattens a failure into one line so that a single string comparison covers its class, its
// message and both retry flags. The flags show up only as trailing words, so an expected text
// without them also asserts that neither flag is set.
std::string failure_text(const errors::Failure& f) {
    return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
           (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
}

// The expected text for an answer the provider got wrong. It carries no trailing flag word, so a
// case that uses it fails if the failure becomes retryable or eligible for failover.
std::string refused(std::string_view message) { return "malformed_response: " + std::string(message); }
// The outcome when the question itself cannot be used, for example an unknown type or criteria of
// the wrong shape. Its class is internal rather than malformed_response, because the answer is not
// what is at fault.
const std::string kWire = "internal: gateway decision wire contract failed";

// Prints a count that is absent as "-", so it stays distinct from a reported 0. The three counters
// that the decision wires are not expected to fill share one trailing " more", so an exact
// comparison fails as soon as one of them is set.
std::string usage_text(const events::Usage& u) {
    auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
    return "in=" + count(u.input_tokens) + " out=" + count(u.output_tokens) + " cached=" +
           count(u.cached_input_tokens) + " written=" + count(u.cache_creation_input_tokens) +
           (u.reasoning_tokens || u.cache_creation_1h_input_tokens || u.billed_units ? " more" : "");
}

// ---- the admission record ------------------------------------------------------------------

constexpr std::string_view kRung =
    R"({"provider":"veltrane","deployment_id":"dep_a","dialect":"veltrane_orbitalis","url":"https://decide.example/v1","headers":{},"timeout_seconds":30,"idempotency_key":"k1","upstream_payload":{"q":1}})";

// The value is raw JSON text and is pasted in as it stands, so a string value must bring its own
// quotes. This is what lets a case put a null, a fraction or even a second member in the place of
// a value.
std::string member(std::string_view key, std::string_view value) {
    return "\"" + std::string(key) + "\":" + std::string(value);
}

// The record with the given members replaced (a null value drops the member).
std::string record_text(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    // The defaults stand in the same order as the eleven values of the positional form, so both
    // forms can be held against one expected view. Each value is JSON text, not a plain string.
    std::vector<std::pair<std::string, std::string>> members = {
        {"request_id", R"("req_1")"},
        {"alias", R"("decide-alias")"},
        {"alias_revision_id", R"("rev_2")"},
        {"exact_model_id", R"("orbit-1")"},
        {"route_reason", R"("primary")"},
        {"route", "[" + std::string(kRung) + "]"},
        {"questions", R"({"z":{"type":"noul"},"a":{"type":"noul"}})"},
        {"wire", R"("orbitalis")"},
        {"openai_questions", R"([{"type":"predicate"}])"},
        {"maximum_total_attempts", "3"},
        {"maximum_same_deployment_attempts", "2"},
    };
    // A change is applied by key to the defaults, and a key that is not among them has no effect.
    // A case therefore cannot add a member this way, and a misspelt key would quietly test the
    // default record.
    for (const auto& [key, value] : changes) {
        for (auto& m : members)
            if (m.first == key) m.second = value;
    }
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The bare word drop marks a member to leave out. The text null is different: it stays in
        // the record as a JSON null, which the cases on null questions and a null request id
        // depend on.
        if (value == "drop") continue;
        // The text starts as the single opening brace, so a size above 1 means a member has
        // already been written. Testing the text rather than the loop position keeps the commas
        // right when the first members are dropped.
        if (text.size() > 1) text += ',';
        text += member(key, value);
    }
    return text + "}";
}

// Joins the record into one line for comparison. The route appears only as its number of rungs, so
// what a rung holds has to be checked apart from this view.
std::string view(const DecisionsAdmission& a) {
    return a.request_id + "|" + a.alias + "|" + a.alias_revision_id + "|" + a.exact_model_id + "|" + a.route_reason +
           "|rungs=" + std::to_string(a.route.size()) + "|" + encode::compact_json(a.questions) + "|" +
           std::string(wire_name(a.wire)) + "|" + encode::compact_json(a.openai_questions) + "|" +
           std::to_string(a.maximum_total_attempts) + "/" + std::to_string(a.maximum_same_deployment_attempts);
}

// The object form and the array form must give the same record. The question ids run z before a,
// so the expected text also shows that the questions keep the order they were sent in and are not
// sorted by key.
TEST(DecisionAdmission, ReadsBothForms) {
    auto object = read_decisions_admission(parsed(record_text()));
    ASSERT_TRUE(object.has_value()) << object.error();
    const std::string expected =
        R"(req_1|decide-alias|rev_2|orbit-1|primary|rungs=1|{"z":{"type":"noul"},"a":{"type":"noul"}}|orbitalis|[{"type":"predicate"}]|3/2)";
    EXPECT_EQ(view(*object), expected);
    // The view counts rungs without reading them, so this line is what shows that the rung's own
    // members were parsed.
    EXPECT_EQ(object->route[0].dialect, "veltrane_orbitalis");

    // The same values as the default record, without keys. Position alone gives them their meaning
    // here, so the order must follow the member list in record_text.
    const std::string positional = R"(["req_1","decide-alias","rev_2","orbit-1","primary",[)" + std::string(kRung) +
                                   R"(],{"z":{"type":"noul"},"a":{"type":"noul"}},"orbitalis",[{"type":"predicate"}],3,2])";
    auto array = read_decisions_admission(parsed(positional));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(view(*array), expected);
}

TEST(DecisionAdmission, Fields) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> changes;
        // A bare "error" accepts any message. "error: type" is a marker rather than a message, and
        // the loop below turns it into a search for the name of the member with the wrong type.
        std::string outcome;  // the view, or "error: <text>"
    };
    const std::string base = "req_1|decide-alias|rev_2|orbit-1|primary|rungs=1|";
    // The limits are unsigned 32-bit integers: 0 and 4294967295 are read, while 4294967296, -1 and
    // 3.0 are refused, the last although its value is whole. The question lists may be absent and
    // then read as {} and [], but a null in place of questions is an error. The case on unknown
    // keys closes the alias string early inside its replacement text, which puts a second member
    // named extra into the record.
    const std::vector<Case> cases = {
        {"no question lists", {{"questions", "drop"}, {"openai_questions", "drop"}}, base + "{}|orbitalis|[]|3/2"},
        {"the OpenAI wire", {{"wire", R"("openai")"}},
         base + R"({"z":{"type":"noul"},"a":{"type":"noul"}}|openai|[{"type":"predicate"}]|3/2)"},
        {"limits at their ends", {{"maximum_total_attempts", "0"}, {"maximum_same_deployment_attempts", "4294967295"}},
         base + R"({"z":{"type":"noul"},"a":{"type":"noul"}}|orbitalis|[{"type":"predicate"}]|0/4294967295)"},
        {"unknown keys are ignored", {{"alias", R"("decide-alias","extra":[1,2])"}},
         base + R"({"z":{"type":"noul"},"a":{"type":"noul"}}|orbitalis|[{"type":"predicate"}]|3/2)"},
        {"a limit written as a fraction", {{"maximum_total_attempts", "3.0"}}, "error"},
        {"a negative limit", {{"maximum_total_attempts", "-1"}}, "error"},
        {"a limit past 32 bits", {{"maximum_same_deployment_attempts", "4294967296"}}, "error"},
        {"another wire", {{"wire", R"("native")"}}, "error"},
        {"a wire in another case", {{"wire", R"("OpenAI")"}}, "error"},
        {"questions as an array", {{"questions", "[]"}}, "error"},
        {"openai questions as an object", {{"openai_questions", "{}"}}, "error"},
        {"null questions", {{"questions", "null"}}, "error"},
        {"a null request id", {{"request_id", "null"}}, "error"},
        {"an unreadable rung", {{"route", R"([{"provider":"veltrane"}])"}}, "error"},
        {"no wire", {{"wire", "drop"}}, "error: missing field `wire`"},
        {"no alias nor route: the alias is missing", {{"alias", "drop"}, {"route", "drop"}},
         "error: missing field `alias`"},
        {"a wrong type comes before a missing field", {{"alias", "drop"}, {"maximum_total_attempts", "\"3\""}},
         "error: type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_decisions_admission(parsed(record_text(c.changes)));
        // Outcomes that begin with "error" select the failing branch. A successful view begins
        // with the request id, so the two kinds cannot be confused.
        if (c.outcome.starts_with("error")) {
            // The streamed view is evaluated only when the assertion fails, and in that case read
            // does hold a value. A failed ASSERT leaves the whole test, so the cases after it do
            // not run.
            ASSERT_FALSE(read.has_value()) << view(*read);
            // This record lacks its alias and also has a text where a limit belongs. Finding the
            // limit's name in the message shows that a wrong type is reported ahead of a missing
            // field.
            if (c.outcome == "error: type") {
                EXPECT_NE(read.error().find("maximum_total_attempts"), std::string::npos) << read.error();
            } else if (c.outcome != "error") {
                // Missing members are compared by their full text. With both alias and route
                // dropped, the expected message names alias, the earlier of the two.
                EXPECT_EQ("error: " + read.error(), c.outcome);
            }
        } else {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(view(*read), c.outcome);
        }
    }
}

// The positional form needs exactly eleven values. Ten lack the last limit, and twelve end in a
// surplus 0 that must not be ignored. The scalars at the end of the list parse as JSON but are
// neither an object nor an array.
TEST(DecisionAdmission, OnlyAnObjectOrElevenValues) {
    const std::string rung(kRung);
    const std::string ten = R"(["req_1","a","r","m","p",[)" + rung + R"(],{},"orbitalis",[],3])";
    const std::string twelve = R"(["req_1","a","r","m","p",[)" + rung + R"(],{},"orbitalis",[],3,2,0])";
    for (const std::string& text : {ten, twelve, std::string("\"req_1\""), std::string("null"), std::string("7")}) {
        EXPECT_FALSE(read_decisions_admission(parsed(text)).has_value()) << text;
    }
    // A wire and the dialect it requires have separate names. The openai wire needs the dialect
    // openai_responses, and the last check in this test shows that this dialect name is not
    // accepted as the name of a wire.
    EXPECT_EQ(required_dialect(DecisionWire::orbitalis), "veltrane_orbitalis");
    EXPECT_EQ(required_dialect(DecisionWire::openai), "openai_responses");
    EXPECT_EQ(wire_from_name("orbitalis"), DecisionWire::orbitalis);
    EXPECT_EQ(wire_from_name("openai"), DecisionWire::openai);
    EXPECT_EQ(wire_from_name("openai_responses"), std::nullopt);
}

// ---- the native wire --------------------------------------------------------------------------

DecisionsAdmission native_admission(std::string questions) {
    // Only the members that the expected answers draw on are filled: the request id gives the
    // public id, the alias gives the model name, and the questions decide what is checked. The
    // others keep their default values.
    DecisionsAdmission admission;
    admission.request_id = "req_1";
    admission.alias = "decide-alias";
    admission.questions = parsed(questions).as_object();
    return admission;
}

// One question of each type. The keys of the choice criteria are the categories, while a score
// criterion's index in its list is its level, from 0 to 2. The middle level is an object, so
// comparing a legend has to look inside nested values, and the extra member on the last question
// must be tolerated.
const std::string kQuestions =
    R"({"q_choice":{"type":"choice","criteria":{"yes":"it holds","no":"it does not"}},)"
    R"("q_score":{"type":"score","criteria":["low",{"n":2},"high"]},"q_noul":{"type":"noul","extra":1}})";

// An answer that passes as it stands, split into parts so that a case can replace just the one it
// is about. Each part is a complete JSON member with its key. The default score fits its
// probabilities: 0 × 0.1 + 1 × 0.6 + 2 × 0.3 = 1.2.
struct NativeAnswer {
    std::string choice =
        R"("q_choice":{"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"yes":0.7,"no":0.3}})";
    std::string score =
        R"("q_score":{"type":"score","score":1.2,"confidence":0.6,"legend":{"0":"low","1":{"n":2},"2":"high"},"probabilities":{"0":0.1,"1":0.6,"2":0.3}})";
    std::string noul = R"("q_noul":{"type":"noul","noul":0.05})";
    std::string usage = R"("usage":{"input_tokens":12,"output_tokens":3})";

    std::string text() const {
        std::string answers;
        // The parts are written in the reverse of the question order. An output that follows the
        // questions therefore shows that the order came from the admission and not from the
        // provider.
        for (const auto* part : {&noul, &score, &choice}) {
            // Clearing a part leaves its answer out altogether, which is how a case makes a
            // question go unanswered. The comma logic below then still gives valid JSON.
            if (part->empty()) continue;
            if (!answers.empty()) answers += ',';
            answers += *part;
        }
        return R"({"answers":{)" + answers + "}" + (usage.empty() ? "" : "," + usage) + "}";
    }
};

// Gives the public body and the usage on success, or the failure text, so accepted and refused
// cases can both be compared as one string.
std::string native_outcome(const std::string& answer, const std::string& questions = kQuestions) {
    auto read = public_decisions(parsed(answer), native_admission(questions));
    if (!read) return failure_text(read.error());
    return encode::compact_json(read->body) + " " + usage_text(read->usage);
}

TEST(NativeDecisions, TheAcceptedAnswerInTheAdmissionsOrder) {
    const std::string id = encode::stable_public_id("decision", "req_1");
    ASSERT_TRUE(id.starts_with("decision_"));
    // The prefix "decision_" is 9 characters long and 32 more follow it. The check stops the test
    // before a malformed id becomes part of the expected text below.
    ASSERT_EQ(id.size(), 9u + 32u);
    NativeAnswer answer;
    // Members the public answer does not name are dropped; the provider's own order is not kept.
    answer.choice = R"("q_choice":{"note":"x","probabilities":{"no":0.3,"yes":0.7},"confidence":0.8,"choice":"yes","type":"choice"})";
    // The choice answer arrives with its members reversed and a stray note, and leaves as type,
    // choice, confidence, probabilities. Inside the probabilities the provider's order does stay:
    // no comes before yes, although the criteria list yes first. The three answers follow the
    // questions, and the question's own extra member does not reach the output.
    EXPECT_EQ(native_outcome(answer.text()),
              R"({"id":")" + id + R"(","model":"decide-alias","answers":{)"
              R"("q_choice":{"type":"choice","choice":"yes","confidence":0.8,"probabilities":{"no":0.3,"yes":0.7}},)"
              R"("q_score":{"type":"score","score":1.2,"confidence":0.6,"legend":{"0":"low","1":{"n":2},"2":"high"},"probabilities":{"0":0.1,"1":0.6,"2":0.3}},)"
              R"("q_noul":{"type":"noul","noul":0.05}},"usage":{"input_tokens":12,"output_tokens":3}} in=12 out=3 cached=- written=-)");
}

TEST(NativeDecisions, AcceptedAnswers) {
    struct Case {
        std::string name;
        NativeAnswer answer;
        std::string questions = kQuestions;
    };
    // Starts from the passing answer and applies one change, so an unexpected refusal points at
    // that change.
    auto with = [](auto change) {
        NativeAnswer a;
        change(a);
        return a;
    };
    // These sit at the limits of what passes. A score of 1.21 lies on the upper end of the
    // envelope from 1.19 to 1.21 around the expected 1.2. The same case has a confidence of 0 and
    // legend keys out of order, and neither matters. Token counts may go up to
    // 9223372036854775807, the largest signed 64-bit value, and a single output token is enough to
    // be billable.
    const std::vector<Case> cases = {
        {"a tie lets either category be chosen",
         with([](NativeAnswer& a) {
             a.choice = R"("q_choice":{"type":"choice","choice":"no","confidence":0.5,"probabilities":{"yes":0.5,"no":0.5}})";
         })},
        {"no input tokens but output tokens",
         with([](NativeAnswer& a) { a.usage = R"("usage":{"input_tokens":0,"output_tokens":1})"; })},
        {"a score on the envelope's edge",
         with([](NativeAnswer& a) {
             a.score = R"("q_score":{"type":"score","score":1.21,"confidence":0,"legend":{"2":"high","0":"low","1":{"n":2}},"probabilities":{"2":0.3,"1":0.6,"0":0.1}})";
         })},
        {"the largest token counts",
         with([](NativeAnswer& a) {
             a.usage = R"("usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = native_outcome(c.answer.text(), c.questions);
        // Only the start of the body is compared, since the full layout is pinned by the test
        // above. A failure text begins with its class name, so it cannot match this prefix.
        EXPECT_TRUE(got.starts_with("{\"id\":\"decision_")) << got;
    }
    // Rounded percentages may make a category that is not the largest as stated the highest one.
    EXPECT_TRUE(native_outcome(R"({"answers":{"q":{"type":"choice","choice":"b","confidence":0.33,"probabilities":{"a":0.34,"b":0.33,"c":0.33}}},"usage":{"input_tokens":1,"output_tokens":1}})",
                               R"({"q":{"type":"choice","criteria":{"a":1,"b":2,"c":3}}})")
                    .starts_with("{\"id\":\"decision_"));
    // No questions: an empty answers object, the usage alone decides.
    EXPECT_EQ(native_outcome(R"({"answers":{},"usage":{"input_tokens":5,"output_tokens":0}})", "{}"),
              R"({"id":")" + encode::stable_public_id("decision", "req_1") +
                  R"(","model":"decide-alias","answers":{},"usage":{"input_tokens":5,"output_tokens":0}} in=5 out=0 cached=- written=-)");
}

TEST(NativeDecisions, RefusedAnswers) {
    struct Case {
        std::string name;
        std::string answer;
        std::string outcome;
        // Replaced only by the cases at the end of the table, where the question is at fault. It
        // stands last so that the other cases can leave it out.
        std::string questions = kQuestions;
    };
    // Unlike the helper in the accepted test, this one returns the finished text, because some
    // cases here are not built from the parts at all.
    auto with = [](auto change) {
        NativeAnswer a;
        change(a);
        return a.text();
    };
    const std::string probability_message = refused(kProbabilityMessage);
    const std::string keys_or_total = refused(kProbabilityKeysOrTotal);
    const std::string legend = refused(kLegendDiffers);
    const std::string usage = refused(kUsageNotIntegers);
    // The fixed end of the mismatch message for the default probabilities. The envelope equals
    // what comes of moving 0.005 from level 0 to level 2, or back: 2 × 0.005 = 0.01 on either side
    // of 1.2. Each case puts its own score in front.
    const std::string mismatch_tail =
        ", expected=1.2, probabilities=[0.1,0.6,0.3], rounding_envelope=[1.19,1.21], tolerance=0.000001)";
    // The score is raw JSON text, so the same helper can write a number, a quoted text or null.
    // The rest of the answer stays valid, which leaves the score as the only reason for a refusal.
    auto score_with = [&](std::string score) {
        return with([&](NativeAnswer& a) {
            a.score = R"("q_score":{"type":"score","score":)" + score +
                      R"(,"confidence":0.6,"legend":{"0":"low","1":{"n":2},"2":"high"},"probabilities":{"0":0.1,"1":0.6,"2":0.3}})";
        });
    };
    // The given text must end in its own comma, because an empty text has to remove the legend
    // member without leaving a stray comma behind.
    auto legend_with = [&](std::string given) {
        return with([&](NativeAnswer& a) {
            a.score = R"("q_score":{"type":"score","score":1.2,"confidence":0.6,)" + given +
                      R"("probabilities":{"0":0.1,"1":0.6,"2":0.3}})";
        });
    };
    // The body comes without its closing brace, which is added here. The type is already written,
    // so these cases get past the type check.
    auto choice_with = [&](std::string body) {
        return with([&](NativeAnswer& a) { a.choice = R"("q_choice":{"type":"choice",)" + body + "}"; });
    };
    // A requested category with no probability gives the same message as a value out of range,
    // while a surplus category or a total such as 0.8 + 0.3 = 1.1 gives the one on keys and total.
    // Legend keys must be exactly "0", "1" and "2", so "00" and "+0" are refused, and 2.0 does not
    // match a criterion of 2. Scores outside the levels have no message of their own and are
    // reported as a mismatch. Numbers are printed without an exponent, so 1e300 appears as a 1 and
    // 300 zeros.
    const std::vector<Case> cases = {
        {"not an object", "[]", refused(kNoAnswersObject)},
        {"answers as an array", R"({"answers":[],"usage":{"input_tokens":1,"output_tokens":1}})", refused(kNoAnswersObject)},
        {"no answers", R"({"usage":{"input_tokens":1,"output_tokens":1}})", refused(kNoAnswersObject)},
        {"a question unanswered", with([](NativeAnswer& a) { a.noul.clear(); }), refused(kQuestionIdsDiffer)},
        {"an answer to no question",
         with([](NativeAnswer& a) { a.noul += R"(,"q_other":{"type":"noul","noul":0})"; }), refused(kQuestionIdsDiffer)},
        {"an answer under another id",
         with([](NativeAnswer& a) { a.noul = R"("q_nul":{"type":"noul","noul":0.05})"; }), refused(kQuestionIdsDiffer)},
        {"an answer of another type",
         with([](NativeAnswer& a) { a.noul = R"("q_noul":{"type":"score","noul":0.05})"; }), refused(kAnswerTypeDiffers)},
        {"an answer that is no object", with([](NativeAnswer& a) { a.noul = R"("q_noul":0.05)"; }),
         refused(kAnswerTypeDiffers)},
        {"an answer without a type", with([](NativeAnswer& a) { a.noul = R"("q_noul":{"noul":0.05})"; }),
         refused(kAnswerTypeDiffers)},
        {"noul above one", with([](NativeAnswer& a) { a.noul = R"("q_noul":{"type":"noul","noul":1.5})"; }),
         probability_message},
        {"noul absent", with([](NativeAnswer& a) { a.noul = R"("q_noul":{"type":"noul"})"; }), probability_message},
        {"a category without probability",
         choice_with(R"("choice":"yes","confidence":0.8,"probabilities":{"yes":0.7})"), probability_message},
        {"a category not requested",
         choice_with(R"("choice":"yes","confidence":0.8,"probabilities":{"yes":0.7,"no":0.3,"maybe":0})"), keys_or_total},
        {"a total of 1.1", choice_with(R"("choice":"yes","confidence":0.8,"probabilities":{"yes":0.8,"no":0.3})"),
         keys_or_total},
        {"probabilities as a list", choice_with(R"("choice":"yes","confidence":0.8,"probabilities":[0.7,0.3])"),
         refused(kNoProbabilityObject)},
        {"a choice not requested",
         choice_with(R"("choice":"maybe","confidence":0.8,"probabilities":{"yes":0.7,"no":0.3})"),
         refused(kNotRequestedCategory)},
        {"a choice that is no text", choice_with(R"("choice":1,"confidence":0.8,"probabilities":{"yes":0.7,"no":0.3})"),
         refused(kNotRequestedCategory)},
        {"a confidence above one", choice_with(R"("choice":"yes","confidence":2,"probabilities":{"yes":0.7,"no":0.3})"),
         probability_message},
        {"a choice that cannot be highest",
         choice_with(R"("choice":"no","confidence":0.8,"probabilities":{"yes":0.7,"no":0.3})"),
         refused(kNotHighestCategory)},
        {"legend keys from one", legend_with(R"("legend":{"1":"low","2":{"n":2},"3":"high"},)"), legend},
        {"a legend value that differs", legend_with(R"("legend":{"0":"Low","1":{"n":2},"2":"high"},)"), legend},
        {"a legend integer written as a fraction", legend_with(R"("legend":{"0":"low","1":{"n":2.0},"2":"high"},)"),
         legend},
        {"a fourth legend key", legend_with(R"("legend":{"0":"low","1":{"n":2},"2":"high","3":"x"},)"), legend},
        {"a legend key with a leading zero", legend_with(R"("legend":{"00":"low","1":{"n":2},"2":"high"},)"), legend},
        {"a signed legend key", legend_with(R"("legend":{"+0":"low","1":{"n":2},"2":"high"},)"), legend},
        {"no legend", legend_with(""), legend},
        {"a score as text", score_with("\"1.2\""), refused(kScoreNotFinite)},
        {"no score", score_with("null"), refused(kScoreNotFinite)},
        {"a score past the last level", score_with("2.5"),
         refused(kScoreMismatchNative) + " (score=2.5" + mismatch_tail},
        {"a score below level 0", score_with("-0.5"), refused(kScoreMismatchNative) + " (score=-0.5" + mismatch_tail},
        {"a score off its distribution", score_with("1.3"),
         refused(kScoreMismatchNative) + " (score=1.3" + mismatch_tail},
        {"a score too large to count", score_with("1e300"),
         refused(kScoreMismatchNative) + " (score=1" + std::string(300, '0') + mismatch_tail},
        {"a score confidence missing",
         with([](NativeAnswer& a) {
             // Written out in full because score_with puts a confidence into its answer. The score
             // of 1.2 fits the probabilities, so the missing confidence is what decides.
             a.score = R"("q_score":{"type":"score","score":1.2,"legend":{"0":"low","1":{"n":2},"2":"high"},"probabilities":{"0":0.1,"1":0.6,"2":0.3}})";
         }),
         probability_message},
        {"input tokens written with a fraction",
         with([](NativeAnswer& a) { a.usage = R"("usage":{"input_tokens":12.0,"output_tokens":3})"; }), usage},
        {"negative output tokens",
         with([](NativeAnswer& a) { a.usage = R"("usage":{"input_tokens":12,"output_tokens":-3})"; }), usage},
        {"tokens past i64",
         with([](NativeAnswer& a) { a.usage = R"("usage":{"input_tokens":9223372036854775808,"output_tokens":3})"; }),
         usage},
        {"no usage", with([](NativeAnswer& a) { a.usage.clear(); }), usage},
        {"no billable usage", with([](NativeAnswer& a) { a.usage = R"("usage":{"input_tokens":0,"output_tokens":0})"; }),
         refused(kNoBillableUsage)},
        {"answers are checked before the usage",
         with([](NativeAnswer& a) {
             // Both the choice and the usage are wrong here. The expected message is the one about
             // the choice, which fixes the order of the two checks.
             a.choice = R"("q_choice":{"type":"choice","choice":"maybe","confidence":0.8,"probabilities":{"yes":0.7,"no":0.3}})";
             a.usage = R"("usage":{"input_tokens":0,"output_tokens":0})";
         }),
         refused(kNotRequestedCategory)},
        {"a question without a type", NativeAnswer().text(), kWire,
         R"({"q_choice":{"criteria":{"yes":1,"no":2}},"q_score":{"type":"score","criteria":[1,2,3]},"q_noul":{"type":"noul"}})"},
        {"a question of an unknown type",
         with([](NativeAnswer& a) { a.noul = R"("q_noul":{"type":"rank","noul":0.05})"; }), kWire,
         R"({"q_choice":{"type":"choice","criteria":{"yes":1,"no":2}},"q_score":{"type":"score","criteria":["low",{"n":2},"high"]},"q_noul":{"type":"rank"}})"},
        {"choice criteria as a list", NativeAnswer().text(), kWire,
         R"({"q_choice":{"type":"choice","criteria":["yes","no"]},"q_score":{"type":"score","criteria":["low",{"n":2},"high"]},"q_noul":{"type":"noul"}})"},
        {"score criteria as an object", NativeAnswer().text(), kWire,
         R"({"q_choice":{"type":"choice","criteria":{"yes":1,"no":2}},"q_score":{"type":"score","criteria":{"0":"low"}},"q_noul":{"type":"noul"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the closing cases the question is malformed, and the expected text is the internal
        // one. The case with the type "rank" gives its answer the same type, so a difference in
        // types cannot be the cause, and it repeats the usual score criteria so that the score
        // before it still passes.
        EXPECT_EQ(native_outcome(c.answer, c.questions), c.outcome);
    }
}

// ---- the OpenAI-format wire -----------------------------------------------------------------

const std::string kOpenaiQuestions =
    R"([{"type":"choice","name":"color","choices":[{"value":"red"},{"value":true,"label":"yes"}]},)"
    R"({"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]},{"type":"predicate"}])";

// The passing answer for this wire. Answers form a list and are matched to the questions by
// position, and only the first question has a name. The choice probabilities list true before red,
// the reverse of the question, so their order is free. The levels count from 1 and give 1 × 0.2 +
// 2 × 0.4 + 3 × 0.4 = 2.2. The cache counts 10 + 5 just reach the 15 input tokens.
struct OpenaiAnswer {
    std::string choice =
        R"({"type":"choice","name":"color","choice":"red","confidence":0.9,"probabilities":[{"value":true,"probability":0.4},{"value":"red","probability":0.6}]})";
    std::string score =
        R"({"type":"score","score":2.2,"confidence":0.5,"probabilities":[{"label":"low","value":1,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}]})";
    std::string predicate = R"({"type":"predicate","probability":0.25})";
    std::string usage =
        R"("usage":{"input_tokens":15,"output_tokens":4,"input_tokens_details":{"cached_tokens":10,"cache_write_tokens":5}})";

    // The parts are joined without checking for empty ones, so clearing a part would leave broken
    // JSON. Cases that need fewer answers write the whole text themselves.
    std::string text() const {
        return R"({"answers":[)" + choice + "," + score + "," + predicate + "]," + usage + "}";
    }
};

// A successful check yields only the usage and no rewritten body, so an accepted case shows that
// nothing was refused and which counts were read.
std::string openai_outcome(const std::string& answer, const std::string& questions = kOpenaiQuestions) {
    auto read = openai::check_answers(parsed(answer), parsed(questions).as_array());
    if (!read) return failure_text(read.error());
    return usage_text(*read);
}

TEST(OpenaiDecisions, AcceptedAnswers) {
    struct Case {
        std::string name;
        std::string answer;
        // Holds for cases that leave the usage alone. The last case repeats it only because its
        // questions come after it in the initializer.
        std::string outcome = "in=15 out=4 cached=10 written=5";
        std::string questions = kOpenaiQuestions;
    };
    auto with = [](auto change) {
        OpenaiAnswer a;
        change(a);
        return a.text();
    };
    // A refusal may stand in for an answer of another type, and the content checks are then
    // skipped: the last case passes although its choice question has no choices. Names are
    // compared only if both sides have one that is not null. Levels may count from 0 or from 1,
    // with expected scores of 0.4 + 2 × 0.4 = 1.2 and 0.2 + 2 × 0.6 + 3 × 0.2 = 2. A null cache
    // count reads as absent, and the other may equal the whole input.
    const std::vector<Case> cases = {
        {"the whole answer", OpenaiAnswer().text()},
        {"a refusal in place of any answer",
         with([](OpenaiAnswer& a) {
             a.choice = R"({"type":"refusal","refusal":"no"})";
             a.score = R"({"type":"refusal","name":"anything"})";
         })},
        {"a null name is not compared",
         with([](OpenaiAnswer& a) {
             a.choice = R"({"type":"choice","name":null,"choice":true,"confidence":0.9,"probabilities":[{"value":"red","probability":0.5},{"value":true,"probability":0.5}]})";
         })},
        {"a question without a name takes any", with([](OpenaiAnswer& a) {
             a.predicate = R"({"type":"predicate","name":"whatever","probability":1})";
         })},
        {"levels numbered from 0",
         with([](OpenaiAnswer& a) {
             a.score = R"({"type":"score","score":1.2,"confidence":0.5,"probabilities":[{"label":"low","value":0,"probability":0.2},{"label":"mid","value":1,"probability":0.4},{"label":"high","value":2,"probability":0.4}]})";
         })},
        {"levels from 1 with a score inside the envelope",
         with([](OpenaiAnswer& a) {
             a.score = R"({"type":"score","score":2,"confidence":0.5,"probabilities":[{"label":"low","value":1,"probability":0.2},{"label":"mid","value":2,"probability":0.6},{"label":"high","value":3,"probability":0.2}]})";
         })},
        {"no cache details", with([](OpenaiAnswer& a) { a.usage = R"("usage":{"input_tokens":15,"output_tokens":4})"; }),
         "in=15 out=4 cached=- written=-"},
        {"null cache counts are not reported",
         with([](OpenaiAnswer& a) {
             a.usage = R"("usage":{"input_tokens":15,"output_tokens":4,"input_tokens_details":{"cached_tokens":null,"cache_write_tokens":15}})";
         }),
         "in=15 out=4 cached=- written=15"},
        {"details that are no object are not read",
         with([](OpenaiAnswer& a) {
             a.usage = R"("usage":{"input_tokens":15,"output_tokens":4,"input_tokens_details":[99]})";
         }),
         "in=15 out=4 cached=- written=-"},
        {"a choice question without choices and a refusal",
         with([](OpenaiAnswer& a) { a.choice = R"({"type":"refusal"})"; }), "in=15 out=4 cached=10 written=5",
         R"([{"type":"choice","name":"color"},{"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]},{"type":"predicate"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openai_outcome(c.answer, c.questions), c.outcome);
    }
}

TEST(OpenaiDecisions, RefusedAnswers) {
    struct Case {
        std::string name;
        std::string answer;
        std::string outcome;
        std::string questions = kOpenaiQuestions;
    };
    auto with = [](auto change) {
        OpenaiAnswer a;
        change(a);
        return a.text();
    };
    // The answer carries no name, so the name check is passed over and the list or the choice
    // decides. The choice is raw JSON text, since a requested value may be a text or a boolean.
    auto choice_list = [&](std::string list, std::string choice = "\"red\"") {
        return with([&](OpenaiAnswer& a) {
            a.choice = R"({"type":"choice","choice":)" + choice + R"(,"confidence":0.9,"probabilities":)" + list + "}";
        });
    };
    // The default score of 2.2 fits the usual levels from 1. Cases about the list can leave it
    // alone, and those about the score pass their own.
    auto score_list = [&](std::string list, std::string score = "2.2") {
        return with([&](OpenaiAnswer& a) {
            a.score = R"({"type":"score","score":)" + score + R"(,"confidence":0.5,"probabilities":)" + list + "}";
        });
    };
    const std::string probability_message = refused(kProbabilityMessage);
    const std::string levels = refused(openai::kLevelsDiffer);
    const std::string positions = refused(openai::kNotLevelPositions);
    const std::string usage = refused(kUsageNotIntegers);
    // The cases show the order of the checks. A wrong name is reported although the rest of that
    // answer is missing, and it is refused even on a refusal. A score given as text is reported
    // although there is no probability list. The repeated red has 0.4 + 0.6 = 1, so the repetition
    // is the reason and not the total. Level values must be whole numbers running 0, 1, 2 or 1, 2,
    // 3; steps of two and starts at 2 or -1 are refused.
    const std::vector<Case> cases = {
        {"answers as an object", R"({"answers":{},"usage":{"input_tokens":1,"output_tokens":1}})",
         refused(openai::kNoAnswersArray)},
        {"two answers for three", R"({"answers":[{"type":"refusal"},{"type":"refusal"}],"usage":{"input_tokens":1,"output_tokens":1}})",
         refused(openai::kAnswerCountDiffers)},
        {"another name",
         with([](OpenaiAnswer& a) { a.choice = R"({"type":"choice","name":"colour"})"; }), refused(openai::kNamesDiffer)},
        {"a refusal under another name",
         with([](OpenaiAnswer& a) { a.choice = R"({"type":"refusal","name":"size"})"; }), refused(openai::kNamesDiffer)},
        {"an answer of another type", with([](OpenaiAnswer& a) { a.choice = R"({"type":"predicate","probability":1})"; }),
         refused(kAnswerTypeDiffers)},
        {"an answer that is no object", with([](OpenaiAnswer& a) { a.predicate = "0.25"; }), refused(kAnswerTypeDiffers)},
        {"an answer without a type", with([](OpenaiAnswer& a) { a.predicate = R"({"probability":0.25})"; }),
         refused(kAnswerTypeDiffers)},
        {"a choice list as an object", choice_list(R"({"red":0.6})"), refused(openai::kNoProbabilityList)},
        {"a choice list too short", choice_list(R"([{"value":"red","probability":1}])"), refused(openai::kValuesDiffer)},
        {"an element without a value", choice_list(R"([{"probability":0.4},{"value":"red","probability":0.6}])"),
         refused(openai::kNoProbabilityValue)},
        {"an element with a number for a value", choice_list(R"([{"value":1,"probability":0.4},{"value":"red","probability":0.6}])"),
         refused(openai::kNoProbabilityValue)},
        {"a value not requested", choice_list(R"([{"value":"blue","probability":0.4},{"value":"red","probability":0.6}])"),
         refused(openai::kValuesDiffer)},
        {"true as text is not true", choice_list(R"([{"value":"true","probability":0.4},{"value":"red","probability":0.6}])"),
         refused(openai::kValuesDiffer)},
        {"a value twice", choice_list(R"([{"value":"red","probability":0.4},{"value":"red","probability":0.6}])"),
         refused(openai::kRepeatedValue)},
        {"a probability above one", choice_list(R"([{"value":true,"probability":1.2},{"value":"red","probability":0.6}])"),
         probability_message},
        {"a probability missing", choice_list(R"([{"value":true},{"value":"red","probability":0.6}])"),
         probability_message},
        {"a total of 1.2", choice_list(R"([{"value":true,"probability":0.6},{"value":"red","probability":0.6}])"),
         refused(kNotUnitTotal)},
        {"a choice not requested", choice_list(R"([{"value":true,"probability":0.4},{"value":"red","probability":0.6}])", "\"blue\""),
         refused(openai::kNotRequestedValue)},
        {"no choice", choice_list(R"([{"value":true,"probability":0.4},{"value":"red","probability":0.6}])", "null"),
         refused(openai::kNotRequestedValue)},
        {"a choice that cannot be highest",
         choice_list(R"([{"value":true,"probability":0.4},{"value":"red","probability":0.6}])", "true"),
         refused(openai::kNotHighestValue)},
        {"no confidence",
         with([](OpenaiAnswer& a) {
             // The probabilities total one and red is the highest, so only the absent confidence
             // is left to refuse.
             a.choice = R"({"type":"choice","choice":"red","probabilities":[{"value":true,"probability":0.4},{"value":"red","probability":0.6}]})";
         }),
         probability_message},
        {"a score as text",
         with([](OpenaiAnswer& a) { a.score = R"({"type":"score","score":"2.2"})"; }), refused(kScoreNotFinite)},
        {"a score list too short", score_list(R"([{"label":"low","value":1,"probability":1}])"), levels},
        {"a label that differs",
         score_list(R"([{"label":"Low","value":1,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         levels},
        {"no label",
         score_list(R"([{"value":1,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         levels},
        {"a level value with a fraction",
         score_list(R"([{"label":"low","value":1.0,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         refused(openai::kNoLevelValue)},
        {"a level value past i64",
         score_list(R"([{"label":"low","value":9223372036854775808,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         refused(openai::kNoLevelValue)},
        {"levels 0, 2, 4",
         score_list(R"([{"label":"low","value":0,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":4,"probability":0.4}])"),
         positions},
        {"levels from 2",
         score_list(R"([{"label":"low","value":2,"probability":0.2},{"label":"mid","value":3,"probability":0.4},{"label":"high","value":4,"probability":0.4}])"),
         positions},
        {"levels from -1",
         score_list(R"([{"label":"low","value":-1,"probability":0.2},{"label":"mid","value":0,"probability":0.4},{"label":"high","value":1,"probability":0.4}])"),
         positions},
        {"a level probability missing",
         score_list(R"([{"label":"low","value":1},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         probability_message},
        {"level probabilities totalling 1.1",
         score_list(R"([{"label":"low","value":1,"probability":0.3},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])"),
         refused(kNotUnitTotal)},
        {"a score off its distribution, reported from the first level",
         score_list(R"([{"label":"low","value":1,"probability":0.2},{"label":"mid","value":2,"probability":0.4},{"label":"high","value":3,"probability":0.4}])",
                    "2.5"),
         refused(openai::kScoreMismatch) +
             " (score=1.5, expected=1.2000000000000002, probabilities=[0.2,0.4,0.4], rounding_envelope=[1.19,1.21], tolerance=0.000001)"},
        {"a score far past the levels",
         score_list(R"([{"label":"low","value":0,"probability":0.2},{"label":"mid","value":1,"probability":0.4},{"label":"high","value":2,"probability":0.4}])",
                    "1e19"),
         refused(openai::kScoreMismatch) + " (score=10000000000000000000, expected=1.2000000000000002, probabilities=[0.2,0.4,0.4], "
                                           "rounding_envelope=[1.19,1.21], tolerance=0.000001)"},
        {"a predicate without probability",
         with([](OpenaiAnswer& a) { a.predicate = R"({"type":"predicate"})"; }), probability_message},
        {"cached tokens past the input tokens",
         with([](OpenaiAnswer& a) {
             // One input token fewer than the default: 10 + 5 = 15 is more than 14. The cached and
             // the written tokens are held against the input together, since neither exceeds it
             // alone.
             a.usage = R"("usage":{"input_tokens":14,"output_tokens":4,"input_tokens_details":{"cached_tokens":10,"cache_write_tokens":5}})";
         }),
         refused(openai::kCachedExceedInput)},
        {"cache counts past i64 together",
         with([](OpenaiAnswer& a) {
             // Each count equals the input and would pass alone, but their sum does not fit a
             // signed 64-bit integer. The usual message is expected, so the comparison must not be
             // upset by a sum that wraps around.
             a.usage = R"("usage":{"input_tokens":9223372036854775807,"output_tokens":4,"input_tokens_details":{"cached_tokens":9223372036854775807,"cache_write_tokens":9223372036854775807}})";
         }),
         refused(openai::kCachedExceedInput)},
        {"cached tokens with a fraction",
         with([](OpenaiAnswer& a) {
             // The cache counts follow the same rule as the token totals: 10.0 is refused although
             // its value is whole.
             a.usage = R"("usage":{"input_tokens":15,"output_tokens":4,"input_tokens_details":{"cached_tokens":10.0}})";
         }),
         usage},
        {"no billable usage",
         with([](OpenaiAnswer& a) { a.usage = R"("usage":{"input_tokens":0,"output_tokens":0})"; }),
         refused(kNoBillableUsage)},
        {"a question without a type", OpenaiAnswer().text(), kWire,
         R"([{"choices":[]},{"type":"score","levels":[]},{"type":"predicate"}])"},
        {"a question of an unknown type", with([](OpenaiAnswer& a) { a.predicate = R"({"type":"rank"})"; }), kWire,
         R"([{"type":"choice","choices":[{"value":"red"},{"value":true}]},{"type":"score","levels":[{"label":"low"},{"label":"mid"},{"label":"high"}]},{"type":"rank"}])"},
        {"choices with a number", OpenaiAnswer().text(), kWire,
         R"([{"type":"choice","choices":[{"value":"red"},{"value":1}]},{"type":"score","levels":[]},{"type":"predicate"}])"},
        {"levels that are no array", OpenaiAnswer().text(), kWire,
         R"([{"type":"choice","choices":[{"value":"red"},{"value":true}]},{"type":"score","levels":{}},{"type":"predicate"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing cases expect the internal failure for a malformed question. Choices may hold
        // texts and booleans but no numbers. Some of them also have an empty level list further
        // on, which is not reached because the first question already ends the check.
        EXPECT_EQ(openai_outcome(c.answer, c.questions), c.outcome);
    }
}

// Calls the two validators directly with empty lists. The list lengths agree with the question, so
// the count check has nothing to refuse, and the total of 0 is what fails.
TEST(OpenaiDecisions, NoLevelsNeverTotalOne) {
    const auto question = parsed(R"({"type":"score","levels":[]})");
    auto checked = openai::validate_score(question, parsed(R"({"type":"score","score":0,"confidence":1,"probabilities":[]})"));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(failure_text(checked.error()), refused(kNotUnitTotal));
    // An empty list of choices is a valid question, and no probability list can total one for it.
    auto chosen = openai::validate_choice(parsed(R"({"type":"choice","choices":[]})"),
                                          parsed(R"({"type":"choice","choice":"x","confidence":1,"probabilities":[]})"));
    // The choice "x" is not a requested value either, yet the total is what gets reported, so the
    // probabilities are checked before the choice.
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(failure_text(chosen.error()), refused(kNotUnitTotal));
}

}  // namespace
}  // namespace qvn::route_decisions
