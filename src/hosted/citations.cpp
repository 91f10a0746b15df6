/*
 * Finds where an answer refers to its search sources and turns each reference into a JSON
 * annotation. Two scans over the text, one for literal source URLs and one for bracketed number
 * markers, fill a single list of citations; the list is then sorted by start and each entry
 * rendered flat or nested. Both scans work in byte offsets and convert them through one table
 * built from the same text, so stored positions are character counts.
 */
#include "hosted/citations.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::web_search {
namespace {

namespace bj = boost::json;

struct Citation {
    std::size_t start = 0;  // code points
    std::size_t end = 0;
    // Points into the caller's span of sources, so a citation is usable only while that span is
    // alive.
    const WebSearchSource* source = nullptr;
};

// Byte offsets at which each character begins, then the text's length: a byte offset's
// position is the number of entries below it.
class CharacterTable {
public:
    explicit CharacterTable(std::string_view text) {
        starts_.reserve(text.size() + 1);
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(i);
        starts_.push_back(text.size());
    }
    // For "é[1]" the table holds 0, 2, 3, 4, 5: the bracket at byte 2 has one entry below it and
    // gets position 1, and the end offset 5 gets position 4.
    std::size_t position(std::size_t byte_offset) const {
        return static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), byte_offset) - starts_.begin());
    }

private:
    std::vector<std::size_t> starts_;
};

bool marker_content(std::string_view content) {
    if (content.empty()) return false;
    return std::all_of(content.begin(), content.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == ','; });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view piece) {
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    return piece;
}

// A piece of decimal digits as a number, stopping past the largest marker.
std::optional<std::uint32_t> marker_number(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The cap is applied after every digit, so the next step multiplies at most 1000 by ten.
        // Without it "4294967297" would wrap round to 1 and cite the first source.
        if (value > kMaxMarker) value = kMaxMarker + 1;  // stays out of range, never overflows
    }
    return value;
}

bj::value annotation(const Citation& citation, bool flat) {
    bj::object fields;
    fields.reserve(flat ? 5 : 4);
    if (flat) fields["type"] = "url_citation";
    fields["url"] = citation.source->url;
    fields["title"] = citation.source->title;
    fields["start_index"] = citation.start;
    fields["end_index"] = citation.end;
    if (flat) return fields;
    bj::object nested;
    nested.reserve(2);
    nested["type"] = "url_citation";
    nested["url_citation"] = std::move(fields);
    return nested;
}

}  // namespace

std::vector<std::uint32_t> numbered_markers(std::string_view content) {
    std::vector<std::uint32_t> numbers;
    std::size_t from = 0;
    // A trailing comma leaves from equal to the size, where substr is still valid and yields an
    // empty piece.
    while (from <= content.size()) {
        std::size_t comma = content.find(',', from);
        std::string_view piece =
            trimmed(content.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (auto number = marker_number(piece); number && *number >= 1 && *number <= kMaxMarker)
            numbers.push_back(*number);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return numbers;
}

std::vector<bj::value> url_citations(std::string_view text, std::span<const WebSearchSource> sources, bool flat) {
    std::vector<bj::value> out;
    if (text.empty()) return out;
    const CharacterTable table(text);
    std::vector<Citation> citations;

    for (const auto& source : sources) {
        // An empty URL would match at every offset and never move the search below forward, so the
        // loop would not end.
        if (source.url.empty()) continue;
        for (std::size_t at = text.find(source.url); at != std::string_view::npos;
             at = text.find(source.url, at + source.url.size()))
            citations.push_back({table.position(at), table.position(at + source.url.size()), &source});
    }

    std::size_t scan = 0;
    while (true) {
        const std::size_t open = text.find('[', scan);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view content = text.substr(open + 1, close - open - 1);
        std::vector<std::uint32_t> numbers;
        if (marker_content(content)) numbers = numbered_markers(content);
        if (numbers.empty()) {
            // Only the opening bracket is stepped over, so a marker inside a refused bracket is
            // still found: in "[see [2]" the content "see [2" is refused, then the inner bracket
            // matches.
            scan = open + 1;
            continue;
        }
        const std::size_t start = table.position(open);
        const std::size_t end = table.position(close + 1);
        for (std::uint32_t n : numbers) {
            // Numbers count sources from 1. With three sources, "[2, 9]" yields one citation, for
            // source 2, that still spans the whole marker.
            if (n > sources.size()) continue;
            const WebSearchSource& source = sources[n - 1];
            if (source.url.empty()) continue;
            citations.push_back({start, end, &source});
        }
        scan = close + 1;
    }

    // Numbers from one marker share a start, so "[3, 1]" keeps source 3 ahead of source 1 only
    // because the sort is stable.
    std::stable_sort(citations.begin(), citations.end(),
                     [](const Citation& a, const Citation& b) { return a.start < b.start; });
    out.reserve(citations.size());
    for (const auto& citation : citations) out.push_back(annotation(citation, flat));
    return out;
}

}  // namespace qvn::web_search
