/*
 * Checks how encrypted reasoning items are taken out of a provider payload, either after the
 * provider refused them or in advance because the same scope had them refused before. An
 * AttemptRepair reads the rung's payload and writes a stripped copy into a slot that the caller
 * owns, so the rung stays as it was and the next attempt on it finds the stripped copy. Building
 * the attempt does the strip in advance, repair_after does the one that follows a refusal, and
 * mark_accepted lets the result be counted and logged. The digests of refused payloads live in a
 * bounded memory that links separate requests.
 */
#include "replay/replay_repair.hpp"

#include "admission/admission.hpp"
#include "bridge/metrics.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace qvn::replay_repair {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A broken fixture throws here, so a typing error in a test's JSON ends that test at once and is
// not compared as if it were a result.
bj::value json_of(std::string_view text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("fixture is not JSON");
    return std::move(*value);
}

std::string hex(const Digest& d) {
    std::string out;
    // Two hex digits and the terminating zero. The width of 2 keeps leading zeros, so the byte 10
    // is written "0a" and the text stays two characters per byte.
    char byte[3];
    for (auto b : d) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

// A digest the tests make up: memory bounds do not depend on how a digest was computed.
Digest numbered(std::uint64_t n) {
    Digest d{};
    // Spreads n over the first eight bytes, lowest first: 258 gives d[0] = 2 and d[1] = 1.
    // Different numbers therefore give different digests.
    for (std::size_t i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(n >> (8 * i));
    d[31] = 0xA5;
    return d;
}

// The flag set here is what makes a failure repairable. The detail carries the provider's own
// words, which can narrow what is remembered; without it every refused payload is remembered.
errors::Failure refused_failure(std::optional<std::string> detail = std::nullopt) {
    auto f = errors::Failure::make(errors::FailureClass::invalid_request, "provider rejected the request");
    f.encrypted_content_rejected = true;
    f.provider_detail = std::move(detail);
    return f;
}

// The ready-made body stays unset, since setting it rules a repair out. The provider and
// deployment id reappear in the diagnostic line that stripped_line spells out.
waterfall::wire::DeploymentWire rung_with(std::string_view payload) {
    waterfall::wire::DeploymentWire rung;
    rung.provider = "openai";
    rung.deployment_id = "dep_1";
    rung.upstream_payload = json_of(payload);
    return rung;
}

// A clock moved by hand and a memory of the test's own.
struct Scene {
    // The context hands out a plain pointer to this memory, so a Scene has to outlive the attempts
    // built from it.
    ReplayRepairMemory memory;
    rt::Instant base = rt::Clock::now();
    // Held by shared pointer so that a clock function already handed out follows later calls to
    // advance.
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);

    RepairContext context() {
        // The clock captures copies of the base and of the shared pointer, not the Scene itself.
        // Both copies read the same offset as now(), so the tests and the attempts agree on the
        // time.
        return RepairContext{&memory, [base = base, offset = offset] { return base + rt::Duration(offset->load()); }};
    }
    void advance(rt::Duration by) { offset->fetch_add(by.count()); }
    rt::Instant now() const { return base + rt::Duration(offset->load()); }
};

// One turn: a user message, an encrypted reasoning item, then the same assistant turn's items,
// then the user again.
constexpr std::string_view kTurn = R"({"model":"m","input":[
    {"type":"message","role":"user","content":"hi","id":"u1"},
    {"type":"reasoning","id":"rs_1","encrypted_content":"ENC-ONE","summary":[]},
    {"type":"message","role":"assistant","id":"msg_1","content":"calling"},
    {"type":"function_call","id":"fc_1","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"function_call_output","call_id":"c1","output":"ok"},
    {"type":"message","role":"user","content":"more","id":"u2"}],"stream":true})";

// The reasoning item is gone, and the assistant message and function call after it have lost their
// "id". The "call_id" values stay, so the call and its output still pair up. The tool output ends
// the turn, so "u2" keeps its id, and "u1" stands before the removed item.
constexpr std::string_view kTurnStripped = R"({"model":"m","input":[
    {"type":"message","role":"user","content":"hi","id":"u1"},
    {"type":"message","role":"assistant","content":"calling"},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"function_call_output","call_id":"c1","output":"ok"},
    {"type":"message","role":"user","content":"more","id":"u2"}],"stream":true})";

// ---- payloads and digests -----------------------------------------------------------------

TEST(EncryptedPayloads, ListsTheEncryptedReasoningItemsInOrder) {
    struct Case {
        const char* payload;
        std::vector<std::string> listed;
    };
    // Payloads are listed only from an "input" array of a top-level object, and only from items
    // whose type is exactly "reasoning" and whose encrypted_content is a string. The empty string
    // counts as one; null, an object and a "Reasoning" with a capital do not. Elements that are
    // not objects are passed over.
    const std::vector<Case> cases = {
        {R"([{"type":"reasoning","encrypted_content":"a"}])", {}},
        {R"({"input":"text"})", {}},
        {R"({"input":{"type":"reasoning","encrypted_content":"a"}})", {}},
        {R"({"messages":[]})", {}},
        {R"({"input":[{"type":"reasoning","encrypted_content":"a"},"loose",7,null,
            {"type":"reasoning"},{"type":"reasoning","encrypted_content":null},
            {"type":"reasoning","encrypted_content":{"x":1}},{"type":"Reasoning","encrypted_content":"b"},
            {"type":"message","encrypted_content":"c"},{"type":"reasoning","encrypted_content":""},
            {"type":"reasoning","encrypted_content":"d"}]})",
         {"a", "", "d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(encrypted_payloads(json_of(c.payload)), c.listed) << c.payload;
}

// The fixed values pin the byte layout of the digest. The scope is part of it, so the same payload
// refused in one scope does not match in another. Without a separator "ab" with "c" and "a" with
// "bc" would both be the bytes "abc".
TEST(PayloadDigest, ScopeZeroByteAndContent) {
    EXPECT_EQ(hex(payload_digest("scope", "payload")),
              "259fdc77fc2459a2e7788739287206cdffd50a5596404a27d91b7014aff112fc");
    EXPECT_EQ(hex(payload_digest("other", "payload")),
              "a6cae053eb204038f92a3ee6dfaa9c38968a245096026099a9f8eddbe5886809");
    // The zero byte keeps the two parts apart.
    EXPECT_NE(payload_digest("ab", "c"), payload_digest("a", "bc"));
}

// The provider may quote a shortened payload between two fixed phrases. A payload is chosen when
// it begins with the part before the dots and ends with the part after them; a fragment without
// dots picks the payload it equals. Where no fragment can be read, or it fits none of the
// payloads, all of them are chosen.
TEST(RefusedPayloads, TheQuotedFragmentChoosesWhatIsRemembered) {
    const std::vector<std::string> payloads = {"abcDEFxyz", "abcxyz", "abQxyz", "gAAAA", "xyz"};
    using List = std::vector<std::string>;
    struct Case {
        std::optional<std::string> detail;
        List chosen;
    };
    // For "abc...xyz" the payloads "abcDEFxyz" and "abcxyz" fit, while "abQxyz" fails on its start
    // and "xyz" is too short for the prefix. White space around the fragment is dropped, and a
    // fragment that is then empty counts as none. The closing phrase has to come after the opening
    // one.
    const std::vector<Case> cases = {
        {"The encrypted content abc...xyz could not be verified.", {"abcDEFxyz", "abcxyz"}},
        {"Error: The encrypted content   abc...xyz \n could not be verified", {"abcDEFxyz", "abcxyz"}},
        {"The encrypted content gAAAA could not be verified", {"gAAAA"}},
        {"The encrypted content ...xyz could not be verified", {"abcDEFxyz", "abcxyz", "abQxyz", "xyz"}},
        {"The encrypted content abc... could not be verified", {"abcDEFxyz", "abcxyz"}},
        // Prefix and suffix may overlap in a payload as long as the longer of them.
        {"The encrypted content xyz...xyz could not be verified", {"xyz"}},
        {"The encrypted content nothing...alike could not be verified", payloads},
        {"The encrypted content  could not be verified", payloads},
        {"The encrypted content    could not be verified", payloads},
        {"The encrypted content abc", payloads},
        {"could not be verified: The encrypted content gAAAA", payloads},
        {"The encrypted content was refused", payloads},
        {std::nullopt, payloads},
    };
    for (const auto& c : cases) EXPECT_EQ(refused_payloads(payloads, c.detail), c.chosen) << c.detail.value_or("none");
}

// ---- the item rule ------------------------------------------------------------------------

TEST(ReactiveRepair, TheItemRuleEndsTheTurnAtTheFirstOtherItem) {
    struct Case {
        const char* name;
        std::string input;     // the `input` array
        std::string expected;  // after every encrypted reasoning item is removed
    };
    // Following items lose their ids while they are reasoning items, function or custom tool
    // calls, or assistant messages. An assistant item with no type, or with a type that is not a
    // string, is treated as a message. The first item of another sort ends this until the next
    // removal, and that item keeps its own id. In the first row the reasoning item without
    // encrypted content stays in the list but loses "r2".
    const std::vector<Case> cases = {
        {"assistant items of the turn lose their ids",
         R"([{"type":"reasoning","encrypted_content":"E","id":"r"},
             {"type":"message","role":"assistant","id":"m","content":"x"},
             {"type":"reasoning","id":"r2","summary":[]},
             {"type":"custom_tool_call","id":"ct","call_id":"c","input":"i"},
             {"role":"assistant","id":"bare","content":"y"},
             {"type":7,"role":"assistant","id":"odd"},
             {"type":"message","role":"user","id":"u"},
             {"type":"message","role":"assistant","id":"m2"}])",
         R"([{"type":"message","role":"assistant","content":"x"},{"type":"reasoning","summary":[]},
             {"type":"custom_tool_call","call_id":"c","input":"i"},{"role":"assistant","content":"y"},
             {"type":7,"role":"assistant"},{"type":"message","role":"user","id":"u"},
             {"type":"message","role":"assistant","id":"m2"}])"},
        {"items before the removed one keep their ids",
         R"([{"type":"message","role":"assistant","id":"m0"},{"type":"reasoning","encrypted_content":"E"},
             {"type":"function_call","id":"f"}])",
         R"([{"type":"message","role":"assistant","id":"m0"},{"type":"function_call"}])"},
        {"a non-object element ends the turn",
         R"([{"type":"reasoning","encrypted_content":"E"},"loose",{"type":"function_call","id":"f"}])",
         R"(["loose",{"type":"function_call","id":"f"}])"},
        {"a tool output ends the turn and a second removal starts another",
         R"([{"type":"reasoning","encrypted_content":"E"},{"type":"function_call_output","id":"o"},
             {"type":"function_call","id":"f1"},{"type":"reasoning","encrypted_content":"F"},
             {"type":"function_call","id":"f2"}])",
         R"([{"type":"function_call_output","id":"o"},{"type":"function_call","id":"f1"},{"type":"function_call"}])"},
        {"an assistant-role item of another type ends the turn",
         R"([{"type":"reasoning","encrypted_content":"E"},{"type":"web_search_call","role":"assistant","id":"w"},
             {"type":"function_call","id":"f"}])",
         R"([{"type":"web_search_call","role":"assistant","id":"w"},{"type":"function_call","id":"f"}])"},
        {"a developer message is not of the turn",
         R"([{"type":"reasoning","encrypted_content":"E"},{"type":"message","role":"developer","id":"d"}])",
         R"([{"type":"message","role":"developer","id":"d"}])"},
    };
    for (const auto& c : cases) {
        auto rung = rung_with(R"({"input":)" + c.input + "}");
        std::optional<bj::value> slot;
        Scene scene;
        // The fifth argument says whether this attempt is the retry that follows a repair. It is
        // false here, so the slot starts empty and repair_after has to fill it.
        AttemptRepair repair("scope", "req", rung, slot, false, scene.context());
        ASSERT_TRUE(repair.repair_after(refused_failure())) << c.name;
        ASSERT_TRUE(slot) << c.name;
        // Comparing the written text also checks the order of the members, which equality of
        // Boost.JSON objects ignores.
        EXPECT_EQ(encode::compact_json(*slot), encode::compact_json(json_of(R"({"input":)" + c.expected + "}")))
            << c.name;
    }
}

// ---- reactive repair ----------------------------------------------------------------------

TEST(ReactiveRepair, OnlyARefusalOfEncryptedReasoningRepairs) {
    struct Case {
        const char* name;
        std::string payload;
        bool body_text;
        bool refused;
    };
    // Each row spoils one condition. The first uses a payload that could be repaired but a failure
    // without the flag, and the second sets a ready-made body beside the same payload. The last
    // has reasoning and assistant items with ids but nothing encrypted, so ids are not stripped on
    // their own account.
    const std::vector<Case> cases = {
        {"another failure", std::string(kTurn), false, false},
        {"a rung that sends a ready-made body", std::string(kTurn), true, true},
        {"a payload that is not an object", R"(["x"])", false, true},
        {"a payload without an input list", R"({"input":"hello"})", false, true},
        {"no encrypted reasoning item", R"({"input":[{"type":"reasoning","id":"r","summary":[]},
                                                    {"type":"message","role":"assistant","id":"m"}]})",
         false, true},
    };
    for (const auto& c : cases) {
        Scene scene;
        auto rung = rung_with(c.payload);
        if (c.body_text) rung.upstream_body = "{}";
        std::optional<bj::value> slot;
        AttemptRepair repair("scope", "req", rung, slot, false, scene.context());
        auto failure = refused_failure();
        // Overrides the flag that refused_failure has set, so the first row differs from a
        // repairable failure in that flag and not in the message.
        failure.encrypted_content_rejected = c.refused;
        EXPECT_FALSE(repair.repair_after(failure)) << c.name;
        // A declined repair leaves nothing behind: no slot for a later attempt to send, and no
        // digest for a later request to match.
        EXPECT_FALSE(slot) << c.name;
        EXPECT_FALSE(repair.stripped() || repair.reactive()) << c.name;
        EXPECT_EQ(scene.memory.digest_count(), 0u) << c.name;
    }
}

// Follows one refusal through both attempts. The slot is declared outside the inner block because
// it carries the stripped payload from the first attempt to the retry.
TEST(ReactiveRepair, StripsRemembersAndIsNotRepeatedOnTheRetry) {
    Scene scene;
    auto rung = rung_with(kTurn);
    std::optional<bj::value> slot;
    {
        AttemptRepair first("scope-a", "req_1", rung, slot, false, scene.context());
        EXPECT_FALSE(first.stripped());
        ASSERT_TRUE(first.repair_after(refused_failure()));
        EXPECT_TRUE(first.stripped());
        EXPECT_TRUE(first.reactive());
        EXPECT_EQ(first.reactive_strips(), 1u);
        // A false result tells the caller that there is nothing new to send, which keeps a
        // provider that goes on refusing from causing an endless round of repairs.
        EXPECT_FALSE(first.repair_after(refused_failure())) << "one reactive repair per attempt";
    }
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, json_of(kTurnStripped));
    // The memory stores a digest of the scope and the payload, so a check has to build the same
    // pair that the attempt used.
    EXPECT_TRUE(scene.memory.holds(payload_digest("scope-a", "ENC-ONE")));

    // The filled slot together with the retry flag makes this attempt report the strip as
    // reactive, with its count of 1, although it has removed nothing itself. It is not proactive
    // even though the memory now holds the digest, since the slot has no encrypted item left to
    // match.
    AttemptRepair retry("scope-a", "req_1", rung, slot, true, scene.context());
    EXPECT_TRUE(retry.stripped());
    EXPECT_TRUE(retry.reactive());
    EXPECT_FALSE(retry.proactive());
    EXPECT_EQ(retry.reactive_strips(), 1u);
    // The addresses are compared, not the contents: payload() refers to the slot itself. The slot
    // must therefore stay alive and unchanged in place while the attempt is in use.
    EXPECT_EQ(&retry.payload(), &*slot) << "the retry sends the stripped payload";
    EXPECT_FALSE(retry.repair_after(refused_failure())) << "a retry refused again is not repaired twice";
}

TEST(ReactiveRepair, TheQuotedFragmentNarrowsWhatIsRememberedNotWhatIsRemoved) {
    Scene scene;
    auto rung = rung_with(R"({"input":[{"type":"reasoning","encrypted_content":"gAAA-first-zz"},
                                       {"type":"reasoning","encrypted_content":"hBBB-second-yy"},
                                       {"type":"message","role":"user","content":"q"}]})");
    std::optional<bj::value> slot;
    AttemptRepair repair("scope", "req", rung, slot, false, scene.context());
    // The fragment "gAAA...zz" fits the first payload and not the second. Both items leave the
    // request, but one digest is stored, so the second payload would be sent again in a later
    // request.
    ASSERT_TRUE(repair.repair_after(
        refused_failure("The encrypted content gAAA...zz could not be verified. Reason: bad signature")));
    EXPECT_EQ(repair.reactive_strips(), 2u);
    EXPECT_EQ(encrypted_payloads(*slot).size(), 0u);
    EXPECT_TRUE(scene.memory.holds(payload_digest("scope", "gAAA-first-zz")));
    EXPECT_FALSE(scene.memory.holds(payload_digest("scope", "hBBB-second-yy")));
}

// The digest needs a scope, so without one the request is still repaired but later requests gain
// nothing from it.
TEST(ReactiveRepair, WithoutACallerScopeNothingIsRemembered) {
    Scene scene;
    auto rung = rung_with(kTurn);
    std::optional<bj::value> slot;
    AttemptRepair repair(std::nullopt, "req", rung, slot, false, scene.context());
    ASSERT_TRUE(repair.repair_after(refused_failure()));
    EXPECT_TRUE(slot);
    EXPECT_EQ(scene.memory.digest_count(), 0u);
}

// ---- proactive strip ----------------------------------------------------------------------

// A refusal for one request of the scope, then a second request of the same or another scope.
TEST(ProactiveStrip, ARememberedPayloadIsNotSentAgainBySameScope) {
    Scene scene;
    {
        auto rung = rung_with(kTurn);
        std::optional<bj::value> slot;
        AttemptRepair first("scope-a", "req_1", rung, slot, false, scene.context());
        // This detail does not quote a fragment, so the payload of kTurn is remembered under
        // "scope-a".
        ASSERT_TRUE(first.repair_after(refused_failure("code invalid_encrypted_content")));
    }
    struct Case {
        std::optional<std::string> scope;
        bool body_text;
        bool stripped;
    };
    // The first row changes nothing but the request id and is stripped. The others change one
    // thing each: another scope, no scope, or a ready-made body, which is left alone even though
    // the digest is known.
    const std::vector<Case> cases = {
        {"scope-a", false, true},
        {"scope-b", false, false},
        {std::nullopt, false, false},
        {"scope-a", true, false},
    };
    for (const auto& c : cases) {
        auto rung = rung_with(kTurn);
        if (c.body_text) rung.upstream_body = "{}";
        // A new slot for each row, so a stripped payload can have come only from the memory and
        // not from the attempt before.
        std::optional<bj::value> slot;
        AttemptRepair next(c.scope, "req_2", rung, slot, false, scene.context());
        const std::string name = c.scope.value_or("no scope") + (c.body_text ? " with body text" : "");
        EXPECT_EQ(next.stripped(), c.stripped) << name;
        EXPECT_EQ(next.proactive(), c.stripped) << name;
        EXPECT_FALSE(next.reactive()) << name;
        EXPECT_EQ(slot.has_value(), c.stripped) << name;
        EXPECT_EQ(next.proactive_strips(), c.stripped ? 1u : 0u) << name;
        EXPECT_EQ(next.payload(), c.stripped ? json_of(kTurnStripped) : json_of(kTurn)) << name;
    }
}

TEST(ProactiveStrip, OnlyRememberedItemsGoAndUnrememberedPayloadsStayWhole) {
    Scene scene;
    // Stored directly, with no refusal beforehand. The scope in the digest has to be the "s" that
    // the attempt below is built with, or the item would not be recognised.
    scene.memory.remember({payload_digest("s", "KNOWN")}, scene.now());
    // "m1" stands before the removed item and keeps its id, while "f2" comes after it and loses
    // its own. An unknown encrypted item stays whole and does not start a turn.
    auto rung = rung_with(R"({"input":[{"type":"reasoning","id":"r1","encrypted_content":"FRESH"},
                                       {"type":"message","role":"assistant","id":"m1"},
                                       {"type":"reasoning","id":"r2","encrypted_content":"KNOWN"},
                                       {"type":"function_call","id":"f2"}]})");
    std::optional<bj::value> slot;
    AttemptRepair repair("s", "req", rung, slot, false, scene.context());
    EXPECT_EQ(repair.proactive_strips(), 1u);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, json_of(R"({"input":[{"type":"reasoning","id":"r1","encrypted_content":"FRESH"},
                                          {"type":"message","role":"assistant","id":"m1"},
                                          {"type":"function_call"}]})"));

    auto untouched = rung_with(R"({"input":[{"type":"reasoning","id":"r1","encrypted_content":"FRESH"},
                                            {"type":"message","role":"assistant","id":"m1"}]})");
    std::optional<bj::value> none;
    AttemptRepair whole("s", "req", untouched, none, false, scene.context());
    // When nothing matches, the slot stays empty and payload() refers to the rung's own payload,
    // as the address comparison below shows. No copy is made for the common case.
    EXPECT_FALSE(none);
    EXPECT_FALSE(whole.stripped());
    EXPECT_EQ(&whole.payload(), &untouched.upstream_payload);
}

// The span runs from the last use and not from the refusal. Hits at 1800 s and 3600 s each start
// it again; measured from the first moment, the second would already be stale. The last lookup
// comes one nanosecond more than 1800 s after the hit before it.
TEST(ProactiveStrip, FreshForHalfAnHourAfterTheLastUse) {
    Scene scene;
    const Digest known = payload_digest("s", "ENC-ONE");
    scene.memory.remember({known}, scene.now());
    // Builds a new attempt with a new slot at each call and reports whether it stripped in
    // advance. A call is not a mere question: a hit renews the digest and a stale one is
    // forgotten, so the order of the calls matters.
    auto strips = [&] {
        auto rung = rung_with(kTurn);
        std::optional<bj::value> slot;
        AttemptRepair repair("s", "req", rung, slot, false, scene.context());
        return repair.proactive();
    };
    scene.advance(kFreshFor);
    EXPECT_TRUE(strips()) << "exactly 1800 s is still fresh, and the hit refreshes it";
    scene.advance(kFreshFor);
    EXPECT_TRUE(strips());
    scene.advance(kFreshFor + 1ns);
    EXPECT_FALSE(strips()) << "stale: forgotten and sent";
    EXPECT_FALSE(scene.memory.holds(known));
    EXPECT_EQ(scene.memory.order_count(), 1u) << "its place in the order stays";
}

// ---- release ------------------------------------------------------------------------------

std::string stripped_line(std::string_view mode, int proactive, int reactive) {
    // The lines are compared whole, so the member order, the lack of spaces and the closing line
    // feed all count. The request id is fixed, and the attempts that are compared with this line
    // have to use "req_7".
    std::string line(diag::kPrefix);
    line += R"({"event":"encrypted_reasoning_stripped","mode":")";
    line += mode;
    line += R"(","proactive_strips":)";
    line += std::to_string(proactive);
    line += R"(,"reactive_strips":)";
    line += std::to_string(reactive);
    line += R"(,"request_id":"req_7","provider":"openai","deployment_id":"dep_1"})";
    line += '\n';
    return line;
}

TEST(RepairRelease, AnAcceptedStrippedRequestIsCountedAndWrittenOnce) {
    auto& m = metrics::METRICS;
    Scene scene;
    auto rung = rung_with(kTurn);
    std::optional<bj::value> slot;
    // Has to be in place before the first attempt, since it collects the lines that each block
    // below is checked against.
    test::DiagCapture diag;
    // The counters belong to the process and other tests may have raised them, so the test
    // compares differences and not totals.
    const auto reactive_before = m.encrypted_reasoning_stripped.load();
    const auto proactive_before = m.encrypted_reasoning_stripped_proactive.load();

    {
        // The failing attempt that repaired writes nothing.
        AttemptRepair failing("scope", "req_7", rung, slot, false, scene.context());
        ASSERT_TRUE(failing.repair_after(refused_failure()));
    }
    EXPECT_TRUE(diag.lines.empty());
    {
        // Its retry failed at the provider too: nothing.
        AttemptRepair rejected("scope", "req_7", rung, slot, true, scene.context());
    }
    EXPECT_TRUE(diag.lines.empty());
    {
        AttemptRepair accepted("scope", "req_7", rung, slot, true, scene.context());
        // Acceptance is what turns a strip into a line and a count. The checks stand after the
        // closing brace, when the attempt has ended.
        accepted.mark_accepted();
    }
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], stripped_line("reactive", 0, 1));
    EXPECT_EQ(m.encrypted_reasoning_stripped.load() - reactive_before, 1u);
    {
        // A later attempt on the same rung sends the body an earlier attempt stripped.
        AttemptRepair again("scope", "req_7", rung, slot, false, scene.context());
        // The slot is filled but the retry flag is false, so the mode is "remembered" and both
        // counts are 0. The strip was counted when the retry was accepted and is not counted a
        // second time.
        again.mark_accepted();
    }
    ASSERT_EQ(diag.lines.size(), 2u);
    EXPECT_EQ(diag.lines[1], stripped_line("remembered", 0, 0));
    {
        // Another request of the scope strips in advance.
        auto fresh_rung = rung_with(kTurn);
        std::optional<bj::value> fresh_slot;
        // The first attempt stored the digest under "scope", and this rung still carries the
        // encrypted item. With an empty slot the constructor strips it again, now in advance.
        AttemptRepair proactive("scope", "req_7", fresh_rung, fresh_slot, false, scene.context());
        proactive.mark_accepted();
    }
    ASSERT_EQ(diag.lines.size(), 3u);
    EXPECT_EQ(diag.lines[2], stripped_line("proactive", 1, 0));
    EXPECT_EQ(m.encrypted_reasoning_stripped.load() - reactive_before, 1u);
    // The difference spans the whole test, so a value of 1 also shows that the "remembered"
    // attempt did not raise this counter.
    EXPECT_EQ(m.encrypted_reasoning_stripped_proactive.load() - proactive_before, 1u);
    {
        // Nothing stripped: nothing written.
        auto plain = rung_with(R"({"input":[]})");
        std::optional<bj::value> plain_slot;
        AttemptRepair untouched("scope", "req_7", plain, plain_slot, false, scene.context());
        untouched.mark_accepted();
    }
    EXPECT_EQ(diag.lines.size(), 3u);
}

// What the attempt hands on: a served answer whose body was stripped says so in its headers.
TEST(RepairRelease, TheServedHeadersReportAStrippedBody) {
    // Keeps the line of the accepted retry out of the test's output. It is declared first and so
    // goes last, after the attempts that may write.
    test::DiagCapture quiet;
    Scene scene;
    admission::Admission admission;
    admission.request_id = "req_5";
    admission.caller_scope = "scope-h";
    admission.route = {rung_with(kTurn)};
    std::optional<bj::value> slot;
    auto has_repair_header = [&](bool stripped) {
        // The variable shares its name with the namespace, but a name before "::" is looked up
        // among namespaces and types, so this still calls the namespace's function. The lambda
        // passes on the stripped flag and holds the other values fixed, so the header can depend
        // on nothing else that changes.
        const auto headers = admission::served_headers(admission, std::nullopt, {0, stripped, false});
        return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
            return h.first == "x-gateway-replay-repair" && h.second == "encrypted_reasoning_stripped";
        });
    };
    {
        AttemptRepair first(admission.caller_scope, admission.request_id, admission.route[0], slot, false,
                            scene.context());
        // Checked before the refusal, so the header seen at the end comes from the repair and not
        // from the admission itself.
        EXPECT_FALSE(has_repair_header(first.stripped()));
        ASSERT_TRUE(first.repair_after(refused_failure()));
    }
    AttemptRepair retry(admission.caller_scope, admission.request_id, admission.route[0], slot, true,
                        scene.context());
    retry.mark_accepted();
    EXPECT_TRUE(has_repair_header(retry.stripped()));
}

// ---- the memory ---------------------------------------------------------------------------

TEST(RepairMemory, TheFirstDigestGoesWhenOneMoreThanTheBoundIsRemembered) {
    ReplayRepairMemory memory;
    const auto now = rt::Clock::now();
    std::vector<Digest> digests;
    // Fills the memory exactly to its bound with distinct digests, numbered in the order of
    // arrival. The next new one is the first to push another out.
    for (std::uint64_t i = 0; i < kMaxDigests; ++i) digests.push_back(numbered(i));
    memory.remember(digests, now);
    EXPECT_EQ(memory.digest_count(), kMaxDigests);
    // Refreshing the first keeps its place in the order.
    memory.remember({numbered(0)}, now + 1s);
    memory.remember({numbered(kMaxDigests)}, now + 2s);
    EXPECT_EQ(memory.digest_count(), kMaxDigests);
    EXPECT_EQ(memory.order_count(), kMaxDigests);
    // Digest 0 goes although it was refreshed a second earlier: room is made by order of arrival,
    // not by last use. The order shrinks with it, so both counts stay at the bound.
    EXPECT_FALSE(memory.holds(numbered(0)));
    EXPECT_TRUE(memory.holds(numbered(1)));
    EXPECT_TRUE(memory.holds(numbered(kMaxDigests)));
}

// Digests and their order are bounded separately, because a digest found stale leaves the memory
// while its place in the order remains. Without a bound of its own the order would grow with each
// round of stale digests.
TEST(RepairMemory, TheOrderIsBoundedWhenStaleDigestsLeaveItBehind) {
    ReplayRepairMemory memory;
    auto now = rt::Clock::now();
    // Two generations remembered and then found stale leave 200,000 order entries and no digest.
    for (std::uint64_t generation = 0; generation < 2; ++generation) {
        std::vector<Digest> digests;
        // The second generation starts at kMaxDigests, right after the last number of the first,
        // so no digest repeats and each takes a new place in the order.
        for (std::uint64_t i = 0; i < kMaxDigests; ++i) digests.push_back(numbered(generation * kMaxDigests + i));
        memory.remember(digests, now);
        now += kFreshFor + 1ns;
        // A lookup of a stale digest fails and also removes it, which empties the memory before
        // the next generation is added.
        for (const auto& d : digests) EXPECT_FALSE(memory.take_fresh(d, now));
    }
    EXPECT_EQ(memory.digest_count(), 0u);
    EXPECT_EQ(memory.order_count(), kMaxOrder);
    // This number lies outside both generations, so it is new to the memory. It takes a place at
    // the end of a full order, which makes room by dropping an old one.
    memory.remember({numbered(7'000'000)}, now);
    EXPECT_EQ(memory.order_count(), kMaxOrder);
    EXPECT_EQ(memory.digest_count(), 1u);
    // A digest remembered again after it went stale takes a new place; its old entry removes nothing.
    memory.remember({numbered(kMaxDigests)}, now);
    // This digest was the first of the second generation, so the order may hold its earlier place
    // beside the new one. The check shows that remembering it again brings it back for use.
    EXPECT_TRUE(memory.holds(numbered(kMaxDigests)));
    EXPECT_EQ(memory.order_count(), kMaxOrder);
}

TEST(RepairMemory, TheProcessMemoryIsSharedByEveryAttempt) {
    // A scope no other test uses, and a new one each time this test runs (the process memory
    // keeps what an earlier round remembered), so the memory's other contents do not matter.
    static int round = 0;
    const std::string scope = "process-memory-test-scope-" + std::to_string(++round);
    auto rung = rung_with(kTurn);
    std::optional<bj::value> slot;
    // No context is given, so the attempt uses the process memory, which the check of MEMORY below
    // confirms.
    AttemptRepair first(scope, "req_1", rung, slot, false);
    ASSERT_TRUE(first.repair_after(refused_failure()));
    EXPECT_TRUE(MEMORY.holds(payload_digest(scope, "ENC-ONE")));

    auto other_rung = rung_with(kTurn);
    std::optional<bj::value> other_slot;
    AttemptRepair second(scope, "req_2", other_rung, other_slot, false);
    EXPECT_TRUE(second.proactive());
    std::optional<bj::value> elsewhere_slot;
    // The rung of the second request can be used again because stripping writes to the slot and
    // leaves the rung's payload whole. The scope is the one thing that keeps this attempt from
    // matching.
    AttemptRepair elsewhere(scope + "-other", "req_3", other_rung, elsewhere_slot, false);
    EXPECT_FALSE(elsewhere.stripped());
}

}  // namespace
}  // namespace qvn::replay_repair
