// The capture configuration: the strict reader (object or array form, defaults, refusals) and
// the bound groups with their messages, and the record budget each destination leaves.
#include "capture/collector/collector.hpp"

#include <gtest/gtest.h>

namespace qvn::capture {
namespace {

using collector::Configuration;
using collector::Destination;

// A delivery group within its bounds: 16 records, 64 MiB in total and 1 MiB for one record. The
// boundary cases further down move one of these figures at a time.
const std::string kDelivery = R"({"maximum_records":16,"maximum_bytes":67108864,"maximum_record_bytes":1048576})";
// A spill group whose sizes sit on or near their lower bounds: 1 MiB in total, 64 KiB queued and a
// 4096-byte threshold are the smallest accepted, so one less is refused in the bound tests. Zero
// bytes in flight is a valid setting.
const std::string kSpill =
    R"({"directory":"/tmp/spill","maximum_bytes":1048576,"maximum_queued_bytes":65536,)"
    R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096})";

// Builds the object form with the required keys filled in. The extra text goes in just before the
// closing brace, so it must start with a comma. The delivery text is pasted in unquoted, which
// lets a test pass another object or a bare null.
std::string config(std::string_view extra = "", std::string_view delivery = kDelivery) {
    return R"({"delivery":)" + std::string(delivery) +
           R"(,"maximum_pending_records":8,"maximum_pending_bytes":8388608,"maximum_request_bytes":1048576,)"
           R"("maximum_response_bytes":1048576,"ttl_seconds":60,"settlement_required":true)" +
           std::string(extra) + "}";
}

// With just the required keys given, the five optional switches read as false and spill stays
// empty. The second text turns them all on, so a switch that was ignored or wired to the wrong
// default would show.
TEST(CaptureConfiguration, ReadsRequiredKeysAndDefaultsTheOptionalOnes) {
    auto read = Configuration::read(config());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->delivery.maximum_records, 16u);
    EXPECT_EQ(read->delivery.maximum_bytes, 67108864u);
    EXPECT_EQ(read->delivery.maximum_record_bytes, 1048576u);
    EXPECT_EQ(read->maximum_pending_records, 8u);
    EXPECT_EQ(read->ttl_seconds, 60u);
    EXPECT_TRUE(read->settlement_required);
    EXPECT_FALSE(read->relay_metadata || read->truncate_request || read->asynchronous_delivery ||
                 read->capture_hidden_reasoning || read->capture_logprobs);
    EXPECT_FALSE(read->spill);

    auto every = Configuration::read(config(R"(,"relay_metadata":true,"truncate_request":true,)"
                                            R"("asynchronous_delivery":true,"capture_hidden_reasoning":true,)"
                                            R"("capture_logprobs":true,"spill":)" +
                                            kSpill));
    ASSERT_TRUE(every) << every.error();
    EXPECT_TRUE(every->relay_metadata && every->truncate_request && every->asynchronous_delivery &&
                every->capture_hidden_reasoning && every->capture_logprobs);
    ASSERT_TRUE(every->spill);
    EXPECT_EQ(every->spill->directory, "/tmp/spill");
    EXPECT_EQ(every->spill->part_threshold_bytes, 4096u);

    // For spill, an explicit null means the same as leaving the key out. The boolean options are
    // stricter: null for relay_metadata is among the refusals below.
    auto null_spill = Configuration::read(config(R"(,"spill":null)"));
    ASSERT_TRUE(null_spill);
    EXPECT_FALSE(null_spill->spill);
}

// Position replaces the key names, and the nested groups are arrays too. The first seven elements
// are required: delivery, the two pending bounds, the request and response bounds, the ttl and
// settlement_required. The optional switches follow from relay_metadata to capture_logprobs, and
// spill comes last as the thirteenth. Reordering the declared fields would change what such a text
// means.
TEST(CaptureConfiguration, ArrayFormInDeclarationOrder) {
    auto read = Configuration::read(R"([[16,67108864,1048576],8,8388608,1048576,1048576,60,false])");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->delivery.maximum_records, 16u);
    EXPECT_FALSE(read->settlement_required);
    auto with_spill = Configuration::read(
        R"([[16,67108864,1048576],8,8388608,1048576,1048576,60,false,true,false,false,false,true,)"
        R"(["/d",1048576,65536,0,4096]])");
    ASSERT_TRUE(with_spill) << with_spill.error();
    EXPECT_TRUE(with_spill->relay_metadata);
    EXPECT_TRUE(with_spill->capture_logprobs);
    ASSERT_TRUE(with_spill->spill);
    EXPECT_EQ(with_spill->spill->directory, "/d");
}

// The reader gives one message for every fault here, so a caller learns that the text was refused
// but not which key caused it.
TEST(CaptureConfiguration, RefusalsAllSayInvalidCaptureConfiguration) {
    // The object texts each differ in one place from an accepted one. Unknown keys are refused at
    // the top level and inside both nested groups. Integers must be written as integers: 60.0 and
    // 1e7 fail though their values are whole, -1 fails as negative, and 18446744073709551616 is
    // one more than 64 bits can hold. Numbers do not pass for booleans. The longest array has a
    // fourteenth element after the null spill.
    const std::vector<std::string> refused = {
        config(R"(,"maximum_record":1)"),
        config("", R"({"maximum_records":16,"maximum_bytes":67108864,"maximum_record_bytes":1048576,"x":1})"),
        config(R"(,"spill":{"directory":"/d","maximum_bytes":1048576,"maximum_queued_bytes":65536,)"
               R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096,"extra":0})"),
        R"({"delivery":)" + kDelivery +
            R"(,"maximum_pending_records":8,"maximum_pending_bytes":8388608,"maximum_request_bytes":1048576,)"
            R"("maximum_response_bytes":1048576,"ttl_seconds":60})",  // settlement_required missing
        config(R"(,"ttl_seconds":61)"),                                // repeated key
        R"({"delivery":)" + kDelivery +
            R"(,"maximum_pending_records":8,"maximum_pending_bytes":8388608,"maximum_request_bytes":1048576,)"
            R"("maximum_response_bytes":1048576,"ttl_seconds":60.0,"settlement_required":true})",
        R"({"delivery":)" + kDelivery +
            R"(,"maximum_pending_records":-1,"maximum_pending_bytes":8388608,"maximum_request_bytes":1048576,)"
            R"("maximum_response_bytes":1048576,"ttl_seconds":60,"settlement_required":true})",
        R"({"delivery":)" + kDelivery +
            R"(,"maximum_pending_records":8,"maximum_pending_bytes":1e7,"maximum_request_bytes":1048576,)"
            R"("maximum_response_bytes":1048576,"ttl_seconds":60,"settlement_required":true})",
        R"({"delivery":)" + kDelivery +
            R"(,"maximum_pending_records":8,"maximum_pending_bytes":18446744073709551616,)"
            R"("maximum_request_bytes":1048576,"maximum_response_bytes":1048576,"ttl_seconds":60,)"
            R"("settlement_required":true})",
        config(R"(,"relay_metadata":1)"),
        config(R"(,"relay_metadata":null)"),
        config("", "null"),
        config() + " x",
        R"([[16,67108864,1048576],8,8388608,1048576,1048576,60])",  // fewer than seven
        R"([[16,67108864],8,8388608,1048576,1048576,60,false])",     // delivery too short
        R"([[16,67108864,1048576],8,8388608,1048576,1048576,60,false,false,false,false,false,false,null,1])",
        "",
        "[]",
    };
    for (const auto& text : refused) {
        auto read = Configuration::read(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "invalid capture configuration") << text;
    }
}

// Reading and bound checking are separate steps: the reader takes any well-formed figures, and
// three independent checks then judge the groups. Limits are tested in pairs where possible, such
// as 4096 records accepted and 4097 refused.
TEST(CaptureConfiguration, BoundGroups) {
    // The change is applied to a freshly read configuration. The three optionals are the messages
    // expected from the delivery, spill and collector checks, in that order, and an empty one
    // means the check passes. A fault in one group must leave the other two silent.
    struct Case {
        std::string name;
        std::function<void(Configuration&)> change;
        std::optional<std::string_view> delivery, spill, collector;
    };
    const std::string_view d = collector::kInvalidDeliveryBounds;
    const std::string_view s = collector::kInvalidSpillBounds;
    const std::string_view c = collector::kInvalidCollectorBounds;
    const std::vector<Case> cases = {
        {"as read", [](Configuration&) {}, {}, {}, {}},
        {"4096 records", [](Configuration& x) { x.delivery.maximum_records = 4096; }, {}, {}, {}},
        {"4097 records", [](Configuration& x) { x.delivery.maximum_records = 4097; }, d, {}, {}},
        {"0 records", [](Configuration& x) { x.delivery.maximum_records = 0; }, d, {}, {}},
        {"256 MiB delivery", [](Configuration& x) { x.delivery.maximum_bytes = 268435456; }, {}, {}, {}},
        {"over 256 MiB", [](Configuration& x) { x.delivery.maximum_bytes = 268435457; }, d, {}, {}},
        {"bytes below a record", [](Configuration& x) { x.delivery.maximum_bytes = 1048575; }, d, {}, {}},
        {"16 MiB record", [](Configuration& x) { x.delivery.maximum_record_bytes = 16777216; }, {}, {}, {}},
        {"record over 16 MiB", [](Configuration& x) { x.delivery.maximum_record_bytes = 16777217; }, d, {}, {}},
        {"blank directory", [](Configuration& x) { x.spill->directory = "   "; }, {}, s, {}},
        // A NUL would cut the path where the directory is made: refused in Python's words.
        {"directory with a NUL",
         [](Configuration& x) { x.spill->directory = std::string("/tmp/sp\0x", 9); }, {}, "embedded null byte", {}},
        {"spill below 1 MiB", [](Configuration& x) { x.spill->maximum_bytes = 1048575; }, {}, s, {}},
        {"queued below 64 KiB", [](Configuration& x) { x.spill->maximum_queued_bytes = 65535; }, {}, s, {}},
        {"queued over 1 GiB", [](Configuration& x) { x.spill->maximum_queued_bytes = 1073741825; }, {}, s, {}},
        {"inflight over 1 GiB", [](Configuration& x) { x.spill->maximum_inflight_bytes = 1073741825; }, {}, s, {}},
        {"threshold 4095", [](Configuration& x) { x.spill->part_threshold_bytes = 4095; }, {}, s, {}},
        {"threshold over 64 MiB", [](Configuration& x) { x.spill->part_threshold_bytes = 67108865; }, {}, s, {}},
        {"ttl 0", [](Configuration& x) { x.ttl_seconds = 0; }, {}, {}, c},
        {"ttl 3600", [](Configuration& x) { x.ttl_seconds = 3600; }, {}, {}, {}},
        {"ttl 3601", [](Configuration& x) { x.ttl_seconds = 3601; }, {}, {}, c},
        {"pending records 0", [](Configuration& x) { x.maximum_pending_records = 0; }, {}, {}, c},
        {"response over 4 MiB", [](Configuration& x) { x.maximum_response_bytes = 4194305; }, {}, {}, c},
        {"pending below response", [](Configuration& x) { x.maximum_pending_bytes = 1048575; }, {}, {}, c},
        {"pending below request, no spill",
         [](Configuration& x) {
             // Without spill, the pending budget must hold a whole request as well as a response.
             // Here 4 MiB pending is enough for the 1 MiB response but not for the 8 MiB request.
             x.spill.reset();
             x.maximum_request_bytes = 8388608;
             x.maximum_pending_bytes = 4194304;
         },
         {}, {}, c},
        {"pending below request, spill",
         [](Configuration& x) {
             // The same figures pass once spill is configured, because the pending budget is then
             // no longer measured against the request bound.
             x.maximum_request_bytes = 8388608;
             x.maximum_pending_bytes = 4194304;
         },
         {}, {}, {}},
        {"100 MiB request without spill",
         [](Configuration& x) {
             // The pending budget is raised to its own maximum of 256 MiB, so the refusal can come
             // only from the request bound, which is tighter without spill. The next case accepts
             // the same 100 MiB request with spill while just 8 MiB may be pending.
             x.spill.reset();
             x.maximum_request_bytes = 104857600;
             x.maximum_pending_bytes = 268435456;
         },
         {}, {}, c},
        {"100 MiB request with spill", [](Configuration& x) { x.maximum_request_bytes = 104857600; }, {}, {}, {}},
        {"pending over 256 MiB", [](Configuration& x) { x.maximum_pending_bytes = 268435457; }, {}, {}, c},
    };
    for (const auto& item : cases) {
        // Each case reads the text again, so no change carries over to the next. Spill has to be
        // present at this point because many of the changes write through it.
        auto read = Configuration::read(config(R"(,"spill":)" + kSpill));
        ASSERT_TRUE(read);
        item.change(*read);
        EXPECT_EQ(collector::check_delivery(read->delivery), item.delivery) << item.name;
        // Two of the changes remove spill, and then there is no group to check.
        if (read->spill) {
            EXPECT_EQ(collector::check_spill(*read->spill), item.spill) << item.name;
        }
        EXPECT_EQ(collector::check_collector(*read), item.collector) << item.name;
    }
}

// Part of the total byte budget is set aside for the destination's own preparation, and the rest
// must still hold one record of the largest size. With this record limit the Python sink sets
// aside 6291712 - 1048576 = 5243136 bytes.
TEST(CaptureConfiguration, RecordBudgetLeavesEachDestinationsReserve) {
    struct Case {
        Destination destination;
        std::uint64_t smallest;
    };
    for (auto [destination, smallest] : std::vector<Case>{{Destination::python_sink, 6291712},
                                                          {Destination::python_batch_sink, 16793600},
                                                          {Destination::sqlite_sink, 3147176}}) {
        delivery::Limits limits{16, smallest, 1048576};
        auto budget = collector::record_budget(limits, destination);
        ASSERT_TRUE(budget) << smallest;
        // At the smallest accepted total, exactly one full record is left over. One byte less in
        // the total is therefore refused, as checked next.
        EXPECT_EQ(*budget, 1048576u);
        limits.maximum_bytes = smallest - 1;
        auto refused = collector::record_budget(limits, destination);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "capture byte budget must fit destination preparation and one record");
    }
    // A reserve larger than the budget is refused without wrapping.
    EXPECT_FALSE(collector::record_budget({1, 100, 100}, Destination::python_sink));
}

}  // namespace
}  // namespace qvn::capture
