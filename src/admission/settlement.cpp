/*
 * Builds the JSON arguments that report how an attempt or a request ended, and delivers them over
 * the bridge with retries. `settle_argument` writes the base object as compact text;
 * `tier_provenance` and `disconnect_provenance` take such finished text, reopen it at its closing
 * brace and append members, so they run after it and the order of the calls is the order of the
 * keys. `deliver` and `deliver_for_reply` are thin wrappers around `deliver_after`, which holds
 * the one retry loop. When that loop runs out of tries it passes the same method and argument to
 * `give_up`, which counts the loss and parses the argument back to log what identifies it.
 */
#include "admission/settlement.hpp"

#include "base/calendar.hpp"
#include "bridge/metrics.hpp"
#include "json/diag.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/time.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace qvn::settlement {

namespace {

namespace json = boost::json;

// An absent count is written as null, not left out, so a reader can tell a count nobody reported
// from a reported 0.
void optional_count(encode::ObjectText& o, std::string_view key, const std::optional<std::uint64_t>& count) {
    if (count) {
        o.unsigned_number(key, *count);
    } else {
        o.null(key);
    }
}

void usage_member(encode::ObjectText& o, const std::optional<events::Usage>& usage) {
    if (!usage) {
        o.null("usage");
        return;
    }
    encode::ObjectText u;
    optional_count(u, "input_tokens", usage->input_tokens);
    optional_count(u, "output_tokens", usage->output_tokens);
    optional_count(u, "cached_input_tokens", usage->cached_input_tokens);
    optional_count(u, "cache_creation_input_tokens", usage->cache_creation_input_tokens);
    optional_count(u, "cache_creation_1h_input_tokens", usage->cache_creation_1h_input_tokens);
    optional_count(u, "reasoning_tokens", usage->reasoning_tokens);
    // Unlike the counts above, this key is left out when there is no value; it does not become
    // null.
    if (usage->billed_units) u.value("billed_units", usage->billed_units->to_json());
    // The nested object is completed as text first and then inserted as it stands; writing it as a
    // string member would quote it.
    o.raw("usage", std::move(u).take());
}

// Absent optional parts become null, so the key set is the same for each failure.
// `decision_provider_rejected` is not among these members: `settle_argument` writes it at the top
// level.
void failure_member(encode::ObjectText& o, const std::optional<errors::Failure>& failure) {
    if (!failure) {
        o.null("failure");
        return;
    }
    encode::ObjectText f;
    f.string("failure_class", errors::failure_class_name(failure->failure_class));
    f.string("safe_message", failure->safe_message);
    f.string_or_null("provider_detail", failure->provider_detail);
    if (failure->refusal_reason) {
        f.string("refusal_reason", errors::refusal_reason_name(*failure->refusal_reason));
    } else {
        f.null("refusal_reason");
    }
    f.boolean("customer_owned", failure->customer_owned);
    if (failure->retry_after_seconds) {
        f.unsigned_number("retry_after_seconds", *failure->retry_after_seconds);
    } else {
        f.null("retry_after_seconds");
    }
    o.raw("failure", std::move(f).take());
}

// The words sent differ from the enumerator names, so renaming a state must not change them. The
// switch has no default, which lets a compiler warn about an unhandled state; the return after it
// covers a value outside the enumerators.
std::string_view resolution_name(service_tier::ServiceTierObservation::State state) {
    using State = service_tier::ServiceTierObservation::State;
    switch (state) {
        case State::unobserved: return "missing";
        case State::consistent: return "confirmed";
        case State::unrecognized: return "unknown";
        case State::conflicting: return "conflicting";
    }
    return "missing";
}

// Reopens the compact text of an object for one more member, up to its value; false (and the
// text untouched) when the text is no object.
bool open_member(std::string& object_text, std::string_view key) {
    // Only the last byte is looked at, so the text has to be compact: an object followed by white
    // space counts as no object and gets no member.
    if (object_text.empty() || object_text.back() != '}') return false;
    object_text.pop_back();
    // An empty object is down to a lone `{` here, size 1, and takes no comma; `{"a":1` is longer
    // and needs one before the next key.
    if (object_text.size() > 1) object_text.push_back(',');
    encode::append_json_string(object_text, key);
    object_text.push_back(':');
    return true;
}

// Appends one member to the compact text of an object.
void append_member(std::string& object_text, std::string_view key, const json::value& value) {
    if (!open_member(object_text, key)) return;
    encode::append_json(object_text, value);
    object_text.push_back('}');
}

// The same with the value given as compact JSON text.
void append_raw_member(std::string& object_text, std::string_view key, std::string_view value_text) {
    // The value text is appended unchecked, so the caller owes one complete JSON value.
    if (!open_member(object_text, key)) return;
    object_text += value_text;
    object_text.push_back('}');
}

}  // namespace

errors::Failure cancelled_failure() {
    return errors::Failure::make(errors::FailureClass::cancelled, std::string(kCancelledMessage));
}

// Splits the seconds into whole days, which the calendar turns into a date, and the rest of the
// day. For example 90061 seconds and 250000000 nanoseconds give day 1 and 3661 seconds, so
// "1970-01-02T01:01:01.250+00:00".
std::string first_token_at_text(observation::WallTime time) {
    constexpr std::int64_t kSecondsPerDay = 86'400;
    // Must come before the division: C++ truncates toward zero, so a negative time would leave a
    // negative remainder. With the clamp `of_day` stays within 0 to 86399.
    if (time.seconds < 0) time = observation::WallTime{};
    const std::int64_t days = time.seconds / kSecondsPerDay;
    const std::int64_t of_day = time.seconds % kSecondsPerDay;
    const auto date = calendar::date_from_days(days);
    // Digits written directly: every settlement with output carries this text.
    std::string text;
    // The text is 29 characters long with a four-digit year, so it fits without growing.
    text.reserve(32);
    // Pads with zeros on the left up to `width` and never cuts: 7 at width 2 gives "07", while a
    // five-digit year keeps its five digits. A 64-bit value has at most 20 digits, so the buffer
    // suffices and the conversion's error code needs no check.
    const auto digits = [&text](std::uint64_t value, std::size_t width) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        const auto length = static_cast<std::size_t>(end - buffer);
        if (length < width) text.append(width - length, '0');
        text.append(buffer, length);
    };
    digits(static_cast<std::uint64_t>(date.year), 4);
    text += '-';
    digits(date.month, 2);
    text += '-';
    digits(date.day, 2);
    text += 'T';
    digits(static_cast<std::uint64_t>(of_day / 3600), 2);
    text += ':';
    digits(static_cast<std::uint64_t>(of_day / 60 % 60), 2);
    text += ':';
    digits(static_cast<std::uint64_t>(of_day % 60), 2);
    text += '.';
    // Integer division cuts the milliseconds instead of rounding: 999999999 nanoseconds give 999,
    // never a four-digit 1000 that would need a carry into the seconds.
    digits(time.nanoseconds % 1'000'000'000U / 1'000'000U, 3);
    text += "+00:00";
    return text;
}

// The first twelve keys are written for every attempt, with null standing for an absent value;
// only the two search counts at the end can be missing.
std::string settle_argument(std::string_view request_id, std::string_view attempt_id, std::string_view outcome,
                            const std::optional<events::Usage>& usage, const std::vector<std::string>& tool_names,
                            const std::optional<errors::Failure>& failure, bool finalize, bool opened,
                            const std::optional<observation::WallTime>& first_token_at,
                            const std::optional<json::object>& rate_limit_headers,
                            const std::optional<std::string>& upstream_provider, std::uint32_t web_search_requests,
                            std::uint32_t tool_search_requests) {
    // Written member by member: the settlement is sent for every attempt.
    encode::ObjectText o;
    o.string("request_id", request_id);
    o.string("attempt_id", attempt_id);
    o.string("outcome", outcome);
    usage_member(o, usage);
    {
        std::string tools = "[";
        for (const auto& name : tool_names) {
            // The text starts as the bracket alone, so a size above 1 means a name is already in
            // it. No names give `[]`.
            if (tools.size() > 1) tools += ',';
            encode::append_json_string(tools, name);
        }
        tools += ']';
        o.raw("tool_names", tools);
    }
    failure_member(o, failure);
    o.boolean("finalize", finalize);
    o.boolean("opened", opened);
    o.boolean("decision_provider_rejected", failure ? failure->decision_provider_rejected : false);
    if (first_token_at) {
        o.string("first_token_at", first_token_at_text(*first_token_at));
    } else {
        o.null("first_token_at");
    }
    if (rate_limit_headers) {
        o.value("rate_limit_headers", *rate_limit_headers);
    } else {
        o.null("rate_limit_headers");
    }
    o.string_or_null("upstream_provider", upstream_provider);
    // A search count goes out only on a finalizing settlement and only when it is not zero, so a
    // missing key can mean either a zero count or an attempt that does not finalize.
    if (finalize && web_search_requests != 0) o.unsigned_number("web_search_requests", web_search_requests);
    if (finalize && tool_search_requests != 0) o.unsigned_number("tool_search_requests", tool_search_requests);
    return std::move(o).take();
}

// Takes the text by value and returns it extended: `{"a":1}` with no tier and state `unobserved`
// becomes `{"a":1,"service_tier":{"served":null,"resolution":"missing"}}`. Text that is no object
// comes back unchanged.
std::string tier_provenance(std::string settle, const service_tier::ServiceTierObservation& tier) {
    // Written as text: every settlement with output carries it.
    std::string member = "{\"served\":";
    if (tier.tier) {
        encode::append_json_string(member, *tier.tier);
    } else {
        member += "null";
    }
    member += ",\"resolution\":";
    encode::append_json_string(member, resolution_name(tier.state));
    member += '}';
    append_raw_member(settle, "service_tier", member);
    return settle;
}

std::string disconnect_provenance(std::string settle, bool dispatched, bool usage_incomplete,
                                  const observation::StreamedOutput& streamed) {
    append_member(settle, "dispatched", json::value(dispatched));
    append_member(settle, "usage_incomplete_due_to_disconnect", json::value(usage_incomplete));
    // The overflow counts travel beside the text and reasoning they belong to. With complete usage
    // `streamed` is not read at all.
    if (usage_incomplete) {
        json::object o;
        o["text"] = streamed.text;
        o["reasoning"] = streamed.reasoning;
        o["text_overflow_chars"] = streamed.text_overflow_chars;
        o["reasoning_overflow_chars"] = streamed.reasoning_overflow_chars;
        o["images"] = streamed.images;
        append_member(settle, "streamed_output", o);
    }
    return settle;
}

// Reports just the class and the safe message; the provider detail and the other members that
// `failure_member` writes for a settlement are left out.
std::string abandon_argument(std::string_view request_id, const errors::Failure& failure) {
    json::object f;
    f["failure_class"] = errors::failure_class_name(failure.failure_class);
    f["safe_message"] = failure.safe_message;
    json::object o;
    o["request_id"] = request_id;
    o["failure"] = std::move(f);
    return encode::compact_json(o);
}

// The cases run from no event to the catch-all. A `Failed` event keeps its own failure, passed
// through `boundary()`, and is not replaced by the cancellation. Whatever is neither `Incomplete`
// nor `Failed` counts as completed, so the caller must pass terminal events only.
CancellationOutcome cancellation_outcome(const std::optional<events::Event>& terminal) {
    if (!terminal) return {kOutcomeFailed, cancelled_failure()};
    if (terminal->is<events::Event::Incomplete>()) return {kOutcomeIncomplete, std::nullopt};
    if (const auto* failed = terminal->get_if<events::Event::Failed>()) {
        return {kOutcomeFailed, failed->failure.boundary()};
    }
    return {kOutcomeCompleted, std::nullopt};
}

boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::string method,
                                     std::string argument) {
    auto delivery = co_await deliver_after(std::move(bridge), std::nullopt, std::move(method), std::move(argument));
    co_return delivery.delivered;
}

// Test the optional, not the text: an empty reply still means the message was taken.
boost::asio::awaitable<std::optional<std::string>> deliver_for_reply(std::shared_ptr<bridge::Bridge> bridge,
                                                                     std::string method, std::string argument) {
    auto delivery = co_await deliver_after(std::move(bridge), std::nullopt, std::move(method), std::move(argument));
    co_return std::move(delivery.reply);
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension;
// references could outlive what they refer to. The bridge must not be null, as it is used without
// a check. The scheduled waits add up to 2600 ms, on top of the time the calls take.
boost::asio::awaitable<JointDelivery> deliver_after(std::shared_ptr<bridge::Bridge> bridge,
                                                   std::optional<bridge::Call> preceding, std::string method,
                                                   std::string argument) {
    JointDelivery result;
    for (const auto delay : kDeliverySchedule) {
        // The first delay is 0 and skips both the sleep and the counter, so `settlement_retries`
        // grows by at most 3 for one message.
        if (delay.count() != 0) {
            co_await rt::sleep_for(delay);
            metrics::METRICS.settlement_retries.fetch_add(1);
        }
        bridge::Answer answer;
        if (preceding) {
            // Only the first try carries it.
            bridge::Call lead = std::move(*std::exchange(preceding, std::nullopt));
            // `method` and `argument` are passed without a move, here and in the plain call,
            // because later tries and `give_up` still need them.
            auto joint = co_await bridge->call_after(std::move(lead), method, argument);
            // Stored before the message's own answer is tested, so the caller learns how the
            // preceding call went even if the message is never taken.
            result.preceding = std::move(joint.lead);
            answer = std::move(joint.answer);
        } else {
            answer = co_await bridge->call(method, argument);
        }
        // A failed answer's error is not kept; the loop just goes on to the next delay.
        if (answer) {
            result.delivered = true;
            result.reply = std::move(*answer);
            co_return result;
        }
    }
    give_up(method, argument);
    co_return result;
}

// Makes a single try, with no retry and no give-up count; the caller gets the error itself.
boost::asio::awaitable<bridge::Answer> call_alone(std::shared_ptr<bridge::Bridge> bridge, bridge::Call call) {
    if (!bridge) co_return std::unexpected(bridge::internal_bridge_error());
    std::string method = std::move(call.method);
    co_return co_await bridge->call(std::move(method), std::move(call.argument));
}

void give_up(std::string_view method, std::string_view argument) noexcept {
    // Counted before anything that can throw, so that a failure while building the line cannot
    // lose the count.
    metrics::METRICS.settlement_give_ups.fetch_add(1);
    try {
        auto line = diag::event("settlement_give_up");
        line["method"] = method;
        auto parsed = qvn::json::parse_lenient(argument);
        // An argument that does not parse, or is no object, still yields a line, with null for the
        // three members below.
        const json::object* object = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
        // Only these members are copied, so usage, failure and streamed output stay out of the
        // line. An `abandon` argument has no attempt_id or outcome, and both show as null.
        for (std::string_view key : {"request_id", "attempt_id", "outcome"}) {
            const json::value* member = object ? object->if_contains(key) : nullptr;
            line[key] = member ? *member : json::value(nullptr);
        }
        diag::write(line);
    } catch (...) {
        // The count stands; only the line is lost.
    }
}

}  // namespace qvn::settlement
