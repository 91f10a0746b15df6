/*
 * Checks Base64 encoding and strict decoding against each other, then two ways of encoding in
 * pieces. Fixed vectors pin the alphabet and the padding, so the round trips cannot pass on a pair
 * of matching mistakes. The piecewise tests take the one-shot encoder as their reference and start
 * from text already in the output, which must be kept. Appending piece by piece needs each piece
 * but the last to be a multiple of three bytes, while the stream encoder takes any sizes but must
 * be finished. Random input comes from fixed seeds, so a failure repeats.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qvn {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    struct Vector {
        std::string bytes;
        std::string text;
    };
    // Byte strings that contain a NUL are given an explicit length, because building from a plain
    // literal would stop at the first NUL.
    for (const auto& [bytes, text] : std::vector<Vector>{
             {"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"},
             {std::string("\x00\x00\x00", 3), "AAAA"},
             {"\xFF\xFF\xFF", "////"},
             {"\xFB\xEF\xBE", "++++"},
             {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97\x61\x96\x9B\x71"
                          "\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E"
                          "\xBB\xF3\xDF\xBF",
                          48),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
         }) {
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decode(text), std::optional<std::string>(bytes)) << text;
    }
}

// Each byte string has exactly one accepted text. "Zh==" would give the same byte as "Zg==" if its
// unused low bits were ignored, so non-zero trailing bits are refused along with line breaks,
// spaces and missing padding.
TEST(Base64, RejectsEverythingButTheCanonicalForm) {
    for (const std::string& text : std::vector<std::string>{
             "Zg",           // padding missing
             "Zg=",          // padding short
             "Zm8",          // padding missing
             "Zm9vY",        // length not a multiple of 4
             "Zg==\n",       // line break
             "Zm9v\nYmFy",   // line break inside
             "Zm9v YmFy",    // space
             " Zm9v",        // leading space
             "Zm9v\r",       // carriage return
             "Zh==",         // non-zero trailing bits (one byte)
             "Zm9=",         // non-zero trailing bits (two bytes)
             "Zm-v",         // URL-safe alphabet
             "Zm_v",         // URL-safe alphabet
             "Zg==Zg==",     // padding in the middle
             "Z===",         // three padding characters
             "====",         // padding only
             "=Zm9",         // padding first
             "Zm=v",         // padding before data
             "Zm9v\x80\x80\x80\x80",  // bytes outside ASCII
             std::string("Zm9v\0AAA", 8),  // NUL
         }) {
        EXPECT_EQ(base64::decode(text), std::nullopt) << ::testing::PrintToString(text);
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(12345);
    for (std::size_t length = 0; length < 200; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
        const std::string text = base64::encode(bytes);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8 with integer division.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64::decode(text), std::optional<std::string>(bytes)) << length;
    }
}

TEST(Base64, EveryCharacterOutsideTheAlphabetIsRefused) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        std::string text = "AAAA";
        // The second of four unpadded characters carries only data bits, so each alphabet
        // character is valid there, while "=" is refused like any other outsider.
        text[1] = static_cast<char>(c);
        const bool in_alphabet = alphabet.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(base64::decode(text).has_value(), in_alphabet) << c;
    }
}

}  // namespace
}  // namespace qvn

namespace qvn::base64_append_test {

// Pieces whose sizes are multiples of three, appended one by one after text already there, give
// that text followed by the encoding of the whole.
TEST(Base64, AppendedPiecesEncodeTheWhole) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 65536u, 100003u}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        for (std::size_t step : {3u, 6u, 3000u, 65535u}) {
            std::string out = "head:";
            std::size_t at = 0;
            // The strict comparison leaves the last piece, even a full one, for the call after the
            // loop. With 6 bytes and a step of 3, one piece goes here and one below; only that
            // last piece may produce padding.
            while (bytes.size() - at > step) {
                base64::encode_append(out, std::string_view(bytes).substr(at, step));
                at += step;
            }
            base64::encode_append(out, std::string_view(bytes).substr(at));
            EXPECT_EQ(out, "head:" + base64::encode(bytes)) << size << " in steps of " << step;
            // The 5 is the length of "head:", so only the encoded part is measured.
            EXPECT_EQ(out.size() - 5, base64::encoded_size(size));
        }
    }
}

TEST(Base64, StreamedPiecesOfAnySizeEncodeTheWhole) {
    std::mt19937 random(11);
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 7u, 1000u}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        for (std::size_t step : {1u, 2u, 4u, 5u, 999u}) {
            std::string out = "head:";
            // A new encoder for each run, because it must carry bytes left over from one append to
            // the next. With 4 bytes in steps of 1, a group is complete only after the third
            // append.
            base64::StreamEncoder encoder;
            for (std::size_t at = 0; at < bytes.size(); at += step)
                encoder.append(out, std::string_view(bytes).substr(at, step));
            // Writes out what is still held, with its padding. For empty input the loop never
            // runs, and finish must then add nothing.
            encoder.finish(out);
            EXPECT_EQ(out, "head:" + base64::encode(bytes)) << size << " in steps of " << step;
        }
    }
}

}  // namespace qvn::base64_append_test
