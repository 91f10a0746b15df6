/*
 * Walks JSON values recursively to detect or rewrite what cannot be kept as it is, and turns event
 * stream text into JSON frames and back into text. Detection is read-only and stops at the first
 * hit, while normalization edits the tree in place, so any original text must be taken before it
 * runs. The frame reader records the source text of a frame with a wide number under that frame's
 * index, and the frame writer uses the index to put the text back in place of a re-encoded value.
 */
#include "capture/record/response_json.hpp"

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace qvn::capture::response {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string replace_nul(std::string_view text) {
    std::string out;
    // Each replaced byte grows from one to three, so the spare 8 bytes cover four NULs before the
    // string may have to grow.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') {
            out += kReplacement;
        } else {
            out += c;
        }
    }
    return out;
}

// Integers that fit 64 bits are not held as doubles: 18446744073709551615 stays an unsigned
// integer, while 18446744073709551616 becomes a double and meets the first bound.
bool wide(double d) { return d >= 18446744073709551616.0 || d <= -9223372036854775808.0; }

// Children are normalized first, then the keys of this object. The keys to rename are copied out
// beforehand, because erasing and inserting would disturb a running iteration and free the key
// text.
void normalize_object(boost::json::object& object) {
    for (auto& member : object) normalize(member.value());
    std::vector<std::string> renamed;
    for (const auto& member : object) {
        std::string_view key(member.key().data(), member.key().size());
        if (has_nul(key)) renamed.emplace_back(key);
    }
    for (const std::string& old_key : renamed) {
        auto found = object.find(old_key);
        if (found == object.end()) continue;
        // Taken out before the erase, which destroys the member together with its value.
        boost::json::value moved = std::move(found->value());
        // Boost.JSON's erase moves the last member into the hole, as the rename rule wants.
        object.erase(found);
        const std::string replaced = replace_nul(old_key);
        std::string key = replaced;
        for (std::uint64_t counter = 1; object.contains(key); ++counter) key = replaced + "~" + std::to_string(counter);
        object.emplace(key, std::move(moved));
    }
}

// A data text that reads as one JSON value (the same reader as every capture reader: depth
// 128, a repeated key keeps the last value in the first position).
std::optional<boost::json::value> read_data(std::string_view data) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse(data, options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string_view trim_json_space(std::string_view text) {
    while (!text.empty() && json::is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && json::is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool contains_nul(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: return has_nul(value.get_string());
        case boost::json::kind::array:
            for (const auto& element : value.get_array())
                if (contains_nul(element)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& member : value.get_object()) {
                if (has_nul(std::string_view(member.key().data(), member.key().size()))) return true;
                if (contains_nul(member.value())) return true;
            }
            return false;
        default: return false;
    }
}

bool contains_wide_number(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_: return wide(value.get_double());
        case boost::json::kind::array:
            for (const auto& element : value.get_array())
                if (contains_wide_number(element)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& member : value.get_object())
                if (contains_wide_number(member.value())) return true;
            return false;
        default: return false;
    }
}

void normalize(boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            auto& text = value.get_string();
            if (has_nul(text)) text = replace_nul(text);
            return;
        }
        case boost::json::kind::array:
            for (auto& element : value.get_array()) normalize(element);
            return;
        case boost::json::kind::object: normalize_object(value.get_object()); return;
        default: return;
    }
}

std::optional<std::string> lossless_projection(boost::json::value& value) {
    if (!contains_nul(value)) return std::nullopt;
    // Must come before normalize, which overwrites the NULs this text has to preserve.
    std::string text = encode::compact_json(value);
    normalize(value);
    return text;
}

std::pair<boost::json::array, SourceList> data_frames_with_sources(std::string_view body) {
    boost::json::array frames;
    SourceList sources;
    std::string data;
    // Kept apart from data being empty: a bare "data:" line followed by a blank line still makes a
    // frame, while a blank line alone makes none.
    bool has_data = false;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = body.find('\n', at);
        // Bytes after the last line feed are an unfinished line.
        if (end == std::string_view::npos) break;
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (has_data) {
                if (auto value = read_data(data)) {
                    // The size before the push is the index this frame is about to get, and the
                    // value must be checked before it is moved away.
                    if (contains_wide_number(*value)) sources.emplace_back(frames.size(), data);
                    frames.push_back(std::move(*value));
                } else {
                    frames.emplace_back(utf8::lossy(data));
                }
            }
            data.clear();
            has_data = false;
            continue;
        }
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // Several data lines form one text: "data: [1," and "data: 2]" give "[1,\n2]", which reads
        // as a single array.
        if (has_data) data += '\n';
        data += line;
        has_data = true;
    }
    // Data still pending here had no closing blank line, so its event is left out.
    return {std::move(frames), std::move(sources)};
}

std::string source_frames(const boost::json::array& frames, const SourceList& sources) {
    std::vector<const std::string*> by_frame(frames.size(), nullptr);
    // The pointers refer into sources and last only for this call. An index past the frames is
    // ignored, and for a repeated index the later text wins.
    for (const auto& [index, text] : sources)
        if (index < frames.size()) by_frame[index] = &text;
    std::string out = "[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) out += ',';
        if (by_frame[i]) {
            // Only the outer white space goes; number spelling and inner spacing stay as received.
            // Source " 1e30 " for frame 0 and a second frame true give [1e30,true].
            out += trim_json_space(*by_frame[i]);
        } else {
            encode::append_json(out, frames[i]);
        }
    }
    out += ']';
    return out;
}

}  // namespace qvn::capture::response
