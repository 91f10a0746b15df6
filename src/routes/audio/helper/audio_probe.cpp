#include "routes/audio/helper/audio_probe.hpp"

#include "routes/audio/helper/mp4_claims.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace qvn::audio_probe {

namespace {

using Total = unsigned __int128;

// The byte source's read buffer (FFmpeg reallocates it as it likes).
constexpr int kIoBuffer = 32 * 1024;
// The most one read hands FFmpeg. A demuxer resynchronising over hostile bytes can spend
// thousands of times their size before it asks for more (an Ogg page checksum over the next
// 10 KB for every 4 bytes of repeated page signatures); the deadline is read at every read.
constexpr int kReadStep = 4 * 1024;

// FFmpeg's own format probe: prefixes of 2 KiB doubling to 1 MiB, a format taken when it scores
// above a quarter, or above nothing in the last round or once the input has ended.
constexpr std::int64_t kProbeFirst = 2048;
constexpr std::int64_t kProbeLast = 1 << 20;
// What one round lets FFmpeg's probes see beyond a leading ID3v2 tag. Some probes check a CRC
// at every candidate sync word (repeated AC-3 sync words: about 4 µs a byte, 4 s for the last
// round), while every accepted container is recognised within a few KB of its start.
constexpr std::int64_t kProbeWindow = 16 * 1024;
constexpr std::uint64_t kOpusRate = 48'000;
// No Opus packet holds more than 120 ms.
constexpr std::uint64_t kOpusMaxPacketSamples = 5'760;
// AAC's frame at the core sampling rate, and the rates a sampling frequency index names
// (ISO/IEC 14496-3, 1.6.3.4).
constexpr std::uint64_t kAacFrameSamples = 1'024;
constexpr std::uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
// A WAV's data size that says nothing of its length: what a writer leaves in the header when it
// cannot seek back to fill it in (a pipe), and what FFmpeg reads to the end of the input for.
constexpr std::uint32_t kWavSizeUnstated[] = {0, 0xFFFFFFFF};
constexpr std::int64_t kId3v1Length = 128;

// The most FFmpeg may allocate at once. A demuxer sizes some arrays from counts it reads; the
// largest an accepted upload needs (its whole size, a four-hour index) stays under it.
constexpr std::size_t kMaxAllocation = 64 * 1024 * 1024;

// FFmpeg writes its own lines to standard error by default; the gateway writes only its own
// diagnostic lines. Its allocations are bounded as above. Process-wide, set once.
void configure_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void*, int, const char*, std::va_list) {});
        av_max_alloc(kMaxAllocation);
    });
}

struct Source {
    const std::uint8_t* data;
    std::int64_t size;
    std::int64_t pos = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool expired = false;
};

// Read before every probe round, at every read and seek, and from FFmpeg's own interrupt checks.
bool out_of_time(Source& source) {
    if (!source.expired && source.deadline != std::chrono::steady_clock::time_point::max() &&
        std::chrono::steady_clock::now() >= source.deadline)
        source.expired = true;
    return source.expired;
}

Source make_source(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    Source source{reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::int64_t>(bytes.size())};
    source.deadline = deadline;
    return source;
}

int interrupted(void* opaque) { return out_of_time(*static_cast<Source*>(opaque)) ? 1 : 0; }

int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* source = static_cast<Source*>(opaque);
    if (out_of_time(*source)) return AVERROR_EXIT;
    const std::int64_t left = source->size - source->pos;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::int64_t>({left, size, kReadStep}));
    std::memcpy(buf, source->data + source->pos, static_cast<std::size_t>(n));
    source->pos += n;
    return n;
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* source = static_cast<Source*>(opaque);
    if (out_of_time(*source)) return AVERROR_EXIT;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return source->size;
    const std::int64_t base = whence == SEEK_CUR ? source->pos : whence == SEEK_END ? source->size : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    if (offset < -base || offset > source->size - base) return AVERROR(EINVAL);
    source->pos = base + offset;
    return source->pos;
}

// A container never opens a second resource (external references, playlists).
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The length of an ID3v2 tag at the start (header, body and footer: ID3v2.4, 3.1), which
// FFmpeg's probe skips once a prefix holds all of it; 0 without one.
std::int64_t id3v2_length(const std::uint8_t* data, std::int64_t size) {
    if (size <= 10 || data[0] != 'I' || data[1] != 'D' || data[2] != '3' || data[3] == 0xFF || data[4] == 0xFF ||
        ((data[6] | data[7] | data[8] | data[9]) & 0x80) != 0)
        return 0;
    const std::int64_t body = std::int64_t{data[6]} << 21 | std::int64_t{data[7]} << 14 | data[8] << 7 | data[9];
    return 10 + body + ((data[5] & 0x10) != 0 ? 10 : 0);
}

// The name the probe weighs for its extension (never opened): only the hint's letters and digits.
std::string upload_name(std::string_view extension_hint) {
    std::string name = "upload.";
    for (char c : extension_hint) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
    }
    return name;
}

// The format FFmpeg's probe picks, found round by round as it finds it, with the deadline read
// before each round and each round's view bounded; none when nothing claims the bytes or time ran
// out. The input is then opened with that format: FFmpeg's own probe would leave its last prefix
// (up to 1 MiB) in the read buffer, where the demuxer resynchronises for seconds without a read.
const AVInputFormat* detect(Source& source, const std::string& name) {
    const std::int64_t tag = id3v2_length(source.data, source.size);
    std::vector<std::uint8_t> window;
    std::int64_t probed = -1;  // the window the last probe saw
    const AVInputFormat* found = nullptr;
    int score = 0;
    std::int64_t consumed = 0;
    for (std::int64_t round = kProbeFirst; round <= kProbeLast; round *= 2) {
        if (out_of_time(source)) return nullptr;
        const bool ended = consumed == source.size;
        const std::int64_t prefix = std::min(round, source.size);
        consumed = prefix;
        // FFmpeg skips a tag the prefix holds with 16 bytes to spare; its probes see what follows.
        const bool skipped = tag > 0 && prefix > tag + 16;
        const std::int64_t length = std::min(prefix, (skipped ? tag : 0) + kProbeWindow);
        if (length != probed) {
            window.assign(source.data, source.data + length);
            window.resize(static_cast<std::size_t>(length) + AVPROBE_PADDING_SIZE, 0);
            AVProbeData data{};
            data.filename = name.c_str();
            data.buf = window.data();
            data.buf_size = static_cast<int>(length);
            found = av_probe_input_format3(&data, 1, &score);
            probed = length;
        }
        const int above = round < kProbeLast && !ended ? AVPROBE_SCORE_RETRY : 0;
        if (found != nullptr && score > above) return found;
        if (ended) break;
    }
    return nullptr;
}

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct InputDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

enum class Mode { packet_table, fixed_frame, time_base };

bool is_pcm(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
            return true;
        default:
            return false;
    }
}

// PCM, MP3 and FLAC are measured only in their own containers.
bool own_container(const AVInputFormat* format) {
    const std::string_view name = format->name;
    return name == "wav" || name == "flac" || name == "mp3";
}

// The samples (at 48 kHz) of one Opus packet from its table of contents (RFC 6716, 3.1).
std::optional<std::uint64_t> opus_samples(const std::uint8_t* data, int size) {
    if (data == nullptr || size < 1) return std::nullopt;
    const unsigned toc = data[0];
    const unsigned config = toc >> 3;
    std::uint64_t per_frame = 0;
    if (config < 12) {
        static constexpr std::uint64_t kSilk[] = {480, 960, 1920, 2880};
        per_frame = kSilk[config & 3];
    } else if (config < 16) {
        static constexpr std::uint64_t kHybrid[] = {480, 960};
        per_frame = kHybrid[config & 1];
    } else {
        static constexpr std::uint64_t kCelt[] = {120, 240, 480, 960};
        per_frame = kCelt[config & 3];
    }
    std::uint64_t frames = 0;
    switch (toc & 3) {
        case 0:
            frames = 1;
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            if (size < 2) return std::nullopt;
            frames = data[1] & 0x3F;
            break;
    }
    const std::uint64_t samples = frames * per_frame;
    if (frames == 0 || samples > kOpusMaxPacketSamples) return std::nullopt;
    return samples;
}

// The mp3 demuxer names every MPEG audio stream MP3 until frames are decoded: each packet's
// frame header must say layer III.
bool layer_three(const std::uint8_t* data, std::int64_t size) {
    return data != nullptr && size >= 4 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && ((data[1] >> 1) & 3) == 1;
}

// The length of the ID3 tag (version 2 by its header, or version 1) that starts at `data`; 0 when
// none does.
std::int64_t tag_length(const std::uint8_t* data, std::int64_t size) {
    if (const std::int64_t v2 = id3v2_length(data, size); v2 > 0) return v2;
    if (size >= 3 && data[0] == 'T' && data[1] == 'A' && data[2] == 'G') return kId3v1Length;
    return 0;
}

// FFmpeg's MPEG audio parser cuts the stream into one packet per frame, and passes on whatever
// lies between frames ahead of the next one: files joined end to end bring their tags into the
// middle (an ID3v1 tag, then the next file's ID3v2 tag ahead of its first frame), and a tag
// appended after the frames comes last, alone. A tag longer than its packet (cover art in which
// the parser took a sync word for a frame) runs on into the packets that follow.
class MpegAudioTags {
public:
    enum class Packet { frame, tag_only, damaged };

    Packet classify(const std::uint8_t* data, std::int64_t size) {
        if (data == nullptr || size <= 0) return Packet::damaged;
        std::int64_t at = std::min(tag_left_, size);
        tag_left_ -= at;
        // A frame header inside a tag is counted as the parser cut it: a frame is a frame
        // wherever it stands, so hiding audio inside a tag measures it all the same.
        if (layer_three(data, size)) return Packet::frame;
        while (at < size) {
            const std::int64_t tag = tag_length(data + at, size - at);
            if (tag == 0) break;
            if (tag > size - at) {
                tag_left_ = tag - (size - at);
                return Packet::tag_only;
            }
            at += tag;
        }
        if (at == size) return Packet::tag_only;
        return layer_three(data + at, size - at) ? Packet::frame : Packet::damaged;
    }

    // A tag cut off by the end of the input is a damaged file.
    bool complete() const { return tag_left_ == 0; }

private:
    std::int64_t tag_left_ = 0;
};

// An AAC frame's samples and the rate they play at, from the track's AudioSpecificConfig
// (ISO/IEC 14496-3, 1.6.2.1). The rate is the core rate the config states first: an HE-AAC frame
// plays twice its samples at twice that rate, the same time, whether the config signals SBR or
// not. The rate FFmpeg reports may be either (the doubled one for a config that signals SBR, and
// Matroska's output rate). None for a config this does not read.
struct AacFrame {
    std::uint64_t samples;
    std::uint64_t rate;
};

class Bits {
public:
    Bits(const std::uint8_t* data, int size) : data_(data), size_(size < 0 ? 0 : size) {}
    std::optional<std::uint32_t> take(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at_) {
            if (at_ >= static_cast<std::int64_t>(size_) * 8) return std::nullopt;
            value = value << 1 | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1u);
        }
        return value;
    }

private:
    const std::uint8_t* data_;
    int size_;
    std::int64_t at_ = 0;
};

std::optional<std::uint32_t> aac_object_type(Bits& bits) {
    const auto type = bits.take(5);
    if (!type || *type != 31) return type;
    const auto escaped = bits.take(6);
    if (!escaped) return std::nullopt;
    return 32 + *escaped;
}

std::optional<std::uint32_t> aac_rate(Bits& bits) {
    const auto index = bits.take(4);
    if (!index) return std::nullopt;
    if (*index == 15) {
        const auto rate = bits.take(24);
        if (!rate || *rate == 0) return std::nullopt;
        return rate;
    }
    if (*index >= std::size(kAacRates)) return std::nullopt;
    return kAacRates[*index];
}

std::optional<AacFrame> aac_frame(const AVCodecParameters& codec) {
    // Without a config the stated rate is the core rate.
    if (codec.extradata == nullptr || codec.extradata_size <= 0)
        return AacFrame{kAacFrameSamples, static_cast<std::uint64_t>(codec.sample_rate)};
    Bits bits(codec.extradata, codec.extradata_size);
    auto type = aac_object_type(bits);
    const auto rate = aac_rate(bits);
    if (!type || !rate || !bits.take(4)) return std::nullopt;
    // Explicit SBR or PS: the output rate, then the core's own object type.
    if (*type == 5 || *type == 29) {
        if (!aac_rate(bits)) return std::nullopt;
        type = aac_object_type(bits);
        if (!type) return std::nullopt;
        if (*type == 22 && !bits.take(4)) return std::nullopt;
    }
    // The frame length flag opens the codec-specific config: 960 instead of 1,024 samples, 480
    // instead of 512 for the low-delay types.
    const auto short_frame = bits.take(1);
    if (!short_frame) return std::nullopt;
    switch (*type) {
        case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22:
            return AacFrame{*short_frame != 0 ? 960u : kAacFrameSamples, *rate};
        case 23: case 39:
            return AacFrame{*short_frame != 0 ? 480u : 512u, *rate};
        default:
            return std::nullopt;
    }
}

// Whether the WAV's data chunk, whose audio FFmpeg began reading at `data_start`, states no size:
// the audio then runs to the end of the input and its last packet is as short as what is left.
// A stated size (RF64's too, kept in its own chunk) makes a short last packet a cut file.
bool wav_length_unstated(const std::uint8_t* data, std::int64_t size, std::int64_t data_start) {
    if (size < 4 || std::memcmp(data, "RF64", 4) == 0 || std::memcmp(data, "BW64", 4) == 0) return false;
    if (data_start < 8 || data_start > size || std::memcmp(data + data_start - 8, "data", 4) != 0) return false;
    // Both read the same in either byte order (RIFX is big-endian).
    std::uint32_t stated = 0;
    std::memcpy(&stated, data + data_start - 4, 4);
    return std::ranges::find(kWavSizeUnstated, stated) != std::end(kWavSizeUnstated);
}

bool add(Total& total, std::uint64_t amount) {
    if (total > std::numeric_limits<Total>::max() - amount) return false;
    total += amount;
    return true;
}

// `count` × `num` / `den` seconds.
struct Span {
    Total count;
    std::uint64_t num;
    std::uint64_t den;
};

// The whole milliseconds of two spans together, rounded down once; none past 128 bits.
std::optional<Total> whole_milliseconds(Span first, Span second = {0, 0, 1}) {
    struct Part {
        Total whole;  // milliseconds
        Total rest;   // and this many den-ths of one more
    };
    auto part = [](const Span& span) -> std::optional<Part> {
        const Total scale = Total{span.num} * 1000;
        if (span.count == 0 || scale == 0) return Part{0, 0};
        if (span.count > std::numeric_limits<Total>::max() / scale) return std::nullopt;
        const Total scaled = span.count * scale;
        return Part{scaled / span.den, scaled % span.den};
    };
    const auto a = part(first);
    const auto b = part(second);
    if (!a || !b || a->whole >= std::numeric_limits<Total>::max() - b->whole) return std::nullopt;
    // Each rest is below its denominator, so together they make at most one more.
    const bool carry = a->rest * second.den + b->rest * first.den >= Total{first.den} * second.den;
    return a->whole + b->whole + (carry ? 1 : 0);
}

std::optional<std::uint64_t> measure_source(Source& source, std::string_view extension_hint) {
    const std::string name = upload_name(extension_hint);
    const AVInputFormat* detected = detect(source, name);
    if (detected == nullptr) return std::nullopt;
    // The MP4 demuxer builds its sample index from the tables' counts before any packet is read.
    if (std::string_view(detected->name).starts_with("mov,") &&
        !mp4_claims::fit({reinterpret_cast<const char*>(source.data), static_cast<std::size_t>(source.size)}))
        return std::nullopt;

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return std::nullopt;
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(buffer, kIoBuffer, 0, &source, read_packet, nullptr, seek));
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }

    AVFormatContext* opening = avformat_alloc_context();
    if (opening == nullptr) return std::nullopt;
    opening->pb = io.get();
    opening->flags |= AVFMT_FLAG_CUSTOM_IO;
    opening->io_open = refuse_open;
    opening->interrupt_callback = AVIOInterruptCB{interrupted, &source};
    // FFmpeg still refuses a detected format outside the list.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", std::string(kContainers).c_str(), 0);
    const int opened = avformat_open_input(&opening, name.c_str(), detected, &options);
    av_dict_free(&options);
    if (opened < 0) return std::nullopt;  // the context was freed by the failed open
    std::unique_ptr<AVFormatContext, InputDeleter> format(opening);

    // Exactly one audio track.
    const AVStream* track = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        if (track != nullptr) return std::nullopt;
        track = stream;
    }
    if (track == nullptr) return std::nullopt;

    const AVCodecParameters& codec = *track->codecpar;
    const AVRational time_base = track->time_base;
    const bool has_time_base = time_base.num > 0 && time_base.den > 0;
    const std::uint64_t unit_num = has_time_base ? static_cast<std::uint64_t>(time_base.num) : 1;
    const std::uint64_t unit_den = has_time_base ? static_cast<std::uint64_t>(time_base.den) : 1;
    Mode mode;
    const bool mpeg_audio = codec.codec_id == AV_CODEC_ID_MP3;
    std::optional<AacFrame> aac;
    if (codec.codec_id == AV_CODEC_ID_OPUS) {
        mode = Mode::packet_table;
    } else if (codec.codec_id == AV_CODEC_ID_AAC) {
        if (codec.sample_rate <= 0) return std::nullopt;
        // The container's own packet durations: AAC frames hold 1,024 samples (LC) or 2,048
        // (HE-AAC's doubled output rate). A packet the container gives no duration (fragmented
        // MP4, Matroska) counts one frame as its config describes it.
        mode = Mode::fixed_frame;
        aac = aac_frame(codec);
    } else if (is_pcm(codec.codec_id) || codec.codec_id == AV_CODEC_ID_MP3 || codec.codec_id == AV_CODEC_ID_FLAC) {
        if (!own_container(format->iformat) || !has_time_base) return std::nullopt;
        mode = Mode::time_base;
    } else {
        return std::nullopt;
    }
    // PCM in a WAV that states no length is read to the end of the input, and FFmpeg marks the
    // last packet corrupt when less than a whole packet's worth is left.
    const bool wav_pcm = is_pcm(codec.codec_id) && std::string_view(format->iformat->name) == "wav";

    // Everything is summed in the track's own unit and converted once at the end, so the result
    // does not depend on how the demuxer cuts packets.
    Total units = 0;
    Total frames = 0;  // AAC packets without a duration of their own
    MpegAudioTags tags;
    std::int64_t data_start = -1;
    bool ended_short = false;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    for (;;) {
        if (out_of_time(source)) return std::nullopt;
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) return std::nullopt;
        if (packet->stream_index != track->index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (data_start < 0) data_start = packet->pos;
        // A damaged packet fails the measurement rather than shortening it; so does any packet
        // after a WAV's short last one.
        bool counts = !ended_short;
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            ended_short = wav_pcm && wav_length_unstated(source.data, source.size, data_start);
            counts = counts && ended_short;
        }
        std::optional<std::uint64_t> amount;
        bool frame = false;
        switch (mode) {
            case Mode::packet_table:
                amount = opus_samples(packet->data, packet->size);
                break;
            case Mode::fixed_frame:
                if (has_time_base && packet->duration > 0) {
                    amount = static_cast<std::uint64_t>(packet->duration);
                } else if (aac) {
                    amount = 0;
                    frame = true;
                }
                break;
            case Mode::time_base:
                if (mpeg_audio) {
                    const auto kind = tags.classify(packet->data, packet->size);
                    if (kind == MpegAudioTags::Packet::damaged) break;
                    // The parser leaves a tag its last frame's duration.
                    if (kind == MpegAudioTags::Packet::tag_only) {
                        amount = 0;
                        break;
                    }
                }
                if (packet->duration >= 0) amount = static_cast<std::uint64_t>(packet->duration);
                break;
        }
        av_packet_unref(packet.get());
        if (!counts || !amount || !add(units, *amount) || (frame && !add(frames, 1))) return std::nullopt;
    }
    if (!tags.complete()) return std::nullopt;

    std::optional<Total> milli;
    switch (mode) {
        case Mode::packet_table:
            milli = whole_milliseconds({units, 1, kOpusRate});
            break;
        case Mode::fixed_frame: {
            const AacFrame frame = aac.value_or(AacFrame{0, 1});
            milli = whole_milliseconds({units, unit_num, unit_den}, {frames, frame.samples, frame.rate});
            break;
        }
        case Mode::time_base:
            milli = whole_milliseconds({units, unit_num, unit_den});
            break;
    }
    if (!milli || *milli == 0 || *milli > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(*milli);
}

}  // namespace

std::optional<std::uint64_t> opus_packet_samples(std::string_view packet) {
    return opus_samples(reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<int>(packet.size()));
}

std::optional<std::uint64_t> measure(std::string_view bytes, std::string_view extension_hint) {
    return measure_until(bytes, extension_hint, std::chrono::steady_clock::time_point::max()).duration_milli;
}

std::optional<std::string> detect_format(std::string_view bytes, std::string_view extension_hint) {
    configure_ffmpeg();
    Source source = make_source(bytes, std::chrono::steady_clock::time_point::max());
    const AVInputFormat* format = detect(source, upload_name(extension_hint));
    if (format == nullptr) return std::nullopt;
    return std::string(format->name);
}

Measurement measure_until(std::string_view bytes, std::string_view extension_hint,
                          std::chrono::steady_clock::time_point deadline) {
    configure_ffmpeg();
    Source source = make_source(bytes, deadline);
    if (out_of_time(source)) return Measurement{std::nullopt, true};
    auto duration = measure_source(source, extension_hint);
    // Whatever a read refused by the deadline left behind measures nothing.
    if (source.expired) return Measurement{std::nullopt, true};
    return Measurement{duration, false};
}

}  // namespace qvn::audio_probe
