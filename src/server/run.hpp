// The body of one server: start-up, serving until a stop trigger, the bounded graceful stop
// and the drain of work that outlives its handler.
#pragma once
#include "bridge/bridge.hpp"
#include "http/router.hpp"
#include "rt/runtime.hpp"
#include "server/app_state.hpp"
#include "server/config.hpp"
#include "server/shutdown_channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::server {

using RouteHook = std::function<void(http::Router& router, const AppState& state)>;

struct RunArguments {
    ServeConfig config;
    std::shared_ptr<bridge::Bridge> bridge;
    std::optional<ShutdownChannel::Receiver> shutdown;
    // Readable once SIGINT or SIGTERM came (a stop_signals::Claim's descriptor, which outlives
    // the run); -1: signals do not stop this server.
    int stop_signal_descriptor = -1;
    // Called once on the calling thread after the socket listens; its error text is the
    // exception's "<type>: <text>".
    std::function<std::expected<void, std::string>()> on_listening;
    // Adds the routes of the layers above this one (the model-serving routes), once per serve,
    // after the operational routes; whatever state those routes keep is made here.
    RouteHook add_routes;
};

// Runs on the thread that called serve (the runtime's workers serve the connections) and
// returns success or the one message serve raises.
std::expected<void, std::string> run(RunArguments arguments, rt::Runtime& runtime);

// The route table of the state, in registration order, with the 404 fallback and the 500
// internal error for a handler that throws.
std::shared_ptr<const http::Router> build_router(const AppState& state, bool native_usage_enabled,
                                                const RouteHook& add_routes = {});

// The server's provider client: the connect timeout and egress policy of the configuration.
std::expected<std::shared_ptr<const upstream::ProviderClient>, std::string> make_provider_client(
    const ServeConfig& config, std::vector<boost::asio::any_io_executor> executors);

// The stop triggers of one serve: SIGINT, SIGTERM (through the signal descriptor) and the
// channel. A signal that came before anyone waits is kept in the descriptor, which serve holds
// from before the socket listens. Fired once; safe to wait on from any number of tasks.
class StopTrigger {
public:
    // `signal_descriptor` is borrowed; -1 for none.
    StopTrigger(const boost::asio::any_io_executor& executor, std::optional<ShutdownChannel::Receiver> receiver,
                int signal_descriptor);
    ~StopTrigger();
    StopTrigger(const StopTrigger&) = delete;
    StopTrigger& operator=(const StopTrigger&) = delete;

    bool fired() const;
    // Completes once a trigger fired (at once when one already did).
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qvn::server
