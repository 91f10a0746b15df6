/*
 * Checks the rules for header names, values and status codes, then the header list and the request
 * built on it. The validators are tried with a table of typical texts and with all 256 byte
 * values, the expected answer being worked out separately in the test. The list is checked for
 * lookup in any case, order, duplicates and removal. The last test splits a request target and
 * varies one valid WebSocket handshake until it is no longer an upgrade.
 */
#include "http/headers.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qvn::http;

// Every byte on its own and between token characters: a name is the RFC 9110 token characters only.
TEST(HttpHeaders, NameBytesAreExactlyTheTokenCharacters) {
    const std::string_view punctuation = "!#$%&'*+-.^_`|~";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) {
        const char byte = static_cast<char>(c);
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           punctuation.find(byte) != std::string_view::npos;
        EXPECT_EQ(valid_header_name(std::string(1, byte)), token) << c;
        // Placing the byte in the middle catches a check that looks only at the ends, or one that
        // stops at a zero byte.
        EXPECT_EQ(valid_header_name("x-" + std::string(1, byte) + "-y"), token) << c;
    }
}

TEST(Headers, LookupIsCaseInsensitiveAndKeepsOrderAndDuplicates) {
    Headers h;
    h.append("X-Forwarded-For", "a");
    h.append("content-type", "text/plain");
    h.append("x-forwarded-for", "b");
    // The explicit length of 3 keeps the zero byte and the z behind it, which the size check below
    // relies on.
    h.append("X-Bytes", std::string("\xE9\x00z", 3));
    EXPECT_EQ(h.first("x-FORWARDED-for"), "a");
    EXPECT_EQ(h.all("X-Forwarded-For"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(h.first("x-bytes")->size(), 3u);
    EXPECT_FALSE(h.first("missing"));
    // Removal takes out both fields of that name, in either spelling, so four entries become two.
    h.remove("X-FORWARDED-FOR");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.entries().front().name, "content-type");
}

TEST(Headers, Validity) {
    struct Case {
        std::string_view text;
        bool name;
        bool value;
    };
    // Values are looser than names: empty text, spaces, colons, tabs and bytes above 0x7F pass as
    // a value but not as a name. Line feed, carriage return and DEL fail as both.
    for (auto [text, name, value] : std::vector<Case>{
             {"content-type", true, true},
             {"X_Custom~!#$%&'*+-.^`|", true, true},
             {"", false, true},
             {"with space", false, true},
             {"colon:", false, true},
             {"tab\there", false, true},
             {"line\nfeed", false, false},
             {"cr\r", false, false},
             {"del\x7f", false, false},
             {"caf\xC3\xA9", false, true},
         }) {
        EXPECT_EQ(valid_header_name(text), name) << text;
        EXPECT_EQ(valid_header_value(text), value) << text;
    }
    EXPECT_TRUE(valid_status(100));
    EXPECT_TRUE(valid_status(999));
    EXPECT_FALSE(valid_status(99));
    EXPECT_FALSE(valid_status(1000));
}

// Every byte at every place of a value long enough to be read eight bytes at a time.
TEST(Headers, ValueBytesAreRefusedWhereverTheyStand) {
    for (int c = 0; c < 256; ++c) {
        const bool allowed = (c >= 0x20 && c != 0x7F) || c == '\t';
        // Nineteen bytes are two blocks of eight and a tail of three, so the tested byte visits
        // every place in both blocks and in the tail.
        for (std::size_t at = 0; at < 19; ++at) {
            std::string value(19, 'v');
            value[at] = static_cast<char>(c);
            EXPECT_EQ(valid_header_value(value), allowed) << c << " at " << at;
        }
    }
    // A tab early does not hide a control byte later.
    EXPECT_FALSE(valid_header_value("a\tbcdefghijklmnop\x01q"));
    EXPECT_TRUE(valid_header_value("a\tbcdefghijklmnop\tq"));
}

TEST(Headers, Tokens) {
    // The list is split at commas, and a member must equal the token as a whole, ignoring case.
    EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(has_token("websocket", "WebSocket"));
    EXPECT_FALSE(has_token("upgrades", "upgrade"));
    EXPECT_FALSE(has_token("", "upgrade"));
}

TEST(Request, PathQueryAndWebSocketUpgrade) {
    // A complete handshake; the refusals below each spoil it by method, last argument, missing key
    // or version.
    Headers ws{{"Connection", "keep-alive, Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    Request r("GET", "/v1/responses?x=1&y", ws, nullptr, {}, 11);
    EXPECT_EQ(r.path(), "/v1/responses");
    EXPECT_EQ(r.query(), "x=1&y");
    EXPECT_TRUE(r.is_websocket_upgrade());
    EXPECT_FALSE(Request("POST", "/", ws, nullptr, {}, 11).is_websocket_upgrade());
    EXPECT_FALSE(Request("GET", "/", ws, nullptr, {}, 20).is_websocket_upgrade());
    Headers no_key{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}};
    EXPECT_FALSE(Request("GET", "/", no_key, nullptr, {}, 11).is_websocket_upgrade());
    Headers old_version = ws;
    // Append keeps existing fields, so without this removal the old 13 would still come first.
    old_version.remove("sec-websocket-version");
    old_version.append("Sec-WebSocket-Version", "8");
    EXPECT_FALSE(Request("GET", "/", old_version, nullptr, {}, 11).is_websocket_upgrade());
}
