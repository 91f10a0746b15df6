/*
 * Checks how the JSON under "logprobs" turns into typed token records, and what is later computed
 * from those records. Parsing tests feed JSON text through parse_text() and look at the nested
 * result: a failure, a missing member, a null member or a value with optional content and refusal
 * channels. The other tests mostly build records by hand with token() and delta_event(), then
 * exercise serialization, the retained-size estimate, joining of deltas and refusal detection. The
 * tests share no state, so they can run in any order.
 */
#include "json/writer.hpp"
#include "events/events.hpp"
#include "json/reader.hpp"
#include "events/logprobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvn;
using events::Event;

namespace {

// Smallest record the parser accepts: token, logprob and top_logprobs are required, while bytes
// may be left out. Removing a member here would make the size cases fail for the wrong reason.
std::string record() { return R"({"token":"a","logprob":-0.5,"top_logprobs":[]})"; }

// Builds a JSON array of n identical records. The comma goes before each element but the first, so
// n = 0 gives "[]" and n = 2 gives two records with one comma between them.
std::string records(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += record();
    }
    out += "]";
    return out;
}

// Same construction for top_logprobs entries. A candidate carries no top_logprobs list of its own,
// so record() cannot be reused here.
std::string candidates(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += R"({"token":"c","logprob":-1})";
    }
    out += "]";
    return out;
}

// Parses the given "logprobs" member text (nullptr: member missing).
std::expected<std::optional<logprobs::ChoiceLogprobsDelta>, errors::Failure> parse_text(const char* text,
                                                                                        std::uint32_t choice = 0) {
    // A null pointer stands for an absent member, which is a different input from a pointer to a
    // JSON null; the two give different results.
    if (!text) return logprobs::parse(nullptr, choice);
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // The parsed JSON is local and ends with this call, so the returned delta must not point into
    // it.
    return logprobs::parse(&*value, choice);
}

// Passing std::nullopt gives the event that a JSON null member stands for: a delta for the choice
// without any records.
Event delta_event(std::optional<logprobs::ChoiceLogprobs> lp, std::uint32_t choice = 0) {
    return Event::ChoiceLogprobsDelta{choice, std::move(lp)};
}

// Leaves bytes and candidates unset, so in the size estimate such a record costs just its fixed
// part plus its token text.
logprobs::TokenLogprob token(std::string t) { return {std::move(t), -1.0, std::nullopt, {}}; }

}  // namespace

// Three outcomes must stay distinct: a missing member succeeds with an empty optional, null gives
// a delta without logprobs, and {} gives logprobs in which both channels are unset.
TEST(LogprobsParse, PresenceOfTheMember) {
    auto missing = parse_text(nullptr);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // A nonzero choice shows that the index is carried over even when there are no records to
    // attach it to.
    auto null = parse_text("null", 2);
    ASSERT_TRUE(null && *null);
    EXPECT_EQ((*null)->choice_index, 2u);
    EXPECT_FALSE((*null)->logprobs);

    auto empty = parse_text("{}");
    ASSERT_TRUE(empty && *empty && (*empty)->logprobs);
    EXPECT_FALSE((*empty)->logprobs->content);
    EXPECT_FALSE((*empty)->logprobs->refusal);
}

// Each limit is tested at its last accepted value and one above it. A token may have 20
// candidates, a single channel 4096 records, and both channels together also 4096: 4000 + 96
// passes, 4000 + 97 = 4097 fails. A single channel of 4097 exceeds both record limits, and the
// channel's message is the one expected.
TEST(LogprobsParse, Limits) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":)" + candidates(20) + "}]}", nullptr},
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":)" + candidates(21) + "}]}",
         "top_logprobs is too large"},
        {R"({"content":)" + records(4000) + R"(,"refusal":)" + records(96) + "}", nullptr},
        {R"({"content":)" + records(4000) + R"(,"refusal":)" + records(97) + "}",
         "choice logprobs has too many token records"},
        {R"({"content":)" + records(4096) + "}", nullptr},
        {R"({"content":)" + records(4097) + "}", "logprob channel is too large"},
        {R"({"refusal":)" + records(4097) + "}", "logprob channel is too large"},
    };
    for (const auto& c : cases) {
        auto r = parse_text(c.text.c_str());
        if (c.error) {
            // Labels the failure with the expected message instead of the input, which can run to
            // thousands of records.
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().safe_message, c.error);
        } else {
            EXPECT_TRUE(r) << (r ? "" : r.error().safe_message);
        }
    }
}

// Shows which members are optional and which check reports a bad value. Channels and bytes may be
// null, but top_logprobs must be an array even when it has no entries. A byte of 256 is an integer
// outside the range, whereas -1 and 1.5 are already turned down as non-integers. Candidates go
// through the same token and bytes checks as the records that hold them.
TEST(LogprobsParse, RecordShapes) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"5", "choice logprobs must be an object"},
        {R"({"content":{}})", "logprob channel must be an array"},
        {R"({"content":null,"refusal":null})", nullptr},
        {R"({"content":[5]})", "token logprob must be an object"},
        {R"({"content":[{"token":"a","logprob":-1}]})", "token logprob top_logprobs must be an array"},
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":null}]})", "token logprob top_logprobs must be an array"},
        {R"({"content":[{"token":1,"logprob":-1,"top_logprobs":[]}]})", "logprob token must be text"},
        {R"({"content":[{"token":"a","logprob":"-0.5","top_logprobs":[]}]})", "logprob must be a number"},
        {R"({"content":[{"token":"a","top_logprobs":[]}]})", "logprob must be a number"},
        {R"({"content":[{"token":"a","logprob":0,"top_logprobs":[]}]})", nullptr},
        {R"({"content":[{"token":"a","logprob":-1,"bytes":[256],"top_logprobs":[]}]})",
         "logprob bytes must be in range 0..255"},
        {R"({"content":[{"token":"a","logprob":-1,"bytes":[-1],"top_logprobs":[]}]})", "logprob bytes must be integers"},
        {R"({"content":[{"token":"a","logprob":-1,"bytes":[1.5],"top_logprobs":[]}]})", "logprob bytes must be integers"},
        {R"({"content":[{"token":"a","logprob":-1,"bytes":"ab","top_logprobs":[]}]})", "logprob bytes must be an array"},
        {R"({"content":[{"token":"a","logprob":-1,"bytes":null,"top_logprobs":[]}]})", nullptr},
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":[7]}]})", "logprob candidate must be an object"},
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":[{"logprob":-1}]}]})", "logprob token must be text"},
        {R"({"content":[{"token":"a","logprob":-1,"top_logprobs":[{"token":"b","logprob":-1,"bytes":[300]}]}]})",
         "logprob bytes must be in range 0..255"},
    };
    for (const auto& c : cases) {
        auto r = parse_text(c.text.c_str());
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().safe_message, c.error) << c.text;
            // Besides its message, each rejection has to carry the same routing advice: the
            // response is malformed, another deployment may be tried, and the same one should not
            // be retried.
            EXPECT_EQ(r.error().failure_class, errors::FailureClass::malformed_response);
            EXPECT_TRUE(r.error().failover_eligible);
            EXPECT_FALSE(r.error().retryable_same_deployment);
        } else {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().safe_message);
        }
    }
}

// The input lists its keys in a different order from the output, so the result proves that the
// writer sets the order itself. It also shows that an integer 0 is written as 0.0, that the absent
// refusal channel is written as null, and that a candidate's null bytes stay null.
TEST(LogprobsJson, WritesBothChannelsAndKeyOrder) {
    auto r = parse_text(
        R"({"content":[{"bytes":[104,105],"top_logprobs":[{"token":"yo","logprob":-2.5,"bytes":null}],"logprob":0,"token":"hi"}]})");
    ASSERT_TRUE(r && *r && (*r)->logprobs);
    EXPECT_EQ(encode::compact_json(logprobs::to_json(*(*r)->logprobs)),
              R"({"content":[{"token":"hi","logprob":0.0,"bytes":[104,105],)"
              R"("top_logprobs":[{"token":"yo","logprob":-2.5,"bytes":null}]}],"refusal":null})");
}

// The estimate is a fixed sum: 112 for the delta, 160 per record, 112 per candidate, 6 per byte of
// token text and 4 per entry in bytes. A null member and one with both channels unset cost the
// same 112.
TEST(LogprobsRetainedBytes, Estimate) {
    using logprobs::ChoiceLogprobsDelta;
    EXPECT_EQ(ChoiceLogprobsDelta::retained_bytes({0, std::nullopt}), 112u);
    EXPECT_EQ(ChoiceLogprobsDelta::retained_bytes({0, logprobs::ChoiceLogprobs{}}), 112u);

    logprobs::ChoiceLogprobs one;
    // "ab" has two bytes of text, so it adds 2 * 6 = 12 to the 160 for its record.
    one.content = std::vector{token("ab")};
    EXPECT_EQ(ChoiceLogprobsDelta::retained_bytes({0, one}), 112u + 12 + 160);

    logprobs::TokenLogprob rich = token("abc");
    rich.bytes = std::vector<std::uint8_t>{1, 2, 3};
    rich.top_logprobs.push_back({"x", -1.0, std::vector<std::uint8_t>{9}});
    rich.top_logprobs.push_back({"yz", -2.0, std::nullopt});
    logprobs::ChoiceLogprobs both;
    both.content = std::vector{rich};
    // An empty token still costs the full 160, and refusal records count the same as content
    // records.
    both.refusal = std::vector{token("")};
    // record: 18 + 160 + 12 + (6 + 112 + 4) + (12 + 112); refusal record: 160
    EXPECT_EQ(ChoiceLogprobsDelta::retained_bytes({0, both}), 112u + 18 + 160 + 12 + 122 + 124 + 160);
}

// Channels are joined separately, each in event order. Events of other kinds and null deltas add
// nothing, and the choice index does not filter: the refusal record arrives under choice 3 and is
// still included.
TEST(LogprobsAggregate, JoinsChannelsInOrder) {
    logprobs::ChoiceLogprobs a;
    a.content = std::vector{token("a")};
    logprobs::ChoiceLogprobs r;
    r.refusal = std::vector{token("r")};
    logprobs::ChoiceLogprobs b;
    b.content = std::vector{token("b")};
    std::vector<Event> events;
    events.push_back(delta_event(a));
    events.push_back(Event::TextDelta{"ignored"});
    events.push_back(delta_event(std::nullopt));
    events.push_back(delta_event(r, 3));
    events.push_back(delta_event(b));
    auto joined = logprobs::aggregate(events);
    ASSERT_TRUE(joined);
    ASSERT_TRUE(joined->content && joined->refusal);
    ASSERT_EQ(joined->content->size(), 2u);
    EXPECT_EQ((*joined->content)[0].token, "a");
    EXPECT_EQ((*joined->content)[1].token, "b");
    ASSERT_EQ(joined->refusal->size(), 1u);
    EXPECT_EQ((*joined->refusal)[0].token, "r");
    // Joining must not append into the source event; if it did, the first delta would now hold two
    // records.
    EXPECT_EQ(events[0].get_if<Event::ChoiceLogprobsDelta>()->logprobs->content->size(), 1u) << "events unchanged";

    // With nothing but null deltas there is no result at all, which differs from the next case,
    // where a channel is present but has no records.
    std::vector<Event> only_null;
    only_null.push_back(delta_event(std::nullopt));
    EXPECT_FALSE(logprobs::aggregate(only_null));

    std::vector<Event> empty_channel;
    logprobs::ChoiceLogprobs e;
    // emplace() makes the channel present with zero records. That presence must survive the join,
    // while the untouched refusal channel stays unset.
    e.content.emplace();
    empty_channel.push_back(delta_event(e));
    auto present_empty = logprobs::aggregate(empty_channel);
    ASSERT_TRUE(present_empty && present_empty->content);
    EXPECT_TRUE(present_empty->content->empty());
    EXPECT_FALSE(present_empty->refusal);
}

// An event counts as a refusal when it brings actual refusal material: nonempty refusal text or at
// least one record in the refusal channel. Wording plays no part, as "no" sent as ordinary answer
// text is not a refusal.
TEST(LogprobsRefusal, Cases) {
    logprobs::ChoiceLogprobs with_refusal;
    with_refusal.refusal = std::vector{token("no")};
    logprobs::ChoiceLogprobs empty_refusal;
    empty_refusal.refusal.emplace();
    logprobs::ChoiceLogprobs content_only;
    content_only.content = std::vector{token("yes")};

    struct Case {
        const char* rule;
        Event event;
        bool refusal;
    };
    std::vector<Case> cases;
    cases.push_back({"refusal text", Event::RefusalDelta{"no"}, true});
    cases.push_back({"empty refusal text", Event::RefusalDelta{""}, false});
    cases.push_back({"provider refusal", Event::ProviderRefusalDelta{0, "msg", "no"}, true});
    cases.push_back({"empty provider refusal", Event::ProviderRefusalDelta{0, "msg", ""}, false});
    cases.push_back({"refusal logprobs", delta_event(with_refusal), true});
    cases.push_back({"empty refusal channel", delta_event(empty_refusal), false});
    cases.push_back({"content logprobs", delta_event(content_only), false});
    cases.push_back({"no logprobs", delta_event(std::nullopt), false});
    cases.push_back({"answer text", Event::TextDelta{"no"}, false});
    for (const auto& c : cases) EXPECT_EQ(logprobs::is_refusal(c.event), c.refusal) << c.rule;
}
