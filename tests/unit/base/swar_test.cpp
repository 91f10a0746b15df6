#include "base/swar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace qvn::swar_test {

// Every byte value at every place of a word, among plain neighbours and among bytes that could
// carry a borrow into it: the word tests answer as a byte loop would.
TEST(Swar, WordTestsAnswerAsAByteLoop) {
    for (unsigned char neighbour : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x00),
                                    static_cast<unsigned char>(0x21), static_cast<unsigned char>(0xFF),
                                    static_cast<unsigned char>(0xC1), static_cast<unsigned char>('@')}) {
        for (int place = 0; place < 8; ++place) {
            for (int value = 0; value < 256; ++value) {
                char bytes[8];
                std::memset(bytes, neighbour, sizeof bytes);
                bytes[place] = static_cast<char>(value);
                const std::uint64_t word = swar::load(bytes);
                bool below = false, quote = false, high = false, upper = false;
                for (char b : bytes) {
                    const auto c = static_cast<unsigned char>(b);
                    below = below || c < 0x20;
                    quote = quote || c == '"';
                    high = high || c >= 0x80;
                    upper = upper || (c >= 'A' && c <= 'Z');
                }
                EXPECT_EQ(swar::below(word, 0x20) != 0, below) << place << ' ' << value;
                EXPECT_EQ(swar::equal(word, '"') != 0, quote) << place << ' ' << value;
                EXPECT_EQ(swar::high(word) != 0, high) << place << ' ' << value;
                EXPECT_EQ(swar::upper(word) != 0, upper) << place << ' ' << value;
            }
        }
    }
}

}  // namespace qvn::swar_test
