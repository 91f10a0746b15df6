/*
 * Checks how a retention folds the events of one provider answer into the record that the control
 * plane is asked to remember. The tests build event lists with small helpers, feed them through
 * tracked(), and then look at the retention's fields or at the exact JSON of remember_argument.
 * Further tests cover the byte limit that drops what was held, and the carrier candidate that is
 * folded while events arrive. The last group runs remember_continuation against a fake control
 * plane and reads back the calls it recorded.
 */
#include "replay/retention.hpp"

#include "rt/runtime.hpp"
#include "support/fake_control_plane.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qvn::responses_retention {
namespace {

using events::Event;
using events::MessagePhase;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;
using Status = std::optional<ProviderOutputItemStatus>;

constexpr auto kInProgress = ProviderOutputItemStatus::in_progress;
constexpr auto kCompleted = ProviderOutputItemStatus::completed;
constexpr auto kIncomplete = ProviderOutputItemStatus::incomplete;

// Every event weighs 64 bytes unless a test says otherwise.
constexpr std::uint64_t kWeight = 64;

// Status and phase left out stay empty optionals, which the tests tell apart from an explicit
// in_progress: a paused turn leaves the one as none and the other as in_progress.
Event started(std::uint32_t index, ProviderOutputItemKind kind, std::optional<std::string> id, Status status = {},
              std::optional<MessagePhase> phase = {}) {
    return Event::ProviderOutputItemStarted{index, kind, std::move(id), status, phase};
}
// Carries no item id, so a completion built here can find its item only through the output index
// and kind.
Event item_done(std::uint32_t index, ProviderOutputItemKind kind, Status status = {},
                std::optional<MessagePhase> phase = {}) {
    return Event::ProviderOutputItemCompleted{index, kind, std::nullopt, status, phase};
}
// The id is derived from the index, so index 0 gives msg_0. ItemRules sends such text to messages
// named a and b and it still arrives, which shows that text is matched by index and not by id.
Event scoped_text(std::uint32_t index, std::string text) {
    return Event::ProviderTextDelta{index, "msg_" + std::to_string(index), std::move(text)};
}
Event encrypted(std::uint32_t index, std::string id, std::string content) {
    return Event::EncryptedReasoning{index, std::move(id), std::move(content)};
}
// Leaves item id, namespace, caller and the custom flag at their defaults; a test that needs those
// builds the call itself.
Event call_done(std::uint32_t index, std::string call_id, std::string name, std::string arguments, Status status = {}) {
    events::CompletedToolCall call;
    call.call_id = std::move(call_id);
    call.name = std::move(name);
    call.raw_arguments = std::move(arguments);
    call.status = status;
    return Event::ToolCallCompleted{index, std::move(call)};
}

// Order matters: an item has to be started before its texts, as text for an index without a
// message is dropped. With equal weights the retained size is the list length times 64.
ResponsesRetention tracked(const std::vector<Event>& list) {
    ResponsesRetention r;
    for (const auto& e : list) r.track(e, kWeight);
    return r;
}

std::string status_text(const Status& s) { return s ? std::string(events::item_status_name(*s)) : "none"; }

// With nothing tracked each member is still written, as an empty string, an empty array, false or
// null, so the receiver sees the same set of keys for each answer.
TEST(ResponsesRetention, EmptyRetentionArgument) {
    const ResponsesRetention empty;
    EXPECT_EQ(remember_argument("req_0", empty, std::nullopt),
              R"({"request_id":"req_0","text":"","message_outputs":[],"refusal":false,)"
              R"("reasoning_content_carrier":null,"hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})");
}

TEST(ResponsesRetention, ExactArgumentOfAStreamedAnswer) {
    events::CompletedToolCall custom;
    custom.call_id = "call_2";
    custom.name = "shell";
    custom.raw_arguments = "ls";
    custom.namespace_ = "tools";
    custom.caller = boost::json::object{{"type", "direct"}};
    custom.custom = true;
    custom.status = kCompleted;
    events::CompletedToolCall lookup;
    lookup.call_id = "call_1";
    lookup.name = "lookup";
    lookup.raw_arguments = R"({"q":1})";
    lookup.item_id = "fc_1";

    // Apart from the ordinary flow, the list holds repeated encrypted content for one item, text
    // for an index that was never started, a hosted item whose JSON does not parse, and a tool
    // call at index 7 without a started item. The plain text delta is kept apart from the texts
    // that belong to a message.
    const std::vector<Event> list = {
        started(0, ProviderOutputItemKind::reasoning, "rs_1", kInProgress),
        encrypted(0, "rs_1", "enc-A"),
        encrypted(0, "rs_1", "enc-B"),
        item_done(0, ProviderOutputItemKind::reasoning, kCompleted),
        started(1, ProviderOutputItemKind::message, "msg_1", kInProgress, MessagePhase::final_answer),
        scoped_text(1, "Hel"),
        scoped_text(1, "lo"),
        scoped_text(9, "never started"),
        Event::HostedToolItemStarted{2, "ws_1", "web_search_call", R"({"id":"ws_1","status":"in_progress"})"},
        Event::HostedToolItemCompleted{2, "ws_1", "web_search_call", R"({"id":"ws_1","status":"completed"})"},
        Event::HostedToolItemCompleted{3, "ws_2", "web_search_call", "{not json"},
        started(4, ProviderOutputItemKind::function_call, "fc_1", kInProgress),
        Event::ToolCallStarted{4, "call_1", "lookup"},
        Event::ToolArgumentsDelta{4, R"({"q":1})"},
        Event::ToolCallCompleted{4, lookup},
        Event::ToolCallCompleted{7, custom},
        Event::TextDelta{"plain"},
        Event::Usage{},
        Event::Completed{},
    };
    const ResponsesRetention r = tracked(list);
    // Ignored events weigh as much as the others: 19 events of 64 bytes make 1216, including the
    // text for index 9 that no message takes.
    EXPECT_EQ(r.retained_bytes, kWeight * list.size());
    // The carrier saw the tool calls: the one completed without a start is refused.
    EXPECT_FALSE(r.carrier_candidate().has_value());
    // The carrier text is written as the caller gives it, although this retention's own candidate
    // was refused. Message 1 joins Hel and lo, enc-B has replaced enc-A, and the completed form of
    // ws_1 has replaced the started one. The unparsable ws_2 keeps its place with a null item. The
    // call at index 4 had no status of its own and its item never completed, so its completed
    // comes from the terminal. The call at index 7 has no started item and gets a null
    // output_index.
    EXPECT_EQ(remember_argument("req_1", r, "carrier-1"),
              R"({"request_id":"req_1","text":"plain",)"
              R"("message_outputs":[{"output_index":1,"item_id":"msg_1","text":"Hello","status":"completed",)"
              R"("phase":"final_answer"}],"refusal":false,"reasoning_content_carrier":"carrier-1",)"
              R"("hosted_items":[{"output_index":2,"item":{"id":"ws_1","status":"completed"}},)"
              R"({"output_index":3,"item":null}],)"
              R"("encrypted_reasoning":[{"output_index":0,"item_id":"rs_1","encrypted_content":"enc-B",)"
              R"("status":"completed"}],)"
              R"("tool_calls":[{"output_index":4,"item_id":"fc_1","call_id":"call_1","name":"lookup",)"
              R"("namespace":null,"caller":null,"arguments":"{\"q\":1}","status":"completed","custom":false},)"
              R"({"output_index":null,"item_id":null,"call_id":"call_2","name":"shell","namespace":"tools",)"
              R"("caller":{"type":"direct"},"arguments":"ls","status":"completed","custom":true}]})");
}

// The statuses an answer's terminal leaves on items still open.
TEST(ResponsesRetention, TerminalsCloseOpenItems) {
    struct Case {
        const char* name;
        Event terminal;
        const char* open_status;  // what open messages, reasoning and tool calls end with
    };
    // A null open_status marks a terminal that closes nothing; the checks below then expect each
    // open item to keep the status it was started with.
    const std::vector<Case> cases = {
        {"completed", Event::Completed{}, "completed"},
        {"stop sequence", Event::CompletedAtStopSequence{"END"}, "completed"},
        {"incomplete", Event::Incomplete{}, "incomplete"},
        {"failed", Event::Failed{errors::Failure::make(errors::FailureClass::transport, "cut")}, "incomplete"},
        {"paused turn closes nothing", Event::PausedTurn{}, nullptr},
    };
    for (const auto& c : cases) {
        // Messages and reasoning are looked up by output index, but tool calls are listed in the
        // order they completed: entries 0, 1 and 2 belong to indexes 2, 3 and 5. Entry 1 also
        // shows that the completed status of its item reaches the call only with a closing
        // terminal, since after the paused turn it still reads in_progress.
        ResponsesRetention r = tracked({
            started(0, ProviderOutputItemKind::message, "msg_0", kInProgress, MessagePhase::commentary),
            scoped_text(0, "partial"),
            started(1, ProviderOutputItemKind::reasoning, "rs_1"),
            encrypted(1, "rs_1", "enc"),
            started(2, ProviderOutputItemKind::function_call, "fc_2"),
            call_done(2, "call_a", "f", "{}"),
            started(3, ProviderOutputItemKind::function_call, "fc_3", kInProgress),
            call_done(3, "call_b", "g", "{}"),
            item_done(3, ProviderOutputItemKind::function_call, kCompleted),
            started(5, ProviderOutputItemKind::custom_tool_call, "ct_5", kInProgress),
            call_done(5, "call_c", "h", "x"),
            item_done(5, ProviderOutputItemKind::custom_tool_call, kCompleted),
            started(6, ProviderOutputItemKind::message, "msg_6"),
            item_done(6, ProviderOutputItemKind::message, kCompleted, MessagePhase::final_answer),
            c.terminal,
        });
        // Building a string from a null pointer is undefined, hence the empty stand-by; the paused
        // case never compares with it and uses the literal statuses instead.
        const std::string open = c.open_status ? c.open_status : "";
        const auto& msg0 = r.messages.at(0);
        // The completed flag means closed, not successful: an incomplete or failed terminal sets
        // it too, and the status beside it then reads incomplete.
        EXPECT_EQ(msg0.completed, c.open_status != nullptr) << c.name;
        EXPECT_EQ(status_text(msg0.status), c.open_status ? open : "in_progress") << c.name;
        EXPECT_EQ(msg0.phase, MessagePhase::commentary) << c.name;
        EXPECT_EQ(msg0.text, "partial") << c.name;
        // Unlike message 0 this item was started without a status, so a paused turn leaves it with
        // none.
        EXPECT_EQ(status_text(r.reasoning.at(1).status), c.open_status ? open : "none") << c.name;
        // Started without a status and never completed: the terminal's status, or none.
        EXPECT_EQ(status_text(r.tool_calls[0].call.status), c.open_status ? open : "none") << c.name;
        // Completed before its item completed: took the item's started status, then the item's own.
        EXPECT_EQ(status_text(r.tool_calls[1].call.status), c.open_status ? "completed" : "in_progress") << c.name;
        // A custom tool call's item completion is not recorded: it stays open until the terminal.
        EXPECT_EQ(status_text(r.tool_calls[2].call.status), c.open_status ? open : "in_progress") << c.name;
        // Closed by its own completion before the terminal came, so even an incomplete or failed
        // terminal must leave its completed status alone. Its phase was absent at the start and
        // arrives with the completion.
        const auto& msg6 = r.messages.at(6);
        EXPECT_TRUE(msg6.completed) << c.name;
        EXPECT_EQ(status_text(msg6.status), "completed") << c.name;
        EXPECT_EQ(msg6.phase, MessagePhase::final_answer) << c.name;
    }
}

TEST(ResponsesRetention, ItemRules) {
    // A message or reasoning item without an id is ignored, and so are its texts.
    auto r = tracked({started(0, ProviderOutputItemKind::message, std::nullopt), scoped_text(0, "lost"),
                      started(1, ProviderOutputItemKind::reasoning, std::nullopt),
                      item_done(1, ProviderOutputItemKind::reasoning, kCompleted)});
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.reasoning.empty());

    // A restarted message replaces the earlier one.
    r = tracked({started(0, ProviderOutputItemKind::message, "a"), scoped_text(0, "one"),
                 started(0, ProviderOutputItemKind::message, "b", kInProgress), scoped_text(0, "two")});
    // Both id and text belong to the second start; had the earlier text survived, this would read
    // onetwo.
    EXPECT_EQ(r.messages.at(0).item_id, "b");
    EXPECT_EQ(r.messages.at(0).text, "two");

    // Encrypted content creates a reasoning item that was never started; a reasoning item whose
    // content never arrives is not listed.
    r = tracked({encrypted(3, "rs_3", "payload"), started(1, ProviderOutputItemKind::reasoning, "rs_1"),
                 Event::Completed{}});
    // Neither the encrypted content nor the start of rs_1 carried a status, so the completed shown
    // for rs_3 is the one set by the terminal.
    EXPECT_EQ(remember_argument("r", r, std::nullopt),
              R"({"request_id":"r","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)"
              R"("hosted_items":[],"encrypted_reasoning":[{"output_index":3,"item_id":"rs_3",)"
              R"("encrypted_content":"payload","status":"completed"}],"tool_calls":[]})");

    // A message completion keeps what the completion does not say.
    r = tracked({started(0, ProviderOutputItemKind::message, "m", kInProgress, MessagePhase::commentary),
                 item_done(0, ProviderOutputItemKind::message)});
    // The flag and the status move separately: this completion named no status, so the message is
    // closed while its status still says in_progress.
    EXPECT_TRUE(r.messages.at(0).completed);
    EXPECT_EQ(r.messages.at(0).status, kInProgress);
    EXPECT_EQ(r.messages.at(0).phase, MessagePhase::commentary);

    // A tool call from a provider that reports no output items keeps its own status, and a later
    // status of its index never reaches it.
    r = tracked({call_done(0, "c", "f", "{}", kInProgress), Event::Incomplete{}});
    // The index counts as known only when an output item was started for it. Without that link the
    // incomplete terminal passes the call by, so in_progress stays.
    EXPECT_FALSE(r.tool_calls[0].index_known);
    EXPECT_EQ(r.tool_calls[0].call.status, kInProgress);
}

TEST(ResponsesRetention, RefusalsAreRecorded) {
    // Both kinds of refusal must set the same flag, and the completed terminal that follows must
    // not clear it. Wrapping each one in Event gives the braced list a single element type.
    for (const Event& refusal : {Event(Event::RefusalDelta{"no"}), Event(Event::ProviderRefusalDelta{0, "m", "no"})}) {
        auto r = tracked({Event::TextDelta{"a"}, refusal, Event::Completed{}});
        EXPECT_TRUE(r.refusal);
        EXPECT_NE(remember_argument("r", r, std::nullopt).find(R"("refusal":true)"), std::string::npos);
    }
}

TEST(ResponsesRetention, SixtyFourMebibytesAreKeptOneByteMoreDropsEverything) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<std::uint64_t> sizes;
        bool overflowed;
        std::uint64_t total;
    };
    // The event that crosses the limit is still added to the total, and later ones are not: a
    // first size of the limit plus 1 overflows at once, so the 5 after it changes nothing. In the
    // same way kMax - 1 overflows alone and its 7 is never added, which is why saturation needs
    // its own check at the end.
    const std::vector<Case> cases = {
        {{kRetentionLimit}, false, kRetentionLimit},
        {{kRetentionLimit - 1, 1}, false, kRetentionLimit},
        {{kRetentionLimit, 1}, true, kRetentionLimit + 1},
        {{1, kRetentionLimit}, true, kRetentionLimit + 1},
        {{kRetentionLimit + 1, 5}, true, kRetentionLimit + 1},  // nothing counts after the overflow
        {{kMax - 1, 7}, true, kMax - 1},
        {{0, 0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        ResponsesRetention r;
        // One entry of each kind goes in with weight 0, so the total comes from the listed sizes
        // alone while each container has something to lose on overflow.
        r.track(started(0, ProviderOutputItemKind::message, "m"), 0);
        r.track(encrypted(1, "rs", "enc"), 0);
        r.track(Event::HostedToolItemCompleted{2, "h", "web_search_call", "{}"}, 0);
        r.track(call_done(3, "c", "f", "{}"), 0);
        // The weight is passed apart from the event, so a one-byte text can stand for 64 MiB. Each
        // size adds one letter, and the sizes limit - 1 and 1 therefore leave a text of length 2.
        for (auto size : c.sizes) r.track(Event::TextDelta{"t"}, size);
        EXPECT_EQ(r.overflowed, c.overflowed) << c.total;
        EXPECT_EQ(r.retained_bytes, c.total) << c.total;
        const bool kept = !c.overflowed;
        EXPECT_EQ(r.text.size(), kept ? c.sizes.size() : 0u) << c.total;
        // The carrier goes with the rest: a kept one refuses the call completed without a start.
        EXPECT_EQ(r.carrier_candidate().has_value(), !kept) << c.total;
        EXPECT_EQ(r.messages.size(), kept ? 1u : 0u) << c.total;
        EXPECT_EQ(r.reasoning.size(), kept ? 1u : 0u) << c.total;
        EXPECT_EQ(r.hosted_items.size(), kept ? 1u : 0u) << c.total;
        EXPECT_EQ(r.tool_calls.size(), kept ? 1u : 0u) << c.total;
    }
    // Saturating, not wrapping.
    ResponsesRetention r;
    // Set by hand because tracking up to this value would already have overflowed and stopped the
    // count. Adding 9 with plain 64-bit arithmetic would wrap to 7, far below the limit, and the
    // overflow would go unnoticed.
    r.retained_bytes = kMax - 1;
    r.track(Event::TextDelta{"t"}, 9);
    EXPECT_EQ(r.retained_bytes, kMax);
    EXPECT_TRUE(r.overflowed);
}

TEST(ResponsesRetention, CarrierCandidateFromTheRetainedEvents) {
    auto r = tracked({Event::ReasoningContentDelta{"route-1", "think "}, Event::ReasoningContentDelta{"route-1", "more"},
                      Event::TextDelta{"Checking."}, Event::ToolCallStarted{0, "call_1", "lookup"},
                      Event::ToolArgumentsDelta{0, "{}"}, call_done(0, "call_1", "lookup", "{}"), Event::Completed{}});
    // The result has two layers: the outer one says whether the events could be read or were
    // refused, the inner one whether they hold a carrier at all.
    auto candidate = r.carrier_candidate();
    ASSERT_TRUE(candidate);
    ASSERT_TRUE(*candidate);
    EXPECT_EQ((*candidate)->route_sha256, "route-1");
    EXPECT_EQ((*candidate)->content, "think more");
    EXPECT_EQ((*candidate)->assistant_content, "Checking.");
    ASSERT_EQ((*candidate)->tool_calls.size(), 1u);
    EXPECT_EQ((*candidate)->tool_calls[0].call_id, "call_1");

    // Text without reasoning or tool calls is no error: the outer layer has a value and the inner
    // one is empty.
    auto plain = tracked({Event::TextDelta{"hi"}, Event::Completed{}}).carrier_candidate();
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
}

// The carrier folded as the events arrive answers what one read of the whole list answers,
// refusals included: the first refused event decides, whatever follows it.
TEST(ResponsesRetention, CarrierFoldedOnTheWayAnswersAsTheWholeList) {
    // The lists mix two routes, use one call id at two indexes, complete a call under another name
    // before any reasoning arrives, and put text on both sides of the reasoning. The test does not
    // say which of them are refused, only that both ways of reading agree.
    const std::vector<std::vector<Event>> lists = {
        {Event::ReasoningContentDelta{"route-1", "a"}, Event::ReasoningContentDelta{"route-2", "b"},
         Event::TextDelta{"t"}, Event::ToolCallStarted{0, "call_1", "f"}, call_done(0, "call_1", "f", "{}")},
        {Event::ReasoningContentDelta{"route-1", "a"}, Event::ToolCallStarted{0, "call_1", "f"},
         Event::ToolCallStarted{1, "call_1", "g"}, call_done(0, "call_1", "f", "{}")},
        {Event::ToolCallStarted{0, "call_1", "f"}, call_done(0, "call_1", "other", "{}"),
         Event::ReasoningContentDelta{"route-1", "a"}},
        {Event::TextDelta{"before "}, Event::ReasoningContentDelta{"route-1", "a"}, Event::TextDelta{"after"},
         Event::ToolCallStarted{0, "call_1", "f"}, Event::ToolArgumentsDelta{0, "{}"},
         call_done(0, "call_1", "f", "{}")},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const auto folded = tracked(lists[i]).carrier_candidate();
        const auto whole = encode::reasoning_carrier_candidate(lists[i]);
        ASSERT_EQ(folded.has_value(), whole.has_value()) << i;
        // A refused list has no candidate to look into, so the messages are compared and the loop
        // moves on before anything is dereferenced.
        if (!whole) {
            EXPECT_EQ(folded.error().message, whole.error().message) << i;
            continue;
        }
        ASSERT_EQ(folded->has_value(), whole->has_value()) << i;
        if (!*whole) continue;
        EXPECT_EQ((*folded)->route_sha256, (*whole)->route_sha256) << i;
        EXPECT_EQ((*folded)->content, (*whole)->content) << i;
        EXPECT_EQ((*folded)->assistant_content, (*whole)->assistant_content) << i;
        EXPECT_EQ((*folded)->tool_calls.size(), (*whole)->tool_calls.size()) << i;
    }
}

// ---- the control-plane call ---------------------------------------------------------------

struct RememberPlane {
    // The test scripts replies and reads recorded calls through the same fake that the bridge was
    // made with.
    std::shared_ptr<test::FakeControlPlane> control = std::make_shared<test::FakeControlPlane>();
    rt::Runtime runtime{2, 1};
    server::AppState state;
    RememberPlane() { state.bridge = *bridge::Bridge::make(control, 2); }
    // Runs before the members are destroyed, so this state lets go of the bridge while the runtime
    // and the fake still exist.
    ~RememberPlane() { state.bridge.reset(); }
};

TEST(RememberContinuation, SendsTheArgumentAndIgnoresTheReply) {
    struct Case {
        const char* name;
        test::FakeControlPlane::Reply reply;
        std::optional<std::uint16_t> error_status;
    };
    std::vector<Case> cases;
    cases.push_back({"json reply", test::FakeControlPlane::Reply::text(R"({"stored":true})"), std::nullopt});
    cases.push_back({"reply that is not JSON", test::FakeControlPlane::Reply::text("ok"), std::nullopt});
    cases.push_back({"refused call",
                     test::FakeControlPlane::Reply::error(errors::PublicError::make(503, "busy", "Busy.", "api_error")),
                     503});
    for (auto& c : cases) {
        // A new plane for each case keeps the recorded calls apart, so a count of one below speaks
        // for this case alone.
        RememberPlane plane;
        plane.control->script("remember", c.reply);
        const ResponsesRetention r =
            tracked({started(0, ProviderOutputItemKind::message, "m"), scoped_text(0, "hi"), Event::Completed{}});
        auto done = plane.runtime.block_on(remember_continuation(plane.state, "req_9", r, std::string("sealed")));
        ASSERT_TRUE(done) << c.name;
        // A reply that is not JSON still counts as success, because the reply's content is not
        // used; only a refused call turns into an error, and it keeps its status code.
        EXPECT_EQ(done->has_value(), !c.error_status) << c.name;
        if (c.error_status) {
            EXPECT_EQ(done->error().status_code, *c.error_status) << c.name;
        }
        const auto calls = plane.control->calls();
        // Holds for the 503 case as well: a refused call is sent once and not repeated.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].method, "remember");
        // Compared with the builder's output rather than a literal, since the exact text is pinned
        // by the argument tests above.
        EXPECT_EQ(calls[0].argument, remember_argument("req_9", r, std::string("sealed")));
    }
}

TEST(RememberContinuation, RefusedOrOverflowedAnswersAreNotRemembered) {
    RememberPlane plane;
    // The fake would accept the call, so success alone proves nothing here; the empty call list at
    // the end shows that nothing was sent.
    plane.control->script("remember", test::FakeControlPlane::Reply::text("{}"));
    ResponsesRetention refused = tracked({Event::RefusalDelta{"no"}, Event::Completed{}});
    ResponsesRetention overflowed;
    // A single event one byte over the limit is enough to overflow.
    overflowed.track(Event::TextDelta{"big"}, kRetentionLimit + 1);
    for (const auto* r : {&refused, &overflowed}) {
        auto done = plane.runtime.block_on(remember_continuation(plane.state, "req", *r, std::nullopt));
        ASSERT_TRUE(done);
        EXPECT_TRUE(*done);
    }
    EXPECT_TRUE(plane.control->calls().empty());
}

TEST(RememberContinuation, TheArgumentIsTakenBeforeTheCallWaits) {
    RememberPlane plane;
    plane.control->script("remember", test::FakeControlPlane::Reply::text("{}"));
    auto retention = std::make_unique<ResponsesRetention>(tracked({Event::TextDelta{"kept"}}));
    // The request id is a temporary that dies at the end of this statement, and the retention is
    // freed on the next line, both before block_on drives the pending call. Anything the call
    // needs must therefore be copied or already written into the argument when the function
    // returns; a reference kept for later would dangle.
    auto pending = remember_continuation(plane.state, std::string("req_tmp"), *retention, std::nullopt);
    retention.reset();
    ASSERT_TRUE(plane.runtime.block_on(std::move(pending)));
    ASSERT_EQ(plane.control->calls().size(), 1u);
    EXPECT_NE(plane.control->calls()[0].argument.find(R"("text":"kept")"), std::string::npos);
}

}  // namespace
}  // namespace qvn::responses_retention
