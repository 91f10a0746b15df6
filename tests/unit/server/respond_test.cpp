/*
 * Checks the edges of request handling: what is read from incoming headers and what is written
 * into responses. On the way in come the bearer key, the client's address behind trusted proxies,
 * and the application identity added to a JSON value. On the way out come error, JSON, cached and
 * event-stream responses, which leave out headers that cannot be sent and turn an impossible
 * status into 500. Header bytes are Latin-1 and text inside the program is UTF-8, so several tests
 * cross that border in both directions. The last test captures a diagnostic line through a
 * replaceable sink.
 */
#include "base/latin1.hpp"
#include "json/diag.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

http::Request request_with(http::Headers headers, std::string peer_ip = "203.0.113.9") {
    return http::Request("GET", "/", std::move(headers), nullptr, http::Peer{std::move(peer_ip), 40000}, 11);
}

TEST(BearerKey, AcceptsOnlyTheExactSchemeAndTrimsTheKey) {
    struct Case {
        std::vector<std::string> values;
        std::optional<std::string> key;
    };
    // The scheme is case-sensitive and must be followed by a space, so a tab in its place is
    // refused, though tabs around the key are trimmed. A key that is empty after trimming, or that
    // holds a control or non-ASCII byte, is refused too. Of two headers the first one counts.
    const std::vector<Case> cases = {
        {{"Bearer  key-1 "}, "key-1"},
        {{"Bearer \tk\t"}, "k"},
        {{"Bearer k", "Bearer other"}, "k"},
        {{"Bearer"}, std::nullopt},
        {{"Bearer    "}, std::nullopt},
        {{"bearer k"}, std::nullopt},
        {{"Bearer\tk"}, std::nullopt},
        {{"Basic abc"}, std::nullopt},
        {{"Bearer k\x80"}, std::nullopt},
        {{"Bearer k\x01"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // Appending keeps repeated headers as separate entries; an empty list leaves the header
        // out altogether.
        for (const auto& v : c.values) headers.append("Authorization", v);
        auto key = incoming::bearer_key(headers);
        if (c.key) {
            ASSERT_TRUE(key.has_value()) << (c.values.empty() ? "" : c.values[0]);
            EXPECT_EQ(*key, *c.key);
        } else {
            ASSERT_FALSE(key.has_value()) << (c.values.empty() ? "" : c.values[0]);
            // Every refused form gives the same status and code, so a caller cannot tell a missing
            // header from a malformed one.
            EXPECT_EQ(key.error().status_code, 401);
            EXPECT_EQ(key.error().code, "invalid_key");
        }
    }
}

TEST(Latin1, ReadsEveryByteAndWritesBackWithQuestionMarks) {
    // Each byte becomes the code point of the same number: E9 is U+00E9, which UTF-8 writes as C3
    // A9.
    EXPECT_EQ(latin1::text("a\xe9\xff"), "a\xc3\xa9\xc3\xbf");
    EXPECT_EQ(latin1::bytes("a\xc3\xa9\xc3\xbf"), "a\xe9\xff");
    // Code points above U+00FF have no Latin-1 byte. Each gives one question mark, whether it took
    // three bytes in UTF-8 or four.
    EXPECT_EQ(latin1::bytes("\xe2\x82\xac x \xf0\x9f\x98\x80"), "? x ?");
    http::Headers headers{{"X-Forwarded-For", "a"}, {"x-forwarded-for", ""}, {"x-forwarded-for", "\xe9"}};
    // Values under the same name, in whatever case, are joined by commas in arrival order. The
    // empty second value keeps its place, hence the two commas in a row.
    EXPECT_EQ(*incoming::latin1_header_list(headers, "x-forwarded-for"), "a,,\xc3\xa9");
    EXPECT_FALSE(incoming::latin1_header(headers, "x-real-ip").has_value());
}

// A peer outside the trusted networks is the client. A trusted peer's x-forwarded-for is walked
// from its right end past trusted hops; x-real-ip counts only where no list element came; a
// trusted peer naming nothing is itself the client.
TEST(ClientIp, TrustedHopsVouchOnlyForTheElementLeftOfThem) {
    auto trusted = incoming::TrustedNetworks::parse({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "fd00::/8"});
    ASSERT_TRUE(trusted.has_value());
    // No expected address means that the request has no client address at all, which happens when
    // the peer's own is empty.
    struct Case {
        std::string name;
        http::Headers headers;
        std::string peer;
        std::optional<std::string> ip;
    };
    const std::string client = "198.51.100.50";
    const std::vector<Case> cases = {
        // An outside peer cannot claim another address.
        {"untrusted peer", {{"x-real-ip", "198.51.100.66"}, {"x-forwarded-for", "203.0.113.77"}}, "203.0.113.9",
         "203.0.113.9"},
        {"untrusted mapped peer", {{"x-forwarded-for", "10.0.0.1"}}, "::ffff:8.8.8.8", "8.8.8.8"},
        {"untrusted IPv6 peer", {}, "2001:db8::1", "2001:db8::1"},
        {"untrusted IPv6 peer, long form", {}, "2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"scoped peer, as the socket layer wrote it", {{"x-forwarded-for", client}}, "fe80::1%eth0", "fe80::1%eth0"},
        {"no peer address", {{"x-forwarded-for", client}}, "", std::nullopt},
        // One tier.
        {"sets both", {{"x-real-ip", client}, {"x-forwarded-for", client}}, "10.0.0.2", client},
        {"appends to the list, passes the client's x-real-ip", {{"X-Real-IP", "198.51.100.66"}, {"X-Forwarded-For", client}},
         "10.0.0.2", client},
        {"x-real-ip only", {{"x-real-ip", " 198.51.100.7 "}}, "127.0.0.1", "198.51.100.7"},
        {"x-real-ip with a list of blanks", {{"x-real-ip", "198.51.100.7"}, {"x-forwarded-for", " , "}}, "127.0.0.1",
         "198.51.100.7"},
        // Two tiers, and what a client wrote ahead of the first proxy.
        {"two tiers", {{"x-forwarded-for", client + ", 10.0.0.2"}}, "10.0.0.3", client},
        {"forged first element", {{"x-forwarded-for", "6.6.6.6, " + client + ", 10.0.0.2"}}, "10.0.0.3", client},
        {"forged trusted element", {{"x-forwarded-for", "10.0.0.9, 6.6.6.6, 10.0.0.2"}}, "10.0.0.3", "6.6.6.6"},
        {"two headers", {{"x-forwarded-for", "6.6.6.6, " + client}, {"x-forwarded-for", "10.0.0.2"}}, "10.0.0.3",
         client},
        {"two headers, trusted in both", {{"x-forwarded-for", client + ", 10.0.0.4"}, {"x-forwarded-for", "10.0.0.2"}},
         "10.0.0.3", client},
        {"empty elements", {{"x-forwarded-for", "6.6.6.6," + client + ", , 10.0.0.2, "}, {"x-forwarded-for", ""}},
         "10.0.0.3", client},
        // Every hop trusted: the farthest known is the client, and x-real-ip still does not count.
        {"all trusted", {{"x-real-ip", "198.51.100.66"}, {"x-forwarded-for", "10.0.0.5, 10.0.0.2"}}, "10.0.0.3",
         "10.0.0.5"},
        {"all trusted IPv6", {{"x-forwarded-for", "fd00::9, ::1"}}, "fd12::1", "fd00::9"},
        // IPv6 and IPv4-mapped elements.
        {"IPv6 client", {{"x-forwarded-for", "2001:db8::7, fd00::2"}}, "::1", "2001:db8::7"},
        {"mapped trusted hop", {{"x-forwarded-for", client + ", ::ffff:10.0.0.2"}}, "127.0.0.1", client},
        {"mapped client", {{"x-forwarded-for", "::ffff:198.51.100.50"}}, "127.0.0.1", client},
        {"mapped client, hex tail", {{"x-forwarded-for", "::FFFF:c633:6432"}}, "127.0.0.1", client},
        {"mapped trusted peer", {{"x-forwarded-for", client}}, "::ffff:10.0.0.2", client},
        {"mapped trusted peer naming nobody", {}, "::ffff:127.0.0.2", "127.0.0.2"},
        {"mapped elements, all trusted", {{"x-forwarded-for", "::ffff:10.0.0.5, ::ffff:10.0.0.2"}}, "10.0.0.3",
         "10.0.0.5"},
        {"mapped x-real-ip", {{"x-real-ip", " ::ffff:198.51.100.50 "}}, "::ffff:127.0.0.1", client},
        {"IPv6 client, long form", {{"x-forwarded-for", "2001:DB8:0:0:0:0:0:7"}}, "::1", "2001:db8::7"},
        {"IPv6 x-real-ip, long form", {{"x-real-ip", "2001:db8:0:0:1:0:0:1"}}, "::1", "2001:db8::1:0:0:1"},
        // An element that is no address is not trusted: it ends the walk, as text.
        {"not an address", {{"x-forwarded-for", client + ", unknown"}}, "10.0.0.3", "unknown"},
        {"with a port", {{"x-forwarded-for", client + ", 10.0.0.2:8080"}}, "10.0.0.3", "10.0.0.2:8080"},
        {"bracketed", {{"x-forwarded-for", "[2001:db8::1]"}}, "10.0.0.3", "[2001:db8::1]"},
        {"a byte 0 after a trusted address", {{"x-forwarded-for", client + ", " + std::string("10.0.0.2\0", 9)}},
         "10.0.0.3", std::string("10.0.0.2\0", 9)},
        // Header bytes are Latin-1: NBSP, NEL and the C0 spaces trim; other controls do not.
        {"Latin-1 spaces", {{"x-real-ip", "\xA0\x85\x0B" "198.51.100.8\x0C\xA0"}}, "127.0.0.1", "198.51.100.8"},
        {"Latin-1 spaces in the list", {{"x-forwarded-for", "\xA0" "198.51.100.8\x0C,\x85 10.0.0.2\xA0"}}, "127.0.0.1",
         "198.51.100.8"},
        {"a control", {{"x-forwarded-for", "5.5.5.5,\x1C"}}, "127.0.0.1", "\x1C"},
        {"Latin-1 text", {{"x-forwarded-for", "caf\xe9"}}, "127.0.0.1", "caf\xc3\xa9"},
        // A trusted peer that names nobody is the client.
        {"nothing", {}, "127.0.0.1", "127.0.0.1"},
        {"blanks only", {{"x-real-ip", "   "}, {"x-forwarded-for", " , "}}, "127.9.9.9", "127.9.9.9"},
        {"nothing, IPv6", {}, "::1", "::1"},
    };
    for (const auto& c : cases) {
        auto request = request_with(c.headers, c.peer);
        EXPECT_EQ(incoming::client_ip(request, *trusted), c.ip) << c.name;
    }
}

TEST(TrustedNetworks, ParsesCidrsAndMatchesByPrefix) {
    auto networks = incoming::TrustedNetworks::parse({"10.0.0.0/8", "fd00::/8", "192.0.2.7"});
    ASSERT_TRUE(networks.has_value());
    // Matching needs the whole text to be an address: a trailing space or zero byte makes it fail
    // instead of being dropped. The run of 46 digits is one character longer than the longest IPv6
    // text, which has 45.
    for (auto [ip, inside] : std::vector<std::pair<std::string, bool>>{{"10.255.1.2", true},
                                                                        {"11.0.0.1", false},
                                                                        {"::ffff:10.1.1.1", true},
                                                                        {"fd12::1", true},
                                                                        {"fe80::1", false},
                                                                        {"192.0.2.7", true},
                                                                        {"192.0.2.8", false},
                                                                        {"not an ip", false},
                                                                        {std::string("10.1.1.1\0", 9), false},
                                                                        {"10.1.1.1 ", false},
                                                                        {std::string(46, '1'), false}}) {
        EXPECT_EQ(networks->contains(ip), inside) << ip;
    }
    // A prefix may not exceed the width of its own family, 32 or 128 bits, and must be a complete
    // number. One bad entry makes the parse fail rather than being skipped.
    for (std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "x/1", "10.0.0.0/8a"}) {
        EXPECT_FALSE(incoming::TrustedNetworks::parse({bad}).has_value()) << bad;
    }
}

// One address, one text: IPv4 dotted, whether a socket or a header wrote it in its IPv4-mapped
// form; IPv6 as inet_ntop writes it (the peer's text); anything else is no address.
TEST(CanonicalAddress, IPv4DottedAndIPv6Compressed) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    const std::vector<Case> cases = {
        {"127.0.0.50", "127.0.0.50"},
        {"::ffff:127.0.0.50", "127.0.0.50"},
        {"::FFFF:7f00:32", "127.0.0.50"},
        {"0:0:0:0:0:ffff:7f00:0032", "127.0.0.50"},
        {"::ffff:0:0", "0.0.0.0"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"2001:DB8::A", "2001:db8::a"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},       // only the mapped prefix is IPv4
        {"::fffe:7f00:1", "::fffe:7f00:1"},
        {"unknown", std::nullopt},
        {"", std::nullopt},
        {"127.0.0.01", std::nullopt},
        {"127.1", std::nullopt},
        {"10.0.0.2:8080", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {" ::1", std::nullopt},
        {std::string("::1\0", 4), std::nullopt},
        {std::string(46, '1'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(incoming::canonical_address(c.text), c.canonical) << c.text;
}

// Networks match on the address's 128 bits with IPv4 held in its mapped form: bits past the
// prefix are ignored, an IPv4 network never covers an IPv6 peer, and an IPv6 network that
// contains ::ffff:0:0/96 covers every IPv4 peer, written either way.
TEST(TrustedNetworks, MatchOnTheMappedFormAndIgnoreHostBits) {
    struct Case {
        std::string network;
        std::string ip;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"::/0", "127.0.0.50", true},
        {"::/0", "::ffff:127.0.0.50", true},
        {"::/0", "2001:db8::1", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::ffff:8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"0.0.0.0/0", "::", false},
        {"0.0.0.0/0", "::808:808", false},  // the IPv4-compatible form is IPv6
        {"127.0.0.2/0", "203.0.113.9", true},
        {"127.0.0.2/0", "2001:db8::1", false},
        {"10.0.0.1/8", "10.0.0.0", true},
        {"10.0.0.1/8", "10.255.255.255", true},
        {"10.0.0.1/8", "::ffff:10.9.9.9", true},
        {"10.0.0.1/8", "11.0.0.1", false},
        {"10.0.0.1/8", "::a00:1", false},
        {"fd00::1/8", "fdff::9", true},
        {"::ffff:0:0/96", "192.0.2.1", true},
        {"::ffff:0:0/96", "::FFFF:c000:201", true},
        {"::ffff:0:0/96", "::1", false},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"::ffff:127.0.0.2", "127.0.0.2", true},
        {"::ffff:127.0.0.2", "127.0.0.3", false},
        {"::1/128", "0:0:0:0:0:0:0:1", true},
        {"::1/128", "127.0.0.1", false},
        {"127.0.0.0/8", "::1", false},
    };
    for (const auto& c : cases) {
        // Each network is parsed on its own, so a match cannot come from another entry.
        auto networks = incoming::TrustedNetworks::parse({c.network});
        ASSERT_TRUE(networks.has_value()) << c.network;
        EXPECT_EQ(networks->contains(c.ip), c.inside) << c.network << " " << c.ip;
    }
}

// A dual-stack listener's peers are mapped: trusted and untrusted, straight and through a proxy,
// the client reaches the host dotted, and an element in the mapped form is walked past as the
// trusted address it maps.
TEST(ClientIp, OneClientHasOneAddressOnADualStackListener) {
    struct Case {
        std::string name;
        std::vector<std::string> networks;
        std::string peer;
        http::Headers headers;
        std::optional<std::string> ip;
    };
    const std::vector<std::string> tiers = {"127.0.0.2", "127.0.0.3"};
    const std::vector<Case> cases = {
        {"straight", tiers, "::ffff:127.0.0.50", {{"x-forwarded-for", "203.0.113.77"}}, "127.0.0.50"},
        {"through a proxy", tiers, "::ffff:127.0.0.2", {{"x-forwarded-for", "127.0.0.50"}}, "127.0.0.50"},
        {"a proxy naming nobody", tiers, "::ffff:127.0.0.2", {}, "127.0.0.2"},
        {"a mapped hop", tiers, "::ffff:127.0.0.3", {{"x-forwarded-for", "127.0.0.50, ::ffff:127.0.0.2"}},
         "127.0.0.50"},
        {"a mapped client", tiers, "::ffff:127.0.0.3", {{"x-forwarded-for", "::ffff:127.0.0.50, 127.0.0.2"}},
         "127.0.0.50"},
        {"a mapped x-real-ip", tiers, "::ffff:127.0.0.2", {{"x-real-ip", "::FFFF:7f00:32"}}, "127.0.0.50"},
        {"mapped networks", {"::ffff:127.0.0.2"}, "127.0.0.2", {{"x-forwarded-for", "127.0.0.50"}}, "127.0.0.50"},
        {"::/0 trusts IPv4 peers", {"::/0"}, "::ffff:127.0.0.50", {{"x-forwarded-for", "198.51.100.9"}},
         "198.51.100.9"},
        {"::/0 on an IPv4 listener", {"::/0"}, "127.0.0.50", {{"x-real-ip", "198.51.100.9"}}, "198.51.100.9"},
        {"0.0.0.0/0 trusts mapped peers", {"0.0.0.0/0"}, "::ffff:127.0.0.50", {{"x-forwarded-for", "::1"}}, "::1"},
        {"0.0.0.0/0 does not trust IPv6 peers", {"0.0.0.0/0"}, "::1", {{"x-forwarded-for", "198.51.100.9"}}, "::1"},
        {"::1 does not trust IPv4 loopback", {"::1"}, "::ffff:127.0.0.1", {{"x-forwarded-for", "198.51.100.9"}},
         "127.0.0.1"},
        {"an element that is no address", tiers, "::ffff:127.0.0.3", {{"x-forwarded-for", "::ffff:127.0.0.50:80"}},
         "::ffff:127.0.0.50:80"},
    };
    for (const auto& c : cases) {
        auto trusted = incoming::TrustedNetworks::parse(c.networks);
        ASSERT_TRUE(trusted.has_value()) << c.name;
        EXPECT_EQ(incoming::client_ip(request_with(c.headers, c.peer), *trusted), c.ip) << c.name;
    }
}

TEST(AppIdentity, SetsFourMembersInOrder) {
    // The object starts with one member that will be overwritten and one that must survive, so the
    // result has five members and not six.
    boost::json::value value = boost::json::object{{"user_agent", "old"}, {"x", 1}};
    incoming::with_app_identity(value, http::Headers{{"x-title", "T\xe9"}, {"user-agent", "ua"}});
    EXPECT_EQ(value.as_object().size(), 5u);
    std::vector<std::string> keys;
    for (const auto& m : value.as_object()) keys.emplace_back(m.key());
    // The replaced user_agent keeps its old position, while the three new members are appended
    // behind x.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_agent", "x", "app_referer", "app_title", "originator"}));
    EXPECT_EQ(value.as_object().at("user_agent").as_string(), "ua");
    EXPECT_EQ(value.as_object().at("app_title").as_string(), "T\xc3\xa9");
    // A header that did not arrive still gets its member, set to null, so the set of members does
    // not depend on the request.
    EXPECT_TRUE(value.as_object().at("app_referer").is_null());
    // A value that is not an object is left as it was.
    boost::json::value array = boost::json::array{};
    incoming::with_app_identity(array, {});
    EXPECT_TRUE(array.as_array().empty());
}

// Flattens the headers into pairs in the order they are stored, so that a comparison checks names,
// values and order together.
std::vector<std::pair<std::string, std::string>> header_list(const http::Response& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
}

TEST(ErrorResponse, HeadersInOrderAndStatusMended) {
    auto e = errors::PublicError::make(429, "slow", "Slow.", "api_error");
    e.retry_after_seconds = 7;
    e.known_unbilled = true;
    auto r = respond::error_response(e);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(header_list(r), (std::vector<std::pair<std::string, std::string>>{
                                  {"content-type", "application/json"}, {"retry-after", "7"},
                                  {"x-gateway-admission-refused", "true"}}));
    // The admission header depends on this flag alone; content-type and retry-after remain, which
    // makes two.
    e.known_unbilled = false;
    EXPECT_EQ(respond::error_response(e).headers.size(), 2u);
    // 1000 is not a status that can be sent, so the response falls back to 500. The body is still
    // built from the same error and keeps its message, type and code.
    e.status_code = 1000;
    e.retry_after_seconds.reset();
    r = respond::error_response(e);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"message":"Slow.","type":"api_error","param":null,"code":"slow"}})");
}

TEST(JsonResponse, InvalidHeaderSkippedInvalidStatusIsAnError) {
    // A space is not allowed in a header name nor a line break in a value. Such headers are
    // dropped one by one, and the response keeps its status, its body and the valid header.
    auto r = respond::json_response(201, boost::json::object{{"a", 1}}, {{"x-ok", "1"}, {"bad name", "v"}, {"x-bad", "a\nb"}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(header_list(r), (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                               {"x-ok", "1"}}));
    EXPECT_EQ(r.body, R"({"a":1})");
    // An unusable status is treated differently from an unusable header: the whole response is
    // replaced by an internal error with its own body.
    auto failed = respond::json_response(1000, boost::json::object{});
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("\"code\":\"internal_error\""), std::string::npos);
}

TEST(CachedResponse, ReplaysHeadersWritableAsLatin1) {
    // Stored header values are UTF-8 and go out as Latin-1: the three bytes of the euro sign
    // become one question mark, and C3 A9 becomes the single byte E9. Names come out in lower
    // case, and the value with a line break is dropped.
    auto r = respond::cached_response(201, "application/json",
                                      {{"X-Euro", "\xe2\x82\xac"}, {"x-bad", "a\nb"}, {"x-e", "\xc3\xa9"}}, "{}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(header_list(r), (std::vector<std::pair<std::string, std::string>>{
                                  {"content-type", "application/json"}, {"x-euro", "?"}, {"x-e", "\xe9"}}));
    EXPECT_EQ(respond::cached_response(7, "text/plain", {}, "").status, 500);
    // The content type cannot simply be left out like an extra header, so an invalid one fails the
    // whole response, as the status 7 does above.
    EXPECT_EQ(respond::cached_response(200, "a\nb", {}, "x").status, 500);
}

TEST(SseBodyResponse, FixedContentTypeThenValidExtras) {
    // The byte 7F is a control character, so that header is dropped while the valid one follows
    // the fixed content type. The body passes through unchanged.
    auto r = respond::sse_body_response({{"x-request-id", "r1"}, {"x-bad", "\x7f"}}, "data: x\n\n");
    EXPECT_EQ(header_list(r), (std::vector<std::pair<std::string, std::string>>{
                                  {"content-type", "text/event-stream; charset=utf-8"}, {"x-request-id", "r1"}}));
    EXPECT_EQ(r.body, "data: x\n\n");
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST(LogStreamExit, WritesOneLineWithTheRequestAndTheReason) {
    std::vector<std::string> lines;
    // Lines are copied into strings because the sink receives only a view.
    diag::set_sink_for_tests([&](std::string_view line) { lines.emplace_back(line); });
    respond::log_stream_exit("req_\"1", "handler_cancelled");
    // The sink refers to the local vector, so it has to be removed before the test returns; a
    // later diagnostic would otherwise write into a destroyed object.
    diag::set_sink_for_tests({});
    // The quote inside the request id must arrive escaped, or the JSON part would end early. The
    // prefix and the closing line break belong to the single line handed to the sink.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "qvn-gateway-native: {\"event\":\"stream_delivery_end\",\"request_id\":\"req_\\\"1\","
                         "\"reason\":\"handler_cancelled\"}\n"}));
}

}  // namespace
}  // namespace qvn
