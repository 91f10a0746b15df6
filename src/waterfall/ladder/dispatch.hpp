// The headers one attempt sends its provider: the rung's own, and for a rung whose body the
// control plane prepared as raw bytes, the signature headers the control plane computes for it.
#pragma once
#include "admission/wire.hpp"
#include "bridge/bridge.hpp"
#include "failures/errors.hpp"
#include "upstream/provider_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::waterfall::dispatch {

inline constexpr std::string_view kSignMethod = "sign_dispatch";
inline constexpr std::string_view kSigningFailedMessage = "provider dispatch signing failed";

// Header name → value pairs, names exactly as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Class provider_authentication, no retry on the rung, no failover.
errors::Failure signing_failed();

// {"request_id", "url", "body"}, in that order.
std::string sign_argument(std::string_view request_id, std::string_view url, std::string_view body);

// The reply's "headers" object of texts laid over the headers: each replaces the header of the
// same exact name, or is added after them. The reply's other members are ignored.
std::expected<Headers, errors::Failure> apply_signature(Headers headers, std::string_view reply);

// A copy of the rung's headers, signed through "sign_dispatch" when the rung has a raw body.
boost::asio::awaitable<std::expected<Headers, errors::Failure>> dispatch_headers(std::shared_ptr<bridge::Bridge> bridge,
                                                                                 std::string request_id,
                                                                                 const wire::DeploymentWire& rung);

}  // namespace qvn::waterfall::dispatch
