// URL citations of a hosted web search: the answer's bracketed source markers ([1], [2, 3])
// and literal source URLs, as annotations over code-point positions of the answer text.
#pragma once
#include "hosted/web_search.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qvn::web_search {

// Numbers above this are not markers.
inline constexpr std::uint32_t kMaxMarker = 999;

// The numbers of one marker's content: split at commas, each piece trimmed of white space;
// empty pieces skipped; a piece of decimal digits (leading zeros allowed) kept when it reads
// as 1 to 999; any other piece skipped.
std::vector<std::uint32_t> numbered_markers(std::string_view content);

// One annotation per citation, sorted by start position (stable): literal URL occurrences
// (source order, then text order) ahead of markers (text order, then content order) at equal
// starts. Positions count code points; end is one past the reference's last character.
// flat: {"type":"url_citation","url","title","start_index","end_index"} (Responses);
// nested: {"type":"url_citation","url_citation":{"url","title","start_index","end_index"}}
// (Chat Completions). Sources with an empty URL are never cited.
std::vector<boost::json::value> url_citations(std::string_view text, std::span<const WebSearchSource> sources,
                                              bool flat);

}  // namespace qvn::web_search
