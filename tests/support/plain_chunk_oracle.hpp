// What a Chat chunk says by the full JSON reader's tree, and whether it is one the quick
// plain-chunk reader may take. It restates that reader's rules on purpose: a check must not
// share the code it checks. Shared by the unit test and the fuzz target.
#pragma once
#include "dialects/openai/plain_chunk.hpp"
#include "json/reader.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qvn::test {

inline std::optional<dialects::openai::compatible::PlainChunk> plain_chunk_from_tree(std::string_view text) {
    namespace bj = boost::json;
    auto parsed = json::parse(text, json::ReadOptions{});  // repeated keys refused
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const bj::object& top = parsed->get_object();
    auto null_or_absent = [](const bj::object& o, std::string_view key) {
        const bj::value* v = o.if_contains(key);
        return !v || v->is_null();
    };
    auto text_of = [](const bj::value* v, std::optional<std::string>& out) {
        if (!v || v->is_null()) return true;
        if (!v->is_string()) return false;
        out = std::string(v->get_string());
        return true;
    };
    dialects::openai::compatible::PlainChunk chunk;
    if (!null_or_absent(top, "usage") || !null_or_absent(top, "error") || top.contains("provider")) return std::nullopt;
    if (!text_of(top.if_contains("service_tier"), chunk.service_tier)) return std::nullopt;
    const bj::value* choices = top.if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().size() > 1) return std::nullopt;
    if (choices->get_array().empty()) return chunk;
    chunk.has_choice = true;
    const bj::object* choice = choices->get_array().front().if_object();
    if (!choice) return std::nullopt;
    if (!text_of(choice->if_contains("finish_reason"), chunk.finish_reason)) return std::nullopt;
    const bj::value* delta_value = choice->if_contains("delta");
    const bj::object* delta = delta_value ? delta_value->if_object() : nullptr;
    if (!delta) return std::nullopt;
    for (std::string_view key : {"refusal", "reasoning_content", "reasoning", "tool_calls", "images"}) {
        if (!null_or_absent(*delta, key)) return std::nullopt;
    }
    std::optional<std::string> content;
    if (!text_of(delta->if_contains("content"), content)) return std::nullopt;
    chunk.content = content.value_or("");
    return chunk;
}

inline bool same_plain_chunk(const dialects::openai::compatible::PlainChunk& a,
                             const dialects::openai::compatible::PlainChunk& b) {
    return a.content == b.content && a.finish_reason == b.finish_reason && a.service_tier == b.service_tier &&
           a.has_choice == b.has_choice;
}

}  // namespace qvn::test
