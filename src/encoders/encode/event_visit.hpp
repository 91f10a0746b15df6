// Exhaustive visits of a normalized event. Each encoder names every kind, grouping the ones
// it ignores, so a kind added to events::Event does not compile until each encoder places it.
#pragma once
#include "events/events.hpp"

#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvn::encode {

// Constrains a handler to the kinds it lists: `[](const OneOf<E::A, E::B> auto&) {...}`
// handles exactly A and B, unlike an unconstrained `auto`, which would take any kind.
template <class Kind, class... Listed>
concept OneOf = (std::same_as<Kind, Listed> || ...);

namespace detail {

// No event kind: a handler that accepts it is a catch-all.
struct NotAKind {};

template <class... Handlers>
inline constexpr bool has_catch_all = (std::is_invocable_v<Handlers&, const NotAKind&> || ...);

template <class Kind, class... Handlers>
inline constexpr std::size_t handlers_taking =
    (std::size_t{0} + ... + std::size_t{std::is_invocable_v<Handlers&, const Kind&>});

template <class... Handlers>
inline constexpr bool takes_each_kind_once = []<std::size_t... I>(std::index_sequence<I...>) {
    return ((handlers_taking<std::variant_alternative_t<I, events::EventVariant>, Handlers...> == 1) && ...);
}(std::make_index_sequence<std::variant_size_v<events::EventVariant>>());

inline constexpr std::size_t kVisitCases = 48;

template <class Kind, class... Handlers>
constexpr std::size_t handler_of() {
    constexpr bool takes[] = {std::is_invocable_v<Handlers&, const Kind&>...};
    for (std::size_t i = 0; i < sizeof...(Handlers); ++i)
        if (takes[i]) return i;
    return sizeof...(Handlers);
}

template <class Kind, class... Handlers>
decltype(auto) call_handler(const Kind& kind, Handlers&... handlers) {
    // Instantiated per kind, so a failure here names the kind.
    static_assert(handlers_taking<Kind, Handlers...> == 1, "this event kind needs exactly one handler");
    return std::get<handler_of<Kind, Handlers...>()>(std::tie(handlers...))(kind);
}

template <std::size_t I, class... Handlers>
decltype(auto) call_kind(const events::EventVariant& variant, Handlers&... handlers) {
    return call_handler(*std::get_if<I>(&variant), handlers...);
}

}  // namespace detail

// Calls the one handler that takes the event's kind. A kind taken by no handler or by two
// does not compile, nor do handlers of different return types or a catch-all handler.
//
// Handlers are called where they are, not copied into one overload set, and the dispatch is
// a switch on the kind number as the encoders once wrote by hand: std::visit over this many
// alternatives calls through a table of function pointers, and an overload set made of the
// handlers is copied to the stack on every call, which together cost the stream encoders a
// few percent per event.
template <class... Handlers>
decltype(auto) visit(const events::Event& event, Handlers&&... handlers) {
    static_assert(!detail::has_catch_all<Handlers...>,
                  "an event visit lists its kinds; a catch-all handler hides the ones added later");
    static_assert(detail::takes_each_kind_once<Handlers...>, "every event kind needs exactly one handler");
    constexpr std::size_t kinds = std::variant_size_v<events::EventVariant>;
    static_assert(kinds <= detail::kVisitCases, "more event kinds than cases below: add cases");
    const events::EventVariant& variant = event;
    switch (variant.index()) {
#define QVN_EVENT_CASE(I)                                                         \
    case I:                                                                       \
        if constexpr (I < kinds) return detail::call_kind<I>(variant, handlers...); \
        break;
        QVN_EVENT_CASE(0) QVN_EVENT_CASE(1) QVN_EVENT_CASE(2) QVN_EVENT_CASE(3)
        QVN_EVENT_CASE(4) QVN_EVENT_CASE(5) QVN_EVENT_CASE(6) QVN_EVENT_CASE(7)
        QVN_EVENT_CASE(8) QVN_EVENT_CASE(9) QVN_EVENT_CASE(10) QVN_EVENT_CASE(11)
        QVN_EVENT_CASE(12) QVN_EVENT_CASE(13) QVN_EVENT_CASE(14) QVN_EVENT_CASE(15)
        QVN_EVENT_CASE(16) QVN_EVENT_CASE(17) QVN_EVENT_CASE(18) QVN_EVENT_CASE(19)
        QVN_EVENT_CASE(20) QVN_EVENT_CASE(21) QVN_EVENT_CASE(22) QVN_EVENT_CASE(23)
        QVN_EVENT_CASE(24) QVN_EVENT_CASE(25) QVN_EVENT_CASE(26) QVN_EVENT_CASE(27)
        QVN_EVENT_CASE(28) QVN_EVENT_CASE(29) QVN_EVENT_CASE(30) QVN_EVENT_CASE(31)
        QVN_EVENT_CASE(32) QVN_EVENT_CASE(33) QVN_EVENT_CASE(34) QVN_EVENT_CASE(35)
        QVN_EVENT_CASE(36) QVN_EVENT_CASE(37) QVN_EVENT_CASE(38) QVN_EVENT_CASE(39)
        QVN_EVENT_CASE(40) QVN_EVENT_CASE(41) QVN_EVENT_CASE(42) QVN_EVENT_CASE(43)
        QVN_EVENT_CASE(44) QVN_EVENT_CASE(45) QVN_EVENT_CASE(46) QVN_EVENT_CASE(47)
#undef QVN_EVENT_CASE
    }
    // Only an event left valueless by a throwing assignment gets here, as in std::visit.
    throw std::bad_variant_access();
}

}  // namespace qvn::encode
