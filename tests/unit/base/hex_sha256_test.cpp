// Hex digits and SHA-256: the published test vectors, parts hashing as their concatenation.
#include "base/hex.hpp"
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qvn;

std::string lower_hex(const sha256::Digest& digest) {
    std::string out;
    hex::append_lower(out, digest);
    return out;
}

TEST(Sha256, KnownVectorsAndParts) {
    struct Case {
        std::vector<std::string_view> parts;
        std::string digest;
    };
    // An empty list and a list of one empty part both hash the empty message, and an empty part
    // between others changes nothing. The 56-byte message needs a second 64-byte block, because
    // SHA-256 padding adds at least 9 bytes.
    for (const auto& [parts, digest] : std::vector<Case>{
             {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {{""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
         }) {
        auto got = sha256::of(parts);
        ASSERT_TRUE(got);
        EXPECT_EQ(lower_hex(*got), digest);
    }
    // The context kept for the thread starts afresh each time.
    EXPECT_EQ(sha256::of({"abc"}), sha256::of({"ab", "c"}));
}

TEST(Hex, NumbersAndDigits) {
    struct Case {
        unsigned __int128 value;
        std::string text;
    };
    const unsigned __int128 top = ~static_cast<unsigned __int128>(0);
    for (const auto& [value, text] : std::vector<Case>{
             {0, "0"}, {15, "f"}, {16, "10"}, {0xdeadbeef, "deadbeef"}, {top, std::string(32, 'f')}}) {
        // Starting from "x" shows that append_number adds to the string and keeps what it already
        // held.
        std::string out = "x";
        hex::append_number(out, value);
        EXPECT_EQ(out, "x" + text);
    }
    // Bytes keep their leading zeros, two digits each: 0x0f gives 0f, where append_number gives a
    // single f for 15.
    const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex::lower(bytes), "000fa5ff");
    EXPECT_EQ(hex::lower({}), "");
    EXPECT_EQ(hex::digit_value('0'), 0);
    EXPECT_EQ(hex::digit_value('a'), 10);
    EXPECT_EQ(hex::digit_value('F'), 15);
    // Six of these sit right beside a digit range: / and : around 0 to 9, @ and G around A to F, `
    // and g around a to f. The cast prints a readable code even for NUL.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex::digit_value(c), -1) << int(c);
}

}  // namespace
