/*
 * Turns bytes into padded Base64 and back. `encode` and `StreamEncoder` both write through
 * `encode_append`, which packs three bytes into a 24-bit number and cuts it into four 6-bit
 * indexes. `decode` reverses this with a table built at compile time from the same alphabet. A
 * stream needs its pieces passed to `append` in order, then one `finish`, which writes the carried
 * bytes and the padding.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace qvn::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has the top two bits set, which no value from 0 to 63 does; the 0xC0 tests in `decode` rely on
// that.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

// Without the cast, a byte above 0x7F would be a negative index where char is signed.
std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    encode_append(out, bytes);
    return out;
}

void StreamEncoder::append(std::string& out, std::string_view bytes) {
    if (carried_ > 0) {
        char group[3] = {carry_[0], carry_[1], 0};
        while (carried_ < 3 && !bytes.empty()) {
            group[carried_++] = bytes.front();
            bytes.remove_prefix(1);
        }
        // Still short of a group: one carried byte and a one-byte piece leave two carried and
        // nothing written, since encoding now would put padding in mid-stream.
        if (carried_ < 3) {
            carry_[0] = group[0];
            carry_[1] = group[1];
            return;
        }
        encode_append(out, std::string_view(group, 3));
        carried_ = 0;
    }
    // The carry is empty here. Of 8 remaining bytes, 6 are encoded and 2 carried, so `carry_`
    // never needs a third slot.
    const std::size_t whole = bytes.size() - bytes.size() % 3;
    encode_append(out, bytes.substr(0, whole));
    for (char byte : bytes.substr(whole)) carry_[carried_++] = byte;
}

void StreamEncoder::finish(std::string& out) {
    encode_append(out, std::string_view(carry_, carried_));
    // Leaves the encoder ready for another text; with nothing carried, the call above appends
    // nothing.
    carried_ = 0;
}

void encode_append(std::string& out, std::string_view bytes) {
    // `bytes` must not view `out` itself: the resize may move the storage before the bytes are
    // read.
    const std::size_t at = out.size();
    out.resize(at + encoded_size(bytes.size()));
    char* o = out.data() + at;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3) {
        const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = kAlphabet[(n >> 6) & 63];
        *o++ = kAlphabet[n & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 1) {
        const std::uint32_t n = std::uint32_t{p[i]} << 16;
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (left == 2) {
        const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        *o++ = kAlphabet[(n >> 18) & 63];
        *o++ = kAlphabet[(n >> 12) & 63];
        *o++ = kAlphabet[(n >> 6) & 63];
        *o++ = '=';
    }
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    if (text.empty()) return out;
    std::size_t padding = 0;
    // The text holds at least four characters here, so looking at the last two stays in range.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(text.size() / 4 * 3 - padding);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // A padded last group is left to the code below. In the groups before it "=" counts as
    // invalid, being outside the alphabet.
    const std::size_t full = text.size() - (padding == 0 ? 0 : 4);
    std::size_t o = 0;
    for (std::size_t i = 0; i < full; i += 4) {
        const std::uint8_t a = value_of(text[i]);
        const std::uint8_t b = value_of(text[i + 1]);
        const std::uint8_t c = value_of(text[i + 2]);
        const std::uint8_t d = value_of(text[i + 3]);
        // Every valid value is below 64, so one test catches any invalid character.
        if ((a | b | c | d) & 0xC0U) return std::nullopt;
        const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[o++] = static_cast<unsigned char>(n >> 16);
        dst[o++] = static_cast<unsigned char>(n >> 8);
        dst[o++] = static_cast<unsigned char>(n);
    }
    if (padding != 0) {
        const std::size_t i = full;
        const std::uint8_t a = value_of(text[i]);
        const std::uint8_t b = value_of(text[i + 1]);
        if ((a | b) & 0xC0U) return std::nullopt;
        if (padding == 2) {
            if ((b & 0x0FU) != 0) return std::nullopt;  // bits that no byte carries
            dst[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        } else {
            const std::uint8_t c = value_of(text[i + 2]);
            // Three characters carry 18 bits for two bytes, so the low two bits of the third must
            // be zero: "TWE=" decodes to "Ma", while "TWF=" is refused.
            if ((c & 0xC0U) || (c & 0x03U) != 0) return std::nullopt;
            dst[o++] = static_cast<unsigned char>((a << 2) | (b >> 4));
            dst[o++] = static_cast<unsigned char>(((b & 0x0FU) << 4) | (c >> 2));
        }
    }
    return out;
}

}  // namespace qvn::base64
