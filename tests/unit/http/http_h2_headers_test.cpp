// HTTP/2 header lists: a request's fields taken from nghttp2's header callbacks, the declared
// content length, and the fields a response carries.
#include "http/h2_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qvn::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the list into plain pairs, so that one comparison covers order, duplicates and the
// exact case of names.
Fields entries(const Headers& headers) {
    Fields out;
    for (const auto& h : headers) out.emplace_back(h.name, h.value);
    return out;
}

TEST(H2RequestFields, PseudoHeadersAndOrder) {
    H2RequestHead head;
    // The zero byte in x-bytes survives because the string is built with an explicit length of 2;
    // taken as a plain C string it would end after \xE9.
    for (const auto& [name, value] : Fields{{":method", "POST"},
                                            {":scheme", "http"},
                                            {":authority", "gw.local"},
                                            {":path", "/v1/chat/completions?x=1"},
                                            {"content-type", "application/json"},
                                            {"x-dup", "a"},
                                            {":protocol", "websocket"},
                                            {"x-dup", "b"},
                                            {"", "nameless"},
                                            {"x-bytes", std::string("\xE9\0", 2)}}) {
        // True means the field fits the list, not that it was kept: :scheme and the nameless field
        // return true and are dropped. The limit of 65536 is far above the sum of these fields, so
        // size plays no part here.
        EXPECT_TRUE(take_h2_request_field(head, name, value, 1 << 16)) << name;
    }
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.path, "/v1/chat/completions?x=1");
    // Pseudo-headers other than :method and :path, and a field without a name, are not headers.
    EXPECT_EQ(entries(head.headers), (Fields{{"content-type", "application/json"},
                                             {"x-dup", "a"},
                                             {"x-dup", "b"},
                                             {"x-bytes", std::string("\xE9\0", 2)}}));
}

// The size runs over the whole list, and pseudo-headers count towards it like ordinary fields.
TEST(H2RequestFields, ListSizeLimit) {
    // Each field counts its name, its value and 32; the list may reach the limit, not pass it.
    struct Case {
        std::size_t limit;
        std::size_t taken;  // fields accepted out of the three below (sizes 32+7+3, 32+5+4, 32+1+1)
    };
    const Fields fields{{":method", "GET"}, {":path", "/abc"}, {"a", "b"}};
    // The running totals are 42, 83 and 117. A limit of 42 takes the first field exactly, 82 is
    // one short of the second, 83 reaches it, 116 is one short of the third and 117 takes all
    // three.
    for (auto [limit, taken] : std::vector<Case>{{0, 0}, {41, 0}, {42, 1}, {82, 1}, {83, 2}, {116, 2}, {117, 3}}) {
        H2RequestHead head;
        std::size_t accepted = 0;
        for (const auto& [name, value] : fields) {
            // Stopping at the first refusal makes accepted the length of the leading run. With
            // limit 41 the first field (42) is refused, while the second (41) would fit by itself,
            // so going on could blur the count.
            if (!take_h2_request_field(head, name, value, limit)) break;
            ++accepted;
        }
        EXPECT_EQ(accepted, taken) << "limit " << limit;
        // A refused field is not taken.
        EXPECT_EQ(head.method.empty(), taken < 1) << "limit " << limit;
        EXPECT_EQ(head.path.empty(), taken < 2) << "limit " << limit;
        // Only the third field is an ordinary header; the first two land in method and path, so
        // the list stays empty until all three are taken.
        EXPECT_EQ(head.headers.size(), taken < 3 ? 0u : 1u) << "limit " << limit;
    }
}

// A length is decimal digits and nothing else. A sign, a space, a comma list, a hex prefix or an
// empty value gives no length, the same result as having no field at all.
TEST(H2DeclaredLength, Table) {
    struct Case {
        std::optional<std::string> value;  // nothing: no content-length field
        std::optional<std::uint64_t> length;
    };
    // Leading zeros are accepted, so 0042 is 42. The largest 64-bit value, 18446744073709551615,
    // is read in full, and one more gives nothing instead of wrapping round to 0.
    for (const auto& [value, length] : std::vector<Case>{
             {std::nullopt, std::nullopt},
             {"0", 0},
             {"42", 42},
             {"0042", 42},
             {"18446744073709551615", 18446744073709551615ull},
             {"18446744073709551616", std::nullopt},
             {"", std::nullopt},
             {"-1", std::nullopt},
             {"+1", std::nullopt},
             {" 1", std::nullopt},
             {"1 ", std::nullopt},
             {"1,1", std::nullopt},
             {"0x10", std::nullopt},
         }) {
        // The other field also has a numeric value, so a lookup that ignored names would return 7.
        // The length is appended in mixed case and must still be found.
        Headers headers{{"x-other", "7"}};
        if (value) headers.append("Content-Length", *value);
        EXPECT_EQ(h2_declared_length(headers), length) << value.value_or("(none)");
    }
    // The first field of the name decides.
    EXPECT_EQ(h2_declared_length(Headers{{"content-length", "5"}, {"content-length", "6"}}), 5u);
}

// HTTP/2 clients reset a stream whose response carries te (other than "trailers") and drop, or
// fail on, a value with white space around it: neither reaches them.
TEST(H2ResponseFields, StatusFirstThenCarriableHeadersLowerCased) {
    // Fields are dropped for three reasons: a name that belongs to the connection in whatever
    // case, content-length, or a name or value that is not valid, such as a space in the name, CR
    // LF or DEL in the value. TE goes even with the value trailers. A tab inside a value and a
    // byte above 0x7F are allowed.
    Headers headers{{"Content-Type", "application/json"},
                    {"Connection", "close"},
                    {"KEEP-ALIVE", "timeout=5"},
                    {"proxy-connection", "x"},
                    {"Transfer-Encoding", "chunked"},
                    {"upgrade", "h2c"},
                    {"Content-Length", "12"},
                    {"X-Request-Id", "abc"},
                    {"bad name", "v"},
                    {"", "v"},
                    {"x-ctl", "a\r\nb"},
                    {"x-del", "a\x7f"},
                    {"x-tab", "a\tb"},
                    {"x-latin1", "caf\xE9"},
                    {"retry-after", "7"},
                    {"x-dup", "1"},
                    {"X-Dup", "2"},
                    {"TE", "trailers"},
                    {"x-padded", " \tv a\t "},
                    {"x-blank", "  "}};
    // HTTP/2 requires lower-case names, so X-Dup becomes x-dup, yet both fields stay separate and
    // in order. Trimming touches only the ends: " \tv a\t " becomes "v a". A value of blanks alone
    // becomes empty and its field is kept.
    EXPECT_EQ(h2_response_fields(429, headers), (Fields{{":status", "429"},
                                                         {"content-type", "application/json"},
                                                         {"x-request-id", "abc"},
                                                         {"x-tab", "a\tb"},
                                                         {"x-latin1", "caf\xE9"},
                                                         {"retry-after", "7"},
                                                         {"x-dup", "1"},
                                                         {"x-dup", "2"},
                                                         {"x-padded", "v a"},
                                                         {"x-blank", ""}}));
    // With no headers the status still goes out, as text and alone.
    EXPECT_EQ(h2_response_fields(204, Headers{}), (Fields{{":status", "204"}}));
}

TEST(H2ResponseFields, ConnectionSpecificNames) {
    // Matching ignores case, and content-length counts here although it describes the body and not
    // the connection.
    for (auto name :
         {"connection", "Keep-Alive", "PROXY-CONNECTION", "transfer-encoding", "Upgrade", "TE", "content-length"})
        EXPECT_TRUE(h2_connection_specific(name)) << name;
    // The whole name has to match: these either extend a listed name, as connection-id and tea do,
    // contain one, as x-content-length does, or are only the start of one, as keep is.
    for (auto name : {"content-type", "connection-id", "upgrade-insecure-requests", "x-content-length", "keep", "tea"})
        EXPECT_FALSE(h2_connection_specific(name)) << name;
}

}  // namespace
