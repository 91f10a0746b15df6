// Host-relayed responses: the relay metadata the host hands over with the raw wire request
// body, and its decoding into the record's transport object on the delivery worker.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::capture::relay {

inline constexpr std::size_t kMaximumMetadataBytes = 65'536;
inline constexpr std::size_t kMaximumBodyBytes = 4'194'304;
inline constexpr std::uint64_t kMaximumWireRequestBytes = 3'670'016;

struct Metadata {
    std::optional<boost::json::value> wire_request;
    std::vector<std::pair<std::string, std::string>> headers;
    boost::json::value timing;
    bool relay_completed = false;
    bool client_disconnected = false;

    // The strict reader of `metadata_json`: an object of the five members or an array of the
    // five values; the error text is never shown to the host.
    static std::expected<Metadata, std::string> read(std::string_view text);
};

struct Relay {
    Metadata metadata;
    std::string body;  // the raw wire request body; empty once dropped for memory

    // The figure the byte budgets charge for the relay.
    static std::uint64_t size(const Relay& relay);
    // Drops the body for memory, marking an object wire request ("truncated", then
    // "body_dropped_for_memory").
    static void drop_body_for_memory(Relay& relay);
    // The record's transport object; consumes the relay and never fails.
    static boost::json::value decode(Relay relay);
};

}  // namespace qvn::capture::relay
