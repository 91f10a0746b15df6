// The native detector: any authored expression is translated and compiled, or refused with one
// of the dialect's error texts, within RE2's bounded memory; what compiles scans any subject
// into sorted, disjoint spans inside it, and redaction replaces exactly those spans.
// Input: the expression, then optionally a NUL byte and the subject (else the expression is
// also the subject).
#include "guardrails/detector.hpp"
#include "check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace detector = qvn::guardrails::detector;
using qvn::fuzz::check;

constexpr std::array<std::string_view, 13> kBuildErrors = {
    "each expression must contain 1 to 1024 UTF-8 bytes",
    "backreferences are not supported",
    "trailing escape",
    "negated perl class inside a class",
    "word boundary inside a class",
    "unterminated posix class",
    "ambiguous class subtraction syntax",
    "unterminated character class",
    "expression is not supported by the native detector",
    "too many custom expressions",
    "replacement must contain 1 to 128 characters",
    "rule has no expressions",
    "unknown builtin family",
};

bool known_error(std::string_view text) {
    for (auto known : kBuildErrors)
        if (text == known) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view expression = input.substr(0, split);
    const std::string_view subject = split == std::string_view::npos ? input : input.substr(split + 1);

    // Translation alone, at any length: a text or one of the dialect's refusals.
    if (auto translated = detector::translate(expression); !translated) check(known_error(translated.error()));

    // The rule as the host builds it, the card family beside the expression.
    detector::DetectorSpec spec{{std::string(expression)}, {"credit_card"}, "<x>"};
    auto built = detector::Detector::build(spec);
    if (!built) {
        check(known_error(built.error()));
        return 0;
    }
    const auto& rule = **built;
    auto spans = rule.spans(subject);
    auto redacted = rule.redact(subject);
    check(spans.has_value() == redacted.has_value());
    if (!spans) {
        check(spans.error() == detector::ScanError::too_many_matches);
        check(redacted.error() == spans.error());
        return 0;
    }
    std::size_t covered = 0;
    std::size_t previous_end = 0;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        check(span.start < span.end && span.end <= subject.size());
        if (i > 0) check(span.start > previous_end);  // merged: neither overlapping nor touching
        previous_end = span.end;
        covered += span.end - span.start;
    }
    check(redacted->has_value() == !spans->empty());
    if (*redacted) check((*redacted)->size() == subject.size() - covered + spans->size() * rule.replacement().size());
    return 0;
}
