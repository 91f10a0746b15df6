// The decision routes' admission record: the single-answer members, the decision wire the
// request speaks, and the questions its answers are validated against (kept as the control
// plane wrote them; the validators read their shapes).
#pragma once
#include "routes/single/single_route.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_decisions {

enum class DecisionWire : std::uint8_t {
    orbitalis,  // the native wire: `questions`, answers rebuilt for the client
    openai,     // the OpenAI-format wire: `openai_questions`, answers relayed once checked
};

// "orbitalis" or "openai".
std::string_view wire_name(DecisionWire wire);
std::optional<DecisionWire> wire_from_name(std::string_view name);
// The dialect a rung must name, byte for byte, to serve the wire: "veltrane_orbitalis" for the
// native wire, "openai_responses" for the OpenAI-format one.
std::string_view required_dialect(DecisionWire wire);

struct DecisionsAdmission : single_route::Admission {
    // Native questions by id, in the reply's order (which is the order of the public answers).
    boost::json::object questions;
    DecisionWire wire = DecisionWire::orbitalis;
    // OpenAI-format questions; answer i answers question i.
    boost::json::array openai_questions;
};

inline constexpr std::size_t kDecisionFieldCount = 11;

// The record from the parsed "admit_decisions" or "admit_openai_decisions" reply: an object by
// key (other keys ignored) or an array of exactly eleven values in field order. Every present
// field must have its type (null is no field's type): texts, the route's rungs, `questions` an
// object, `wire` one of the two names, `openai_questions` an array, the two attempt limits
// integers from 0 to 2^32 - 1 written without fraction or exponent. Only then are absent fields
// looked for, in field order; the two question lists default to empty. The error text is never
// shown to a client.
std::expected<DecisionsAdmission, std::string> read_decisions_admission(const boost::json::value& value);

}  // namespace qvn::route_decisions
