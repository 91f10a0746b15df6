// The native detector's spans over 1 MiB of mixed text (the three built-in families and eight
// authored expressions), beside the baseline: RE2 finding every match of the same expressions
// joined into one alternation, in one pass, with nothing else done.
#include "guardrails/detector.hpp"

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace detector = qvn::guardrails::detector;

// Handed to the detector as authored expressions; the combined baseline reads them back from the
// detector, so a change here reaches both. Example for the fourth: "DE89370400440532013000" splits
// into DE, 89, 3704, 0044053 and the remaining seven characters 2013000, within the 16 allowed.
const std::vector<std::string> kAuthored = {
    R"(\bSSN-\d{3}-\d{2}-\d{4}\b)",
    R"(\bEMP\d{6}\b)",
    R"((?i)\bconfidential\b)",
    R"(\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}[A-Z0-9]{0,16}\b)",
    R"(\bproject\s+(?:apollo|gemini|mercury)\b)",
    R"(\+\d{1,3}[ -]?\(?\d{3}\)?[ -]?\d{3}[ -]?\d{4})",
    R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)",
    R"(\bpassword\s*[:=]\s*\S+)",
};

// About one sensitive item per 1.3 KB of ordinary prose (some 800 items in 1 MiB), a fifth of
// them card numbers, so that a scan stays well inside the 4,096-match ceiling.
std::string mixed_text() {
    const std::vector<std::string> prose = {
        "The quarterly review covered revenue, churn and the hiring plan for the next two quarters. ",
        "Café owners in Zürich reported 12 % more visitors; the survey had 1,284 answers in total. ",
        "Please find attached the minutes of Tuesday's meeting and the updated timeline (rev. 7). ",
        "Das Angebot gilt bis Ende März, danach gelten die üblichen Konditionen für Großkunden. ",
        "Latency stayed below 40 ms at the 99th percentile while throughput rose to 3.2k req/s. ",
        "これは日本語のテキストです。品質管理の報告書を添付します。 ",
    };
    // The two card entries differ only in the last digit: the one ending in 1111 passes the Luhn
    // check, the one ending in 1112 does not, though both look alike to an expression that only
    // counts digits.
    const std::vector<std::string> sensitive = {
        "contact jane.doe@example.com for details ",
        "card 4111 1111 1111 1111 on file ",
        "key sk-proj-abcdefghijKLMNOPQRST0123 leaked ",
        "employee EMP123456 joined ",
        "this is CONFIDENTIAL material ",
        "server 10.20.30.40 restarted ",
        "call +1 (555) 123-4567 today ",
        "password: hunter2! was reused ",
        "SSN-123-45-6789 on the form ",
        "project apollo kickoff ",
        "iban DE89370400440532013000 paid ",
        "token ghp_abcdefghijKLMNOPQRST0123 rotated ",
        "card 4111 1111 1111 1112 invalid ",
        "AKIAABCDEFGHIJ012345 in the config ",
    };
    std::string text;
    text.reserve(detector::kMaxSubjectBytes);
    // `p` and `s` run on across blocks and wrap by remainder. As 14 sentences are two more than
    // twice the six available, successive blocks begin at sentence 0, 2, 4 and then 0 again.
    std::size_t p = 0;
    std::size_t s = 0;
    // A block is 14 sentences of under 100 bytes each plus one short item, so it stays below 2048
    // bytes. Stopping that far from the end keeps the last block within the limit; spaces then
    // fill the text to exactly kMaxSubjectBytes.
    while (text.size() < detector::kMaxSubjectBytes - 2048) {
        for (int i = 0; i < 14; ++i) text += prose[p++ % prose.size()];
        text += sensitive[s++ % sensitive.size()];
    }
    while (text.size() < detector::kMaxSubjectBytes) text += ' ';
    return text;
}

const std::string& subject() {
    // Built on the first call and kept until the program ends, so both benchmarks scan the same
    // text and may hold references or views into it.
    static const std::string text = mixed_text();
    return text;
}

std::shared_ptr<const detector::Detector> make_detector() {
    auto built = detector::Detector::build(
        detector::DetectorSpec{kAuthored, {"email", "api_key", "credit_card"}, "[redacted]"});
    // Without the detector there is nothing to measure, so a failed build ends the program.
    if (!built) std::abort();
    return *built;
}

void BM_DetectorSpans(benchmark::State& state) {
    auto rule = make_detector();
    const std::string& text = subject();
    std::size_t found = 0;
    for (auto _ : state) {
        auto spans = rule->spans(text);
        // A failed scan ends the run, so its time cannot be mistaken for a result.
        if (!spans) std::abort();
        found = spans->size();
        benchmark::DoNotOptimize(spans);
    }
    state.counters["spans"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectorSpans)->Unit(benchmark::kMillisecond);

void BM_BaselineCombinedRe2(benchmark::State& state) {
    auto rule = make_detector();
    std::string combined;
    for (const auto& pattern : rule->patterns()) {
        if (!combined.empty()) combined += '|';
        // The group keeps each expression to itself. Without it, the (?i) of one expression would
        // also apply to the alternatives after it, and an alternation inside an expression would
        // mix with the outer one.
        combined += "(?:" + pattern.expression->pattern() + ")";
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 regex(combined, options);
    if (!regex.ok()) std::abort();
    const std::string& text = subject();
    // A view of the subject, not a copy; the offset of a match is computed below from the distance
    // between the two data pointers.
    const re2::StringPiece input(text);
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        std::size_t from = 0;
        re2::StringPiece match;
        // Passing a start offset, rather than a shortened text, lets RE2 see the byte before
        // `from` when it tests \b.
        while (from <= input.size() && regex.Match(input, from, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
            const auto end = static_cast<std::size_t>(match.data() - input.data()) + match.size();
            // Matches do not overlap: 10 bytes found at 100 continue the search at 110. An empty
            // match at 100 continues at 101, since staying there would loop forever.
            from = match.empty() ? end + 1 : end;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineCombinedRe2)->Unit(benchmark::kMillisecond);

}  // namespace
