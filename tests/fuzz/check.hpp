// The fuzz targets' property check: names the failed line before stopping, so that a finding
// says which property broke.
#pragma once
#include <cstdio>
#include <source_location>

namespace qvn::fuzz {

inline void check(bool condition, std::source_location where = std::source_location::current()) {
    if (condition) return;
    std::fprintf(stderr, "property failed: %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
    __builtin_trap();
}

}  // namespace qvn::fuzz
