// Audio files made on the spot for the duration probe's tests, fuzz seeds and benchmark: a
// tone encoded with FFmpeg's encoders and muxed into a container in memory, with what was
// muxed (packets and samples per track) so that a test can tell the duration to expect.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::test::audio {

// make() turns a Recipe into a Made: it opens one encoder and one stream per AudioTrack, writes
// the header, then sends each encoder a frame of tone in turn and hands the packets that come out
// to the muxer. The muxer's output goes through write_packet and seek into a Sink, which must
// outlive the output context. When the muxer opens its own output again for reading, open_snapshot
// gives it a copy of the bytes written so far. Statuses passed to check() end as
// std::runtime_error when negative. wav_by_hand() uses no FFmpeg at all.
struct AudioTrack {
    std::string encoder;  // an FFmpeg encoder name ("pcm_s16le", "flac", "libmp3lame", "aac", "libopus")
    int sample_rate = 48000;
    int channels = 1;
    double seconds = 1.0;
};

struct Recipe {
    std::string muxer;  // an FFmpeg muxer name ("wav", "flac", "mp3", "ogg", "webm", "ipod", "mp4", "matroska")
    std::vector<AudioTrack> tracks;
    bool video_track = false;  // adds a track of made-up video packets
    bool faststart = false;    // MP4: the index ahead of the media
    std::string title;         // a metadata title (MP3: written into the ID3v2 tag)
    std::string movflags;      // MP4: the muxer's movflags ("frag_keyframe+empty_moov" fragments it)
    std::string audio_config;  // the first track's codec config (AAC: an AudioSpecificConfig) in place of the encoder's
};

// Both vectors are indexed like Recipe::tracks; the made-up video track is counted in neither.
struct Made {
    std::string bytes;
    // Per audio track: packets muxed and the sum of their durations in samples.
    std::vector<std::uint64_t> packets;
    // Summed in the encoder's time base of 1/sample_rate, where one tick is one sample.
    std::vector<std::uint64_t> samples;
};

namespace detail {

// `pos` can lie before the end, when the muxer goes back to patch a header, or past it after a
// seek.
struct Sink {
    std::string bytes;
    std::int64_t pos = 0;
};

// Writes at `pos`, over what is there, and grows the string only when the write ends past it. With
// 100 bytes held, 4 bytes written at position 4 leave the size at 100 and `pos` at 8.
inline int write_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* sink = static_cast<Sink*>(opaque);
    const auto end = static_cast<std::size_t>(sink->pos) + static_cast<std::size_t>(size);
    // After a seek past the end, the resize also fills the gap with zero bytes.
    if (sink->bytes.size() < end) sink->bytes.resize(end);
    std::memcpy(sink->bytes.data() + sink->pos, buf, static_cast<std::size_t>(size));
    sink->pos = static_cast<std::int64_t>(end);
    return size;
}

inline std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* sink = static_cast<Sink*>(opaque);
    // AVSEEK_FORCE is a flag added to `whence`; left in, it would make the comparisons below miss.
    whence &= ~AVSEEK_FORCE;
    // A question about the size, not a move: `pos` must stay where it is.
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(sink->bytes.size());
    std::int64_t base = whence == SEEK_CUR ? sink->pos : whence == SEEK_END ? static_cast<std::int64_t>(sink->bytes.size()) : 0;
    // Only a position before the start is refused; one past the end is kept for the next write to
    // fill up to.
    if (base + offset < 0) return AVERROR(EINVAL);
    sink->pos = base + offset;
    return sink->pos;
}

// MP4's index-first rewrite reads back what was written: a copy of it, opened for reading.
struct Snapshot {
    std::string bytes;
    std::int64_t pos = 0;
};

// Gives fewer bytes than asked near the end: with 10 bytes and `pos` at 8, a read of 4 returns 2,
// and the next one returns AVERROR_EOF, which FFmpeg expects in place of 0.
inline int read_snapshot(void* opaque, std::uint8_t* buf, int size) {
    auto* snapshot = static_cast<Snapshot*>(opaque);
    const auto left = static_cast<std::int64_t>(snapshot->bytes.size()) - snapshot->pos;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buf, snapshot->bytes.data() + snapshot->pos, static_cast<std::size_t>(n));
    snapshot->pos += n;
    return n;
}

inline std::int64_t seek_snapshot(void* opaque, std::int64_t offset, int whence) {
    auto* snapshot = static_cast<Snapshot*>(opaque);
    whence &= ~AVSEEK_FORCE;
    const auto size = static_cast<std::int64_t>(snapshot->bytes.size());
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t base = whence == SEEK_CUR ? snapshot->pos : whence == SEEK_END ? size : 0;
    // Unlike the Sink's seek, a position past the end is an error, as nothing can be read there;
    // the end itself is allowed.
    if (base + offset < 0 || base + offset > size) return AVERROR(EINVAL);
    snapshot->pos = base + offset;
    return snapshot->pos;
}

// The output context's io_open callback. It ignores the name asked for, since the only thing to
// open is the output itself, and refuses to open anything for writing.
inline int open_snapshot(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**) {
    if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
    // A copy, because the muxer overwrites the Sink while it still reads the old bytes;
    // `s->opaque` is the Sink that make() put there. close_snapshot deletes the copy.
    auto* snapshot = new Snapshot{static_cast<Sink*>(s->opaque)->bytes};
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(65536));
    *pb = avio_alloc_context(buffer, 65536, 0, snapshot, read_snapshot, nullptr, seek_snapshot);
    return 0;
}

// Undoes open_snapshot. The Snapshot is reached through `pb`, so `pb` goes last; the buffer is
// freed through `pb->buffer`, as FFmpeg may have replaced the one first allocated and
// avio_context_free does not free it.
inline int close_snapshot(AVFormatContext*, AVIOContext* pb) {
    delete static_cast<Snapshot*>(pb->opaque);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}

// FFmpeg reports errors as negative values; zero and positive results pass.
inline void check(int status, const char* what) {
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(status, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// A quiet 440 Hz tone in the frame's sample format.
inline void fill_tone(AVFrame* frame, std::int64_t first_sample) {
    const int channels = frame->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    for (int i = 0; i < frame->nb_samples; ++i) {
        // Counted from the start of the track, not of the frame, so the wave runs on without a
        // jump between frames.
        const double t = static_cast<double>(first_sample + i) / frame->sample_rate;
        const double v = 0.2 * std::sin(2 * M_PI * 440.0 * t);
        for (int c = 0; c < channels; ++c) {
            const int plane = planar ? c : 0;
            // Planar formats keep one plane per channel, packed ones interleave the channels in
            // plane 0: in stereo, sample 3 of channel 1 is at index 3 of plane 1 or at index 7 of
            // plane 0.
            const int index = planar ? i : i * channels + c;
            // The packed name of the format stands for its planar twin too, so one case serves
            // both.
            switch (av_get_packed_sample_fmt(format)) {
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<std::int16_t*>(frame->data[plane])[index] = static_cast<std::int16_t>(v * 32767);
                    break;
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<std::int32_t*>(frame->data[plane])[index] =
                        static_cast<std::int32_t>(v * 2147483647.0);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    reinterpret_cast<float*>(frame->data[plane])[index] = static_cast<float>(v);
                    break;
                case AV_SAMPLE_FMT_DBL:
                    reinterpret_cast<double*>(frame->data[plane])[index] = v;
                    break;
                case AV_SAMPLE_FMT_U8:
                    // Unsigned 8-bit audio has its zero level at 128; the tone runs from 102 to
                    // 153.
                    frame->data[plane][index] = static_cast<std::uint8_t>(128 + v * 127);
                    break;
                default:
                    break;
            }
        }
    }
}

// Owns the encoder context; the stream belongs to the output context.
struct Encoding {
    AVCodecContext* context = nullptr;
    AVStream* stream = nullptr;
    std::int64_t total = 0;  // samples to encode
    // Also the pts of the next frame. It can end above `total` when the last frame has to be full.
    std::int64_t sent = 0;
    ~Encoding() { avcodec_free_context(&context); }
};

}  // namespace detail

// The file the recipe describes. Throws when FFmpeg lacks an encoder or refuses the recipe.
inline Made make(const Recipe& recipe) {
    // Holds for the whole process, and stays set after make() returns.
    av_log_set_level(AV_LOG_ERROR);
    detail::Sink sink;
    const AVOutputFormat* format = av_guess_format(recipe.muxer.c_str(), nullptr, nullptr);
    if (format == nullptr) throw std::runtime_error("no muxer " + recipe.muxer);
    AVFormatContext* raw = nullptr;
    detail::check(avformat_alloc_output_context2(&raw, format, nullptr, nullptr), "output context");
    // Owned from here on, so that a throw further down frees the context and its streams.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(raw, avformat_free_context);
    constexpr int kBuffer = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    AVIOContext* io = avio_alloc_context(buffer, kBuffer, 1, &sink, nullptr, detail::write_packet, detail::seek);
    // The buffer is freed through the context for the same reason as in close_snapshot.
    std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io_owner(io, [](AVIOContext* p) {
        av_freep(&p->buffer);
        avio_context_free(&p);
    });
    out->pb = io;
    // Tells FFmpeg that `pb` is the caller's, not its own to close.
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    out->opaque = &sink;
    out->io_open = detail::open_snapshot;
    out->io_close2 = detail::close_snapshot;
    if (!recipe.title.empty()) av_dict_set(&out->metadata, "title", recipe.title.c_str(), 0);

    std::vector<std::unique_ptr<detail::Encoding>> encodings;
    for (const auto& track : recipe.tracks) {
        const AVCodec* codec = avcodec_find_encoder_by_name(track.encoder.c_str());
        if (codec == nullptr) throw std::runtime_error("no encoder " + track.encoder);
        auto encoding = std::make_unique<detail::Encoding>();
        encoding->context = avcodec_alloc_context3(codec);
        AVCodecContext* c = encoding->context;
        c->sample_rate = track.sample_rate;
        av_channel_layout_default(&c->ch_layout, track.channels);
        // The encoder's first listed format, which fill_tone then writes.
        c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        // One tick per sample: frame pts and packet durations are then sample counts, which drain
        // adds up.
        c->time_base = AVRational{1, track.sample_rate};
        c->bit_rate = 64000;
        // Lets encoders that FFmpeg marks as experimental open as well.
        c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        // Such muxers want the codec's headers in the stream parameters, not in the packets; the
        // flag only works if set before the encoder is opened.
        if (format->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        detail::check(avcodec_open2(c, codec, nullptr), "open encoder");
        encoding->stream = avformat_new_stream(out.get(), nullptr);
        detail::check(avcodec_parameters_from_context(encoding->stream->codecpar, c), "parameters");
        // `encodings` is still empty only while the first track is set up, as each one is added at
        // the end of its pass.
        if (encodings.empty() && !recipe.audio_config.empty()) {
            AVCodecParameters* par = encoding->stream->codecpar;
            av_freep(&par->extradata);
            const auto size = recipe.audio_config.size();
            // FFmpeg requires zeroed padding behind extradata; `extradata_size` leaves it out. The
            // parameters own the block and free it with the stream.
            par->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(par->extradata, recipe.audio_config.data(), size);
            par->extradata_size = static_cast<int>(size);
        }
        // Only a wish: writing the header may set another time base, so drain rescales each packet
        // to the one in force.
        encoding->stream->time_base = c->time_base;
        encoding->total = std::llround(track.seconds * track.sample_rate);
        encodings.push_back(std::move(encoding));
    }
    AVStream* video = nullptr;
    if (recipe.video_track) {
        video = avformat_new_stream(out.get(), nullptr);
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = AV_CODEC_ID_MJPEG;
        video->codecpar->width = 16;
        video->codecpar->height = 16;
        video->time_base = AVRational{1, 1000};
    }
    AVDictionary* options = nullptr;
    std::string movflags = recipe.faststart ? "+faststart" : "";
    // Each part brings its own plus sign, so both settings together give
    // "+faststart+frag_keyframe+empty_moov".
    if (!recipe.movflags.empty()) movflags += "+" + recipe.movflags;
    if (!movflags.empty()) av_dict_set(&options, "movflags", movflags.c_str(), 0);
    const int header = avformat_write_header(out.get(), &options);
    // Freed before the status is checked, so that a refused header does not leak it.
    av_dict_free(&options);
    detail::check(header, "write header");

    Made made;
    made.packets.assign(encodings.size(), 0);
    made.samples.assign(encodings.size(), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every packet encoder `i` has ready. EAGAIN means it wants more input, AVERROR_EOF that
    // it is flushed; neither is a failure.
    auto drain = [&](std::size_t i) {
        auto& e = *encodings[i];
        for (;;) {
            const int got = avcodec_receive_packet(e.context, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            detail::check(got, "receive packet");
            made.packets[i] += 1;
            // Must come before the rescaling, after which the duration may no longer count
            // samples.
            made.samples[i] += static_cast<std::uint64_t>(packet->duration);
            av_packet_rescale_ts(packet, e.context->time_base, e.stream->time_base);
            packet->stream_index = e.stream->index;
            // Takes over the packet's data and leaves `packet` blank for the next round.
            detail::check(av_interleaved_write_frame(out.get(), packet), "write packet");
        }
    };
    std::int64_t video_next_ms = 0;
    bool more = true;
    // Each pass sends one frame per unfinished track, which keeps the tracks close in time for the
    // interleaving muxer; the pass that finds all of them finished ends the loop.
    while (more) {
        more = false;
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            auto& e = *encodings[i];
            if (e.sent >= e.total) continue;
            more = true;
            // PCM encoders report 0, meaning that any size will do.
            const int frame_size = e.context->frame_size > 0 ? e.context->frame_size : 1024;
            const bool small_last = (e.context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 ||
                                    e.context->frame_size == 0;
            // Drops the last buffer, which the encoder may still hold, and resets the fields, so
            // all of them are set again below.
            av_frame_unref(frame);
            frame->nb_samples = static_cast<int>(std::min<std::int64_t>(frame_size, e.total - e.sent));
            // An encoder that takes no short last frame gets a full one, with the tone running on:
            // 48000 samples in frames of 1024 make 46 frames and 896 left over, so a 47th full
            // frame brings `sent` to 48128.
            if (!small_last) frame->nb_samples = frame_size;
            frame->format = e.context->sample_fmt;
            frame->sample_rate = e.context->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &e.context->ch_layout);
            detail::check(av_frame_get_buffer(frame, 0), "frame buffer");
            detail::fill_tone(frame, e.sent);
            frame->pts = e.sent;
            e.sent += frame->nb_samples;
            detail::check(avcodec_send_frame(e.context, frame), "send frame");
            drain(i);
            // Video packets keep pace with the first audio track.
            if (video != nullptr && i == 0) {
                const std::int64_t now_ms = e.sent * 1000 / e.context->sample_rate;
                // One packet every 40 ms up to the audio's time: at 48000 Hz, 1024 samples sent
                // are 21 ms and give the packet at 0; 2048 are 42 ms and add the one at 40.
                while (video_next_ms <= now_ms) {
                    AVPacket* v = av_packet_alloc();
                    detail::check(av_new_packet(v, 64), "video packet");
                    std::memset(v->data, 0xAB, 64);
                    v->pts = v->dts = video_next_ms;
                    v->duration = 40;
                    v->flags |= AV_PKT_FLAG_KEY;
                    v->stream_index = video->index;
                    av_packet_rescale_ts(v, AVRational{1, 1000}, video->time_base);
                    detail::check(av_interleaved_write_frame(out.get(), v), "write video");
                    av_packet_free(&v);
                    video_next_ms += 40;
                }
            }
        }
    }
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        // A null frame ends the input, so that the encoder gives up the packets it still holds
        // back.
        detail::check(avcodec_send_frame(encodings[i]->context, nullptr), "flush");
        drain(i);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    detail::check(av_write_trailer(out.get()), "trailer");
    // The last bytes may still be in the I/O buffer and must reach the Sink before its string is
    // moved out.
    avio_flush(io);
    made.bytes = std::move(sink.bytes);
    return made;
}

// A canonical 16-bit PCM WAV file written by hand: `samples` frames of silence.
inline std::string wav_by_hand(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t samples,
                               std::uint16_t bits = 16, std::uint16_t format_tag = 1) {
    // Lowest byte first, as RIFF wants, whatever the byte order of the machine.
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [](std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    // Bytes per frame over all channels: 2 channels of 16 bits make 4.
    const std::uint32_t block = channels * bits / 8;
    const std::uint32_t data = samples * block;
    std::string s = "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data chunk's header, then the data.
    u32(s, 36 + data);
    s += "WAVEfmt ";
    u32(s, 16);
    u16(s, format_tag);
    u16(s, channels);
    u32(s, sample_rate);
    // Bytes per second: 48000 frames of 4 bytes are 192000.
    u32(s, sample_rate * block);
    u16(s, static_cast<std::uint16_t>(block));
    u16(s, bits);
    s += "data";
    u32(s, data);
    s.append(data, '\0');
    return s;
}

}  // namespace qvn::test::audio
