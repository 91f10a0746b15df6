/*
 * Turns the control plane's parsed reply into a typed admission record and maps the decision wire
 * to its name and its required dialect. The reader opens the value as a record, converts the
 * fields that are present through one switch, and then looks for absent ones. Field numbers tie
 * the steps together: the same index selects the record's value, its name for error texts and its
 * case in the switch. The first error ends the reading, and no partly filled record is returned.
 */
#include "routes/decision/decision_admission.hpp"

#include "admission/wire.hpp"
#include "json/record.hpp"

#include <array>
#include <utility>

namespace qvn::route_decisions {

namespace {

namespace bj = boost::json;

// The enumerators are positions: they index `kNames` and, in the array form of the record, the
// values themselves. A new field needs its place here, in `kNames` and in `kDecisionFieldCount`
// together.
enum Field : std::size_t {
    request_id,
    alias,
    alias_revision_id,
    exact_model_id,
    route_reason,
    route,
    questions,
    wire,
    openai_questions,
    maximum_total_attempts,
    maximum_same_deployment_attempts,
};

// Same order as `Field`. A name left out would still compile, because `std::array` fills the rest
// with empty views.
constexpr std::array<std::string_view, kDecisionFieldCount> kNames = {
    "request_id",       "alias", "alias_revision_id", "exact_model_id",         "route_reason",
    "route",            "questions", "wire",          "openai_questions",       "maximum_total_attempts",
    "maximum_same_deployment_attempts"};

constexpr std::string_view kOrbitalis = "orbitalis";
constexpr std::string_view kOpenai = "openai";

// Reads one present field into the record.
std::expected<void, std::string> read_field(const json::Record& record, std::size_t field, DecisionsAdmission& into) {
    // The field must be present, as the pointer is dereferenced unchecked; the caller skips absent
    // fields first.
    const bj::value& value = *record.get(field);
    const std::string_view key = kNames[field];
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
        auto read = json::read_text(value, key);
        if (!read) return std::unexpected(std::move(read.error()));
        out = std::move(*read);
        return {};
    };
    auto limit = [&](std::uint32_t& out) -> std::expected<void, std::string> {
        // The bound passed to the reader is what makes the narrowing cast below lossless.
        auto read = json::read_u64(value, key, UINT32_MAX);
        if (!read) return std::unexpected(std::move(read.error()));
        out = static_cast<std::uint32_t>(*read);
        return {};
    };
    switch (static_cast<Field>(field)) {
        case Field::request_id: return text(into.request_id);
        case Field::alias: return text(into.alias);
        case Field::alias_revision_id: return text(into.alias_revision_id);
        case Field::exact_model_id: return text(into.exact_model_id);
        case Field::route_reason: return text(into.route_reason);
        case Field::route: {
            auto rungs = waterfall::wire::read_route(value);
            if (!rungs) return std::unexpected(std::move(rungs.error()));
            into.route = std::move(*rungs);
            return {};
        }
        case Field::questions:
            if (!value.is_object()) return std::unexpected(json::invalid_type(key, "an object", value));
            into.questions = value.get_object();
            return {};
        case Field::wire: {
            if (!value.is_string()) return std::unexpected(json::invalid_type(key, "a string", value));
            // The match is exact and case-sensitive, so "OpenAI" is refused as an unknown wire.
            const auto named = wire_from_name(std::string_view(value.get_string().data(), value.get_string().size()));
            if (!named) return std::unexpected("unknown decision wire in `wire`");
            into.wire = *named;
            return {};
        }
        case Field::openai_questions:
            if (!value.is_array()) return std::unexpected(json::invalid_type(key, "an array", value));
            into.openai_questions = value.get_array();
            return {};
        case Field::maximum_total_attempts: return limit(into.maximum_total_attempts);
        case Field::maximum_same_deployment_attempts: return limit(into.maximum_same_deployment_attempts);
    }
    // Reached only by an index outside the enumeration, which the caller's loop does not produce.
    return {};
}

}  // namespace

std::string_view wire_name(DecisionWire wire) { return wire == DecisionWire::openai ? kOpenai : kOrbitalis; }

std::optional<DecisionWire> wire_from_name(std::string_view name) {
    if (name == kOrbitalis) return DecisionWire::orbitalis;
    if (name == kOpenai) return DecisionWire::openai;
    return std::nullopt;
}

std::string_view required_dialect(DecisionWire wire) {
    return wire == DecisionWire::openai ? std::string_view("openai_responses") : std::string_view("veltrane_orbitalis");
}

std::expected<DecisionsAdmission, std::string> read_decisions_admission(const boost::json::value& value) {
    const json::RecordShape shape{"a decision admission", kNames, kDecisionFieldCount};
    auto record = json::Record::open(value, shape);
    if (!record) return std::unexpected(std::move(record.error()));
    DecisionsAdmission admission;
    // Types are checked in a pass of their own, so a mistyped `maximum_total_attempts` is reported
    // even when the earlier `request_id` is absent.
    for (std::size_t field = 0; field < kDecisionFieldCount; ++field) {
        if (!record->get(field)) continue;
        auto read = read_field(*record, field, admission);
        if (!read) return std::unexpected(std::move(read.error()));
    }
    for (std::size_t field = 0; field < kDecisionFieldCount; ++field) {
        // `wire` has a default in the struct too, yet it must be present; only the two question
        // lists may be left out, whichever wire is named.
        const bool defaulted = field == Field::questions || field == Field::openai_questions;
        if (!defaulted && !record->get(field)) return std::unexpected(json::missing_field(kNames[field]));
    }
    return admission;
}

}  // namespace qvn::route_decisions
