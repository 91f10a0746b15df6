/*
 * Checks a provider's image generation answer and rebuilds it as the client body, with the two
 * token counts drawn out beside it. The shared single-answer flow reaches this route through
 * `Family`: its reader takes the image count from the admission reply, and its rung carries that
 * count to `read`, where the number of images is held against it. The first failed check ends the
 * read with a malformed-answer failure, and no part of the body is handed on.
 */
#include "routes/single/route_images.hpp"

#include "routes/single/flow.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace qvn::route_images {

namespace {

namespace bj = boost::json;
using errors::Failure;

// Given to the shared reader as the name of the record's seventh field.
constexpr std::string_view kCountKey = "image_count";

// One text for each check, listed in the order the checks run, so the text of a failure tells how
// far the answer got.
constexpr std::string_view kNotJson = "images response is not JSON";
constexpr std::string_view kNotObject = "images response is not an object";
constexpr std::string_view kNoData = "images response omitted the data array";
constexpr std::string_view kCountMismatch = "images response count does not match the requested n";
constexpr std::string_view kItemNotObject = "images response item is not an object";
constexpr std::string_view kItemEmpty = "images response item carried neither b64_json nor url";
constexpr std::string_view kNoUsage = "images response omitted its token usage";
constexpr std::string_view kNoInputTokens = "images response omitted usage.input_tokens";
constexpr std::string_view kNoOutputTokens = "images response omitted usage.output_tokens";

// Copied into the client body when present, whatever their value.
constexpr std::string_view kSettings[] = {"background", "output_format", "quality", "size"};

// Moves the member into `to` when it is a string.
void take_text(bj::object& from, bj::object& to, std::string_view key) {
    auto* member = from.if_contains(key);
    // The key is created only here, so a missing, null or non-string member leaves `to` untouched;
    // the test for an empty image below relies on that.
    if (member && member->is_string()) to[key] = std::move(*member);
}

}  // namespace

std::expected<ImagesAdmission, std::string> read_images_admission(const boost::json::value& value) {
    ImagesAdmission admission;
    // The shared fields are filled in place through the base class, while the count comes back as
    // the result because its field belongs to this route's record.
    auto count = single_route::read_admission(kAdmitMethod, value, kCountKey, admission);
    if (!count) return std::unexpected(std::move(count.error()));
    admission.image_count = *count;
    return admission;
}

std::expected<Answer, Failure> read_images_answer(std::string_view body, std::uint64_t image_count) {
    auto parsed = json::parse_lenient(body);
    if (!parsed) return std::unexpected(malformed(kNotJson));
    if (!parsed->is_object()) return std::unexpected(malformed(kNotObject));
    bj::object& answer = parsed->get_object();

    auto* data = answer.if_contains("data");
    if (!data || !data->is_array()) return std::unexpected(malformed(kNoData));
    bj::array& items = data->get_array();
    // With an `image_count` of 2, three items fail here, and so does one; a count of 0 passes with
    // an empty array.
    if (items.size() != image_count) return std::unexpected(malformed(kCountMismatch));
    bj::array rebuilt;
    rebuilt.reserve(items.size());
    for (auto& item : items) {
        if (!item.is_object()) return std::unexpected(malformed(kItemNotObject));
        bj::object& from = item.get_object();
        bj::object image;
        take_text(from, image, "b64_json");
        take_text(from, image, "url");
        // This must come before `revised_prompt` is taken: an item holding only that prompt would
        // otherwise no longer be empty and would pass as an image.
        if (image.empty()) return std::unexpected(malformed(kItemEmpty));
        take_text(from, image, "revised_prompt");
        rebuilt.emplace_back(std::move(image));
    }

    auto* usage = answer.if_contains("usage");
    if (!usage || !usage->is_object()) return std::unexpected(malformed(kNoUsage));
    const bj::object& counts = usage->get_object();
    const auto* input = counts.if_contains("input_tokens");
    // A missing member and one that does not read as an unsigned integer end in the same failure.
    // The optional is tested, not the number, so 0 tokens is accepted.
    const auto input_tokens = input ? json::as_u64(*input) : std::nullopt;
    if (!input_tokens) return std::unexpected(malformed(kNoInputTokens));
    const auto* output = counts.if_contains("output_tokens");
    const auto output_tokens = output ? json::as_u64(*output) : std::nullopt;
    if (!output_tokens) return std::unexpected(malformed(kNoOutputTokens));

    // Boost.JSON objects keep insertion order, so the order of these assignments is the order of
    // the client's members. A missing `created` becomes 0, while a missing setting is left out.
    bj::object client;
    auto* created = answer.if_contains("created");
    client["created"] = created ? std::move(*created) : bj::value(0);
    client["data"] = std::move(rebuilt);
    for (std::string_view key : kSettings) {
        if (auto* setting = answer.if_contains(key)) client[key] = std::move(*setting);
    }
    // The object moves whole, so usage members beyond the two checked counts reach the client too.
    // `counts` refers into it and must not be read after this.
    client["usage"] = std::move(*usage);

    Answer out;
    out.usage.input_tokens = *input_tokens;
    out.usage.output_tokens = *output_tokens;
    out.body = std::move(client);
    return out;
}

upstream::OpenRequest ImagesRung::request(const waterfall::wire::DeploymentWire& rung) const {
    return waterfall::single::json_request(rung);
}

// Both texts are of the same type, so swapping them would still compile: the broken connection
// comes first, the late body second.
waterfall::single::BodyTexts ImagesRung::body_texts() const {
    return waterfall::single::BodyTexts{kChunkErrorMessage, kLateBodyMessage};
}

std::expected<Answer, Failure> ImagesRung::read(waterfall::single::ProviderAnswer answer) const {
    return read_images_answer(answer.body, image_count_);
}

// Not a coroutine itself: it returns the shared loop's awaitable, so the references pass straight
// through to that loop.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const ImagesAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard) {
    return single_route::run_ladder<Family>(deadline, state, admission, raw_key, guard);
}

boost::asio::awaitable<http::Response> images(server::AppState state, http::Request request) {
    return single_route::serve<Family>(std::move(state), std::move(request));
}

void register_images(http::Router& router, const server::AppState& state) {
    // The handler holds its own copy of the state and passes a further copy to each request, so a
    // request under way does not depend on the reference given at registration.
    router.post(kPath, [state](http::Request request) { return images(state, std::move(request)); });
}

}  // namespace qvn::route_images
