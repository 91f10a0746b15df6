/*
 * Writes and reads JSON texts only: there is no I/O here and no state is kept between calls. A
 * writer starts with an open brace, appends members through one helper that places the commas, and
 * closes the brace last. A reader parses the text once, takes the state tag out of it and passes
 * the same object to the code for that state. It returns either a completely filled value or an
 * error text, so callers never see a half-read reply.
 */
#include "waterfall/cache/messages.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace qvn::waterfall::attempt::google_cache {
namespace {

namespace bj = boost::json;

// The comma rule rests on the length: a text of one character is just the opening brace, so the
// first member gets no comma and each later one does. The text must therefore start as a single
// "{" before the first call.
void key(std::string& out, std::string_view name) {
    out += out.size() == 1 ? "" : ",";
    encode::append_json_string(out, name);
    out += ':';
}

// Callers pass raw text without quotes, since name and value both go through the JSON string
// writer.
void text_member(std::string& out, std::string_view name, std::string_view value) {
    key(out, name);
    encode::append_json_string(out, value);
}

// The digits go out unquoted: a total_tokens of 4096 is written as "total_tokens":4096. The 64-bit
// parameter lets the 16-bit HTTP status and the token count share this writer.
void number_member(std::string& out, std::string_view name, std::uint64_t value) {
    key(out, name);
    out += std::to_string(value);
}

// The four members every report starts with.
std::string report_head(std::string_view request_id, std::string_view deployment_id, std::string_view operation_id,
                        std::string_view outcome) {
    // The brace stays open on return; the caller appends its own members and must close the
    // object.
    std::string out = "{";
    text_member(out, "request_id", request_id);
    text_member(out, "deployment_id", deployment_id);
    text_member(out, "operation_id", operation_id);
    text_member(out, "outcome", outcome);
    return out;
}

// A required member of any JSON type, null included.
std::expected<bj::value, std::string> any_value(const bj::object& object, std::string_view name) {
    // The value is copied, so it outlives the parsed reply. A null payload passes here, so code
    // that needs an object must test for one, as count_tokens does.
    const auto* value = object.if_contains(name);
    if (value == nullptr) return std::unexpected(json::missing_field(name));
    return *value;
}

// Adds no range check of its own; expiry limits are compared later, where the provider's answer is
// judged.
std::expected<double, std::string> required_number(const bj::object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    if (value == nullptr) return std::unexpected(json::missing_field(name));
    return json::read_number(*value, name);
}

// Absent: the default; null or another type: unreadable.
std::expected<std::uint64_t, std::string> u64_or(const bj::object& object, std::string_view name,
                                                 std::uint64_t absent) {
    const auto* value = object.if_contains(name);
    if (value == nullptr) return absent;
    return json::read_u64(*value, name);
}

// A grant counts only as a whole: the renewal sends expire_time and measures the provider's answer
// against expires_at. That the two name the same instant is not checked here.
std::expected<RenewGrant, std::string> read_grant(const bj::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::unexpected(json::invalid_type("renew", "an object", value));
    RenewGrant grant;
    // One ok() test after the chain covers every member read in it, so the grant must not be used
    // before that test.
    json::Assign assign;
    assign(grant.operation_id, json::required_string(*object, "operation_id"))
        (grant.expires_at, required_number(*object, "expires_at"))
        (grant.expire_time, json::required_string(*object, "expire_time"));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return grant;
}

std::expected<Preparation::Ready, std::string> read_ready(const bj::object& object) {
    Preparation::Ready ready;
    json::Assign assign;
    assign(ready.resource_name, json::required_string(object, "resource_name"))
        (ready.resource_prefix, json::required_string(object, "resource_prefix"))
        (ready.payload, any_value(object, "payload"))
        (ready.expires_at, required_number(object, "expires_at"));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    // An absent or null "renew" means a ready cache without permission to extend it. A "renew"
    // that is present but malformed fails the whole preparation instead of being treated as
    // absent.
    const auto* renew = object.if_contains("renew");
    if (renew != nullptr && !renew->is_null()) {
        auto grant = read_grant(*renew);
        if (!grant) return std::unexpected(std::move(grant.error()));
        ready.renew = std::move(*grant);
    }
    return ready;
}

// Only the two measuring members may be left out, and then read as false and 0; a missing
// operation_id, resource_prefix, url, payload or expires_at makes the reply unreadable.
std::expected<Preparation::Create, std::string> read_create(const bj::object& object) {
    Preparation::Create create;
    json::Assign assign;
    assign(create.operation_id, json::required_string(object, "operation_id"))
        (create.resource_prefix, json::required_string(object, "resource_prefix"))
        (create.url, json::required_string(object, "url"))
        (create.payload, any_value(object, "payload"))
        (create.expires_at, required_number(object, "expires_at"))
        (create.measure_tokens, json::flag(object, "measure_tokens", false))
        (create.minimum_tokens, u64_or(object, "minimum_tokens", 0));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return create;
}

// The reply as one object with its "state", each key at most once anywhere.
std::expected<bj::object, std::string> tagged_object(std::string_view text, std::string& state) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error().message));
    if (!value->is_object()) return std::unexpected(json::invalid_type("reply", "an object", *value));
    auto tag = json::required_string(value->get_object(), "state");
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The caller's string is written only on success. The "state" member also stays in the object,
    // where the readers of the single states pass over it.
    state = std::move(*tag);
    return std::move(value->get_object());
}

// The message names the field but leaves out the value received.
std::string unknown_state() { return "unknown `state`"; }

}  // namespace

// These texts are the "outcome" values sent to the control plane. The switch has no default, so a
// compiler can warn about an enumerator left out; the return after it covers a value outside the
// enum.
std::string_view renew_outcome_name(RenewOutcome outcome) {
    switch (outcome) {
        case RenewOutcome::renewed: return "renewed";
        case RenewOutcome::failed: return "failed";
        case RenewOutcome::unknown: return "unknown";
    }
    return "unknown";
}

std::string_view finish_outcome_name(FinishOutcome outcome) {
    switch (outcome) {
        case FinishOutcome::not_created: return "not_created";
        case FinishOutcome::unknown: return "unknown";
        case FinishOutcome::ready: return "ready";
    }
    // The fallback claims neither that a cache exists nor that none was made.
    return "unknown";
}

// Does not use report_head, because a preparation has no operation id or outcome yet.
std::string prepare_argument(std::string_view request_id, std::string_view deployment_id) {
    std::string out = "{";
    text_member(out, "request_id", request_id);
    text_member(out, "deployment_id", deployment_id);
    out += '}';
    return out;
}

std::string renew_argument(std::string_view request_id, std::string_view deployment_id, std::string_view operation_id,
                           RenewOutcome outcome, const std::optional<std::string>& expire_time) {
    std::string out = report_head(request_id, deployment_id, operation_id, renew_outcome_name(outcome));
    // An expiry passed along with "failed" or "unknown" is dropped, so the control plane sees one
    // only for a confirmed renewal.
    if (outcome == RenewOutcome::renewed && expire_time) text_member(out, "expire_time", *expire_time);
    out += '}';
    return out;
}

std::string finish_argument(std::string_view request_id, std::string_view deployment_id, std::string_view operation_id,
                            FinishOutcome outcome, std::optional<std::uint16_t> http_status, const Created* created) {
    std::string out = report_head(request_id, deployment_id, operation_id, finish_outcome_name(outcome));
    // Status and record are independent: a reply that arrived but failed its checks has a status
    // and no record. With "unknown" and 503 the text ends in
    // "outcome":"unknown","http_status":503}.
    if (http_status) number_member(out, "http_status", *http_status);
    // The outcome is not compared with the record, so the caller must pass a record together with
    // "ready" and a null pointer otherwise.
    if (created != nullptr) {
        text_member(out, "name", created->name);
        text_member(out, "expire_time", created->expire_time);
        if (created->create_time) text_member(out, "create_time", *created->create_time);
        number_member(out, "total_tokens", created->total_tokens);
    }
    out += '}';
    return out;
}

std::expected<Preparation, std::string> read_preparation(std::string_view text) {
    std::string state;
    auto object = tagged_object(text, state);
    if (!object) return std::unexpected(std::move(object.error()));
    // The two bare states return before other members are looked at, so extra keys beside them do
    // no harm.
    if (state == "disabled") return Preparation{Preparation::Disabled{}};
    if (state == "unavailable") return Preparation{Preparation::Unavailable{}};
    if (state == "ready") {
        auto ready = read_ready(*object);
        if (!ready) return std::unexpected(std::move(ready.error()));
        return Preparation{std::move(*ready)};
    }
    if (state == "create") {
        auto create = read_create(*object);
        if (!create) return std::unexpected(std::move(create.error()));
        return Preparation{std::move(*create)};
    }
    return std::unexpected(unknown_state());
}

std::expected<Completion, std::string> read_completion(std::string_view text) {
    std::string state;
    auto object = tagged_object(text, state);
    if (!object) return std::unexpected(std::move(object.error()));
    if (state == "unavailable") return Completion{Completion::Unavailable{}};
    // The set of states is narrower than for a preparation: "create" or "disabled" is an error
    // here.
    if (state != "ready") return std::unexpected(unknown_state());
    Completion::Ready ready;
    json::Assign assign;
    assign(ready.payload, any_value(*object, "payload"))(ready.expires_at, required_number(*object, "expires_at"));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return Completion{std::move(ready)};
}

}  // namespace qvn::waterfall::attempt::google_cache
