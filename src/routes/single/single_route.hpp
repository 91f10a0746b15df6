// What the single-answer routes of images and embeddings share: the admission record they read
// (one shape, which differs only in the name of its count), the attempt loop's view of it, and
// the nine served headers of the winning rung, checked before anything is settled.
#pragma once
#include "admission/admission.hpp"
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "json/fault.hpp"
#include "rt/time.hpp"
#include "upstream/provider_client.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::single_route {

// The members every record of the family holds; the route's own count sits in the route's record.
struct Admission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    std::string exact_model_id;
    std::string route_reason;
    std::vector<waterfall::wire::DeploymentWire> route;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;

    // What the attempt loop reads of the record, with the request's deadline, provider client and
    // the client's key; it refers into this record and to the key.
    waterfall::single::LoopRequest loop_request(rt::Instant deadline,
                                                std::shared_ptr<const upstream::ProviderClient> provider,
                                                std::string_view raw_key) const;
};

inline constexpr std::size_t kFieldCount = 9;
// The position of the route's own count among the fields.
inline constexpr std::size_t kCountField = 6;

// Reads the record whose seventh field, the count, is named `count_key` into `into`: an object
// by key (other keys ignored) or an array of exactly nine values in field order. Every field is
// required and none may be null: texts, the route's rungs, the count (0 to 2^64 - 1) and the two
// attempt limits (0 to 2^32 - 1) as integers written without fraction or exponent. The result is
// the count; a refusal names the member at fault ("route[1].url"), and is never shown to a client.
std::expected<std::uint64_t, json::Fault> read_admission(const boost::json::value& value, std::string_view count_key,
                                                         Admission& into);
// The same reader for the reply of `method`: a refusal writes the diagnostic line naming the
// member at fault (`json::write_refused_reply`), and its reader's text is the error.
std::expected<std::uint64_t, std::string> read_admission(std::string_view method, const boost::json::value& value,
                                                         std::string_view count_key, Admission& into);

// x-request-id, x-gateway-alias, x-gateway-alias-revision, x-gateway-canonical-model,
// x-gateway-provider and x-gateway-deployment of the rung at the route depth (empty texts when
// the route has no such rung), x-gateway-route-depth, x-gateway-route-reason, then
// x-client-request-id when the request carried one, in that order. A value that cannot be a
// header value fails with the attempt wire-contract failure (class internal).
std::expected<admission::HeaderList, errors::Failure> served_headers(const Admission& admission,
                                                                     std::size_t route_depth,
                                                                     const std::optional<std::string>& client_request_id);

}  // namespace qvn::single_route
