// Record parts: long content of a split record moved into part files of the spill directory,
// each replaced by a part reference {"<key>": <index>}. Runs on the delivery worker.
#pragma once
#include "capture/record/record.hpp"
#include "capture/spill/spill.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::capture::split {

inline constexpr std::string_view kPartNotKept = "capture part could not be kept";
inline constexpr std::string_view kNonFiniteNumber = "non-finite number";
// The streaming reader's nesting bound: a 128th nested level is refused.
inline constexpr std::size_t kMaximumDepth = 127;

// One part file: written and closed before it joins its builder's list.
struct Part {
    std::shared_ptr<spill::SpillFile> file;
    std::uint64_t size = 0;
    bool frames = false;  // false: one JSON text; true: one JSON value per line
};

// The state of one split: its reference key, the parts written so far (a part's index is its
// position) and whether a string could not be moved to a part.
class Builder {
public:
    Builder(std::string key, std::shared_ptr<spill::SpillStore> store);

    static boost::json::value reference(std::string_view key, std::size_t index);

    // Writes a new part through the producer: its reference, or nothing when the part is not
    // kept (not created, a write failed, the budget ran out); a part not kept leaves no file.
    std::optional<boost::json::value> write_part(bool frames, const spill::Producer& producer);
    // Adds a part written elsewhere (a message list a background job spilled): its reference.
    boost::json::value adopt(Part part);
    // Moves every string of at least `threshold` bytes (member names excepted) into a JSON part,
    // depth first in document order; a string whose part is not kept stays and sets `failed`.
    void extract_strings(boost::json::value& value, std::uint64_t threshold);

    const std::string& key() const { return key_; }
    const std::vector<Part>& parts() const { return parts_; }
    std::vector<Part> take_parts() && { return std::move(parts_); }
    const std::shared_ptr<spill::SpillStore>& store() const { return store_; }
    bool failed() const { return failed_; }

private:
    std::string key_;
    std::shared_ptr<spill::SpillStore> store_;
    std::vector<Part> parts_;
    bool failed_ = false;
};

// Reads one JSON value while moving its long strings (of the store's part threshold or more)
// straight into parts, so they never join the value. Reading stops after the value.
class PartSeed {
public:
    explicit PartSeed(Builder& builder) : builder_(builder) {}

    struct Read {
        boost::json::value value;
        std::size_t consumed = 0;  // bytes of the text the value took
    };
    // From a byte slice; what follows the value is the caller's to check.
    std::expected<Read, std::string> parse(std::string_view text);
    // From a reader that fills a buffer (0: the end; an error text: a read error); the rest of
    // the source after the value must be JSON white space only.
    using Reader = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;
    std::expected<boost::json::value, std::string> parse_whole(const Reader& reader);

private:
    Builder& builder_;
};

// ---- splitting a record ----

inline constexpr std::string_view kKeyPrefix = "$quorvane_capture_part_";

// How long a split waits for content still being written: the message list a background job
// spills, and a spilled response body.
struct Waits {
    double messages_seconds = 120;
    double response_seconds = 120;
};

// A record as a head text of at most the record limit plus the part files it refers to.
struct SplitRecord {
    std::string head;
    std::string key;
    std::vector<Part> parts;
};

// A fresh reference key for a record: the prefix and 24 lower-case hex digits, different for
// every split of the process.
std::string reference_key(std::string_view request_id);

// A copy of the context without the "messages" member of its top-level "request" object.
boost::json::value context_without_messages(const boost::json::value& context);

// The "response" object of a split head for a body held in a spill file: a JSON body parsed
// with its long strings moved to parts, an event stream as one frames part. Nothing when it
// cannot be converted.
std::optional<boost::json::value> convert_spilled(const record::SpilledResponse& response, Builder& builder,
                                                  double wait_seconds = 120);

// The split form of a record, or nothing when it cannot be split within `limit`. Never changes
// the record; may wait for content still being written (`waits`).
std::optional<SplitRecord> split(const record::Record& record, const std::shared_ptr<spill::SpillStore>& store,
                                 std::size_t limit, Waits waits = {});

// ---- the batch sink's form of a record ----

// A record as one compact text, or as its split form.
using BatchForm = std::variant<std::string, SplitRecord>;

// Whether the record holds content outside itself (a raw relayed request body, a message list
// in a spill file, a response still in one): only the split form carries it.
bool holds_content_apart(const record::Record& record);

// The record as one text within `limit` when its split form cannot be made (the spill directory
// not writable, the disk or the spill budget full): the context with the message list when it is
// still in memory or in its written file, an event stream held in a spill file as no frames marked
// truncated, a plain body held there as no response (as a truncated plain body always is), a raw
// relayed request body decoded in place. Nothing when that does not fit.
std::optional<std::string> held_form(const record::Record& record, std::uint64_t limit);

// What a batch destination hands over for the record. With a spill store a record holding content
// apart is split at once, and goes as its held form when the split fails; otherwise it is one text within `limit` (the update form when
// `completion_references` is set, its prompt went ahead as a checkpoint and it has a response),
// and, with a spill store, split when it is invalid or does not fit. Nothing when neither works.
std::optional<BatchForm> batch_form(const record::Record& record, const std::shared_ptr<spill::SpillStore>& store,
                                    std::uint64_t limit, bool completion_references, Waits waits = {});

}  // namespace qvn::capture::split
