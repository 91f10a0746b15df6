/*
 * Serves the embeddings route by giving the shared single-answer flow its admission reader and its
 * rung. The admission reply supplies the number of inputs, which the rung keeps and checks the
 * provider's answer against. That answer is parsed, validated item by item and rebuilt as a new
 * object holding only known members, so other provider fields do not reach the client. A failed
 * check becomes a failure for the attempt loop, not a response of its own.
 */
#include "routes/single/route_embeddings.hpp"

#include "routes/single/flow.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace qvn::route_embeddings {

namespace {

namespace bj = boost::json;
using errors::Failure;

constexpr std::string_view kCountKey = "input_count";

// Each text names one check on the provider's answer. They are fixed strings, so nothing from the
// answer itself is copied into a failure.
constexpr std::string_view kNotJson = "embeddings response is not JSON";
constexpr std::string_view kNotObject = "embeddings response is not an object";
constexpr std::string_view kNoData = "embeddings response omitted the data array";
constexpr std::string_view kCountMismatch = "embeddings response count does not match the request input count";
constexpr std::string_view kItemNotObject = "embeddings response item is not an object";
constexpr std::string_view kIndexNotInteger = "embeddings response index is not an integer";
constexpr std::string_view kIndexNotUnique = "embeddings response indexes are not unique input indexes";
constexpr std::string_view kNoVector = "embeddings response item omitted its vector";
constexpr std::string_view kNoPromptTokens = "embeddings response omitted usage.prompt_tokens";

}  // namespace

std::expected<EmbeddingsAdmission, std::string> read_embeddings_admission(const boost::json::value& value) {
    EmbeddingsAdmission admission;
    // One call does two jobs: it fills the common part of `admission` and returns the count stored
    // under `kCountKey`. Its error text makes `serve_record` answer with a wire drift.
    auto count = single_route::read_admission(kAdmitMethod, value, kCountKey, admission);
    if (!count) return std::unexpected(std::move(count.error()));
    admission.input_count = *count;
    return admission;
}

// Puts the vectors in input order, whatever order the provider sent. With three inputs and items
// indexed 2, 0, 1, the items fill slots 2, 0 and 1, and the client's list reads 0, 1, 2. The
// answer is taken by value because its vectors are moved out.
std::expected<Answer, Failure> public_embeddings(boost::json::value answer, const EmbeddingsAdmission& admission) {
    if (!answer.is_object()) return std::unexpected(malformed(kNotObject));
    bj::object& fields = answer.get_object();
    auto* data = fields.if_contains("data");
    if (!data || !data->is_array()) return std::unexpected(malformed(kNoData));
    bj::array& items = data->get_array();
    // The count check comes first, so the slots below are as many as the items that fill them.
    if (items.size() != admission.input_count) return std::unexpected(malformed(kCountMismatch));

    // An empty optional marks an index not seen yet, which is how duplicates are found.
    std::vector<std::optional<bj::value>> slots(items.size());
    for (std::size_t position = 0; position < items.size(); ++position) {
        bj::value& item = items[position];
        if (!item.is_object()) return std::unexpected(malformed(kItemNotObject));
        bj::object& member = item.get_object();
        // An item without an index counts as being at its own position. This can still collide: if
        // the first of two items says 1 and the second says nothing, both claim slot 1 and the
        // answer is refused.
        std::uint64_t index = position;
        if (const auto* given = member.if_contains("index")) {
            const auto read = json::as_u64(*given);
            if (!read) return std::unexpected(malformed(kIndexNotInteger));
            index = *read;
        }
        // The range test must come first, since it guards the slot lookup. With as many items as
        // slots, and each item taking a different slot in range, no slot is left empty after the
        // loop.
        if (index >= slots.size() || slots[index]) return std::unexpected(malformed(kIndexNotUnique));
        auto* vector = member.if_contains("embedding");
        // The vector may be an array or a string and is passed on in the form it came in; its
        // elements and length are not checked.
        if (!vector || (!vector->is_string() && !vector->is_array())) return std::unexpected(malformed(kNoVector));
        bj::object rebuilt;
        rebuilt["object"] = "embedding";
        rebuilt["index"] = index;
        rebuilt["embedding"] = std::move(*vector);
        slots[index].emplace(std::move(rebuilt));
    }

    const auto* usage = fields.if_contains("usage");
    // A missing usage, a usage that is not an object, a missing count and an unreadable count all
    // end as an empty optional and are refused alike. The test is for presence, so a count of 0 is
    // accepted.
    const auto* prompt = usage && usage->is_object() ? usage->get_object().if_contains("prompt_tokens") : nullptr;
    const auto prompt_tokens = prompt ? json::as_u64(*prompt) : std::nullopt;
    if (!prompt_tokens) return std::unexpected(malformed(kNoPromptTokens));

    bj::array list;
    list.reserve(slots.size());
    // Dereferencing without a check relies on the loop above having filled every slot.
    for (auto& slot : slots) list.emplace_back(std::move(*slot));
    bj::object counts;
    counts["prompt_tokens"] = *prompt_tokens;
    // The total is derived, not read from the provider: embeddings have no output tokens, so 12
    // prompt tokens give a total of 12, and the settled usage is 12 in and 0 out.
    counts["total_tokens"] = *prompt_tokens;
    bj::object client;
    client["object"] = "list";
    client["data"] = std::move(list);
    // The client sees the alias from its admission; any model name in the provider's answer is
    // ignored.
    client["model"] = admission.alias;
    client["usage"] = std::move(counts);

    Answer out;
    out.usage.input_tokens = *prompt_tokens;
    out.usage.output_tokens = 0;
    out.body = std::move(client);
    return out;
}

upstream::OpenRequest EmbeddingsRung::request(const waterfall::wire::DeploymentWire& rung) const {
    return waterfall::single::json_request(rung);
}

waterfall::single::BodyTexts EmbeddingsRung::body_texts() const {
    return waterfall::single::BodyTexts{kChunkErrorMessage, kLateBodyMessage};
}

std::expected<Answer, Failure> EmbeddingsRung::read(waterfall::single::ProviderAnswer answer) const {
    auto parsed = json::parse_lenient(answer.body);
    if (!parsed) return std::unexpected(malformed(kNotJson));
    return public_embeddings(std::move(*parsed), admission_);
}

// Not a coroutine itself: it returns the shared loop's awaitable, so the references passed in must
// stay valid until that has been awaited.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const EmbeddingsAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard) {
    return single_route::run_ladder<Family>(deadline, state, admission, raw_key, guard);
}

boost::asio::awaitable<http::Response> embeddings(server::AppState state, http::Request request) {
    return single_route::serve<Family>(std::move(state), std::move(request));
}

void register_embeddings(http::Router& router, const server::AppState& state) {
    // The handler captures its own copy of the state, so it does not depend on the caller's
    // reference after registration. Each request then gets a further copy to own while it runs.
    router.post(kPath, [state](http::Request request) { return embeddings(state, std::move(request)); });
}

}  // namespace qvn::route_embeddings
