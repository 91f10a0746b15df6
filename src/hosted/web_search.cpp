#include "hosted/web_search.hpp"

#include "json/record.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

namespace qvn::web_search {
namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 4> kNames = {"query", "requests", "results", "include_sources"};
constexpr json::RecordShape kShape{"a web_search block", kNames, 0};

constexpr std::array<std::string_view, 2> kSourceNames = {"url", "title"};
constexpr json::RecordShape kSourceShape{"a web search source", kSourceNames, 2};

constexpr std::string_view kDetailsKey = "server_tool_use_details";
constexpr std::string_view kMessagesKey = "server_tool_use";
constexpr std::string_view kRequestsKey = "web_search_requests";

bool names(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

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
    if (!value) return std::vector<WebSearchSource>{};
    if (!value->is_array()) return std::unexpected(json::invalid_type(record.name(field), "an array of sources", *value));
    std::vector<WebSearchSource> sources;
    sources.reserve(value->get_array().size());
    for (const auto& element : value->get_array()) {
        auto source = read_source(element);
        if (!source) return std::unexpected(std::move(source.error()));
        sources.push_back(std::move(*source));
    }
    return sources;
}

}  // namespace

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
    assign(block.query, record->text_or(0))
        (block.requests, record->u32_or(1, 0))
        (block.results, read_sources(*record, 2))
        (block.include_sources, record->flag_or(3));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return block;
}

bool refuses_repeated_admission_key(std::span<const json::PathStep> path, std::string_view key) {
    if (path.empty()) return names(kNames, key);
    const bool in_results = path.size() == 2 && !path[0].element && path[0].key == kNames[2] && path[1].element;
    return in_results && names(kSourceNames, key);
}

bj::value server_tool_use_details(std::uint32_t count) { return bj::object{{kRequestsKey, count}}; }

void annotate_usage_details(bj::value& usage, const WebSearchAdmission* block) {
    if (!block) return;
    if (auto* object = usage.if_object()) object->insert_or_assign(kDetailsKey, server_tool_use_details(block->requests));
}

bj::value& annotate_messages_usage(bj::value& usage, std::uint32_t count) {
    if (auto* object = usage.if_object()) object->insert_or_assign(kMessagesKey, server_tool_use_details(count));
    return usage;
}

}  // namespace qvn::web_search
