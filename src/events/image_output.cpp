/*
 * Proves that an inline image given as a data URL or as Base64 text decodes, and hands the text
 * back as a data URL only if it does. chat_image splits a URL into its parts for inline_image,
 * which picks a decoder by the declared MIME type, bounds the text length and decodes the Base64.
 * The decoders judge the header first, then run pixel data through a library and drop the result,
 * so a Verdict is all that comes back. WebP input is walked by webp::chunks before libwebp sees
 * it. A Verdict other than ok becomes a failure in failing.
 */
#include "events/image_output.hpp"

#include "base/base64.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace qvn::image_output {

namespace {

// Only the message shown to the caller depends on invalid versus limit. The difference follows who
// refuses: a PNG 16385 pixels wide is rejected by libpng while reading the header and ends as
// invalid, while an 8-bit RGBA PNG of 8192 × 4096 passes libpng, needs 134,217,728 bytes and ends
// as limit from check_header.
enum class Verdict { ok, invalid, limit };

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

// What a decoder reports from the image header, before any pixel is decoded.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bytes_per_pixel = 0;  // of the colour layout the decoder produces
};

// Every decoder is handed these limits and refuses a header beyond them while reading it.
bool decoder_refuses(std::uint64_t width, std::uint64_t height) {
    // Callers turn a refusal here into invalid, not limit, so an excessive dimension is reported
    // the same way as in a PNG, where libpng applies the limit itself.
    return width > kMaxDimension || height > kMaxDimension;
}

// The checks on a header the decoder accepted. Sizes are at most 2^14 × 2^14 × 16, so the
// products cannot overflow 64 bits.
Verdict check_header(const Header& header) {
    if (header.width > kMaxDimension || header.height > kMaxDimension) return Verdict::limit;
    const std::uint64_t decoded =
        std::uint64_t{header.width} * std::uint64_t{header.height} * std::uint64_t{header.bytes_per_pixel};
    // A size equal to the budget passes: 4096 × 4096 at 4 bytes is exactly 67,108,864.
    if (decoded > kMaxDecodedBytes) return Verdict::limit;
    return Verdict::ok;
}

// --- PNG (libpng). Its errors longjmp back to decode_png, so that frame holds nothing with
// a destructor and all state that outlives the jump lives in the job.

struct PngJob {
    const unsigned char* data;
    std::size_t size;
    // Never exceeds size, so size - offset in png_read_bytes cannot wrap.
    std::size_t offset;
    // Allocated with png_malloc and null whenever there is nothing to free; the error path in
    // decode_png relies on that.
    png_bytep row;
};

// libpng requires that its error handler does not return; this one lands in the setjmp branch of
// decode_png, which frees everything.
[[noreturn]] void png_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings are dropped, so a PNG fails only on what libpng treats as an error. The JPEG path is
// stricter and fails on warnings as well.
void png_on_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, std::size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    // libpng expects the full length or an error, since this callback has no way to report a short
    // read. png_error leaves through the jump, so the copy below runs only when enough bytes
    // remain.
    if (job->size - job->offset < length) png_error(png, "truncated");
    std::memcpy(out, job->data + job->offset, length);
    job->offset += length;
}

Verdict decode_png(PngJob* job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_on_error, png_on_warning);
    if (png == nullptr) return Verdict::invalid;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        // The jump target is not set yet, so this exit has to free the read struct itself.
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Verdict::invalid;
    }
    // Returns 0 when first called and 1 when an error jumps back. png and info are not modified
    // after this point, so their values are still defined after a jump; the row pointer does
    // change later, which is why it is kept in the job. Any libpng call that can raise an error
    // must come after this line.
    if (setjmp(png_jmpbuf(png))) {
        if (job->row != nullptr) png_free(png, job->row);
        job->row = nullptr;
        png_destroy_read_struct(&png, &info, nullptr);
        return Verdict::invalid;
    }
    // Has to precede png_read_info, which parses the header these limits apply to.
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png, kMaxDecodedBytes);
    png_set_read_fn(png, job, png_read_bytes);
    png_read_info(png, info);
    // The layout decoded to: palettes to RGB, low bit depths to 8, transparency to alpha.
    png_set_expand(png);
    // Gives 7 for an interlaced image and 1 otherwise. Like the expansion above, it must be
    // requested before png_read_update_info, which fixes the output layout that the channel count,
    // bit depth and row size below are read from.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    Header header;
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    // Counted after expansion: a palette image with transparency counts 4 bytes per pixel, and a
    // 16-bit RGBA image 4 × 2 = 8.
    header.bytes_per_pixel = png_get_channels(png, info) * (png_get_bit_depth(png, info) == 16 ? 2U : 1U);
    const Verdict verdict = check_header(header);
    if (verdict != Verdict::ok) {
        png_destroy_read_struct(&png, &info, nullptr);
        return verdict;
    }
    // Rows are decoded one at a time into one buffer: the pixels are not kept.
    job->row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < header.height; ++y) png_read_row(png, job->row, nullptr);
    }
    // Reads the chunks after the pixels up to the end of the image, so damage or truncation there
    // still makes the image invalid.
    png_read_end(png, nullptr);
    png_free(png, job->row);
    job->row = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    return Verdict::ok;
}

// --- JPEG (libjpeg-turbo). Same rule as PNG: the jump target is decode_jpeg, whose state
// lives in the job.

// Each progressive scan passes over the whole image again; libjpeg-turbo's own guard
// against inputs made of endless tiny scans stops at this many.
constexpr int kMaxJpegScans = 500;

// The error manager sits inside the job so that jpeg_on_error, which receives only a libjpeg
// struct, can work its way back to the jump buffer.
struct JpegJob {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr error;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_on_error(j_common_ptr cinfo) {
    // cinfo->err was set to the address of job->error, so subtracting that member's offset gives
    // the start of the job. This breaks if err is ever pointed at an error manager outside a
    // JpegJob.
    auto* job = reinterpret_cast<JpegJob*>(reinterpret_cast<char*>(cinfo->err) - offsetof(JpegJob, error));
    std::longjmp(job->jump, 1);
}

// libjpeg reports corrupt data (a truncated scan, a bad Huffman code, a bogus progression)
// as a warning and carries on with made-up pixels; any warning makes the image invalid at
// once, before the rest of the input is worked through.
void jpeg_on_message(j_common_ptr cinfo, int level) {
    // Warnings carry a negative level; trace messages are zero or above and are ignored.
    if (level < 0) jpeg_on_error(cinfo);
}
void jpeg_on_output(j_common_ptr) {}

void jpeg_on_progress(j_common_ptr cinfo) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Scan 500 is still accepted and scan 501 ends the decode. libjpeg calls this repeatedly while
    // it works, so the scans are stopped as they are read and not counted afterwards.
    if (decompress->input_scan_number > kMaxJpegScans) jpeg_on_error(cinfo);
}

Verdict decode_jpeg(JpegJob* job, const unsigned char* data, std::size_t size) {
    // The error manager must be in place before jpeg_create_decompress, which can already report
    // an error. The callbacks are replaced after jpeg_std_error because it fills in defaults, and
    // the default error_exit ends the process.
    job->cinfo.err = jpeg_std_error(&job->error);
    job->error.error_exit = jpeg_on_error;
    job->error.emit_message = jpeg_on_message;
    job->error.output_message = jpeg_on_output;
    if (setjmp(job->jump)) {
        // Also valid if creation itself failed: the job arrives zeroed, and destroying a struct
        // without a memory manager does nothing.
        jpeg_destroy_decompress(&job->cinfo);
        return Verdict::invalid;
    }
    jpeg_create_decompress(&job->cinfo);
    job->progress.progress_monitor = jpeg_on_progress;
    // Set after creation, because jpeg_create_decompress clears the struct except for a few fields
    // such as err. The memory limit below needs the same order, as mem exists only from then on.
    job->cinfo.progress = &job->progress;
    // Beyond this the memory manager asks for a backing store, which this build lacks: an error.
    job->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
    jpeg_mem_src(&job->cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK ||
        decoder_refuses(job->cinfo.image_width, job->cinfo.image_height)) {
        jpeg_destroy_decompress(&job->cinfo);
        return Verdict::invalid;
    }
    Header header;
    header.width = job->cinfo.image_width;
    header.height = job->cinfo.image_height;
    // Matches libjpeg's default output: greyscale stays at one component, YCCK becomes CMYK with
    // four, and YCbCr becomes RGB with three.
    switch (job->cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: header.bytes_per_pixel = 1; break;
        case JCS_CMYK:
        case JCS_YCCK: header.bytes_per_pixel = 4; break;
        default: header.bytes_per_pixel = 3; break;
    }
    const Verdict verdict = check_header(header);
    if (verdict != Verdict::ok) {
        jpeg_destroy_decompress(&job->cinfo);
        return verdict;
    }
    jpeg_start_decompress(&job->cinfo);
    // The output width and component count are known only after jpeg_start_decompress. The row
    // belongs to the image pool, so destroying the decompressor frees it on the error path too.
    JSAMPARRAY row = (*job->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&job->cinfo), JPOOL_IMAGE,
                                                       job->cinfo.output_width * job->cinfo.output_components, 1);
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        if (jpeg_read_scanlines(&job->cinfo, row, 1) != 1) {
            jpeg_destroy_decompress(&job->cinfo);
            return Verdict::invalid;
        }
    }
    jpeg_finish_decompress(&job->cinfo);
    jpeg_destroy_decompress(&job->cinfo);
    return Verdict::ok;
}

// An animation's frames are decoded while their decoded sizes together stay within the
// decode budget; the frames after that are walked without decompressing them, so a small
// input of many tiny-but-huge frames cannot demand unbounded work.
struct FrameBudget {
    std::uint64_t left = kMaxDecodedBytes;
    // Charges one frame, or refuses it and empties the budget so that later frames are refused
    // too, however small. With 67,108,864 bytes, a 4000 × 3000 RGBA frame takes 48,000,000 and
    // leaves 19,108,864; a second such frame is refused, and so is a 10 × 10 frame after it,
    // although its 400 bytes would have fitted.
    bool take(std::uint64_t bytes) {
        if (bytes > left) {
            left = 0;
            return false;
        }
        left -= bytes;
        return true;
    }
};

// --- GIF (giflib reports errors by return value). Frames are decoded line by line.

struct GifSource {
    const unsigned char* data;
    std::size_t size;
    std::size_t offset;
};

// Supplies giflib with up to length bytes and returns how many were copied. At the end of the data
// the count falls short, which giflib turns into an error; offset never passes size.
int gif_read_bytes(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
    const std::size_t n = std::min(wanted, source->size - source->offset);
    std::memcpy(out, source->data + source->offset, n);
    source->offset += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

Verdict decode_gif(const unsigned char* data, std::size_t size) {
    // Declared before gif so that it outlives the handle, which keeps a pointer to it for every
    // read.
    GifSource source{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read_bytes, &error));
    if (!gif) return Verdict::invalid;
    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    if (width == 0 || height == 0 || decoder_refuses(width, height)) return Verdict::invalid;
    // Frames are composed onto an RGBA canvas of the logical screen.
    const Verdict verdict = check_header(Header{width, height, 4});
    if (verdict != Verdict::ok) return verdict;

    std::vector<GifPixelType> line;
    std::size_t frames = 0;
    FrameBudget budget;
    // The terminator record is the only way out of this loop without a failure, so data that stops
    // before it is invalid even when all its frames decoded.
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return Verdict::invalid;
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return Verdict::invalid;
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return Verdict::invalid;
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) return Verdict::invalid;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Verdict::invalid;
        const GifImageDesc& frame = gif->Image;
        if (frame.Width <= 0 || frame.Height <= 0) return Verdict::invalid;
        // The decoder's allocation limit applies to each frame's RGBA buffer.
        const auto frame_width = static_cast<std::uint64_t>(frame.Width);
        const auto frame_height = static_cast<std::uint64_t>(frame.Height);
        if (decoder_refuses(frame_width, frame_height) || frame_width * frame_height * 4 > kMaxDecodedBytes) {
            return Verdict::invalid;
        }
        ++frames;
        // The first frame always fits, because a frame larger than the whole budget was refused
        // above. At least one frame is therefore really decompressed in an accepted GIF.
        if (!budget.take(frame_width * frame_height * 4)) {
            int code_size = 0;
            GifByteType* block = nullptr;
            // The compressed blocks still have to be read to their end, marked by a null block, or
            // the next record type would be read from the middle of this frame's data.
            if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) return Verdict::invalid;
            while (block != nullptr) {
                if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return Verdict::invalid;
            }
            continue;
        }
        line.resize(static_cast<std::size_t>(frame_width));
        for (std::uint64_t y = 0; y < frame_height; ++y) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return Verdict::invalid;
        }
    }
    // Skipped frames count as well; only a GIF without any image is refused here.
    return frames == 0 ? Verdict::invalid : Verdict::ok;
}

// --- WebP (libwebp). A still image is decoded whole; an animation frame by frame, each
// frame into its own buffer (the pixels are not composed, only checked), within the budget.

Verdict decode_webp_bitstream(const std::uint8_t* data, std::size_t size, bool alpha) {
    // Decodes one still image or frame into a buffer that libwebp allocates, and frees it whatever
    // the status. The colour layout has to agree with the 3 or 4 bytes per pixel that decode_webp
    // charged for it.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Verdict::invalid;
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    return status == VP8_STATUS_OK ? Verdict::ok : Verdict::invalid;
}

struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

Verdict decode_webp(const unsigned char* data, std::size_t size) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return Verdict::invalid;
    if (features.width <= 0 || features.height <= 0 ||
        decoder_refuses(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height))) {
        return Verdict::invalid;
    }
    // Animations count as having alpha because each of their frames is decoded to RGBA.
    const bool alpha = features.has_alpha != 0 || features.has_animation != 0;
    const Verdict verdict = check_header(Header{static_cast<std::uint32_t>(features.width),
                                                static_cast<std::uint32_t>(features.height), alpha ? 4U : 3U});
    if (verdict != Verdict::ok) return verdict;
    if (features.has_animation == 0) return decode_webp_bitstream(data, size, alpha);

    const WebPData whole{data, size};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
    if (!demux) return Verdict::invalid;
    WebPIterator frame;
    // Frame numbers start at 1. The demuxer and the iterator point into data without copying it,
    // and the iterator is released before the demuxer is destroyed at scope exit.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Verdict::invalid;
    // The demuxer has checked every frame's place and chunks; the bitstreams are decoded
    // within the budget.
    FrameBudget budget;
    Verdict result = Verdict::ok;
    do {
        const std::uint64_t frame_bytes =
            static_cast<std::uint64_t>(frame.width) * static_cast<std::uint64_t>(frame.height) * 4;
        // Running out of budget is not a failure: the loop continues only while result is ok, so
        // the frames decoded so far decide. inline_image has already had webp::chunks cap each
        // frame at 16,777,216 pixels, which is the full budget at 4 bytes, so the first frame is
        // always decoded.
        if (!budget.take(frame_bytes)) break;
        result = decode_webp_bitstream(frame.fragment.bytes, frame.fragment.size, true);
    } while (result == Verdict::ok && WebPDemuxNextFrame(&frame));
    WebPDemuxReleaseIterator(&frame);
    return result;
}

// Little-endian reads that check no bounds; callers make sure the bytes are there. The bytes 2C 01
// give 44 + 256 = 300. Widening to 32 bits unsigned before shifting keeps a top byte of 0x80 or
// more out of a sign bit in le32.
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

// Meant for verdicts other than ok, since anything but limit yields the invalid image failure.
std::unexpected<errors::Failure> failing(Verdict verdict) {
    return std::unexpected(verdict == Verdict::limit ? image_limit_failure() : invalid_image());
}

}  // namespace

errors::Failure invalid_image() {
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kInvalidImageMessage));
}

errors::Failure image_limit_failure() {
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kImageLimitMessage));
}

std::expected<std::string, errors::Failure> chat_image(const boost::json::value& part) {
    boost::system::error_code ec;
    // The error code overload reports a missing path as null instead of throwing, so a malformed
    // part ends as an ordinary failure.
    const boost::json::value* url = part.find_pointer("/image_url/url", ec);
    if (url == nullptr || !url->is_string()) return std::unexpected(invalid_image());
    const std::string_view text = url->get_string();
    if (text.size() < kDataPrefix.size() || !text.starts_with(kDataPrefix)) return std::unexpected(invalid_image());
    const std::string_view rest = text.substr(kDataPrefix.size());
    const auto marker = rest.find(kBase64Marker);
    if (marker == std::string_view::npos) return std::unexpected(invalid_image());
    // Everything before the first marker counts as the MIME type, parameters included.
    // "data:image/png;charset=x;base64,..." therefore yields "image/png;charset=x", which
    // inline_image refuses because it compares whole strings.
    return inline_image(rest.substr(0, marker), rest.substr(marker + kBase64Marker.size()));
}

std::expected<std::string, errors::Failure> inline_image(std::string_view mime, std::string_view data) {
    enum class Format { png, jpeg, gif, webp };
    Format format;
    if (mime == "image/png") {
        format = Format::png;
    } else if (mime == "image/jpeg") {
        format = Format::jpeg;
    } else if (mime == "image/gif") {
        format = Format::gif;
    } else if (mime == "image/webp") {
        format = Format::webp;
    } else {
        return std::unexpected(invalid_image());
    }
    // Checked before decoding, so oversized text costs no further memory. At four characters for
    // three bytes, the longest accepted text gives at most 12,582,912 bytes.
    if (data.size() > kMaxBase64Chars) return std::unexpected(image_limit_failure());
    const std::optional<std::string> decoded = base64::decode(data);
    if (!decoded) return std::unexpected(invalid_image());
    const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
    const std::size_t size = decoded->size();

    Verdict verdict = Verdict::invalid;
    switch (format) {
        case Format::png: {
            PngJob job{bytes, size, 0, nullptr};
            verdict = decode_png(&job);
            break;
        }
        case Format::jpeg: {
            // Value-initialised to zero, which the error path of decode_jpeg depends on. Ownership
            // stays in this frame, outside the reach of the jump, so the job is freed normally.
            auto job = std::make_unique<JpegJob>();
            verdict = decode_jpeg(job.get(), bytes, size);
            break;
        }
        case Format::gif: verdict = decode_gif(bytes, size); break;
        case Format::webp: {
            // The RIFF size counts everything after its own field, so it must be the total minus
            // 8, with no bytes missing or left over. Since size is at least 12, the field is at
            // least 4 and the subtraction below cannot wrap: 112 bytes carry a field of 104 and
            // leave 100 bytes of chunks.
            if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WEBP", 4) != 0 ||
                std::uint64_t{le32(bytes + 4)} + 8 != size) {
                return std::unexpected(invalid_image());
            }
            // Runs before the decoder so that an excessive canvas is reported as limit;
            // decode_webp would call the same width invalid.
            if (auto walked = webp::chunks(std::string_view(*decoded).substr(12, le32(bytes + 4) - 4), {}, true);
                !walked) {
                return std::unexpected(std::move(walked.error()));
            }
            verdict = decode_webp(bytes, size);
            break;
        }
    }
    if (verdict != Verdict::ok) return failing(verdict);

    std::string url;
    url.reserve(kDataPrefix.size() + mime.size() + kBase64Marker.size() + data.size());
    // Built from the text that came in, not re-encoded, so a URL from chat_image comes out
    // identical.
    url.append(kDataPrefix).append(mime).append(kBase64Marker).append(data);
    return url;
}

boost::json::value chat_image_value(std::string_view url) {
    boost::json::object image_url;
    image_url["url"] = url;
    boost::json::object value;
    value["type"] = "image_url";
    value["image_url"] = std::move(image_url);
    return value;
}

namespace webp {

// canvas is a copy, so a VP8X chunk affects only the rest of this walk. Empty data succeeds, which
// leaves a file or frame without chunks to the decoder. Only the top level may hold ANMF chunks,
// so the recursion goes one level deep at most.
std::expected<void, errors::Failure> chunks(std::string_view data, Canvas canvas, bool top_level) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    if (n == 0) return {};
    std::size_t pos = 0;
    for (;;) {
        const std::size_t remaining = n - pos;
        if (remaining < 8) return failing(Verdict::invalid);
        const std::string_view fourcc = data.substr(pos, 4);
        const std::uint32_t length = le32(bytes + pos + 4);
        // Once this passes, the whole payload lies inside data, and the branches below need only
        // compare length with the bytes they read. The header check above keeps the subtraction
        // from wrapping.
        if (remaining - 8 < length) return failing(Verdict::invalid);
        const unsigned char* payload = bytes + pos + 8;

        if (fourcc == "VP8X") {
            // A second VP8X is refused too, as the first one has already set the canvas.
            if (!top_level || canvas.has_canvas || length < 10) return failing(Verdict::invalid);
            // Sizes are stored minus one in three bytes: 8F 01 00 reads as 399 and means 400.
            const std::uint64_t width = 1 + std::uint64_t{le24(payload + 4)};
            const std::uint64_t height = 1 + std::uint64_t{le24(payload + 7)};
            if (width > kMaxDimension || height > kMaxDimension || width * height > kMaxWebpArea) {
                return failing(Verdict::limit);
            }
            canvas = Canvas{true, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        } else if (fourcc == "ANMF") {
            if (!top_level || length < 16 || !canvas.has_canvas) return failing(Verdict::invalid);
            // Offsets are stored halved. A stored x of 50 and a stored width of 299 mean pixels
            // 100 up to 400, which needs a canvas at least 400 wide. The 64-bit sums below cannot
            // overflow.
            const std::uint64_t x = 2 * std::uint64_t{le24(payload)};
            const std::uint64_t y = 2 * std::uint64_t{le24(payload + 3)};
            const std::uint64_t width = 1 + std::uint64_t{le24(payload + 6)};
            const std::uint64_t height = 1 + std::uint64_t{le24(payload + 9)};
            if (width > kMaxDimension || height > kMaxDimension || width * height > kMaxWebpArea) {
                return failing(Verdict::limit);
            }
            if (x + width > canvas.width || y + height > canvas.height) return failing(Verdict::invalid);
            const Canvas frame{true, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
            // The frame's own chunks follow its 16-byte header. Passing the frame's size as the
            // canvas makes the bitstream inside match the frame, not the whole picture.
            if (auto inner = chunks(data.substr(pos + 8 + 16, length - 16), frame, false); !inner) return inner;
        } else if (fourcc == "VP8 ") {
            if (length < 10) return failing(Verdict::invalid);
            // A clear lowest bit marks a key frame, the only kind that can stand alone, and the
            // three bytes after the frame tag are the fixed VP8 start code.
            if ((payload[0] & 1U) != 0 || payload[3] != 0x9D || payload[4] != 0x01 || payload[5] != 0x2A) {
                return failing(Verdict::invalid);
            }
            // The upper two bits of each field are a scaling hint and are masked off. What remains
            // is at most 16383, so no separate dimension check is needed.
            const std::uint64_t width = le16(payload + 6) & 0x3FFFU;
            const std::uint64_t height = le16(payload + 8) & 0x3FFFU;
            if (width * height > kMaxWebpArea) return failing(Verdict::limit);
            if (width == 0 || height == 0) return failing(Verdict::invalid);
            if (canvas.has_canvas && (width != canvas.width || height != canvas.height)) {
                return failing(Verdict::invalid);
            }
        } else if (fourcc == "VP8L") {
            if (length < 5) return failing(Verdict::invalid);
            const std::uint32_t header = le32(payload + 1);
            if (payload[0] != 0x2F || (header >> 29) != 0) return failing(Verdict::invalid);
            // Both sizes are packed minus one into 14 bits each: 400 × 300 is stored as 399 + 299
            // × 16384 = 4,899,215 when the alpha bit is clear. The largest value is 16384, equal
            // to kMaxDimension.
            const std::uint64_t width = (header & 0x3FFFU) + 1;
            const std::uint64_t height = ((header >> 14) & 0x3FFFU) + 1;
            if (width * height > kMaxWebpArea) return failing(Verdict::limit);
            if (canvas.has_canvas && (width != canvas.width || height != canvas.height)) {
                return failing(Verdict::invalid);
            }
        }
        // Any other chunk (alpha, colour profile, metadata, animation parameters) is skipped.
        const std::uint64_t advance = std::uint64_t{length} + 8 + (length & 1U);
        if (advance > remaining) return failing(Verdict::invalid);
        if (advance == remaining) return {};
        pos += static_cast<std::size_t>(advance);
    }
}

}  // namespace webp

}  // namespace qvn::image_output
