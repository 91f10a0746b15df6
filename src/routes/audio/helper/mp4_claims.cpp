#include "routes/audio/helper/mp4_claims.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvn::mp4_claims {

namespace {

using u64 = std::uint64_t;

// The demuxer refuses boxes nested deeper than this.
constexpr int kMaxDepth = 10;
// Where a sample description's own boxes may begin: after its fixed fields, whose length
// depends on the codec and the entry's version (36 to 86 bytes in the formats written today).
// Every start in this span is walked, so that no layout the demuxer reads is missed.
constexpr u64 kEntryFieldsFirst = 16;
constexpr u64 kEntryFieldsLast = 144;
// Box headers looked at in all: no real file comes near it, hostile nesting stops at it.
constexpr u64 kMaxSteps = u64{1} << 24;

// One entry of a sample-to-chunk table as the demuxer keeps it (signed, as it reads them).
struct Run {
    std::int32_t first;
    std::int32_t count;
    std::int32_t id;
};

struct Track {
    u64 chunks = 0;
    std::vector<Run> runs;  // the first non-empty sample-to-chunk table's
};

class Walker {
public:
    explicit Walker(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    bool fits() {
        walk(0, size_, "root", 0);
        if (refused_) return false;
        u64 chunked = 0;
        for (auto& track : tracks_) {
            auto samples = chunked_samples(track);
            if (!samples) return false;
            chunked = saturating::add(chunked, *samples);
        }
        const u64 most = std::min(kMaxSamples, size_ / kBytesPerSample);
        const u64 most_encrypted = std::min(kMaxSamples, size_ / kBytesPerEncryptedSample);
        for (u64 claimed : {sized_, timed_, composed_, chunked, fragmented_, grouped_})
            if (claimed > most) return false;
        return encrypted_ <= most_encrypted;
    }

private:
    // Fields are read as the demuxer reads them: from wherever the box begins, through the end
    // of the file, with zeros past it.
    std::uint32_t u32(u64 at) const {
        if (at > size_ || size_ - at < 4) return 0;
        return std::uint32_t{data_[at]} << 24 | std::uint32_t{data_[at + 1]} << 16 |
               std::uint32_t{data_[at + 2]} << 8 | data_[at + 3];
    }
    u64 u64_at(u64 at) const { return u64{u32(at)} << 32 | u32(at + 4); }
    std::uint8_t u8(u64 at) const { return at < size_ ? data_[at] : 0; }
    std::string_view type(u64 at) const {
        if (at > size_ || size_ - at < 4) return {};
        return {reinterpret_cast<const char*>(data_ + at), 4};
    }

    // A table of `entries` entries of `width` bytes after `header` bytes must lie in its box.
    bool holds(u64 begin, u64 end, u64 header, u64 entries, u64 width) {
        if (saturating::add(header, saturating::mul(entries, width)) <= end - begin) return true;
        refused_ = true;
        return false;
    }

    Track* track() { return tracks_.empty() ? nullptr : &tracks_.back(); }

    // The demuxer's reading of a sequence of boxes: sizes 0 (to the end) and 1 (64 bits), the
    // last box cut at its parent's end, a track or media box below the movie level ending the
    // parent, and a movie header hidden in a free or hoov box read as the movie.
    void walk(u64 begin, u64 end, std::string_view parent, int depth) {
        if (depth > kMaxDepth) return;
        u64 at = begin;
        while (!refused_ && end - at >= 8) {
            if (++steps_ > kMaxSteps) {
                refused_ = true;
                return;
            }
            u64 size = u32(at);
            std::string_view kind = type(at + 4);
            if ((kind == "free" || kind == "hoov") && size >= 8 && end - at >= 16) {
                const std::string_view inner = type(at + 12);
                if (inner == "mvhd" || inner == "cmov") kind = "moov";
            }
            if (parent != "root" && parent != "moov" && (kind == "trak" || kind == "mdat")) return;
            u64 header = 8;
            if (size == 1 && end - at >= 16) {
                size = u64_at(at + 8);
                header = 16;
            }
            if (size == 0) size = end - at;
            if (size < header) return;
            const bool cut = size > end - at;
            box(kind, at + header, cut ? end : at + size, depth);
            if (cut) return;
            at += size;
        }
    }

    void box(std::string_view kind, u64 begin, u64 end, int depth) {
        static constexpr std::string_view kContainers[] = {"moov", "dinf", "edts", "mdia", "minf", "mvex",
                                                           "stbl", "traf", "tref", "udta", "sinf", "schi",
                                                           "moof", "ilst", "wave"};
        if (std::find(std::begin(kContainers), std::end(kContainers), kind) != std::end(kContainers)) {
            walk(begin, end, kind, depth + 1);
        } else if (kind == "trak") {
            tracks_.emplace_back();
            walk(begin, end, kind, depth + 1);
        } else if (kind == "meta") {
            meta(begin, end, depth);
        } else if (kind == "stsd") {
            descriptions(begin, end, depth);
        } else if (kind == "glbl") {
            // Old muxers wrapped a whole field box in a global header box.
            if (end - begin >= 10 && type(begin + 4) == "fiel" && u32(begin) == end - begin)
                walk(begin, end, kind, depth + 1);
        } else if (kind == "cmov") {
            refused_ = true;
        } else {
            table(kind, begin, end);
        }
    }

    // The demuxer looks for the handler box four bytes at a time and reads boxes from there.
    void meta(u64 begin, u64 end, int depth) {
        u64 at = begin;
        u64 left = end - begin;
        while (left > 8) {
            const std::string_view tag = type(at);
            at += 4;
            left -= 4;
            if (tag == "hdlr") {
                walk(at - 8, end, "meta", depth + 1);
                return;
            }
        }
    }

    void descriptions(u64 begin, u64 end, int depth) {
        if (in_description_) return;  // a second description table fails the whole file
        const u64 entries = u32(begin + 4);
        if (entries == 0 || entries > (end - begin) / 8 || entries > 1024) return;
        in_description_ = true;
        u64 at = begin + 8;
        for (u64 i = 0; i < entries && !refused_ && at < end; ++i) {
            const u64 size = u32(at);
            if (size <= 7) break;
            const u64 entry_end = size > end - at ? end : at + size;
            for (u64 offset = kEntryFieldsFirst; offset <= kEntryFieldsLast && at + offset + 8 <= entry_end; ++offset)
                walk(at + offset, entry_end, "stsd", depth + 1);
            at = entry_end;
        }
        in_description_ = false;
    }

    void table(std::string_view kind, u64 begin, u64 end) {
        const u64 entries = u32(begin + 4);
        if (kind == "trun") {
            const u64 flags = u32(begin) & 0xFFFFFF;
            const u64 header = 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
            const u64 width = 4 * static_cast<u64>(std::popcount(flags & 0xF00));
            if (holds(begin, end, header, entries, width)) fragmented_ = saturating::add(fragmented_, entries);
        } else if (kind == "stsz") {
            const bool listed = u32(begin + 4) == 0;
            const u64 count = u32(begin + 8);
            if (!listed || holds(begin, end, 12, count, 4)) sized_ = saturating::add(sized_, count);
        } else if (kind == "stz2") {
            const u64 field = u8(begin + 7);
            const u64 count = u32(begin + 8);
            const u64 bytes = (saturating::mul(count, field) + 4) >> 3;
            if (holds(begin, end, 12, bytes, 1)) sized_ = saturating::add(sized_, count);
        } else if (kind == "stts" || kind == "ctts") {
            if (!holds(begin, end, 8, entries, 8)) return;
            u64& sum = kind == "stts" ? timed_ : composed_;
            for (u64 i = 0; i < entries; ++i) sum = saturating::add(sum, u32(begin + 8 + 8 * i));
        } else if (kind == "stsc") {
            if (!holds(begin, end, 8, entries, 12)) return;
            Track* owner = track();
            // The demuxer keeps the first table of a track and ignores an empty one.
            if (owner == nullptr || !owner->runs.empty() || entries == 0) return;
            owner->runs.reserve(entries);
            for (u64 i = 0; i < entries; ++i) {
                const u64 at = begin + 8 + 12 * i;
                owner->runs.push_back({static_cast<std::int32_t>(u32(at)), static_cast<std::int32_t>(u32(at + 4)),
                                       static_cast<std::int32_t>(u32(at + 8))});
            }
        } else if (kind == "stco" || kind == "co64") {
            if (!holds(begin, end, 8, entries, kind == "stco" ? 4 : 8)) return;
            if (Track* owner = track()) owner->chunks = std::max(owner->chunks, entries);
        } else if (kind == "stss" || kind == "stps") {
            holds(begin, end, 8, entries, 4);
        } else if (kind == "elst") {
            holds(begin, end, 8, entries, u8(begin) == 1 ? 20 : 12);
        } else if (kind == "sbgp") {
            const u64 at = begin + 8 + (u8(begin) == 1 ? 4 : 0);
            const u64 groups = u32(at);
            if (!holds(begin, end, at + 4 - begin, groups, 8)) return;
            for (u64 i = 0; i < groups; ++i) grouped_ = saturating::add(grouped_, u32(at + 4 + 8 * i));
        } else if (kind == "senc") {
            encrypted_ = saturating::add(encrypted_, entries);
        } else if (kind == "saiz") {
            const u64 at = begin + 4 + ((u32(begin) & 0x1) ? 8 : 0);
            const u64 count = u32(at + 1);
            if (u8(at) != 0 || holds(begin, end, at + 5 - begin, count, 1))
                encrypted_ = saturating::add(encrypted_, count);
        }
    }

    // The samples a track's chunks hold, from its sample-to-chunk runs mended as the demuxer
    // mends them (an invalid entry takes the next valid one's values); none when a run reaches
    // past the last chunk, which the demuxer refuses.
    static std::optional<u64> chunked_samples(Track& track) {
        auto& runs = track.runs;
        std::size_t count = runs.size();
        for (std::size_t i = count; i-- > 0;) {
            const std::int64_t first_min = static_cast<std::int64_t>(i) + 1;
            Run& run = runs[i];
            const bool invalid = (i + 1 < count && run.first >= runs[i + 1].first) ||
                                 (i > 0 && run.first <= runs[i - 1].first) || run.first < first_min ||
                                 run.count < 1 || run.id < 1;
            if (!invalid) continue;
            if (i + 1 >= count) {
                if (run.count == 0 && i > 0) {
                    --count;
                    continue;
                }
                run.first = static_cast<std::int32_t>(std::max<std::int64_t>(run.first, first_min));
                if (i > 0 && run.first <= runs[i - 1].first)
                    run.first = static_cast<std::int32_t>(
                        std::min<std::int64_t>(std::int64_t{runs[i - 1].first} + 1, INT32_MAX));
                run.count = std::max(run.count, 1);
                run.id = std::max(run.id, 1);
                continue;
            }
            run = {runs[i + 1].first - 1, runs[i + 1].count, runs[i + 1].id};
        }
        u64 samples = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t next =
                i + 1 < count ? runs[i + 1].first : static_cast<std::int64_t>(std::min<u64>(track.chunks, INT64_MAX / 2)) + 1;
            const std::int64_t chunks = next - runs[i].first;
            if (chunks < 0) return std::nullopt;
            samples = saturating::add(
                samples, saturating::mul(static_cast<u64>(chunks), static_cast<std::uint32_t>(runs[i].count)));
        }
        return samples;
    }

    const unsigned char* data_;
    u64 size_;
    std::vector<Track> tracks_;
    u64 sized_ = 0;
    u64 timed_ = 0;
    u64 composed_ = 0;
    u64 fragmented_ = 0;
    u64 grouped_ = 0;
    u64 encrypted_ = 0;
    u64 steps_ = 0;
    bool in_description_ = false;
    bool refused_ = false;
};

}  // namespace

bool fit(std::string_view bytes) { return Walker(bytes).fits(); }

}  // namespace qvn::mp4_claims
