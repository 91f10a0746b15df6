/*
 * Converts header fields between the session's callbacks and Headers. Request fields come in one
 * at a time, with a running size kept in the head; the declared length is read from the finished
 * list. A response's list is built in one pass that filters out what HTTP/2 cannot carry.
 */
#include "http/h2_headers.hpp"

#include "base/ascii.hpp"

#include <charconv>

namespace qvn::http {

bool take_h2_request_field(H2RequestHead& head, std::string_view name, std::string_view value, std::size_t limit) {
    // Counted before the check and for dropped pseudo-headers too, so once over the limit the list
    // stays over. ":method" with "GET" costs 7 + 3 + 32 = 42.
    head.field_bytes += name.size() + value.size() + 32;
    if (head.field_bytes > limit) return false;
    if (name == ":method") head.method = value;
    else if (name == ":path") head.path = value;
    else if (!name.empty() && name.front() != ':') head.headers.append(std::string(name), std::string(value));
    return true;
}

std::optional<std::uint64_t> h2_declared_length(const Headers& headers) {
    auto declared = headers.first("content-length");
    if (!declared) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), v);
    // Requiring the parse to reach the end rejects "12a", which stops at the "a"; an empty or
    // overflowing value sets ec.
    if (ec != std::errc() || p != declared->data() + declared->size()) return std::nullopt;
    return v;
}

bool h2_connection_specific(std::string_view name) {
    return ascii::iequals(name, "connection") || ascii::iequals(name, "keep-alive") ||
           ascii::iequals(name, "proxy-connection") || ascii::iequals(name, "transfer-encoding") ||
           ascii::iequals(name, "upgrade") || ascii::iequals(name, "te") || ascii::iequals(name, "content-length");
}

std::vector<std::pair<std::string, std::string>> h2_response_fields(unsigned status, const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Room for the content-length the session may add.
    fields.reserve(headers.size() + 2);
    // Goes first because HTTP/2 requires pseudo-headers before regular fields.
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& h : headers) {
        if (h2_connection_specific(h.name) || !valid_header_name(h.name) || !valid_header_value(h.value)) continue;
        // HTTP/2 refuses white space around a value; HTTP/1.1 readers strip it, so this is the
        // value they see as well.
        std::string_view value = h.value;
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        fields.emplace_back(ascii::lower(h.name), std::string(value));
    }
    return fields;
}

}  // namespace qvn::http
