/*
 * Reads the admission record the single-answer routes share, gives the attempt loop its view of it
 * and builds the headers that describe the rung that answered. Field positions come from one enum,
 * which must agree with the list of names in the reader. The record filled by the reader later
 * serves both `loop_request`, for the limits and the route, and `served_headers`, for the texts
 * and the rung at a given depth.
 */
#include "routes/single/single_route.hpp"

#include "http/headers.hpp"
#include "json/record.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <array>
#include <utility>

namespace qvn::single_route {

namespace {

// Each value is a position in the record and in the `names` array, so a new or moved field must
// change in both places. `count` is the position of the route's own count, not the number of
// fields.
enum Field : std::size_t {
    request_id,
    alias,
    alias_revision_id,
    exact_model_id,
    route_reason,
    route,
    count,
    maximum_total_attempts,
    maximum_same_deployment_attempts,
};
static_assert(Field::count == kCountField);

}  // namespace

waterfall::single::LoopRequest Admission::loop_request(rt::Instant deadline,
                                                       std::shared_ptr<const upstream::ProviderClient> provider,
                                                       std::string_view raw_key) const {
    waterfall::single::LoopRequest request;
    request.deadline = deadline;
    request.provider = std::move(provider);
    // The alias, its revision, the exact model and the route reason are not passed on;
    // `served_headers` reads them from the record instead.
    request.request_id = request_id;
    request.raw_key = raw_key;
    request.route = route;
    request.maximum_total_attempts = maximum_total_attempts;
    request.maximum_same_deployment_attempts = maximum_same_deployment_attempts;
    return request;
}

std::expected<std::uint64_t, json::Fault> read_admission(const boost::json::value& value, std::string_view count_key,
                                                         Admission& into) {
    // The order must be that of `Field`. For the images route, `names[6]` is "image_count".
    const std::array<std::string_view, kFieldCount> names = {
        "request_id", "alias", "alias_revision_id", "exact_model_id", "route_reason", "route",
        count_key,    "maximum_total_attempts", "maximum_same_deployment_attempts"};
    const json::RecordShape shape{"a single-answer admission", names, kFieldCount};
    auto record = json::Record::open(value, shape);
    if (!record) return std::unexpected(json::fault_of(std::move(record.error())));
    std::uint64_t counted = 0;
    json::Assign assign;
    assign(into.request_id, record->text(Field::request_id))
        (into.alias, record->text(Field::alias))
        (into.alias_revision_id, record->text(Field::alias_revision_id))
        (into.exact_model_id, record->text(Field::exact_model_id))
        (into.route_reason, record->text(Field::route_reason));
    // The rungs are read only when the five texts were good, so `assign.fail` is not reached with
    // an earlier fault already held.
    if (assign.ok()) {
        auto rungs = record->required(Field::route);
        if (!rungs) {
            assign.fail(std::move(rungs.error()));
        } else {
            // The field name goes along so that a fault inside a rung can be reported under
            // "route".
            assign(names[Field::route], into.route, waterfall::wire::read_route_located(**rungs));
        }
    }
    assign(counted, record->u64(Field::count))
        (into.maximum_total_attempts, record->u32(Field::maximum_total_attempts))
        (into.maximum_same_deployment_attempts, record->u32(Field::maximum_same_deployment_attempts));
    // On a refusal `into` may already be partly filled, so the caller has to discard it.
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return counted;
}

std::expected<std::uint64_t, std::string> read_admission(std::string_view method, const boost::json::value& value,
                                                         std::string_view count_key, Admission& into) {
    auto read = read_admission(value, count_key, into);
    if (!read) {
        // The diagnostic is written first, because the next line moves the text out of the fault.
        json::write_refused_reply(method, read.error());
        return std::unexpected(std::move(read.error().text));
    }
    return *read;
}

std::expected<admission::HeaderList, errors::Failure> served_headers(const Admission& admission,
                                                                     std::size_t route_depth,
                                                                     const std::optional<std::string>& client_request_id) {
    // Depth counts from 0: with two rungs, 1 picks the second and 2 picks none. The depth header
    // then still says 2, beside an empty provider and deployment.
    const auto* rung = route_depth < admission.route.size() ? &admission.route[route_depth] : nullptr;
    admission::HeaderList headers;
    // Room for the eight headers added below in any case and the optional client request id.
    headers.reserve(kFieldCount);
    auto add = [&](std::string_view name, std::string_view value) {
        // Both texts are copied, so a temporary such as the one from `std::to_string` can be
        // passed in.
        headers.emplace_back(std::string(name), std::string(value));
    };
    add(admission::kRequestIdHeader, admission.request_id);
    add(admission::kAliasHeader, admission.alias);
    add(admission::kAliasRevisionHeader, admission.alias_revision_id);
    add(admission::kCanonicalModelHeader, admission.exact_model_id);
    add(admission::kProviderHeader, rung ? std::string_view(rung->provider) : std::string_view());
    add(admission::kDeploymentHeader, rung ? std::string_view(rung->deployment_id) : std::string_view());
    add(admission::kRouteDepthHeader, std::to_string(route_depth));
    add(admission::kRouteReasonHeader, admission.route_reason);
    if (client_request_id) add(admission::kClientRequestIdHeader, *client_request_id);
    // The client's own request id is checked like the other values, and one bad value drops the
    // whole list.
    for (const auto& [name, value] : headers) {
        if (!http::valid_header_value(value)) {
            return std::unexpected(
                errors::Failure::make(errors::FailureClass::internal, std::string(waterfall::kWireContractMessage)));
        }
    }
    return headers;
}

}  // namespace qvn::single_route
