// The native regular-expression detector: one deterministic guardrail rule (authored
// expressions translated to RE2 syntax, plus built-in families) compiled once, then shared
// read-only to find, merge and redact spans within fixed limits.
#pragma once
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qvn::guardrails::detector {

inline constexpr std::size_t kMaxCustomExpressions = 32;
inline constexpr std::size_t kMaxExpressionBytes = 1024;
inline constexpr std::size_t kMaxReplacementCharacters = 128;
// Compiled size of one expression: RE2's program size (instructions) times the size of one
// RE2 instruction.
inline constexpr std::size_t kMaxProgramBytes = 262'144;
inline constexpr std::size_t kProgramInstructionBytes = 8;
inline constexpr std::size_t kMaxSubjectBytes = 1'048'576;
// Matches (empty ones included) and card candidates counted in one scan.
inline constexpr std::size_t kMaxMatches = 4096;
// A card candidate: 13 to 19 digits within a window of 38 bytes.
inline constexpr std::size_t kCardMinDigits = 13;
inline constexpr std::size_t kCardMaxDigits = 19;
inline constexpr std::size_t kCardWindowBytes = 38;

inline constexpr std::string_view kInvalidSpecPrefix = "invalid detector spec: ";

// The construction argument: an object, or the array [patterns, builtin_patterns, replacement].
struct DetectorSpec {
    std::vector<std::string> patterns;          // authored expressions, in the policy dialect
    std::vector<std::string> builtin_patterns;  // "email", "api_key", "credit_card"
    std::string replacement;
};

// Unknown keys are ignored; a repeated key, a missing `replacement`, a wrong type (null on a
// defaulted list included) or text after the value is an error. The error never quotes the text.
std::expected<DetectorSpec, std::string> read_spec(std::string_view text);

// The authored dialect in RE2 syntax: ASCII shorthand classes and word boundaries, literal `&`,
// `~` and `[` inside classes; backreferences, class subtraction and negated shorthands inside a
// class are refused with the dialect's error texts.
std::expected<std::string, std::string> translate(std::string_view expression);

// Translation, then RE2 with the compiled-size limit; the engine's refusal is one error text.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view expression);

struct CompiledPattern {
    std::shared_ptr<const re2::RE2> expression;
    bool luhn = false;  // the "credit_card" family: matches are filtered by the card check
};

struct Span {
    std::size_t start = 0;  // byte offsets into the subject
    std::size_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

enum class ScanError { subject_too_large, too_many_matches };

// "regex subject exceeds the 1 MiB inspection limit", "regex subject exceeds the match limit"
std::string_view scan_error_message(ScanError error);

class Detector {
public:
    // The construction checks in their fixed order; the error is the text the host sees.
    static std::expected<std::shared_ptr<const Detector>, std::string> build(const DetectorSpec& spec);
    static std::expected<std::shared_ptr<const Detector>, std::string> from_json(std::string_view spec_json);

    // Sorted, merged (overlapping and touching spans joined) byte spans of every pattern's
    // matches. Safe to call from any number of threads at once.
    std::expected<std::vector<Span>, ScanError> spans(std::string_view subject) const;
    // The subject with every span replaced; nothing when no span was found.
    std::expected<std::optional<std::string>, ScanError> redact(std::string_view subject) const;

    const std::vector<CompiledPattern>& patterns() const { return patterns_; }
    const std::string& replacement() const { return replacement_; }

private:
    Detector(std::vector<CompiledPattern> patterns, std::string replacement)
        : patterns_(std::move(patterns)), replacement_(std::move(replacement)) {}

    std::vector<CompiledPattern> patterns_;  // authored ones first, then the built-in families
    std::string replacement_;
};

}  // namespace qvn::guardrails::detector

namespace qvn::guardrails {

// The host's compiled detectors by policy adapter id, shared read-only by the routes.
using DetectorMap = std::map<std::string, std::shared_ptr<const detector::Detector>>;

}  // namespace qvn::guardrails
