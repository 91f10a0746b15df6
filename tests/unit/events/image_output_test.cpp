/*
 * Builds PNG, GIF, WebP and JPEG images in memory, some valid, some damaged or oversized, and
 * checks how image_output judges them. Small byte writers feed the chunk and frame builders, and
 * check() Base64-encodes the finished bytes and reduces the result of inline_image to "ok" or a
 * failure message. Further tests take the data URL out of a chat part, and walk() runs the WebP
 * chunk scan directly on bare headers. Failures carry one of two messages, kInvalid or kLimit, so
 * many cases also pin which of the two wins when an image has more than one problem.
 */
#include "base/base64.hpp"
#include "json/writer.hpp"
#include "events/image_output.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>  // before jpeglib.h
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

namespace qvn {
namespace {

// Both texts are compared character for character with safe_message, so a rewording in
// image_output has to be repeated here.
constexpr const char* kInvalid = "provider returned an invalid generated image";
constexpr const char* kLimit = "provider generated image exceeds validation limits";

// Reads in binary mode because text mode may translate line endings on some platforms. A missing
// file is recorded as a test failure but does not stop the test, which goes on with an empty
// string. The check is an EXPECT because gtest's fatal ASSERT macros cannot be used in a function
// that returns a value.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QVN_FIXTURES_DIR) + "/images/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PNG stores its numbers with the most significant byte first, while GIF and RIFF use the
// little-endian writers below. The cast keeps the low 8 bits of each shifted value, so 5000
// becomes 00 00 13 88.
void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}
// Bits 24 to 31 are dropped. A WebP side of 4096 is stored as 4095 and comes out as FF 0F 00.
void put_le24(std::string& out, std::uint32_t v) {
    put_le16(out, v);
    out.push_back(static_cast<char>(v >> 16));
}
void put_le32(std::string& out, std::uint32_t v) {
    put_le16(out, v);
    put_le16(out, v >> 16);
}

// --- PNG images built here: chunks with their CRCs, zlib-compressed scanlines of filter 0.

std::string png_chunk(std::string_view kind, std::string_view data) {
    std::string out;
    // The length counts the data alone, not the kind or the CRC. An empty IEND chunk therefore
    // says 0 and takes 12 bytes in all.
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(kind) + std::string(data);
    out += body;
    // The CRC covers the kind and the data but not the length, which is why body joins those two
    // first.
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
    return out;
}

// Turns raw into one complete zlib stream. compressBound gives the worst-case buffer size, and
// compress2 then overwrites size with the length really used. Without the final resize the unused
// zero bytes would end up inside the IDAT chunk.
std::string deflate(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(raw.size()), 1),
              Z_OK);
    out.resize(size);
    return out;
}

// Gives the samples per pixel. The default covers grey (0) and palette (3), which store a single
// sample or index for a pixel.
unsigned png_channels(int colour_type) {
    switch (colour_type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Filtered scanlines (all filter 0, pixel bytes `fill`), pass by pass when interlaced.
std::string png_scanlines(std::uint32_t width, std::uint32_t height, int depth, int colour_type, bool interlaced,
                          char fill = 0) {
    const std::uint64_t bits_per_pixel = std::uint64_t{png_channels(colour_type)} * static_cast<unsigned>(depth);
    std::string raw;
    auto rows = [&](std::uint64_t w, std::uint64_t h) {
        // An interlace pass without columns or rows adds nothing, not even filter bytes. An image
        // 3 pixels wide has no column in the second pass, which starts at column 4.
        if (w == 0 || h == 0) return;
        // A row is padded to whole bytes: 13 pixels of 1 bit give (13 + 7) / 8 = 2 bytes, and the
        // filter byte comes on top.
        const std::uint64_t row_bytes = (w * bits_per_pixel + 7) / 8;
        for (std::uint64_t y = 0; y < h; ++y) {
            raw.push_back('\0');
            raw.append(row_bytes, fill);
        }
    };
    if (!interlaced) {
        rows(width, height);
        return raw;
    }
    // First column or row and stride of the seven Adam7 passes. The entries with the same index
    // belong together across the four arrays.
    const int start_x[] = {0, 4, 0, 2, 0, 1, 0}, step_x[] = {8, 8, 4, 4, 2, 2, 1};
    const int start_y[] = {0, 0, 4, 0, 2, 0, 1}, step_y[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
        // The division rounds up to count the columns a pass picks. For width 11 the first pass
        // gets (11 + 8 - 1 - 0) / 8 = 2, columns 0 and 8, and the second gets (11 + 8 - 1 - 4) / 8
        // = 1, column 4. A start is smaller than its step throughout, so the unsigned arithmetic
        // cannot wrap, even for width 0.
        rows((width + step_x[pass] - 1 - start_x[pass]) / step_x[pass],
             (height + step_y[pass] - 1 - start_y[pass]) / step_y[pass]);
    }
    return raw;
}

// A default spec gives a valid 3 x 2 RGB image. Nothing here checks the fields, so a case can ask
// for a width, depth or colour type that PNG forbids.
struct PngSpec {
    std::uint32_t width = 3;
    std::uint32_t height = 2;
    int depth = 8;
    int colour_type = 2;
    bool interlaced = false;
    std::string before_data;  // PLTE, tRNS, ancillary chunks
    // When set, these bytes become the IDAT data unchanged. An empty string counts as set and
    // gives an empty IDAT chunk, while nullopt asks for generated scanlines that fit the header.
    std::optional<std::string> idat;
    bool iend = true;
};

std::string png(const PngSpec& spec) {
    std::string ihdr;
    put_be32(ihdr, spec.width);
    put_be32(ihdr, spec.height);
    ihdr.push_back(static_cast<char>(spec.depth));
    ihdr.push_back(static_cast<char>(spec.colour_type));
    // Compression method 0 and filter method 0. The explicit length matters because the
    // constructor would otherwise stop at the first zero byte.
    ihdr += std::string("\0\0", 2);
    ihdr.push_back(spec.interlaced ? 1 : 0);
    std::string out = "\x89PNG\r\n\x1A\n";
    out += png_chunk("IHDR", ihdr);
    out += spec.before_data;
    // Scanlines are generated only when no idat is given, so a header that declares millions of
    // pixels costs no memory if the case supplies its own data.
    out += png_chunk("IDAT", spec.idat ? *spec.idat
                                       : deflate(png_scanlines(spec.width, spec.height, spec.depth,
                                                               spec.colour_type, spec.interlaced)));
    if (spec.iend) out += png_chunk("IEND", "");
    return out;
}

// --- GIF images built here: a 4-colour palette and the LZW compression giflib's own
// encoder performs (variable code width, a clear code when the table is full).

std::string gif_lzw(std::size_t pixels, unsigned char colour) {
    // With 2-bit colours, codes 0 to 3 are the palette entries, 4 clears the table, 5 ends the
    // data and 6 is the first free code, so writing starts 3 bits wide. GIF codes are at most 12
    // bits, hence the ceiling of 4095.
    constexpr unsigned kMinCodeSize = 2;
    constexpr unsigned kClear = 1U << kMinCodeSize;
    constexpr unsigned kEnd = kClear + 1;
    constexpr unsigned kMaxCode = 4095;
    std::string bytes;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    unsigned running_code = kEnd + 1;
    unsigned running_bits = kMinCodeSize + 1;
    unsigned max_code = 1U << running_bits;
    // Codes are packed from the low bit upwards. No more than 7 bits remain from the previous call
    // and a code adds 12 at most, so acc has room to spare.
    auto output = [&](unsigned code) {
        acc |= code << bits;
        bits += running_bits;
        while (bits >= 8) {
            bytes.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
        // The width grows after the code is written because a decoder's table runs one entry
        // behind this one. The third colour code after a clear goes out with running_code at 8: it
        // still takes 3 bits, and the next one takes 4.
        if (running_code >= max_code && code <= kMaxCode) max_code = 1U << ++running_bits;
    };
    // Makes runs of seven equal pixels that cycle through the palette. With colour 1, pixels 0 to
    // 6 use entry 1 and pixels 7 to 13 use entry 2.
    auto pixel = [&](std::size_t i) { return static_cast<unsigned>((colour + i / 7) & 3U); };
    std::unordered_map<std::uint32_t, unsigned> table;
    output(kClear);
    if (pixels > 0) {
        unsigned current = pixel(0);
        for (std::size_t i = 1; i < pixels; ++i) {
            // A table string is identified by the code of its prefix and the pixel that extends
            // it. A pixel value fits in 2 bits, so the shift by 8 keeps the two parts from
            // overlapping.
            const std::uint32_t key = (current << 8) | pixel(i);
            if (auto found = table.find(key); found != table.end()) {
                current = found->second;
                continue;
            }
            output(current);
            current = pixel(i);
            if (running_code >= kMaxCode) {
                // The clear code has to be written before the width is reset, since a decoder is
                // still reading at the old width when it arrives.
                output(kClear);
                running_code = kEnd + 1;
                running_bits = kMinCodeSize + 1;
                max_code = 1U << running_bits;
                table.clear();
            } else {
                table.emplace(key, running_code++);
            }
        }
        // The loop writes a string only once a pixel fails to extend it, so the last match is
        // still pending here.
        output(current);
    }
    output(kEnd);
    // The last few bits may not fill a byte, and without this the end code could be cut off.
    if (bits > 0) bytes.push_back(static_cast<char>(acc & 0xFF));
    std::string out(1, static_cast<char>(kMinCodeSize));
    // GIF image data travels in sub-blocks whose length is one byte, hence the 255. The zero
    // length pushed after the loop ends the list.
    for (std::size_t pos = 0; pos < bytes.size(); pos += 255) {
        const std::string block = bytes.substr(pos, 255);
        out.push_back(static_cast<char>(block.size()));
        out += block;
    }
    out.push_back('\0');
    return out;
}

struct GifFrame {
    std::uint32_t x = 0, y = 0, width = 4, height = 3;
    // Inserted as it is, so it has to bring its own minimum code size byte, sub-blocks and zero
    // terminator, as the result of gif_lzw does.
    std::optional<std::string> data;  // image data in place of the generated LZW
};

std::string gif(std::uint32_t width, std::uint32_t height, const std::vector<GifFrame>& frames,
                bool trailer = true) {
    std::string out = "GIF89a";
    put_le16(out, width);
    put_le16(out, height);
    // The top bit announces the table and the low three bits hold 1, meaning 2^(1 + 1) = 4
    // entries. This must agree with the 12 palette bytes written two lines further down.
    out.push_back(static_cast<char>(0x91));  // global colour table of 4 entries
    out += std::string("\0\0", 2);
    out += std::string("\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 12);
    // The looping extension, with count 0 for endless, is written for animations only.
    if (frames.size() > 1) {
        out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    }
    unsigned char colour = 0;
    for (const auto& frame : frames) {
        out += std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);  // graphic control: 100 ms
        out.push_back(',');
        put_le16(out, frame.x);
        put_le16(out, frame.y);
        put_le16(out, frame.width);
        put_le16(out, frame.height);
        // Zero flags mean no local colour table and no interlacing, so frames use the global
        // palette and store their rows in order.
        out.push_back('\0');
        // The argument of value_or is evaluated in either case, so colour moves on for a frame
        // that brings its own data too. The first generated frame starts at palette entry 1.
        out += frame.data.value_or(gif_lzw(std::size_t{frame.width} * frame.height, ++colour));
    }
    if (trailer) out.push_back(';');
    return out;
}

// --- WebP chunks.

std::string riff_chunk(std::string_view fourcc, std::string_view payload) {
    std::string out(fourcc);
    // The size leaves out the padding byte, although the next chunk starts after it. A payload of
    // "odd" gives size 3 and a chunk of 8 + 3 + 1 = 12 bytes.
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    if (payload.size() % 2 == 1) out.push_back('\0');
    return out;
}

std::string vp8x(std::uint32_t width, std::uint32_t height, std::uint8_t flags = 0) {
    std::string payload(1, static_cast<char>(flags));
    payload += std::string(3, '\0');
    // Canvas sides are stored minus one, so 20 is written as 19. Three bytes leave room for sides
    // well past the accepted maximum, which the limit cases need.
    put_le24(payload, width - 1);
    put_le24(payload, height - 1);
    return riff_chunk("VP8X", payload);
}

// Writes just the 10-byte frame header: a 3-byte tag whose lowest bit is 0 for a key frame, the
// start code 9D 01 2A, then both sides. No compressed data follows, so the result satisfies the
// chunk walk but cannot be decoded.
std::string vp8(std::uint32_t width, std::uint32_t height, bool key_frame = true) {
    std::string payload;
    payload.push_back(key_frame ? '\x10' : '\x11');
    payload += std::string("\x02\x00\x9D\x01\x2A", 5);
    put_le16(payload, width);
    put_le16(payload, height);
    return riff_chunk("VP8 ", payload);
}

std::string vp8l(std::uint32_t width, std::uint32_t height, std::uint32_t version = 0) {
    std::string payload = "\x2F";
    // Width and height take 14 bits each, stored minus one, and the version takes the top three. A
    // width of 16,385 does not fit: 16,384 sets bit 14, the lowest bit of the height. SizeLimits
    // passes that width only behind a VP8X canvas that is itself over the limit.
    put_le32(payload, (width - 1) | ((height - 1) << 14) | (version << 29));
    return riff_chunk("VP8L", payload);
}

std::string anmf(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                 std::string_view inner) {
    std::string payload;
    // Offsets are stored halved, so an odd x or y would be rounded down to an even pixel. The
    // cases below use even offsets.
    put_le24(payload, x / 2);
    put_le24(payload, y / 2);
    put_le24(payload, width - 1);
    put_le24(payload, height - 1);
    put_le24(payload, 100);
    payload.push_back('\0');
    payload += inner;
    return riff_chunk("ANMF", payload);
}

std::string riff_webp(std::string_view chunks) {
    std::string out = "RIFF";
    // The RIFF size counts what follows it, which is the 4-byte form type and the chunks, so the
    // whole file is 8 bytes longer.
    put_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    return out + "WEBP" + std::string(chunks);
}

// The outcome of inline_image: the URL, or the failure message.
std::string check(std::string_view mime, const std::string& bytes) {
    // The bytes are encoded properly here, so a failure points at the MIME type, the size or the
    // image itself and not at the Base64 text.
    auto result = image_output::inline_image(mime, base64::encode(bytes));
    if (result) return "ok";
    return result.error().safe_message;
}

// Changes the size declared in the first baseline or progressive frame header and leaves the pixel
// data alone, so header and data disagree.
void set_jpeg_size(std::string& jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            // Two marker bytes, a 2-byte length and one precision byte come first, which puts the
            // height at offset 5 and the width at offset 7, high byte first.
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width);
            return;
        }
    }
    ADD_FAILURE() << "no SOF marker";
}

// Fill bytes over the end of the entropy-coded data: the decoder meets the end marker early.
std::string corrupt_jpeg_scan(std::string jpeg) {
    const auto sos = jpeg.find("\xFF\xDA");
    EXPECT_NE(sos, std::string::npos);
    // Starts at least 20 bytes past the scan marker, since a scan header for three components
    // takes 14, and overwrites no more than 58 bytes. The last two bytes, the end marker, stay in
    // place.
    for (std::size_t i = std::max(sos + 20, jpeg.size() - 60); i + 2 < jpeg.size(); ++i) jpeg[i] = '\xFF';
    return jpeg;
}

struct ImageCase {
    const char* name;
    const char* mime;
    std::string bytes;
    const char* outcome;  // "ok" or the failure message
};

// Two tests share this list: one expects these images to be accepted, the other expects cut-off
// copies to be refused. A new entry must therefore be an image that is spoiled by losing its very
// last byte.
std::vector<ImageCase> valid_images() {
    std::string palette = png_chunk("PLTE", std::string("\x00\x00\x00\xFF\xFF\xFF", 6));
    // For gif(), {{}} is a list of one default 4 x 3 frame, while {} would be no frame at all. The
    // palette entry needs PLTE ahead of tRNS, because tRNS gives alpha values for palette entries.
    return {
        {"PNG RGB 8", "image/png", png({}), "ok"},
        {"PNG RGBA 8", "image/png", png({.colour_type = 6}), "ok"},
        {"PNG grey 1 bit", "image/png", png({.width = 13, .height = 5, .depth = 1, .colour_type = 0}), "ok"},
        {"PNG grey alpha 16", "image/png", png({.depth = 16, .colour_type = 4}), "ok"},
        {"PNG RGBA 16", "image/png", png({.depth = 16, .colour_type = 6}), "ok"},
        {"PNG palette with transparency", "image/png",
         png({.depth = 4, .colour_type = 3, .before_data = palette + png_chunk("tRNS", std::string(1, '\0'))}),
         "ok"},
        {"PNG interlaced", "image/png", png({.width = 11, .height = 9, .interlaced = true}), "ok"},
        {"PNG with ancillary text", "image/png", png({.before_data = png_chunk("tEXt", std::string("k\0v", 3))}),
         "ok"},
        {"PNG from another encoder", "image/png", fixture("rgba_20x12.png"), "ok"},
        {"JPEG colour", "image/jpeg", fixture("color_24x16.jpg"), "ok"},
        {"JPEG progressive", "image/jpeg", fixture("progressive_24x16.jpg"), "ok"},
        {"JPEG grey", "image/jpeg", fixture("gray_16x16.jpg"), "ok"},
        {"GIF still", "image/gif", gif(4, 3, {{}}), "ok"},
        {"GIF animated", "image/gif",
         gif(8, 6, {{.width = 8, .height = 6}, {.x = 2, .y = 1, .width = 3, .height = 2}, {.width = 1, .height = 1}}),
         "ok"},
        {"GIF animated from another encoder", "image/gif", fixture("animated_8x6.gif"), "ok"},
        {"WebP lossy", "image/webp", fixture("lossy_20x12.webp"), "ok"},
        {"WebP lossy with alpha", "image/webp", fixture("lossy_alpha_20x12.webp"), "ok"},
        {"WebP lossless", "image/webp", fixture("lossless_20x12.webp"), "ok"},
        {"WebP animated", "image/webp", fixture("animated_16x16.webp"), "ok"},
    };
}

TEST(InlineImage, ValidImagesComeBackAsTheProvidersDataUrl) {
    for (const auto& c : valid_images()) {
        const std::string text = base64::encode(c.bytes);
        auto result = image_output::inline_image(c.mime, text);
        ASSERT_TRUE(result) << c.name << ": " << result.error().safe_message;
        // The Base64 text has to come back unchanged, so an image that was re-encoded on the way
        // would fail here.
        EXPECT_EQ(*result, std::string("data:") + c.mime + ";base64," + text) << c.name;
    }
}

TEST(InlineImage, TruncatedImagesAreInvalid) {
    for (const auto& c : valid_images()) {
        // The last lengths matter most. One byte less takes part of the IEND CRC from a PNG, the
        // trailer from a generated GIF, and makes a WebP shorter than its RIFF size says.
        for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{8}, c.bytes.size() / 2,
                                 c.bytes.size() - 2, c.bytes.size() - 1}) {
            if (keep >= c.bytes.size()) continue;
            EXPECT_EQ(check(c.mime, c.bytes.substr(0, keep)), kInvalid) << c.name << " cut to " << keep;
        }
    }
}

TEST(InlineImage, BrokenAndMisdeclaredImages) {
    std::string idat_bad_crc = png({});
    // IEND fills the last 12 bytes and the IDAT CRC the 4 before them, so the fifth byte back from
    // IEND is the last one of the compressed data.
    idat_bad_crc[idat_bad_crc.size() - 12 - 5] ^= 1;  // last IDAT data byte: its CRC no longer matches
    std::string taller_jpeg = fixture("color_24x16.jpg");
    // The header now promises 64 rows while the scan data still holds 16.
    set_jpeg_size(taller_jpeg, 24, 64);
    const std::string corrupt_scan = corrupt_jpeg_scan(fixture("color_24x16.jpg"));
    std::string lossy = fixture("lossy_20x12.webp");
    std::string riff_short = lossy;
    // Byte 4 is the low byte of the little-endian RIFF size. Changing it makes the declared length
    // disagree with the real one while the chunks stay intact.
    riff_short[4] = static_cast<char>(riff_short[4] - 1);
    std::string riff_long = lossy;
    riff_long[4] = static_cast<char>(riff_long[4] + 1);
    std::string webp_extra_byte = lossy + std::string(1, '\0');
    std::string not_webp = lossy;
    not_webp[8] = 'X';

    // The PNG size cases pair a larger header with scanlines for 3 x 2 pixels. The last WebP case
    // drops the 12-byte RIFF header with substr(12) and puts a 20 x 13 canvas in front of a 20 x
    // 12 bitstream.
    const std::vector<ImageCase> cases = {
        {"PNG taller than its data", "image/png",
         png({.height = 50, .idat = deflate(png_scanlines(3, 2, 8, 2, false))}), kInvalid},
        {"PNG wider than its data", "image/png",
         png({.width = 30, .idat = deflate(png_scanlines(3, 2, 8, 2, false))}), kInvalid},
        {"PNG IDAT checksum wrong", "image/png", idat_bad_crc, kInvalid},
        {"PNG without IEND", "image/png", png({.iend = false}), kInvalid},
        {"PNG not zlib data", "image/png", png({.idat = "not zlib at all"}), kInvalid},
        {"PNG bad signature", "image/png", "\x89PNX" + png({}).substr(4), kInvalid},
        {"PNG zero width", "image/png", png({.width = 0}), kInvalid},
        {"PNG palette missing", "image/png", png({.colour_type = 3}), kInvalid},
        {"PNG bad bit depth", "image/png", png({.depth = 5}), kInvalid},
        {"JPEG taller than its data", "image/jpeg", taller_jpeg, kInvalid},
        {"JPEG corrupt scan", "image/jpeg", corrupt_scan, kInvalid},
        {"JPEG declared as PNG", "image/png", fixture("color_24x16.jpg"), kInvalid},
        {"PNG declared as JPEG", "image/jpeg", png({}), kInvalid},
        {"GIF frame outside data", "image/gif", gif(4, 3, {{.data = gif_lzw(5, 1)}}), kInvalid},
        {"GIF without trailer", "image/gif", gif(4, 3, {{}}, false), kInvalid},
        {"GIF without frames", "image/gif", gif(4, 3, {}), kInvalid},
        {"GIF zero screen", "image/gif", gif(0, 3, {{}}), kInvalid},
        {"GIF frame too large for the decoder", "image/gif",
         gif(16, 16, {{.width = 16'385, .height = 1, .data = gif_lzw(1, 1)}}), kInvalid},
        {"GIF declared as WebP", "image/webp", gif(4, 3, {{}}), kInvalid},
        {"WebP RIFF size one short", "image/webp", riff_short, kInvalid},
        {"WebP RIFF size one long", "image/webp", riff_long, kInvalid},
        {"WebP trailing byte", "image/webp", webp_extra_byte, kInvalid},
        {"WebP wrong form type", "image/webp", not_webp, kInvalid},
        {"WebP shorter than a header", "image/webp", std::string("RIFF\x04\0\0\0WEB", 11), kInvalid},
        {"WebP chunks fine but bitstream empty", "image/webp", riff_webp(vp8(20, 12)), kInvalid},
        {"WebP VP8 size differs from the canvas", "image/webp",
         riff_webp(vp8x(20, 13) + lossy.substr(12)), kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.mime, c.bytes), c.outcome) << c.name;
}

TEST(InlineImage, SizeLimits) {
    std::string wide_jpeg = fixture("color_24x16.jpg");
    set_jpeg_size(wide_jpeg, 5000, 5000);  // 75,000,000 RGB bytes
    std::string too_wide_jpeg = fixture("color_24x16.jpg");
    // A side of 16,385 is expected to be invalid for PNG, JPEG and GIF, but over the limit for a
    // WebP canvas.
    set_jpeg_size(too_wide_jpeg, 16'385, 1);
    // The limit is 67,108,864 decoded bytes. RGBA at 4096 x 4097 needs 67,125,248, and so does
    // 2048 x 4097 with 16-bit samples, so those count as 8 bytes a pixel. The palette image needs
    // 75,000,000 bytes as RGB but would pass at one byte a pixel. Several entries have no usable
    // pixel data and still expect kLimit, so the size must be judged before decoding.
    const std::vector<ImageCase> cases = {
        {"PNG RGBA 4096 x 4097", "image/png", png({.width = 4096, .height = 4097, .colour_type = 6, .idat = ""}),
         kLimit},
        {"PNG RGBA16 2048 x 4097", "image/png",
         png({.width = 2048, .height = 4097, .depth = 16, .colour_type = 6, .idat = ""}), kLimit},
        {"PNG palette expands to RGB", "image/png",
         png({.width = 5000, .height = 5000, .depth = 1, .colour_type = 3,
              .before_data = png_chunk("PLTE", std::string(6, '\0')), .idat = ""}),
         kLimit},
        {"PNG wider than the decoder accepts", "image/png", png({.width = 16'385, .height = 1, .colour_type = 0}),
         kInvalid},
        {"PNG taller than the decoder accepts", "image/png", png({.width = 1, .height = 16'385, .colour_type = 0}),
         kInvalid},
        {"JPEG 5000 x 5000 RGB", "image/jpeg", wide_jpeg, kLimit},
        {"JPEG wider than the decoder accepts", "image/jpeg", too_wide_jpeg, kInvalid},
        {"GIF screen 4097 x 4096 RGBA", "image/gif", gif(4097, 4096, {{}}), kLimit},
        {"GIF screen wider than the decoder accepts", "image/gif", gif(16'385, 1, {{}}), kInvalid},
        {"WebP canvas 16385 wide", "image/webp", riff_webp(vp8x(16'385, 1) + vp8l(16'385, 1)), kLimit},
        {"WebP lossless area over the limit", "image/webp", riff_webp(vp8l(5000, 4000)), kLimit},
        {"WebP lossy area over the limit", "image/webp", riff_webp(vp8(16'000, 2000)), kLimit},
        {"WebP canvas area one row over", "image/webp", riff_webp(vp8x(4096, 4097, 0x10) + vp8l(4096, 4097)),
         kLimit},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.mime, c.bytes), c.outcome) << c.name;
}

TEST(InlineImage, ExactlySixtyFourMebibytesDecodes) {
    // 4096 x 4096 RGBA is 67,108,864 decoded bytes: accepted and fully decoded.
    const std::string big = png({.width = 4096, .height = 4096, .colour_type = 6});
    // Together with the 4096 x 4097 case in SizeLimits this pins the boundary to a single row.
    EXPECT_EQ(check("image/png", big), "ok");
}

TEST(InlineImage, MimeTypeMustBeOneOfFourExactly) {
    const std::string bytes = png({});
    // The bytes are a valid PNG throughout, so the MIME text alone causes the refusal. Upper case,
    // parameters and a trailing space are not normalised away.
    for (const char* mime : {"image/PNG", "image/png;charset=binary", "image/png ", "image/svg+xml", "image/jpg",
                             "image/bmp", "", "png"}) {
        EXPECT_EQ(check(mime, bytes), kInvalid) << mime;
    }
}

TEST(InlineImage, Base64MustBeCanonical) {
    const std::string text = base64::encode(png({}));
    // The text with four extra "=" keeps a length divisible by 4, so checking the length alone
    // would not catch it.
    for (std::string bad : {text.substr(0, 20) + "\n" + text.substr(20), text + "\n", text.substr(0, text.size() - 1),
                            " " + text, text + "===="}) {
        auto result = image_output::inline_image("image/png", bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().safe_message, kInvalid);
    }
}

TEST(InlineImage, Base64LengthLimitIsCheckedBeforeDecoding) {
    // Exactly at the limit the text is decoded (and found not to be an image); one
    // character more fails with the limit message even though it is not Base64 at all.
    const std::string at_limit(image_output::kMaxBase64Chars, 'A');
    auto decoded = image_output::inline_image("image/png", at_limit);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().safe_message, kInvalid);
    const std::string over(image_output::kMaxBase64Chars + 1, '!');
    auto refused = image_output::inline_image("image/png", over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().safe_message, kLimit);
}

TEST(InlineImage, FailuresCarryNothingButClassAndMessage) {
    // Both failures must share these properties and differ in their message only. The flags tell
    // callers that neither a retry nor a failover applies.
    for (const auto& failure : {image_output::invalid_image(), image_output::image_limit_failure()}) {
        EXPECT_EQ(failure.failure_class, errors::FailureClass::malformed_response);
        EXPECT_FALSE(failure.retryable_same_deployment);
        EXPECT_FALSE(failure.failover_eligible);
        EXPECT_FALSE(failure.provider_detail.has_value());
        EXPECT_FALSE(failure.rejected_parameter.has_value());
        EXPECT_FALSE(failure.retry_after_seconds.has_value());
        EXPECT_FALSE(failure.refusal_reason.has_value());
    }
    EXPECT_EQ(image_output::invalid_image().safe_message, kInvalid);
    EXPECT_EQ(image_output::image_limit_failure().safe_message, kLimit);
}

TEST(InlineImage, DecodersWriteNothingToStandardError) {
    const std::string corrupt_scan = corrupt_jpeg_scan(fixture("color_24x16.jpg"));
    std::string bad_png = png({.before_data = png_chunk("tIME", "x")});  // malformed ancillary chunk: a warning
    ::testing::internal::CaptureStderr();
    // The verdicts are ignored because only the output counts. libjpeg's default error handling
    // prints to standard error, so these damaged images would show up there if that handling were
    // left in place.
    check("image/jpeg", corrupt_scan);
    check("image/jpeg", fixture("color_24x16.jpg").substr(0, 400));
    check("image/png", bad_png);
    check("image/png", png({.iend = false}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A progressive grey 8 x 8 JPEG with one scan per coefficient, each optionally refined bit
// by bit (64 or 704 scans in all), made with libjpeg's own encoder.
std::string progressive_jpeg(bool refine_every_bit) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    // The error manager has to be set before the compressor is created, because creation can
    // already report errors through it.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = 8;
    cinfo.image_height = 8;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first. This call also clears
    // the scan script, so scan_info is assigned after it.
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> scans;
    const int first_al = refine_every_bit ? 10 : 0;
    for (int k = 0; k < 64; ++k) {
        for (int al = first_al; al >= 0; --al) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = 1;
            scan.Ss = k;
            scan.Se = k;
            // A first scan has Ah 0, and a refinement names the precision of the scan before it.
            // With first_al 10 the pairs of Ah and Al run 0/10, 10/9, 9/8 and so on to 1/0, which
            // is 11 scans for a coefficient and 704 for all 64.
            scan.Ah = al == first_al ? 0 : al + 1;
            scan.Al = al;
            scans.push_back(scan);
        }
    }
    // libjpeg keeps only this pointer, so scans must stay alive and must not grow until
    // compression is finished.
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&cinfo, TRUE);
    for (unsigned y = 0; y < 8; ++y) {
        unsigned char row[8];
        // The largest value is 7 * 30 + 7 * 3 = 231, so the cast to a byte loses nothing.
        for (unsigned x = 0; x < 8; ++x) row[x] = static_cast<unsigned char>(x * 30 + y * 3);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // jpeg_finish_compress sets the final buffer and size, so the copy comes after it. The memory
    // destination allocates the buffer but leaves freeing it to the caller, hence the free below.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return out;
}

TEST(InlineImage, ProgressiveJpegScanCountIsBounded) {
    // Both files hold the same 8 x 8 pixels, so the number of scans is what separates them: 64
    // must pass and 704 must not.
    EXPECT_EQ(check("image/jpeg", progressive_jpeg(false)), "ok");
    EXPECT_EQ(check("image/jpeg", progressive_jpeg(true)), kInvalid);
}

// Flips the bitstream bytes of the n-th "VP8L" chunk after its 5-byte header.
std::string corrupt_lossless_chunk(std::string webp, int n) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        // n counts from 0. Searching from at + 1 moves past the chunk found in the previous round.
        at = webp.find("VP8L", at + 1);
        EXPECT_NE(at, std::string::npos);
    }
    // The payload starts 8 bytes after the tag, and its 5 header bytes stay as they are. The size
    // and version therefore still look right to the chunk walk, and the 35 inverted bytes matter
    // only to a decoder.
    for (std::size_t i = at + 8 + 5; i < at + 8 + 40; ++i) webp[i] = static_cast<char>(~webp[i]);
    return webp;
}

TEST(InlineImage, AnimationFramesAreDecodedWithinTheDecodeBudget) {
    // Two 4096 x 4096 RGBA frames: the first takes the whole 64 MiB budget, so the second is
    // checked by the container walk and the demuxer but not decoded.
    const std::string budget = fixture("budget_4096x4096.webp");
    EXPECT_EQ(check("image/webp", budget), "ok");
    EXPECT_EQ(check("image/webp", corrupt_lossless_chunk(budget, 0)), kInvalid);
    EXPECT_EQ(check("image/webp", corrupt_lossless_chunk(budget, 1)), "ok");

    // The first 3-bit code of this data is 0x0F & 7 = 7, but only codes 0 to 5 are defined at that
    // point, so decoding the frame must fail.
    const GifFrame bad_data{.width = 1, .height = 1, .data = std::string("\x02\x02\x0F\x0F\x00", 5)};
    const GifFrame full{.width = 4096, .height = 4096, .data = gif_lzw(std::size_t{4096} * 4096, 1)};
    EXPECT_EQ(check("image/gif", gif(4096, 4096, {full, {.width = 1, .height = 1}})), "ok");
    EXPECT_EQ(check("image/gif", gif(4096, 4096, {full, bad_data})), "ok");
    // The first frame covers half of the screen here and leaves budget over, so the bad second
    // frame is decoded and noticed. The budget is thus charged by frame area, not by screen size.
    EXPECT_EQ(check("image/gif", gif(4096, 4096, {{.width = 2048, .height = 4096}, bad_data})), kInvalid);
    EXPECT_EQ(check("image/gif", gif(16, 16, {{}, bad_data})), kInvalid);
}

TEST(ChatImage, ReadsTheDataUrlOfAChatPart) {
    const std::string text = base64::encode(png({}));
    const std::string url = "data:image/png;base64," + text;
    // Base64 text contains no quotes or backslashes, so the URL can be placed in the JSON without
    // escaping.
    auto part = json::parse(R"({"type":"image_url","image_url":{"url":")" + url + R"("}})");
    ASSERT_TRUE(part);
    auto result = image_output::chat_image(*part);
    ASSERT_TRUE(result) << result.error().safe_message;
    EXPECT_EQ(*result, url);
}

TEST(ChatImage, MalformedPartsAreInvalid) {
    const std::string text = base64::encode(png({}));
    // The element type is spelled out because the list mixes literals with joined strings. Near
    // misses include an upper-case scheme or marker, a missing marker and an empty payload. With
    // "x=y" the MIME type becomes "image/png;x=y", which is not one of the accepted four.
    for (const std::string& part : std::vector<std::string>{
             R"({"image_url":{"url":42}})",
             R"({"image_url":{"url":null}})",
             R"({"image_url":{}})",
             R"({"image_url":"data:image/png;base64,)" + text + R"("})",
             R"({"url":"data:image/png;base64,)" + text + R"("})",
             R"(["data:image/png;base64,)" + text + R"("])",
             R"({"image_url":{"url":"data"}})",
             R"({"image_url":{"url":"data:"}})",
             R"({"image_url":{"url":"https://example.com/a.png"}})",
             R"({"image_url":{"url":"DATA:image/png;base64,)" + text + R"("}})",
             R"({"image_url":{"url":"data:image/png,)" + text + R"("}})",
             R"({"image_url":{"url":"data:image/png;BASE64,)" + text + R"("}})",
             R"({"image_url":{"url":"data:image/PNG;base64,)" + text + R"("}})",
             R"({"image_url":{"url":"data:image/png;x=y;base64,)" + text + R"("}})",
             R"({"image_url":{"url":"data:image/png;base64,"}})",
         }) {
        auto value = json::parse(part);
        // The parts are well-formed JSON, so the refusal has to come from chat_image and not from
        // the parser.
        ASSERT_TRUE(value) << part;
        auto result = image_output::chat_image(*value);
        ASSERT_FALSE(result) << part;
        EXPECT_EQ(result.error().safe_message, kInvalid) << part;
    }
}

TEST(ChatImage, FirstBase64MarkerSplitsTheUrl) {
    // The MIME type ends at the first ";base64,"; a second one belongs to the Base64 text
    // and is not Base64.
    const std::string text = base64::encode(png({}));
    auto value = json::parse(R"({"image_url":{"url":"data:image/png;base64,;base64,)" + text + R"("}})");
    ASSERT_TRUE(value);
    auto result = image_output::chat_image(*value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().safe_message, kInvalid);
}

TEST(ChatImageValue, WritesTypeBeforeImageUrl) {
    // Comparing the serialised text, not the parsed value, is what makes the key order count.
    EXPECT_EQ(encode::compact_json(image_output::chat_image_value("data:image/png;base64,AAAA")),
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})");
}

// --- The WebP chunk walk on its own.

std::string walk(std::string_view data, image_output::webp::Canvas canvas = {}, bool top_level = true) {
    auto result = image_output::webp::chunks(data, canvas, top_level);
    return result ? "ok" : result.error().safe_message;
}

TEST(WebpChunks, WalkAsTheTableSays) {
    struct WalkCase {
        const char* name;
        std::string data;
        const char* outcome;
    };
    const std::string frame = vp8l(10, 10);
    // An "ok" means consistent chunks, not a decodable image: empty data passes here, yet
    // inline_image refuses it. A canvas of 16,384 x 1024 is exactly 16,777,216 pixels and passes,
    // one more row does not. The frame of 16,384 x 1025 also overruns its canvas but expects
    // kLimit, so its area is judged first. For the height case, 10 + 10 = 20 exceeds the canvas
    // height of 19. The size field of all FF bytes checks that adding it to an offset cannot wrap
    // into range.
    const std::vector<WalkCase> cases = {
        {"nothing", "", "ok"},
        {"lossy alone", vp8(20, 12), "ok"},
        {"lossless alone", vp8l(20, 12), "ok"},
        {"canvas then matching bitstream", vp8x(20, 12) + riff_chunk("ALPH", "abc") + vp8(20, 12), "ok"},
        {"unknown chunks skipped with padding", riff_chunk("ICCP", "odd") + riff_chunk("EXIF", "") + vp8l(1, 1),
         "ok"},
        {"animation within the canvas",
         vp8x(20, 20, 0x02) + riff_chunk("ANIM", std::string(6, '\0')) + anmf(0, 0, 10, 10, frame) +
             anmf(10, 10, 10, 10, frame),
         "ok"},
        {"canvas 16385 wide", vp8x(16'385, 1), kLimit},
        {"canvas 16385 high", vp8x(1, 16'385), kLimit},
        {"canvas area over", vp8x(16'384, 1025), kLimit},
        {"canvas at the limit", vp8x(16'384, 1024), "ok"},
        {"second canvas", vp8x(10, 10) + vp8x(10, 10), kInvalid},
        {"canvas too short", riff_chunk("VP8X", std::string(9, '\0')), kInvalid},
        {"frame one pixel past the canvas width", vp8x(20, 20) + anmf(12, 0, 10, 10, frame), kInvalid},
        {"frame one pixel past the canvas height", vp8x(20, 19) + anmf(0, 10, 10, 10, frame), kInvalid},
        {"frame before any canvas", anmf(0, 0, 10, 10, frame), kInvalid},
        {"frame too short", vp8x(20, 20) + riff_chunk("ANMF", std::string(15, '\0')), kInvalid},
        {"frame over the area limit", vp8x(16'384, 1024) + anmf(0, 0, 16'384, 1025, ""), kLimit},
        {"frame bitstream of another size", vp8x(20, 20) + anmf(0, 0, 10, 10, vp8l(10, 11)), kInvalid},
        {"canvas inside a frame", vp8x(20, 20) + anmf(0, 0, 10, 10, vp8x(10, 10)), kInvalid},
        {"frame inside a frame", vp8x(20, 20) + anmf(0, 0, 10, 10, anmf(0, 0, 10, 10, frame)), kInvalid},
        {"lossy not a key frame", vp8(20, 12, false), kInvalid},
        {"lossy bad start code", riff_chunk("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2B\x14\x00\x0C\x00", 10)),
         kInvalid},
        {"lossy zero width", vp8(0, 12), kInvalid},
        {"lossy zero height", vp8(12, 0), kInvalid},
        {"lossy too short", riff_chunk("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2A\x14\x00\x0C", 9)), kInvalid},
        {"lossy differs from the canvas", vp8x(20, 12) + vp8(20, 13), kInvalid},
        {"lossless bad signature", riff_chunk("VP8L", std::string("\x2E\x00\x00\x00\x00", 5)), kInvalid},
        {"lossless version not 0", vp8l(10, 10, 1), kInvalid},
        {"lossless too short", riff_chunk("VP8L", std::string("\x2F\x00\x00\x00", 4)), kInvalid},
        {"lossless differs from the canvas", vp8x(20, 12) + vp8l(21, 12), kInvalid},
        {"fewer than 8 bytes left", vp8l(1, 1) + "VP8", kInvalid},
        {"chunk longer than the data", vp8l(1, 1).substr(0, 12), kInvalid},
        {"padding byte missing at the end", riff_chunk("XTRA", "abc").substr(0, 11), kInvalid},
        {"size field enormous", std::string("VP8L\xFF\xFF\xFF\xFF", 8) + "data", kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.data), c.outcome) << c.name;
}

TEST(WebpChunks, CanvasGivenByTheCaller) {
    const image_output::webp::Canvas canvas{true, 10, 10};
    EXPECT_EQ(walk(vp8l(10, 10), canvas, false), "ok");
    EXPECT_EQ(walk(vp8l(10, 9), canvas, false), kInvalid);
    // VP8X is refused inside a frame even when no canvas is known, and at top level when one has
    // already been given.
    EXPECT_EQ(walk(vp8x(10, 10), {}, false), kInvalid);
    EXPECT_EQ(walk(vp8x(10, 10), canvas, true), kInvalid);
}

}  // namespace
}  // namespace qvn
