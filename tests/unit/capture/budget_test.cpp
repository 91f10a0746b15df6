// Budgeted encoding: the bounded buffer's growth and refusal, the exact encoded sizes and the
// heap estimates of JSON values and of the record's request and response.
#include "capture/record/budget.hpp"
#include "capture/record/record.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace qvn::capture {
namespace {

namespace bj = boost::json;

// The limit is 100. The first write sets the capacity to its own 60 bytes. The second needs 90,
// and doubling would give 120, so the capacity is cut to 100. Eleven more bytes would make 101 and
// are refused, while ten more land exactly on the limit, which is inclusive.
TEST(CaptureLimited, GrowsByDoublingButNeverPastTheLimit) {
    budget::Limited buffer(100);
    ASSERT_TRUE(buffer.write_all(std::string(60, 'a')));
    EXPECT_EQ(buffer.capacity(), 60u);
    ASSERT_TRUE(buffer.write_all(std::string(30, 'b')));
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_EQ(buffer.size(), 90u);
    auto refused = buffer.write_all(std::string(11, 'c'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "capture record exceeds storage budget");
    EXPECT_EQ(buffer.size(), 90u);  // nothing of a refused write is kept
    ASSERT_TRUE(buffer.write_all(std::string(10, 'd')));
    EXPECT_EQ(buffer.size(), 100u);

    // Far from the limit, the growth rule shows by itself: 2 bytes are held, 3 are needed, and
    // doubling wins over the bare need.
    budget::Limited small(64);
    ASSERT_TRUE(small.write_all("ab"));
    ASSERT_TRUE(small.write_all("c"));
    EXPECT_EQ(small.capacity(), 4u);  // max(2 x 2, 3)
}

// An empty write needs no room, so it succeeds even at limit 0, and neither it nor the refused
// byte makes the buffer allocate.
TEST(CaptureLimited, ZeroLimitTakesOnlyEmptyWrites) {
    budget::Limited buffer(0);
    EXPECT_TRUE(buffer.write_all(""));
    EXPECT_FALSE(buffer.write_all("x"));
    EXPECT_EQ(buffer.capacity(), 0u);
}

// The expected text is 17 bytes long, so 17 is the smallest limit that yields it and 16 yields
// nullopt instead of a cut text. The double keeps its ".0", which is part of that length.
TEST(CaptureEncode, FitsOrGivesNothing) {
    const bj::value value = bj::object{{"a", bj::array{1, 2.0, "x"}}};
    EXPECT_EQ(budget::encode(value, 1000), std::optional<std::string>(R"({"a":[1,2.0,"x"]})"));
    EXPECT_EQ(budget::encode(value, 17), std::optional<std::string>(R"({"a":[1,2.0,"x"]})"));
    EXPECT_EQ(budget::encode(value, 16), std::nullopt);
    // A value far over the limit is refused after at most `limit` bytes.
    bj::value big = bj::array(std::size_t{10000}, bj::value("0123456789"));
    // In full this would take 10000 x 12 bytes of quoted strings, 9999 commas and 2 brackets:
    // 130001 bytes.
    EXPECT_EQ(budget::encode(big, 4096), std::nullopt);
}

TEST(CaptureJsonBytes, MatchesTheWrittenLength) {
    struct Case {
        bj::value value;
        std::uint64_t bytes;
    };
    std::vector<Case> cases = {
        {bj::value(std::string("\x0B")), 8},
        {bj::value(std::string("\n")), 4},
        {bj::value(""), 2},
        {bj::array(), 2},
        {bj::array{1}, 3},
        {bj::object(), 2},
        {bj::object{{"a", nullptr}}, 10},
        {bj::value(1.0), 3},
        {bj::value(true), 4},
        {bj::value(false), 5},
        {bj::value(-12), 3},
        {bj::value(std::uint64_t{18446744073709551615ULL}), 20},
        {bj::value(std::int64_t{INT64_MIN}), 20},
        {bj::value(1e300), 5},
        {bj::value(0.1), 3},
        {bj::value(std::string("q\"\\\x01\t\xC3\xA9")), 17},
    };
    // The count is held against both a literal and the writer's real output, so a change of number
    // format or escaping in the writer fails here even if the counter changes with it.
    for (const auto& c : cases) {
        const std::string written = encode::compact_json(c.value);
        EXPECT_EQ(budget::json_bytes(c.value), c.bytes) << written;
        EXPECT_EQ(budget::json_bytes(c.value), written.size()) << written;
    }
    auto nested = json::parse(R"({"k\u0002":[{"x":[1,-2.5e-7,"\u001f",null]},{}],"e":""})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(budget::json_bytes(*nested), encode::compact_json(*nested).size());
}

// An array charges 72 bytes a slot plus the text of its strings, so the integer adds nothing
// beyond its slot. A value standing alone has no slot: "hello" costs its 5 characters and null
// costs nothing.
TEST(CaptureHeapBytes, MembersSlotsAndTexts) {
    EXPECT_EQ(budget::heap_bytes(bj::object{{"abc", 1}, {"def", 2.5}}), 902u);
    EXPECT_EQ(budget::heap_bytes(bj::value("hello")), 5u);
    EXPECT_EQ(budget::heap_bytes(bj::array{1, "ab"}), 2 * 72u + 2);
    EXPECT_EQ(budget::heap_bytes(bj::value(nullptr)), 0u);
}

TEST(CaptureResponseBytes, JsonAndSseObjects) {
    using record::Response;
    EXPECT_EQ(Response::json_bytes(Response{record::JsonResponse{200, bj::object(), std::nullopt}}), 57u);
    EXPECT_EQ(Response::json_bytes(Response{record::SseResponse{200, {}, false, false, std::nullopt}}), 104u);
    // A default spilled response is charged 256 bytes. It is left out of the comparison with the
    // writer below.
    EXPECT_EQ(Response::json_bytes(Response{record::SpilledResponse{}}), 256u);

    // Each figure is the length of what the record writer produces.
    std::vector<Response> responses = {
        Response{record::JsonResponse{500, bj::object{{"error", "x"}}, std::string("{\"e\":1}")}},
        Response{record::SseResponse{7, bj::array{1, "[DONE]", bj::object{{"a", nullptr}}}, true, false, std::nullopt}},
        Response{record::SseResponse{204, bj::array{}, false, true, std::string("[\"\\u0000\"]")}},
    };
    for (const auto& response : responses) {
        budget::Limited out(1 << 20);
        budget::Writer writer(out);
        record::write_response(writer, response, true);
        ASSERT_FALSE(writer.failed());
        const std::string_view text = out.view();
        // write_response emits a whole member, name included, whereas json_bytes counts the value
        // alone, so the 11 characters of the name and colon come off.
        EXPECT_EQ(Response::json_bytes(response), text.size() - std::string_view(R"("response":)").size()) << text;
    }
}

TEST(CaptureRequestBytes, FixedPartPlusStrings) {
    record::Request request;
    request.request_id = "r";
    request.scope = {"o", "i", "a"};
    request.protocol = record::Protocol::messages;
    request.context = std::make_shared<bj::value>(bj::object());
    EXPECT_EQ(record::Request::json_bytes(request), 140u);
    request.model_id = "m\"";
    // An unset model id takes the 4 bytes of null. Once set, it takes 5: two quotes, the m and a
    // two-character escaped quote.
    EXPECT_EQ(record::Request::json_bytes(request), 140u - 4 + 5);
}

}  // namespace
}  // namespace qvn::capture
