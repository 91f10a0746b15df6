// The response tap and the routes' capture hooks over a collector.
#pragma once
#include "capture/record/response.hpp"
#include "http/response.hpp"
#include "routes/capture_hooks.hpp"
#include "rt/time.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvn::capture::collector {
class Collector;
}

namespace qvn::capture::response {

inline constexpr std::string_view kPersistenceFailed = "capture persistence failed";

// The error a tapped body ends with when its capture could not be handed over: the client's
// body then ends without its normal end.
class PersistenceFailed : public std::runtime_error {
public:
    PersistenceFailed() : std::runtime_error(std::string(kPersistenceFailed)) {}
};

// The response with its body tapped when the request has a capture entry not tapped yet; the
// head is unchanged and the client receives the same bytes (a whole body goes out as one piece
// of a stream). The end of a tapped body hands what it kept to the collector without blocking a
// thread; with a synchronous delivery the body's end waits for the destination's acknowledgement
// until `deadline` (the request's), and ends with "capture persistence failed" without it.
http::Response capture_response(const std::shared_ptr<collector::Collector>& collector, std::string_view request_id,
                                http::Response response, rt::Instant deadline);

// The routes' capture hooks over a collector: responses are tapped, the winner is checkpointed
// and observed, and log-probabilities are asked for where the route may inject them.
std::shared_ptr<const capture_hooks::CaptureHooks> hooks(std::shared_ptr<collector::Collector> collector);

}  // namespace qvn::capture::response
