// Exhaustive event visits: each kind reaches its own handler, and the handler sets that would
// let a kind go unplaced (missing, listed twice, caught by a catch-all) are told apart.
#include "encoders/encode/event_visit.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace qvn {
namespace {

using E = events::Event;
using encode::OneOf;
using events::EventVariant;
constexpr std::size_t kKinds = std::variant_size_v<EventVariant>;

// Maps a position in the variant to its payload type, so the tests follow the variant's own list
// instead of repeating it.
template <std::size_t I>
using KindAt = std::variant_alternative_t<I, EventVariant>;

// Takes exactly the kind numbered I and answers that number.
template <std::size_t I>
struct Numbered {
    std::size_t operator()(const KindAt<I>&) const { return I; }
};

// Builds one handler per kind from the index pack. The answer is the number of the handler that
// ran, which a caller can compare with the kind it passed in.
template <std::size_t... I>
std::size_t visit_numbered(const E& event, std::index_sequence<I...>) {
    return encode::visit(event, Numbered<I>{}...);
}

// Every kind but the listed ones, for tests that single some out.
template <class... Excluded>
struct AllKindsBut {
    // The bound on kind_index and the exclusion list constrain this template to known kinds that
    // are not listed. Being constrained, it does not count as a catch-all, which the last
    // static_assert checks.
    template <class Kind>
        requires(events::kind_index<Kind> < kKinds && !OneOf<Kind, Excluded...>)
    std::string operator()(const Kind&) const {
        return "other";
    }
};

template <std::size_t I>
E event_of_kind() {
    // Builds the alternative from no arguments, so each kind must stay constructible that way for
    // these tests to compile.
    return E(std::in_place_index<I>);
}

template <std::size_t... I>
std::vector<E> one_event_of_each_kind(std::index_sequence<I...>) {
    return {event_of_kind<I>()...};
}

TEST(EventVisit, EachKindReachesItsOwnHandler) {
    auto events = one_event_of_each_kind(std::make_index_sequence<kKinds>());
    ASSERT_EQ(events.size(), E::kKindCount);
    for (std::size_t kind = 0; kind < events.size(); ++kind) {
        EXPECT_EQ(visit_numbered(events[kind], std::make_index_sequence<kKinds>()), kind) << "kind " << kind;
    }
}

TEST(EventVisit, GroupedHandlerGetsThePayloadOfEachListedKind) {
    // One generic body serves three kinds because each has a text member. The group is chosen by
    // type, not by that member: ProviderTextDelta below has a text too, yet goes to the other
    // handler.
    auto texts = [](const OneOf<E::TextDelta, E::RefusalDelta, E::ReasoningTextDelta> auto& e) { return e.text; };
    struct Case {
        std::string name;
        E event;
        std::string answer;
    };
    std::vector<Case> cases = {
        {"text", E::TextDelta{"answer"}, "answer"},
        {"refusal", E::RefusalDelta{"no"}, "no"},
        {"reasoning", E::ReasoningTextDelta{"thought"}, "thought"},
        {"provider text is not in the group", E::ProviderTextDelta{0, "msg", "x"}, "other"},
        {"terminal", E::Completed{}, "other"},
    };
    for (const auto& c : cases) {
        auto answer =
            encode::visit(c.event, texts, AllKindsBut<E::TextDelta, E::RefusalDelta, E::ReasoningTextDelta>{});
        EXPECT_EQ(answer, c.answer) << c.name;
    }
}

TEST(EventVisit, ValuelessEventIsReportedNotDropped) {
    // Converts to the text of a delta by throwing, as an allocation that fails would.
    struct FailingText {
        operator std::string() const { throw std::bad_alloc(); }
    };
    E event = E::TextDelta{"x"};
    // emplace destroys the old value before it builds the new one, and the conversion to string
    // throws during that build, so the event is left with no value. The cast reaches the emplace
    // of the underlying variant.
    EXPECT_THROW(static_cast<EventVariant&>(event).emplace<E::TextDelta>(FailingText{}), std::bad_alloc);
    ASSERT_TRUE(event.valueless_by_exception());
    // No handler can be chosen for an event without a value, so the visit must throw rather than
    // return some answer.
    EXPECT_THROW(visit_numbered(event, std::make_index_sequence<kKinds>()), std::bad_variant_access);
}

// The handler sets a visit accepts or refuses at compile time.
using Text = decltype([](const E::TextDelta&) {});
using TextAgain = decltype([](const OneOf<E::TextDelta, E::Image> auto&) {});
using Anything = decltype([](const auto&) {});

template <std::size_t... I>
constexpr bool numbered_once(std::index_sequence<I...>) {
    return encode::detail::takes_each_kind_once<Numbered<I>...>;
}
// Puts Text in the slot of the skipped kind, so the number of handlers still equals the number of
// kinds and a mere count would not notice. Skipped must not be TextDelta's own index, because Text
// would then fill that slot correctly.
template <std::size_t Skipped, std::size_t... I>
constexpr bool numbered_without(std::index_sequence<I...>) {
    return encode::detail::takes_each_kind_once<std::conditional_t<I == Skipped, Text, Numbered<I>>...>;
}

static_assert(numbered_once(std::make_index_sequence<kKinds>()), "one handler per kind is exhaustive");
static_assert(!numbered_without<5>(std::make_index_sequence<kKinds>()),
              "a kind without a handler (its slot given to a second text handler) is refused");
// TextDelta is taken by both Text and TextAgain here, while the remaining kinds are taken once.
// Dropping Text, as the next assertion does, makes the set valid.
static_assert(!encode::detail::takes_each_kind_once<Text, TextAgain, AllKindsBut<E::TextDelta, E::Image>>,
              "a kind taken by two handlers is refused");
static_assert(encode::detail::takes_each_kind_once<TextAgain, AllKindsBut<E::TextDelta, E::Image>>,
              "a group and the rest cover every kind once");
static_assert(encode::detail::has_catch_all<Text, Anything>, "an unconstrained handler is a catch-all");
static_assert(!encode::detail::has_catch_all<Text, TextAgain, AllKindsBut<E::TextDelta>>,
              "handlers constrained to kinds are not");

}  // namespace
}  // namespace qvn
