/*
 * Turns reader error texts into a Fault that says which member failed and how, and writes that as
 * one diagnostic line. field_text takes a text apart by matching fixed phrases; a text that does
 * not match becomes the problem unchanged. As a fault passes outward, within() puts each enclosing
 * step before its member path.
 */
#include "json/fault.hpp"

#include "json/diag.hpp"

#include <optional>

namespace qvn::json {
namespace {

// These phrases must match the texts built by missing_field and invalid_type, or field_text stops
// recognising them.
constexpr std::string_view kMissingHead = "missing field `";
constexpr std::string_view kTypeHead = "invalid type for `";
constexpr std::string_view kExpected = "`: expected ";
constexpr std::string_view kFound = ", found ";
constexpr std::string_view kRangeHead = "an integer from ";
constexpr std::string_view kInteger = "an integer";
constexpr std::string_view kDuplicateHead = "duplicate key";
constexpr std::string_view kNotJson = "not JSON: ";

// A field read's text taken apart: the key it names and the short problem.
struct FieldText {
    // A view into the parsed text, so it is copied before that text is moved.
    std::string_view key;
    std::string problem;
};

std::optional<FieldText> field_text(std::string_view text) {
    if (text.starts_with(kMissingHead) && text.ends_with('`')) {
        auto key = text.substr(kMissingHead.size(), text.size() - kMissingHead.size() - 1);
        if (key.find('`') == std::string_view::npos) return FieldText{key, "missing"};
        return std::nullopt;
    }
    if (!text.starts_with(kTypeHead)) return std::nullopt;
    auto rest = text.substr(kTypeHead.size());
    auto close = rest.find(kExpected);
    if (close == std::string_view::npos) return std::nullopt;
    auto key = rest.substr(0, close);
    // With a maximum of 5 and a value of 9, this is "expected an integer from 0 to 5, found an
    // integer" and the problem becomes "out of range: expected an integer from 0 to 5"; a string
    // found there keeps the mismatch wording.
    auto wanted = rest.substr(close + 3);  // "expected X, found Y"
    auto found = wanted.rfind(kFound);
    // An integer refused by a range reads better as such than as a type mismatch.
    if (found != std::string_view::npos && wanted.substr(found + kFound.size()) == kInteger &&
        wanted.substr(std::string_view("expected ").size()).starts_with(kRangeHead)) {
        return FieldText{key, "out of range: " + std::string(wanted.substr(0, found))};
    }
    return FieldText{key, std::string(wanted)};
}

std::string_view last_key(std::string_view member) {
    auto dot = member.rfind('.');
    return dot == std::string_view::npos ? member : member.substr(dot + 1);
}

}  // namespace

Fault fault_of(std::string text) {
    if (auto field = field_text(text)) return Fault{std::string(field->key), std::move(field->problem), std::move(text)};
    return Fault{std::string(), text, std::move(text)};
}

Fault fault_in(std::string_view member, std::string text) {
    auto field = field_text(text);
    // Only the member's own key is shortened: for route[1].url, a missing `url` gives "missing",
    // while a missing `host` keeps the whole text, which names it.
    if (field && field->key == last_key(member)) return Fault{std::string(member), std::move(field->problem), std::move(text)};
    return Fault{std::string(member), text, std::move(text)};
}

Fault fault_at(std::string_view member, std::string_view problem) {
    return Fault{std::string(member), std::string(problem), std::string(problem)};
}

Fault unreadable(std::string message) {
    std::string problem = message.starts_with(kDuplicateHead) ? message : std::string(kNotJson) + message;
    return Fault{std::string(), std::move(problem), std::move(message)};
}

Fault within(std::string_view step, Fault fault) {
    // A member "url" becomes "[1].url" under "[1]", then "route[1].url" under "route", as no dot
    // precedes a bracket.
    fault.member = join_member(step, fault.member);
    return fault;
}

std::string join_member(std::string_view parent, std::string_view child) {
    std::string out(parent);
    if (!parent.empty() && !child.empty() && !child.starts_with('[')) out += '.';
    out += child;
    return out;
}

std::string element_step(std::size_t index) { return "[" + std::to_string(index) + "]"; }

void write_refused_reply(std::string_view method, const Fault& fault) noexcept {
    try {
        auto line = diag::event(kRefusedReplyEvent);
        line["method"] = method;
        line["member"] = fault.member;
        line["problem"] = fault.problem;
        diag::write(line);
    } catch (...) {
        // The refusal stands; only its line is lost.
    }
}

}  // namespace qvn::json
