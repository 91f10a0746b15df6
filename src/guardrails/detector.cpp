/*
 * Compiles authored expressions and built-in families to RE2 and finds or replaces what they match
 * in a text. A specification goes from JSON through read_spec to build, which checks the limits
 * and compiles each expression after translate has rewritten its syntax. A scan in spans runs the
 * patterns one after another under one shared match count, then sorts and merges the ranges. The
 * redact method relies on that order to copy the text between ranges. Offsets are bytes, with the
 * end exclusive.
 */
#include "guardrails/detector.hpp"

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace qvn::guardrails::detector {
namespace {

constexpr std::string_view kTooManyExpressions = "too many custom expressions";
constexpr std::string_view kReplacementLength = "replacement must contain 1 to 128 characters";
constexpr std::string_view kExpressionLength = "each expression must contain 1 to 1024 UTF-8 bytes";
constexpr std::string_view kBackreference = "backreferences are not supported";
constexpr std::string_view kTrailingEscape = "trailing escape";
constexpr std::string_view kNegatedInClass = "negated perl class inside a class";
constexpr std::string_view kBoundaryInClass = "word boundary inside a class";
constexpr std::string_view kUnterminatedPosix = "unterminated posix class";
constexpr std::string_view kClassSubtraction = "ambiguous class subtraction syntax";
constexpr std::string_view kUnterminatedClass = "unterminated character class";
constexpr std::string_view kNotSupported = "expression is not supported by the native detector";
constexpr std::string_view kNoExpressions = "rule has no expressions";
constexpr std::string_view kUnknownFamily = "unknown builtin family";
constexpr std::string_view kSubjectTooLarge = "regex subject exceeds the 1 MiB inspection limit";
constexpr std::string_view kTooManyMatches = "regex subject exceeds the match limit";

// The position of a name here is the index read_spec uses to fetch the field: 0, 1 and 2.
constexpr std::array<std::string_view, 3> kSpecNames = {"patterns", "builtin_patterns", "replacement"};
constexpr json::RecordShape kSpecShape{"a detector spec", kSpecNames, kSpecNames.size()};

// The built-in families, written in the authored dialect and compiled through the same
// translation. The api_key prefixes: OpenAI and Anthropic secret keys ("sk-", with "proj-" or
// "ant-api<digits>-"), GitHub tokens, GitHub fine-grained tokens, the gateway's own virtual
// keys ("qvn_") and AWS access key ids.
struct Family {
    std::string_view name;
    std::string_view expression;
    // When set, a match is a region to search for card numbers with card_spans, not a finding in
    // itself.
    bool luhn;
};
// The card expression takes 13 or more digits with at most one space or hyphen between neighbours.
// It has no upper bound, so one match can run across several numbers; card_spans then looks for
// the valid ones within it.
constexpr std::array<Family, 3> kFamilies = {{
    {"credit_card", R"(\b\d(?:[ -]?\d){12,}\b)", true},
    {"api_key",
     R"(\b(?:sk-(?:proj-|ant-api\d+-)?[A-Za-z0-9_-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})"
     R"(|qvn_[A-Za-z0-9_-]{20,}|AKIA[A-Z0-9]{16})\b)",
     false},
    {"email", R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)", false},
}};

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Outside a bracket class: the ASCII meanings of the shorthands; nothing when the escape is
// copied as it stands.
std::optional<std::string_view> shorthand_outside(char c) {
    switch (c) {
        case 'd': return "[0-9]";
        case 'D': return "[^0-9]";
        case 'w': return "[0-9A-Za-z_]";
        case 'W': return "[^0-9A-Za-z_]";
        // Tab, line feed, form feed, carriage return and space; the vertical tab is not included.
        case 's': return R"([\t\n\x0C\r ])";
        case 'S': return R"([^\t\n\x0C\r ])";
        // RE2's word boundaries are ASCII-only whatever the text's encoding.
        case 'b': return R"(\b)";
        case 'B': return R"(\B)";
        default: return std::nullopt;
    }
}

// Inside a bracket class the replacement has no brackets of its own, because it is spliced into
// the open class: `[\d_]` becomes `[0-9_]`. The negated shorthands and the boundaries are refused
// by translate before this is called.
std::optional<std::string_view> shorthand_inside(char c) {
    switch (c) {
        case 'd': return "0-9";
        case 'w': return "0-9A-Za-z_";
        case 's': return R"(\t\n\x0C\r )";
        default: return std::nullopt;
    }
}

// `\0` is not counted as a backreference; it is copied and left for RE2 to judge.
constexpr bool is_backreference(char c) { return c >= '1' && c <= '9'; }

// Every evaluated card candidate counts toward the match limit; a Luhn-valid one that is not a
// single repeated digit adds its span. False when the limit is passed.
bool card_spans(std::string_view subject, std::size_t start, std::size_t end, std::size_t& counted,
                std::vector<Span>& found) {
    std::array<char, kCardMaxDigits> digits{};
    for (std::size_t j = start; j < end; ++j) {
        // Candidates start at the first digit of a group, so "12 345" is tried from the 1 and from
        // the 3, not from the 2, 4 or 5.
        if (!is_digit(subject[j]) || (j != start && is_digit(subject[j - 1]))) continue;
        std::size_t n = 0;
        // The window is measured in bytes from the first digit, so separators use it up too. It
        // bounds the work done for each start.
        const std::size_t limit = std::min(j + kCardWindowBytes, end);
        for (std::size_t i = j; i < limit; ++i) {
            const char c = subject[i];
            if (!is_digit(c)) continue;
            if (n == kCardMaxDigits) break;
            digits[n++] = c;
            if (n < kCardMinDigits) continue;
            const bool at_end = i + 1 == end;
            // A candidate must also end where a digit group ends: at the end of the match or
            // before a space or hyphen. Testing at_end first keeps the read of the next byte
            // within the match.
            if (!at_end && subject[i + 1] != ' ' && subject[i + 1] != '-') continue;
            if (++counted > kMaxMatches) return false;
            // A run of zeros has a sum of 0 and would pass the checksum below, so repeated digits
            // are dropped first.
            if (std::all_of(digits.begin(), digits.begin() + n, [&](char d) { return d == digits[0]; })) continue;
            int sum = 0;
            // The Luhn sum, taken from the rightmost digit with every second digit doubled and 9
            // subtracted from results above 9. For 4111111111111111 the undoubled digits give 8
            // and the doubled ones 7 * 2 + 8 = 22; the total of 30 is divisible by 10, so it
            // passes.
            for (std::size_t k = 0; k < n; ++k) {
                int d = digits[n - 1 - k] - '0';
                if (k % 2 == 1) {
                    d *= 2;
                    if (d > 9) d -= 9;
                }
                sum += d;
            }
            // The search goes on after a hit, since a longer candidate from the same start may be
            // valid too. Overlapping spans are merged later by spans.
            if (sum % 10 == 0) found.push_back(Span{j, i + 1});
        }
    }
    return true;
}

}  // namespace

std::expected<DetectorSpec, std::string> read_spec(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error().message));
    auto record = json::Record::open(*value, kSpecShape);
    if (!record) return std::unexpected(std::move(record.error()));
    DetectorSpec spec;
    json::Assign assign;
    assign(spec.patterns, record->texts_or_empty(0))
        (spec.builtin_patterns, record->texts_or_empty(1))
        (spec.replacement, record->text(2));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return spec;
}

// Rewrites the authored syntax in one pass, with in_class deciding how each character is read.
// Constructs that could be read differently are spelled out, escaped or refused; other syntax is
// copied and left for RE2 to accept or reject. For example, `[\d&&x]` becomes `[0-9\&\&x]`.
std::expected<std::string, std::string> translate(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 16);
    bool in_class = false;
    std::size_t taken = 0;       // items the open class has taken so far
    bool leading_caret = false;  // the open class began with `^`
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (!in_class) {
            if (c == '\\') {
                if (i + 1 >= in.size()) return refused(kTrailingEscape);
                const char next = in[i + 1];
                if (is_backreference(next)) return refused(kBackreference);
                if (auto replaced = shorthand_outside(next)) {
                    out += *replaced;
                } else {
                    // The escape is copied as a pair, so the second character is not examined
                    // again: `\[` does not open a class, and the second backslash of `\\` does not
                    // start another escape.
                    out += c;
                    out += next;
                }
                i += 2;
                continue;
            }
            if (c == '[') {
                in_class = true;
                taken = 0;
                leading_caret = false;
            }
            out += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= in.size()) return refused(kTrailingEscape);
            const char next = in[i + 1];
            // A negated shorthand stands for a bracket class of its own, which cannot be spliced
            // into the open one as ranges.
            if (next == 'D' || next == 'W' || next == 'S') return refused(kNegatedInClass);
            if (next == 'b' || next == 'B') return refused(kBoundaryInClass);
            if (is_backreference(next)) return refused(kBackreference);
            if (auto replaced = shorthand_inside(next)) {
                out += *replaced;
            } else {
                out += c;
                out += next;
            }
            i += 2;
            ++taken;
            continue;
        }
        if (c == '[') {
            if (i + 1 < in.size() && in[i + 1] == ':') {
                // A POSIX class, through the first `:` directly followed by `]`.
                std::size_t close = i + 1;
                while (close + 1 < in.size() && !(in[close] == ':' && in[close + 1] == ']')) ++close;
                if (close + 1 >= in.size()) return refused(kUnterminatedPosix);
                // At this point close is on the colon before the bracket, so 2 is added to include
                // both. In `[[:digit:]]` the inner class starts at i = 1, close is 8 and 9
                // characters are copied.
                out.append(in.substr(i, close + 2 - i));
                i = close + 2;
            } else {
                // Any other opening bracket inside a class is a literal, and the escape makes that
                // explicit.
                out += R"(\[)";
                ++i;
            }
            ++taken;
            continue;
        }
        // Escaped even when single, so that a doubled `&&` or `~~`, a set operation in some
        // dialects, stays two literal characters.
        if (c == '&' || c == '~') {
            out += '\\';
            out += c;
            ++i;
            ++taken;
            continue;
        }
        // Refused wherever two hyphens meet in a class, which includes a range ending in a hyphen
        // such as `[+--]`. An escaped hyphen was handled earlier and does not reach this test.
        if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') return refused(kClassSubtraction);
        if (c == ']') {
            // A closing bracket in first place is a literal, also directly after a leading caret,
            // which itself counts as one taken item. So `[]a]` becomes `[\]a]` and `[^]a]` becomes
            // `[^\]a]`.
            if (taken == 0 || (taken == 1 && leading_caret)) {
                out += R"(\])";
                ++taken;
            } else {
                out += c;
                in_class = false;
            }
            ++i;
            continue;
        }
        // A caret in any later place is an ordinary member of the class.
        if (c == '^' && taken == 0) leading_caret = true;
        out += c;
        ++i;
        ++taken;
    }
    if (in_class) return refused(kUnterminatedClass);
    return out;
}

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(std::string_view expression) {
    auto translated = translate(expression);
    if (!translated) return std::unexpected(std::move(translated.error()));
    re2::RE2::Options options;
    // The engine's refusals are answered with one text; RE2 must not write its own lines. The
    // memory budget stays RE2's default: a small one makes long scans fall back to its NFA.
    options.set_log_errors(false);
    auto regex = std::make_shared<re2::RE2>(*translated, options);
    if (!regex->ok()) return refused(kNotSupported);
    // ProgramSize counts instructions, so the byte limit is divided by the bytes per instruction
    // first. The test follows ok() because an expression that failed to compile has no program to
    // measure.
    if (static_cast<std::size_t>(regex->ProgramSize()) > kMaxProgramBytes / kProgramInstructionBytes)
        return refused(kNotSupported);
    return std::shared_ptr<const re2::RE2>(std::move(regex));
}

std::string_view scan_error_message(ScanError error) {
    switch (error) {
        case ScanError::subject_too_large: return kSubjectTooLarge;
        case ScanError::too_many_matches: return kTooManyMatches;
    }
    // Reached for a value outside the enumerators; C++ does not treat the switch as exhaustive, so
    // a return is needed here.
    return kTooManyMatches;
}

// Stops at the first fault, with the cheap limits tested before anything is compiled. The limit on
// the number of expressions applies to the custom ones; built-in families are not counted in it.
std::expected<std::shared_ptr<const Detector>, std::string> Detector::build(const DetectorSpec& spec) {
    if (spec.patterns.size() > kMaxCustomExpressions) return refused(kTooManyExpressions);
    // The replacement is measured in characters, while the expressions below are measured in
    // bytes.
    const std::size_t characters = utf8::character_count(spec.replacement);
    if (characters == 0 || characters > kMaxReplacementCharacters) return refused(kReplacementLength);
    std::vector<CompiledPattern> patterns;
    patterns.reserve(spec.patterns.size() + spec.builtin_patterns.size());
    for (const std::string& expression : spec.patterns) {
        if (expression.empty() || expression.size() > kMaxExpressionBytes) return refused(kExpressionLength);
        auto compiled = compile(expression);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        // A custom expression has no card check, so its matches are reported whole.
        patterns.push_back(CompiledPattern{std::move(*compiled), false});
    }
    if (spec.patterns.empty() && spec.builtin_patterns.empty()) return refused(kNoExpressions);
    for (const std::string& name : spec.builtin_patterns) {
        const auto family = std::find_if(kFamilies.begin(), kFamilies.end(),
                                         [&](const Family& f) { return f.name == name; });
        if (family == kFamilies.end()) return refused(kUnknownFamily);
        auto compiled = compile(family->expression);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        patterns.push_back(CompiledPattern{std::move(*compiled), family->luhn});
    }
    return std::shared_ptr<const Detector>(new Detector(std::move(patterns), spec.replacement));
}

std::expected<std::shared_ptr<const Detector>, std::string> Detector::from_json(std::string_view spec_json) {
    auto spec = read_spec(spec_json);
    // The prefix marks faults in reading the specification; errors from build are passed on
    // without it.
    if (!spec) return std::unexpected(std::string(kInvalidSpecPrefix) + spec.error());
    return build(*spec);
}

std::expected<std::vector<Span>, ScanError> Detector::spans(std::string_view subject) const {
    if (subject.size() > kMaxSubjectBytes) return std::unexpected(ScanError::subject_too_large);
    // A default-constructed view has a null data pointer. Substituting an empty string keeps the
    // pointer subtraction below well defined and still lets patterns run on an empty subject.
    const re2::StringPiece text(subject.data() ? subject.data() : "", subject.size());
    std::vector<Span> found;
    std::size_t counted = 0;
    for (const CompiledPattern& pattern : patterns_) {
        // Find-all, as leftmost-first engines iterate: each search resumes at the previous
        // match's end; after an empty match it moves one character on, and an empty match right
        // where the previous match ended is not a match of its own.
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        // The end position is included because an empty match can lie there. Setting from to size
        // + 1 is what ends the loop after such a match.
        while (from <= text.size()) {
            re2::StringPiece match;
            // The whole text is passed with a start offset instead of a shortened piece, so `\b`
            // at the start of a search still sees the character before it.
            if (!pattern.expression->Match(text, from, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
            const auto start = static_cast<std::size_t>(match.data() - text.data());
            const std::size_t end = start + match.size();
            if (start == end) {
                from = end < text.size() ? end + utf8::decode_lenient(subject, end).second : text.size() + 1;
                // With `a*` on "baaac" the matches are empty at 0, then 1 to 4, then empty at 5.
                // The empty one at 4 touches the previous match and is skipped, but from has
                // already moved on, so the loop makes progress.
                if (last_end == end) continue;
            } else {
                from = end;
            }
            last_end = end;
            // Empty matches count toward the limit although they add no span. A card match counts
            // here once, and its candidates count again in card_spans.
            if (++counted > kMaxMatches) return std::unexpected(ScanError::too_many_matches);
            if (start == end) continue;
            if (!pattern.luhn) {
                found.push_back(Span{start, end});
            } else if (!card_spans(subject, start, end, counted, found)) {
                return std::unexpected(ScanError::too_many_matches);
            }
        }
    }
    // Merging looks back at the last merged span alone, which works because the starts are in
    // ascending order.
    std::sort(found.begin(), found.end(),
              [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<Span> merged;
    merged.reserve(found.size());
    for (const Span& span : found) {
        // Touching spans are joined as well as overlapping ones: 2 to 5, 5 to 8 and 10 to 12
        // become 2 to 8 and 10 to 12, so redact writes two replacements, not three.
        if (!merged.empty() && span.start <= merged.back().end) {
            // The larger end is kept because a span may lie inside the previous one, as 3 to 5
            // does in 0 to 10.
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::expected<std::optional<std::string>, ScanError> Detector::redact(std::string_view subject) const {
    auto found = spans(subject);
    if (!found) return std::unexpected(found.error());
    // An empty optional tells the caller that nothing matched, and no copy of the text is made.
    if (found->empty()) return std::optional<std::string>{};
    std::string out;
    // An upper bound, since the bytes to be removed are not subtracted; the appends below
    // therefore need no further allocation.
    out.reserve(subject.size() + found->size() * replacement_.size());
    std::size_t at = 0;
    for (const Span& span : *found) {
        // The subtraction cannot wrap because spans returns ranges in order and without overlap.
        // With "call 123 now", the span 5 to 8 and the replacement "#", this copies "call ", and
        // the result is "call # now".
        out.append(subject.substr(at, span.start - at));
        out += replacement_;
        at = span.end;
    }
    // When the last span reaches the end of the subject, this appends an empty piece.
    out.append(subject.substr(at));
    return std::optional<std::string>(std::move(out));
}

}  // namespace qvn::guardrails::detector
