// Byte fixtures of the unit tests (under tests/fixtures): read whole, or compared with the bytes
// a test made.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvn::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Expects the fixture at `path` to hold exactly `bytes`. With QVN_UPDATE_FIXTURES=1 the fixture
// is rewritten instead of compared.
inline void check_fixture(const std::string& path, const std::string& bytes) {
    if (const char* update = std::getenv("QVN_UPDATE_FIXTURES"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << bytes;
        return;
    }
    EXPECT_EQ(read_file(path), bytes) << path;
}

}  // namespace qvn::test
