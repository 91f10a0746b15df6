// The collector's configuration, read and checked, and its budgets: apart from the collector
// itself so that the configuration reader links without the runtime (the fuzz targets).
#include "capture/collector/collector.hpp"

#include "base/c_string.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/bounds.hpp"
#include "capture/record/logprobs.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <thread>
#include <utility>
#include <variant>

namespace qvn::capture::collector {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1'073'741'824;

// Position is the contract here: read_limits picks members by index, so record->u64(0) is
// maximum_records. A name moved or inserted needs the indices there changed with it.
constexpr std::string_view kLimitsNames[] = {"maximum_records", "maximum_bytes", "maximum_record_bytes"};
constexpr json::RecordShape kLimitsShape{"struct Limits", kLimitsNames, 3};

constexpr std::string_view kSpillNames[] = {"directory", "maximum_bytes", "maximum_queued_bytes",
                                            "maximum_inflight_bytes", "part_threshold_bytes"};
constexpr json::RecordShape kSpillShape{"struct Configuration", kSpillNames, 5};

// Positions 0 to 12 are the indices used in Configuration::read. The first seven are read with
// get, u64 and flag, the last six with flag_or and optional, so a member that may be left out
// belongs after settlement_required.
constexpr std::string_view kNames[] = {
    "delivery",          "maximum_pending_records", "maximum_pending_bytes",    "maximum_request_bytes",
    "maximum_response_bytes", "ttl_seconds",        "settlement_required",      "relay_metadata",
    "truncate_request",  "asynchronous_delivery",   "capture_hidden_reasoning", "capture_logprobs",
    "spill"};
// 7 is the number of leading names read without a fallback, while the two shapes above give their
// full length.
constexpr json::RecordShape kShape{"struct Configuration", kNames, 7};

// Refusing unlisted members turns a misspelt optional name into an error; otherwise the setting
// would quietly keep its fallback. The caller gets the message of whichever step failed.
std::expected<json::Record, std::string> open_strict(const json::Value& value, const json::RecordShape& shape) {
    auto record = json::Record::open(value, shape);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto known = record->refuse_unknown(); !known) return std::unexpected(std::move(known.error()));
    return record;
}

// Assign is asked once, after the whole chain, so a partly filled Limits does not leave this
// function. Ranges are not looked at here; check_delivery does that.
std::expected<delivery::Limits, std::string> read_limits(const json::Value& value) {
    auto record = open_strict(value, kLimitsShape);
    if (!record) return std::unexpected(std::move(record.error()));
    delivery::Limits out;
    json::Assign assign;
    assign(out.maximum_records, record->u64(0))(out.maximum_bytes, record->u64(1))(out.maximum_record_bytes,
                                                                                  record->u64(2));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return out;
}

std::expected<spill::Configuration, std::string> read_spill(const json::Value& value) {
    auto record = open_strict(value, kSpillShape);
    if (!record) return std::unexpected(std::move(record.error()));
    spill::Configuration out;
    json::Assign assign;
    assign(out.directory, record->text(0))(out.maximum_bytes, record->u64(1))(out.maximum_queued_bytes,
                                                                             record->u64(2))(
        out.maximum_inflight_bytes, record->u64(3))(out.part_threshold_bytes, record->u64(4));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return out;
}

// Both ends are inclusive: 1 and 4'096 both pass within(value, 1, 4'096). When low is above high
// nothing passes.
bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

}  // namespace

// Settles shape and types only: a ttl_seconds of 0 is read without complaint and is refused later
// by check_collector. The detailed messages of the helpers are dropped, every failure giving the
// same kInvalidConfiguration text.
std::expected<Configuration, std::string> Configuration::read(std::string_view text) {
    const auto refuse = [] { return std::unexpected(std::string(kInvalidConfiguration)); };
    auto parsed = json::parse(text);
    if (!parsed) return refuse();
    auto record = open_strict(*parsed, kShape);
    if (!record) return refuse();
    Configuration out;
    const auto* delivery = record->get(0);
    if (!delivery) return refuse();
    auto limits = read_limits(*delivery);
    if (!limits) return refuse();
    out.delivery = *limits;
    json::Assign assign;
    assign(out.maximum_pending_records, record->u64(1))(out.maximum_pending_bytes, record->u64(2))(
        out.maximum_request_bytes, record->u64(3))(out.maximum_response_bytes, record->u64(4))(
        out.ttl_seconds, record->u64(5))(out.settlement_required, record->flag(6))(out.relay_metadata,
                                                                                  record->flag_or(7))(
        out.truncate_request, record->flag_or(8))(out.asynchronous_delivery, record->flag_or(9))(
        out.capture_hidden_reasoning, record->flag_or(10))(out.capture_logprobs, record->flag_or(11));
    if (!assign.ok()) return refuse();
    // An absent spill leaves out.spill as constructed, and check_collector then applies the
    // tighter request bounds.
    if (const auto* spill = record->optional(12)) {
        auto read = read_spill(*spill);
        if (!read) return refuse();
        out.spill = std::move(*read);
    }
    return out;
}

std::optional<std::string_view> check_delivery(const delivery::Limits& limits) {
    // The total's lower bound is the record limit itself, so one record of the largest size fits:
    // with maximum_record_bytes at 2 MiB, a maximum_bytes of 1 MiB is refused.
    const bool ok = within(limits.maximum_records, 1, 4'096) &&
                    within(limits.maximum_record_bytes, 1, 16 * kMiB) &&
                    within(limits.maximum_bytes, limits.maximum_record_bytes, 256 * kMiB);
    if (ok) return std::nullopt;
    return kInvalidDeliveryBounds;
}

std::optional<std::string_view> check_spill(const spill::Configuration& spill) {
    // Made and opened through C strings: a NUL would cut the path.
    if (c_string::embeds_null(spill.directory)) return c_string::kEmbeddedNullByte;
    // A directory of white space alone counts as empty. maximum_bytes has a floor but no ceiling,
    // while maximum_inflight_bytes has a ceiling but no floor, so 0 passes there.
    const bool ok = !utf8::trim_white_space(spill.directory).empty() && spill.maximum_bytes >= kMiB &&
                    within(spill.maximum_queued_bytes, 65'536, kGiB) && spill.maximum_inflight_bytes <= kGiB &&
                    within(spill.part_threshold_bytes, 4'096, 64 * kMiB);
    if (ok) return std::nullopt;
    return kInvalidSpillBounds;
}

std::optional<std::string_view> check_collector(const Configuration& configuration) {
    const bool spill = configuration.spill.has_value();
    // Spilling raises the request ceiling from 8 to 128 MiB and lifts the rule that pending bytes
    // cover a whole request. Pending 4 MiB with requests of 8 MiB is thus refused without spill
    // and accepted with it, provided responses stay within 4 MiB.
    const bool ok = within(configuration.maximum_pending_records, 1, 4'096) &&
                    within(configuration.maximum_request_bytes, 1, spill ? 128 * kMiB : 8 * kMiB) &&
                    within(configuration.maximum_response_bytes, 1, 4 * kMiB) &&
                    configuration.maximum_pending_bytes <= 256 * kMiB &&
                    configuration.maximum_pending_bytes >= configuration.maximum_response_bytes &&
                    (spill || configuration.maximum_pending_bytes >= configuration.maximum_request_bytes) &&
                    within(configuration.ttl_seconds, 1, 3'600);
    if (ok) return std::nullopt;
    return kInvalidCollectorBounds;
}

// Bytes set aside for preparing one record, growing with the record limit. At 1 MiB the
// python_sink needs 5 * 1,048,576 + 256 = 5,243,136 and the sqlite_sink 2,098,600. Saturating
// arithmetic keeps a huge limit from wrapping to a small reserve.
std::uint64_t preparation_reserve(Destination destination, std::uint64_t maximum_record_bytes) {
    switch (destination) {
        case Destination::python_sink: return saturating::add(saturating::mul(5, maximum_record_bytes), 256);
        case Destination::python_batch_sink:
            return saturating::add(saturating::mul(5, maximum_record_bytes), 10'502'144);
        case Destination::sqlite_sink: return saturating::add(saturating::mul(2, maximum_record_bytes), 1'448);
    }
    // Reached for a value outside the enumerators; so large a reserve makes record_budget refuse
    // whenever maximum_record_bytes is at least 1.
    return UINT64_MAX;
}

std::expected<std::uint64_t, std::string_view> record_budget(const delivery::Limits& limits, Destination destination) {
    const std::uint64_t reserve = preparation_reserve(destination, limits.maximum_record_bytes);
    // The first test keeps the unsigned subtraction from wrapping; the second wants room for one
    // full record. With 1 MiB records and python_sink, 8 MiB leaves 3,145,472 bytes, but 6 MiB
    // leaves 1,048,320, which is 256 short.
    if (limits.maximum_bytes < reserve || limits.maximum_bytes - reserve < limits.maximum_record_bytes)
        return std::unexpected(kBudgetTooSmall);
    return limits.maximum_bytes - reserve;
}

}  // namespace qvn::capture::collector
