// Header lists as they travel: raw bytes, arrival order and duplicates kept, names looked up
// without regard to ASCII case; plus the validity tests the HTTP layer applies on output.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::http {

struct Header {
    std::string name;
    std::string value;
};

class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> init) : entries_(init) {}

    void append(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }
    void reserve(std::size_t count) { entries_.reserve(count); }
    // Removes every value of the name.
    void remove(std::string_view name);
    // The first value of the name, as received.
    std::optional<std::string_view> first(std::string_view name) const;
    // Every value of the name, in arrival order.
    std::vector<std::string_view> all(std::string_view name) const;
    bool contains(std::string_view name) const { return first(name).has_value(); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Header>& entries() const { return entries_; }

private:
    std::vector<Header> entries_;
};

// True when the comma-separated header value lists the token (ASCII case-insensitive).
bool has_token(std::string_view list, std::string_view token);

// An RFC 9110 token: one or more of !#$%&'*+-.^_`|~ digits and letters.
bool valid_header_name(std::string_view name);
// No byte below 0x20 except horizontal tab, and no 0x7F.
bool valid_header_value(std::string_view value);
// 100 to 999 inclusive.
inline bool valid_status(unsigned status) { return status >= 100 && status <= 999; }

}  // namespace qvn::http
