// What every answer of a text route shares, streamed or collected: the refusal rule, the
// failures of the gateway's own making, the stored form of the served headers, the head of a
// streamed answer and the publication of a keyed one.
#pragma once
#include "admission/admission.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/body.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::text_route {

// The failure settled when an answer's events cannot be encoded.
inline constexpr std::string_view kEncodeFailureMessage = "gateway could not encode the provider stream";

// Refusal text, and a refusal ending.
bool refusal_text(const events::Event& event);
bool refusal_failure(const events::Event& event);

// A refusal that ended an answer which already carried refusal text: the last event becomes a
// plain completion, and the refusal failure is handed back to be settled.
std::optional<errors::Failure> rewrite_refusal(std::vector<events::Event>& events);

// The internal failure of an answer the encoder refused.
errors::Failure encode_failure();

// The failure a stream's client is shown when the server stops under it (the gateway cancelled
// the request; its attempt is settled as cancelled).
errors::Failure stopping_failure();

// The served headers sorted by name, then value (the form stored for replay).
admission::HeaderList sorted_headers(admission::HeaderList headers);

// 200 "text/event-stream; charset=utf-8" with the served headers in their order (invalid ones
// left out) and the streamed body.
http::Response stream_head(admission::HeaderList served, std::unique_ptr<http::BodyStream> body);

// A keyed answer's record, or the answer itself: the record is published through the lease and
// the client gets it as stored; unkeyed, the body goes out with the served headers.
boost::asio::awaitable<http::Response> publish_or_answer(std::optional<replay::OwnerLease>& lease,
                                                         std::string_view content_type,
                                                         admission::HeaderList served, std::string body);

}  // namespace qvn::text_route
