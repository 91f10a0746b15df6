#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "server/run.hpp"

#include "http/server.hpp"
#include "server/memory.hpp"
#include "server/endpoints.hpp"
#include "rt/event.hpp"
#include "upstream/network.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qvn::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long stopped tasks (see the drain) get to settle their attempts and send their last frames.
constexpr rt::Duration kStoppedTasksBound = 2s;
// Reactor states made at start, at most (about 170 bytes each).
constexpr std::size_t kMaxReservedDescriptors = 16384;

// A handler of the table: each call gets its own clone of the state.
template <class F>
http::Handler bind(const AppState& state, F handler) {
    return [state, handler](http::Request request) { return handler(state, std::move(request)); };
}

AppState make_state(const RunArguments& arguments, rt::Runtime& runtime) {
    const ServeConfig& config = arguments.config;
    AppState state;
    state.public_upstreams_only = config.public_upstreams_only;
    state.bridge = arguments.bridge;
    state.in_flight = std::make_shared<rt::TaskCounter>();
    state.activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    state.admission = rt::Semaphore::create(std::max<std::uint64_t>(config.max_active_requests, 1));
    state.body_memory = rt::Semaphore::create(config.request_body_memory_bytes > 0
                                                  ? config.request_body_memory_bytes
                                                  : kDefaultBodyMemoryFactor * incoming::kUploadBodyLimit);
    state.trusted_proxies = std::make_shared<const incoming::TrustedNetworks>(
        incoming::TrustedNetworks::parse(config.trusted_proxy_networks).value_or(incoming::TrustedNetworks::loopback()));
    state.blocking = &runtime.blocking();
    state.request_timeout = rt::seconds_saturating(config.request_timeout_seconds);
    state.time_to_first_byte = rt::seconds_saturating(std::max(config.time_to_first_byte_seconds, 0.001));
    state.time_to_first_byte_per_million_input_tokens =
        std::max(config.time_to_first_byte_seconds_per_million_input_tokens, 0.0);
    double first_token = std::min(config.time_to_first_token_seconds, 0.75 * std::max(config.request_timeout_seconds, 0.0));
    state.time_to_first_token = rt::seconds_saturating(std::max(first_token, 0.001));
    if (config.pre_first_byte_budget_seconds > 0)
        state.pre_first_byte_budget = rt::seconds_saturating(config.pre_first_byte_budget_seconds);
    return state;
}

// Serving, the bounded graceful stop and the drain; runs on the runtime.
asio::awaitable<std::expected<void, std::string>> serve_until_stopped(std::shared_ptr<http::Server> server,
                                                                      AppState state,
                                                                      std::shared_ptr<const StopTrigger> stop,
                                                                      rt::Duration graceful) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<std::string> failure;

    // The server's own run, raced against a second stop wait followed by one graceful bound.
    auto serving = [&]() -> asio::awaitable<std::expected<void, std::string>> {
        co_return co_await server->run(stop->wait());
    };
    auto bounded = [&]() -> asio::awaitable<void> {
        co_await stop->wait();
        co_await rt::sleep_for(graceful);
    };
    auto outcome = co_await (serving() || bounded());
    if (outcome.index() == 0) {
        auto& ended = std::get<0>(outcome);
        if (!ended) failure = "gateway server failed: " + ended.error();
    }
    // Otherwise the bound ran out with connections still open, and the drain starts now.

    rt::TaskCounter& in_flight = *state.in_flight;
    auto drain_until = [&in_flight](rt::Instant until) -> asio::awaitable<void> {
        while (in_flight.value() != 0 && rt::Clock::now() < until) co_await rt::sleep_for(25ms);
    };
    const bool bound_ran_out = outcome.index() == 1;
    // Requests not yet answered when the bound ran out (a collected answer, a stream before its
    // first byte) close without bytes; streams already answering go on to the drain deadline.
    if (bound_ran_out) server->cut_unanswered();
    co_await drain_until(rt::deadline_after(graceful));
    // Tasks still running when the runtime shuts down are destroyed, and what their guards owe is
    // given up: they are stopped while the bridge runs instead, and get a short bound of their
    // own to settle and tell their clients (a stream its failure frames, a WebSocket its close).
    // Their connections then close as their answers end.
    in_flight.request_stop();
    auto unfinished = [&] { return in_flight.value() != 0 || (bound_ran_out && server->open_connections() != 0); };
    const rt::Instant stopped_until = rt::deadline_after(kStoppedTasksBound);
    while (unfinished() && rt::Clock::now() < stopped_until) co_await rt::sleep_for(25ms);
    if (unfinished()) {
        // Connections still open (a client that does not read its answer's end, say) would be
        // destroyed with the runtime too: they are closed now, while the bridge runs, so that
        // what their guards owe (an abandon, a settlement) is sent, in tasks the drain waits for.
        // A settlement still retrying gets this second bound too, which covers its schedule.
        if (bound_ran_out) server->abort_connections();
        const rt::Instant until = rt::deadline_after(kStoppedTasksBound);
        while (server->open_connections() != 0 && rt::Clock::now() < until) co_await rt::sleep_for(25ms);
        co_await drain_until(until);
    }
    // A host call still running may open work whose caller has gone (an admission, a granted
    // attempt): its answer's orphan action closes it through the bridge. The host is waited for
    // (serve would wait for it anyway), then what its answers owe gets a bound of its own.
    if (state.bridge && state.bridge->calls_under_way() != 0) {
        while (state.bridge->calls_under_way() != 0) co_await rt::sleep_for(25ms);
        co_await drain_until(rt::deadline_after(kStoppedTasksBound));
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::optional<rt::Instant> pre_first_byte_deadline(const AppState& state, rt::Instant deadline) {
    if (!state.pre_first_byte_budget) return std::nullopt;
    rt::Instant start = deadline - state.request_timeout;
    rt::Instant budgeted = rt::deadline_after(*state.pre_first_byte_budget, start);
    return std::min(deadline, budgeted);
}

namespace {

// The CA of the end-to-end tests' TLS provider, which plays the providers' own hosts (the only
// ones the explicit cache serves). Only a library defining this symbol, loaded into the process
// by those tests, supplies it: no configuration key or environment variable stands in for it,
// and a server limited to public upstreams ignores it.
std::optional<std::string> test_provider_ca_file() {
    using Hook = const char* (*)();
    auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "qvn_test_provider_ca_file"));
    const char* path = hook ? hook() : nullptr;
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::string(path);
}

}  // namespace

std::expected<std::shared_ptr<const upstream::ProviderClient>, std::string> make_provider_client(
    const ServeConfig& config, std::vector<asio::any_io_executor> executors) {
    upstream::network::ClientSettings settings;
    settings.connect_timeout_seconds = config.connect_timeout_seconds;
    settings.public_upstreams_only = config.public_upstreams_only;
    if (!config.public_upstreams_only) settings.ca_file = test_provider_ca_file();
    auto client = upstream::network::UpstreamClient::create(std::move(executors), std::move(settings));
    if (!client) return std::unexpected(client.error());
    return std::make_shared<const upstream::network::UpstreamClient>(std::move(*client));
}

std::shared_ptr<const http::Router> build_router(const AppState& state, bool native_usage_enabled,
                                                const RouteHook& add_routes) {
    auto router = std::make_shared<http::Router>();
    // No route waits for its request body past the request's deadline, nor for room for it.
    router->body_time_limit(state.request_timeout);
    router->body_memory(state.body_memory);
    router->get("/v1/models", bind(state, models));
    router->get("/v1/models/{model_id}", bind(state, model_detail));
    router->get("/health/live", bind(state, health_live));
    router->get("/health/ready", bind(state, health_ready));
    router->get("/metrics.json", bind(state, metrics_json));
    router->get("/metrics", bind(state, metrics_text));
    if (native_usage_enabled) {
        router->get("/usage.json", bind(state, usage_json));
        router->get("/usage", bind(state, usage_page));
    }
    if (add_routes) add_routes(*router, state);
    router->fallback(bind(state, unknown_route));
    // The http layer writes the diagnostic line; the answer is the generic public error.
    router->on_handler_exception([] { return respond::error_response(respond::internal_error()); });
    return router;
}

struct StopTrigger::State {
    explicit State(const asio::any_io_executor& executor) : signals(executor) {}
    // A copy of the claim's descriptor, so that closing it here leaves the claim's alone.
    asio::posix::stream_descriptor signals;
    std::shared_ptr<rt::Event> fired = std::make_shared<rt::Event>();
    std::optional<ShutdownChannel::Receiver> receiver;
};

StopTrigger::StopTrigger(const asio::any_io_executor& executor, std::optional<ShutdownChannel::Receiver> receiver,
                         int signal_descriptor)
    : state_(std::make_shared<State>(executor)) {
    const int copy = signal_descriptor >= 0 ? ::fcntl(signal_descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    boost::system::error_code ec;
    if (copy >= 0) state_->signals.assign(copy, ec);
    if (ec) ::close(copy);
    if (copy >= 0 && !ec) {
        // Readable for good once a signal came: nothing reads the byte, so every wait sees it.
        state_->signals.async_wait(asio::posix::descriptor_base::wait_read,
                                   [fired = state_->fired](const boost::system::error_code& error) {
                                       if (!error) fired->set();
                                   });
    }
    if (receiver) {
        state_->receiver.emplace(*receiver);
        state_->receiver->on_requested([fired = state_->fired] { fired->set(); });
    }
}

StopTrigger::~StopTrigger() {
    // The pending wait ends cancelled and sets nothing.
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
    state_->signals.close(ignored);
}

bool StopTrigger::fired() const { return state_->fired->is_set(); }

asio::awaitable<void> StopTrigger::wait() const {
    std::shared_ptr<rt::Event> fired = state_->fired;
    co_await fired->wait();
}

std::expected<void, std::string> run(RunArguments arguments, rt::Runtime& runtime) {
    const ServeConfig config = arguments.config;
    AppState state = make_state(arguments, runtime);
    auto provider = make_provider_client(config, runtime.executors());
    if (!provider) return std::unexpected("failed to construct the provider client: " + provider.error());
    state.provider = std::move(*provider);

    std::size_t permits = state.admission->capacity();
    // The provider client's spare transfer handles go first, so that their buffers are free
    // memory by the time it is returned.
    asio::co_spawn(runtime.executor(),
                   memory::reclaim_when_idle({state.admission, permits, state.in_flight, state.activity},
                                             runtime.blocking(), std::chrono::seconds(5),
                                             [provider = state.provider] {
                                                 provider->release_idle_resources();
                                                 memory::release_free_memory();
                                             }),
                   asio::detached);

    // Armed before the socket listens: a signal from then on, even while on_listening runs, stops
    // the server gracefully rather than with the default action.
    auto stop = std::make_shared<const StopTrigger>(runtime.executor(), std::move(arguments.shutdown),
                                                    arguments.stop_signal_descriptor);

    auto router = build_router(state, config.native_usage_enabled, arguments.add_routes);
    http::ServerOptions options;
    options.host = config.host;
    options.port = config.port;
    options.workers = runtime.executors();
    // A streamed request holds two sockets (the client's and the provider's).
    options.reserved_descriptors = std::min(2 * permits, kMaxReservedDescriptors);
    options.header_timeout = rt::seconds_saturating(std::max(config.header_timeout_seconds, 0.001));
    options.idle_timeout = rt::seconds_saturating(std::max(config.idle_timeout_seconds, 0.001));
    options.body_timeout = rt::seconds_saturating(std::max(config.body_timeout_seconds, 0.001));
    options.max_connections = static_cast<std::size_t>(config.max_connections);
    auto server = http::Server::bind(runtime.executor(), router, options);
    router.reset();
    if (!server) {
        return std::unexpected("failed to bind " + config.host + ":" + std::to_string(config.port) + ": " +
                               server.error());
    }
    if (arguments.on_listening) {
        auto called = arguments.on_listening();
        if (!called) return std::unexpected("on_listening callback failed: " + called.error());
    }
    rt::Duration graceful = rt::seconds_saturating(std::max(config.graceful_timeout_seconds, 0.1));
    auto result = runtime.block_on(
        serve_until_stopped(std::move(*server), std::move(state), stop, graceful));
    if (!result) return std::unexpected("gateway server failed: " + result.error());
    return std::move(*result);
}

}  // namespace qvn::server
