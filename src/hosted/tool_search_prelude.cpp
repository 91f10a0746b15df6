/*
 * Turns finished search rounds into client-visible events, in one of two shapes: a server tool use
 * with a result block, or a pair of hosted items. Both builders walk the rounds in order and
 * derive keys and identifiers from the request id and the round's position alone, so nothing is
 * stored between calls. The helpers in the unnamed namespace render the JSON text that the events
 * carry.
 */
#include "hosted/tool_search_prelude.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn::tool_search {
namespace {

namespace bj = boost::json;
using E = events::Event;

constexpr std::string_view kSeedInfix = ":tool_search:";
constexpr std::string_view kDeclaredPrefix = "tool_search";
constexpr std::string_view kCallItemType = "tool_search_call";
constexpr std::string_view kOutputItemType = "tool_search_output";

// The search input: {"pattern": p} for a regular-expression search, else {<query key>: q}
// with the empty text for an absent query.
bj::object search_input(const ToolSearchRound& round, std::string_view query_key) {
    // is_regex() requires a pattern, so the dereference needs no further check. A round with both
    // a pattern and a query falls through to the next line, and its pattern is not replayed.
    if (round.is_regex()) return bj::object{{"pattern", *round.pattern}};
    return bj::object{{query_key, round.query ? std::string_view(*round.query) : std::string_view()}};
}

// The declared name is kept only if it starts with the prefix; otherwise the kind of search picks
// the name. A query round declared as "find_tools" is therefore replayed as
// "tool_search_tool_bm25".
std::string messages_tool_name(const ToolSearchRound& round) {
    if (round.declared_name && round.declared_name->starts_with(kDeclaredPrefix)) return *round.declared_name;
    return std::string(round.is_regex() ? kRegexToolName : kQueryToolName);
}

// `id` must be the one given to the round's tool use, since tool_use_id is what ties the result to
// it. Only the matched names are used here; matched_tools is left out.
std::string messages_result(const ToolSearchRound& round, std::string_view id) {
    bj::array references;
    references.reserve(round.matched.size());
    for (const auto& name : round.matched) references.emplace_back(bj::object{{"type", "tool_reference"}, {"tool_name", name}});
    bj::object content;
    content.reserve(2);
    content["type"] = "tool_search_tool_search_result";
    content["tool_references"] = std::move(references);
    bj::object block;
    block.reserve(3);
    block["type"] = "tool_search_tool_result";
    block["tool_use_id"] = id;
    block["content"] = std::move(content);
    return encode::compact_json(block);
}

// {"type","id","call_id","status":"completed","execution":"server", <last key>: last}
std::string responses_item(std::string_view type, std::string_view id, const ToolSearchRound& round,
                           std::string_view last_key, bj::value last) {
    bj::object item;
    item.reserve(6);
    item["type"] = type;
    item["id"] = id;
    // The call and output items each have their own id but carry the same round call_id, which
    // pairs them.
    item["call_id"] = round.call_id;
    item["status"] = "completed";
    item["execution"] = "server";
    item[last_key] = std::move(last);
    return encode::compact_json(item);
}

// Full definitions win over names: the names in `matched` become bare function entries only when
// matched_tools is empty. With both empty the result is an empty array.
bj::array found_tools(const ToolSearchRound& round) {
    if (!round.matched_tools.empty()) return bj::array(round.matched_tools.begin(), round.matched_tools.end());
    bj::array tools;
    tools.reserve(round.matched.size());
    for (const auto& name : round.matched) tools.emplace_back(bj::object{{"type", "function"}, {"name", name}});
    return tools;
}

// Both events carry the same key, id and complete item text; the started event is not a partial
// form.
void hosted_pair(std::vector<E>& out, std::uint32_t key, const std::string& id, std::string_view type,
                 const std::string& item) {
    out.emplace_back(E::HostedToolItemStarted{key, id, std::string(type), item});
    out.emplace_back(E::HostedToolItemCompleted{key, id, std::string(type), item});
}

}  // namespace

std::string round_seed(std::string_view request_id, std::size_t position) {
    std::string seed;
    // 20 is the digit count of the largest 64-bit position, so the appends fit without
    // reallocation.
    seed.reserve(request_id.size() + kSeedInfix.size() + 20);
    seed.append(request_id);
    seed.append(kSeedInfix);
    seed.append(std::to_string(position));
    return seed;
}

std::vector<E> messages_prelude_events(std::span<const ToolSearchRound> rounds, std::string_view request_id) {
    std::vector<E> out;
    out.reserve(rounds.size() * 4);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const ToolSearchRound& round = rounds[i];
        // The index is made signed before the subtraction. Round 0 gets -2, stored as 4294967294,
        // and round 1 gets -3, so -1 stays free.
        const std::uint32_t key = signed_key(-2 - static_cast<std::int64_t>(i));
        std::string id = encode::stable_public_id("srvtoolu", round_seed(request_id, i));
        std::string name = messages_tool_name(round);
        std::string input = encode::compact_json(search_input(round, "query"));

        events::CompletedToolCall call;
        call.call_id = id;
        call.name = name;
        // Copied, because the fragment event below moves `input` away; the completed call must
        // repeat the same text.
        call.raw_arguments = input;
        std::string result = messages_result(round, id);
        out.emplace_back(E::ServerToolUseStarted{key, id, name});
        out.emplace_back(E::ServerToolArgumentsDelta{key, std::move(input)});
        out.emplace_back(E::ServerToolUseCompleted{key, std::move(call)});
        out.emplace_back(E::ServerToolResult{key, std::move(result)});
    }
    return out;
}

std::vector<E> responses_prelude_events(std::span<const ToolSearchRound> rounds, std::string_view request_id) {
    std::vector<E> out;
    out.reserve(rounds.size() * 4);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const ToolSearchRound& round = rounds[i];
        // Each round takes two keys, hence the doubled step: round 0 uses -2 and -3, round 1 uses
        // -4 and -5. A single step would make neighbouring rounds share a key.
        const auto twice = 2 * static_cast<std::int64_t>(i);
        const std::string seed = round_seed(request_id, i);
        std::string call_id = encode::stable_public_id("tsc", seed);
        std::string output_id = encode::stable_public_id("tso", seed);
        // This shape names the query text "goal", where the Messages one says "query"; a pattern
        // stays "pattern" in both.
        std::string call = responses_item(kCallItemType, call_id, round, "arguments", search_input(round, "goal"));
        std::string output = responses_item(kOutputItemType, output_id, round, "tools", found_tools(round));
        hosted_pair(out, signed_key(-2 - twice), call_id, kCallItemType, call);
        hosted_pair(out, signed_key(-3 - twice), output_id, kOutputItemType, output);
    }
    return out;
}

}  // namespace qvn::tool_search
