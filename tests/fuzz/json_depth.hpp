// Nesting depth of a JSON value, for the JSON readers' depth properties.
#pragma once
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>

namespace qvn::fuzz {

// Containers on the deepest path: a scalar is 0, "[]" is 1.
inline std::size_t depth(const boost::json::value& value) {
    std::size_t deepest = 0;
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (const auto* object = value.if_object()) {
        for (const auto& member : *object) deepest = std::max(deepest, depth(member.value()));
        return deepest + 1;
    }
    return 0;
}

}  // namespace qvn::fuzz
