// The parsed `config_json` of serve.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::server {

struct ServeConfig {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t max_active_requests = 64;
    double request_timeout_seconds = 120.0;
    double connect_timeout_seconds = 5.0;
    bool public_upstreams_only = false;
    double time_to_first_byte_seconds = 15.0;
    double time_to_first_byte_seconds_per_million_input_tokens = 240.0;
    double time_to_first_token_seconds = 120.0;
    double pre_first_byte_budget_seconds = 90.0;
    std::uint64_t callback_permits = 4;
    bool native_usage_enabled = true;
    double graceful_timeout_seconds = 10.0;
    // Object form only: the HTTP server's bounds on its clients' connections.
    double header_timeout_seconds = 30.0;
    double idle_timeout_seconds = 75.0;
    double body_timeout_seconds = 60.0;
    std::uint64_t max_connections = 0;  // 0: derived from the descriptor limit
    // Object form only: request-body bytes held in memory across the process; 0 takes
    // kDefaultBodyMemoryFactor times the largest body a route reads.
    std::uint64_t request_body_memory_bytes = 0;
    // Object form only: peers whose forwarded client-address headers are believed.
    std::vector<std::string> trusted_proxy_networks = {"127.0.0.0/8", "::1/128"};
};

// Largest permit count the admission semaphore holds.
inline constexpr std::uint64_t kMaxAdmissionPermits = 2'305'843'009'213'693'951ULL;
// Largest seconds value accepted for any duration key: deadlines computed from it must
// stay far inside the steady clock's range.
inline constexpr double kMaxDurationSeconds = 4'000'000'000.0;
// Bridge threads are real threads: a larger count is a configuration error, not a request.
inline constexpr std::uint64_t kMaxCallbackPermits = 4096;
// Request-body bytes held at once, at most (one semaphore permit a byte).
inline constexpr std::uint64_t kMaxBodyMemoryBytes = 2'305'843'009'213'693'951ULL;
// The default bound on request-body bytes held: this many of the largest body a route reads.
inline constexpr std::uint64_t kDefaultBodyMemoryFactor = 4;
// Each connection is a file descriptor, an int.
inline constexpr std::uint64_t kMaxConnections = 2'147'483'647;

// Reads a JSON object or a positional JSON array of the first thirteen fields. The error is the
// reader's description (it names the key and the line and column) without the
// "invalid serve config: " prefix.
std::expected<ServeConfig, std::string> parse_serve_config(std::string_view text);

}  // namespace qvn::server
