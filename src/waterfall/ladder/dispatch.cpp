/*
 * Builds the headers for one provider call. A rung without a raw body gets a plain copy of its own
 * headers and needs no bridge. Otherwise dispatch_headers sends the request id, URL and body over
 * the bridge, and apply_signature checks the reply and lays its headers over the copy. A missing
 * bridge, a failed call and a malformed reply all end in the same signing failure, so nothing goes
 * on with unsigned headers.
 */
#include "waterfall/ladder/dispatch.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/fault.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::waterfall::dispatch {

namespace bj = boost::json;

errors::Failure signing_failed() {
    return errors::Failure::make(errors::FailureClass::provider_authentication, std::string(kSigningFailedMessage));
}

std::string sign_argument(std::string_view request_id, std::string_view url, std::string_view body) {
    bj::object argument;
    argument["request_id"] = request_id;
    argument["url"] = url;
    argument["body"] = body;
    return encode::compact_json(bj::value(std::move(argument)));
}

// Takes the headers by value, so the caller's moved-in copy is edited and returned without
// touching the rung.
std::expected<Headers, errors::Failure> apply_signature(Headers headers, std::string_view reply) {
    // The exact fault goes to write_refused_reply, while the caller sees only the general signing
    // failure.
    auto refused = [](json::Fault fault) {
        json::write_refused_reply(kSignMethod, fault);
        return std::unexpected(signing_failed());
    };
    auto parsed = json::parse_lenient(reply);
    if (!parsed) return refused(json::unreadable(std::move(parsed.error().message)));
    const auto* object = parsed->if_object();
    if (!object) return refused(json::fault_at("", "expected an object"));
    const auto* member = object->if_contains("headers");
    if (!member) return refused(json::fault_at("headers", "missing"));
    const auto* signed_headers = member->if_object();
    if (!signed_headers) return refused(json::fault_at("headers", "expected an object"));
    // Every value is checked before the first header is changed, so the overlay below can call
    // get_string without a test and a bad entry refuses the whole reply.
    for (const auto& entry : *signed_headers) {
        if (!entry.value().is_string()) {
            const std::string_view name(entry.key().data(), entry.key().size());
            return refused(json::fault_at(json::join_member("headers", name), "expected a string"));
        }
    }
    for (const auto& entry : *signed_headers) {
        const std::string_view name(entry.key().data(), entry.key().size());
        const auto& text = entry.value().get_string();
        std::string value(text.data(), text.size());
        // The comparison is case-sensitive: a reply with "X-Sig" leaves an existing "x-sig" in
        // place and adds a second entry. Of several equal names only the first is replaced.
        auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
        if (same != headers.end()) {
            same->second = std::move(value);
        } else {
            headers.emplace_back(std::string(name), std::move(value));
        }
    }
    return headers;
}

// The bridge and request id are owned by the coroutine frame, but the rung is a reference and must
// outlive the await.
boost::asio::awaitable<std::expected<Headers, errors::Failure>> dispatch_headers(std::shared_ptr<bridge::Bridge> bridge,
                                                                                 std::string request_id,
                                                                                 const wire::DeploymentWire& rung) {
    Headers headers = rung.headers;
    if (!rung.upstream_body) co_return headers;
    if (!bridge) co_return std::unexpected(signing_failed());
    std::string method(kSignMethod);
    auto argument = sign_argument(request_id, rung.url, *rung.upstream_body);
    auto reply = co_await bridge->call(std::move(method), std::move(argument));
    if (!reply) co_return std::unexpected(signing_failed());
    co_return apply_signature(std::move(headers), *reply);
}

}  // namespace qvn::waterfall::dispatch
