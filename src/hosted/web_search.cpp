/*
 * Reads the control plane's search block, replays it as server tool events and writes its request
 * count into usage objects. The reader accepts a block only when all its fields can be read, and a
 * companion check decides which repeated keys to refuse. For a collected Messages answer, the
 * replay is put ahead of the provider's events, the shared aggregator builds the body, and then
 * the reported tool names and the usage are corrected.
 */
#include "hosted/web_search.hpp"

#include "encoders/encode/encode.hpp"
#include "encoders/encode/server_tool_usage.hpp"
#include "encoders/encode_messages/aggregate.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace qvn::web_search {
namespace {

namespace bj = boost::json;

// The order matters: the readers address fields by position in this list, and the repeated-key
// check takes "results" from index 2. A reordering must be carried through to both.
constexpr std::array<std::string_view, 4> kNames = {"query", "requests", "results", "include_sources"};
constexpr json::RecordShape kShape{"a web_search block", kNames, 0};

constexpr std::array<std::string_view, 2> kSourceNames = {"url", "title"};
constexpr json::RecordShape kSourceShape{"a web search source", kSourceNames, 2};

namespace usage_counts = encode::server_tool_usage;
constexpr std::string_view kToolName = "web_search";
constexpr std::string_view kUsageKey = "usage";

using E = events::Event;

bool names(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Positions 0 and 1 refer to kSourceNames. The source is handed back only after both assignments
// have succeeded, so a half-filled one does not escape.
std::expected<WebSearchSource, std::string> read_source(const bj::value& value) {
    auto record = json::Record::open(value, kSourceShape);
    if (!record) return std::unexpected(std::move(record.error()));
    WebSearchSource source;
    json::Assign assign;
    assign(source.url, record->text(0))(source.title, record->text(1));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return source;
}

std::expected<std::vector<WebSearchSource>, std::string> read_sources(const json::Record& record, std::size_t field) {
    const json::Value* value = record.get(field);
    // An absent list is no error and gives no sources; a present value that is not an array is
    // refused.
    if (!value) return std::vector<WebSearchSource>{};
    if (!value->is_array()) return std::unexpected(json::invalid_type(record.name(field), "an array of sources", *value));
    std::vector<WebSearchSource> sources;
    sources.reserve(value->get_array().size());
    for (const auto& element : value->get_array()) {
        auto source = read_source(element);
        // One unreadable source fails the whole list, and through it the whole block; bad entries
        // are not skipped.
        if (!source) return std::unexpected(std::move(source.error()));
        sources.push_back(std::move(*source));
    }
    return sources;
}

}  // namespace

// Sources are compared by url and title, in order. Passing both end iterators makes lists of
// different lengths unequal instead of reading past the shorter one.
bool operator==(const WebSearchAdmission& a, const WebSearchAdmission& b) {
    auto same = [](const WebSearchSource& x, const WebSearchSource& y) { return x.url == y.url && x.title == y.title; };
    return a.query == b.query && a.requests == b.requests && a.include_sources == b.include_sources &&
           std::equal(a.results.begin(), a.results.end(), b.results.begin(), b.results.end(), same);
}

std::expected<WebSearchAdmission, std::string> read_admission_block(const bj::value& value) {
    auto record = json::Record::open(value, kShape);
    if (!record) return std::unexpected(std::move(record.error()));
    WebSearchAdmission block;
    json::Assign assign;
    // The numbers are positions in kNames. The results go through read_sources, whose error
    // reaches the same check below as those of the plain fields.
    assign(block.query, record->text_or(0))
        (block.requests, record->u32_or(1, 0))
        (block.results, read_sources(*record, 2))
        (block.include_sources, record->flag_or(3));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return block;
}

bool refuses_repeated_admission_key(std::span<const json::PathStep> path, std::string_view key) {
    if (path.empty()) return names(kNames, key);
    // Matches exactly one element directly inside "results"; the size test comes first so that
    // both steps exist when they are indexed. A second "url" in the first source is refused, while
    // a repeated "url" at the block's root is not, since kNames lacks it.
    const bool in_results = path.size() == 2 && !path[0].element && path[0].key == kNames[2] && path[1].element;
    return in_results && names(kSourceNames, key);
}

bj::value server_tool_use_details(std::uint32_t count) { return usage_counts::web_search_details(count); }

void annotate_usage_details(bj::value& usage, const WebSearchAdmission* block) {
    // A null block leaves the usage untouched; a block with zero requests still goes through the
    // setter.
    if (block) usage_counts::set_web_search(usage, usage_counts::kDetailsMember, block->requests);
}

bj::value& annotate_messages_usage(bj::value& usage, std::uint32_t count) {
    usage_counts::set_web_search(usage, usage_counts::kMessagesMember, count);
    return usage;
}

std::vector<E> web_search_prelude_events(const WebSearchAdmission& block, std::string_view request_id) {
    // The seed is the request id alone, with no position, because a request has a single replay of
    // this kind. The same id goes into the result block, the completed call and the started event.
    std::string id = encode::stable_public_id("srvtoolu", request_id);
    std::string input = encode::compact_json(bj::object{{"query", block.query}});

    bj::array content;
    content.reserve(block.results.size());
    for (const auto& source : block.results) {
        bj::object result;
        result.reserve(5);
        result["type"] = "web_search_result";
        result["url"] = source.url;
        result["title"] = source.title;
        // The block supplies only a url and a title, so this member and page_age get the same
        // fixed values for every source.
        result["encrypted_content"] = "";
        result["page_age"] = nullptr;
        content.emplace_back(std::move(result));
    }
    bj::object result_block;
    result_block.reserve(3);
    result_block["type"] = "web_search_tool_result";
    result_block["tool_use_id"] = id;
    result_block["content"] = std::move(content);

    events::CompletedToolCall call;
    // The id and the input are copied into the call before the events below move the originals
    // away; building the call later would read moved-from strings.
    call.call_id = id;
    call.name = kToolName;
    call.raw_arguments = input;
    std::vector<E> out;
    out.reserve(4);
    out.emplace_back(E::ServerToolUseStarted{kPreludeKey, std::move(id), std::string(kToolName)});
    out.emplace_back(E::ServerToolArgumentsDelta{kPreludeKey, std::move(input)});
    out.emplace_back(E::ServerToolUseCompleted{kPreludeKey, std::move(call)});
    out.emplace_back(E::ServerToolResult{kPreludeKey, encode::compact_json(result_block)});
    return out;
}

// `events` must be the provider's own events, without the replay. The replay itself completes a
// "web_search" use, so including it would always end the search early and leave the name reported.
void drop_replayed_tool_name(std::vector<std::string>& tool_names, std::string_view name,
                             const std::vector<E>& events) {
    for (const auto& event : events) {
        const auto* used = event.get_if<E::ServerToolUseCompleted>();
        if (used && used->call.name == name) return;
    }
    std::erase(tool_names, name);
}

std::expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_with_web_search(
    std::string_view request_id, std::string_view alias, const std::vector<E>& events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& carrier,
    bool pass_route_reasoning, bool display_reasoning, const WebSearchAdmission* block) {
    namespace aggregate = encode_messages::aggregate;
    // Without a block the aggregator's answer is returned as it is, with no replay and no change
    // to usage or tool names.
    if (!block)
        return aggregate::completed_messages_body_with_reasoning(request_id, alias, events, ignored_parameters, carrier,
                                                                 pass_route_reasoning, display_reasoning);
    // The replay goes first so that the aggregator meets the search before the provider's output.
    // The caller's events are copied, not altered.
    std::vector<E> replayed = web_search_prelude_events(*block, request_id);
    replayed.insert(replayed.end(), events.begin(), events.end());
    auto answer = aggregate::completed_messages_body_with_reasoning(request_id, alias, replayed, ignored_parameters,
                                                                    carrier, pass_route_reasoning, display_reasoning);
    if (!answer) return answer;
    // Takes the original `events`, not `replayed`: the name survives only if the provider
    // completed such a call too.
    drop_replayed_tool_name(answer->tool_names, kToolName, events);
    // The count is added only to an existing usage member; a body that is not an object, or has
    // none, is returned without it.
    if (auto* body = answer->body.if_object()) {
        if (auto* usage = body->if_contains(kUsageKey)) annotate_messages_usage(*usage, block->requests);
    }
    return answer;
}

}  // namespace qvn::web_search
