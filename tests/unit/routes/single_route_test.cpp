// What the image and embedding routes share: reading their admission record (the image form
// stands for both; the count's name is the only difference) and the nine served headers.
#include "routes/single/route_embeddings.hpp"
#include "routes/single/route_images.hpp"
#include "routes/single/single_route.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;

// A complete rung. Its headers and payload do not appear in view(), so the first test compares
// them separately.
constexpr std::string_view kRung =
    R"({"provider":"openai","deployment_id":"dep_a","dialect":"openai_compatible","url":"https://api.example/v1/images/generations","headers":{"authorization":"Bearer pk"},"timeout_seconds":30,"idempotency_key":"k1","upstream_payload":{"model":"gpt-image-1","n":2}})";

// The order matters: it is the order of values in the array form as well as the list of required
// names. The count stands seventh, at index 6, which is the place the embeddings reader takes it
// from too.
const std::vector<std::string> kNames = {"request_id",     "alias",       "alias_revision_id",
                                         "exact_model_id", "route_reason", "route",
                                         "image_count",    "maximum_total_attempts",
                                         "maximum_same_deployment_attempts"};

// The sound record from which the tests start. They parse it afresh or copy it and then change one
// member, so a refusal can be put down to that change.
std::string record_text() {
    return R"({"request_id":"req_1","alias":"images-alias","alias_revision_id":"rev_7","exact_model_id":"gpt-image-1",)"
           R"("route_reason":"primary","route":[)" +
           std::string(kRung) + R"(],"image_count":2,"maximum_total_attempts":3,"maximum_same_deployment_attempts":2})";
}

// On unreadable text the expectation records the failure and a null value is returned, so the
// calling test goes on and reports its own checks too.
bj::value parsed(const std::string& text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : bj::value();
}

// The record in one line, to compare forms.
std::string view(const route_images::ImagesAdmission& a) {
    // The number of rungs is printed apart from the rungs themselves, so an empty route still
    // reads clearly as "rungs=0".
    std::string out = a.request_id + "|" + a.alias + "|" + a.alias_revision_id + "|" + a.exact_model_id + "|" +
                      a.route_reason + "|rungs=" + std::to_string(a.route.size());
    for (const auto& rung : a.route) out += "|" + rung.provider + "/" + rung.deployment_id + "/" + rung.url;
    out += "|n=" + std::to_string(a.image_count) + "|total=" + std::to_string(a.maximum_total_attempts) +
           "|same=" + std::to_string(a.maximum_same_deployment_attempts);
    return out;
}

// What view() gives for record_text(). A change to either of them has to be made here as well, and
// in the rows below that spell the line out with one number changed.
const std::string kRead =
    "req_1|images-alias|rev_7|gpt-image-1|primary|rungs=1|openai/dep_a/https://api.example/v1/images/generations|n=2|"
    "total=3|same=2";

TEST(SingleAdmissionRecord, ReadsTheObjectAndTheArrayForm) {
    auto object = route_images::read_images_admission(parsed(record_text()));
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(view(*object), kRead);
    // Headers are read into a list of pairs rather than a map, so their order is part of what is
    // compared.
    EXPECT_EQ(object->route[0].headers, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer pk"}}));
    EXPECT_EQ(encode::compact_json(object->route[0].upstream_payload), R"({"model":"gpt-image-1","n":2})");

    // Builds the array form from the same values by looking them up in the order of kNames. The
    // array has no names, so position alone tells the reader what a value is.
    bj::array positional;
    const bj::value whole = parsed(record_text());
    for (const auto& name : kNames) positional.push_back(whole.at(name));
    auto array = route_images::read_images_admission(positional);
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(view(*array), kRead);
}

TEST(SingleAdmissionRecord, AcceptedAndRefusedValues) {
    // One member of the sound record is set to the given JSON text before reading. An empty "read"
    // means that the whole record must be refused, not that the member falls back to a default.
    struct Case {
        std::string name;
        std::string key;
        std::optional<std::string> value;  // the member's JSON text; nothing removes it
        std::optional<std::string> read;   // the record's view, or nothing when refused
    };
    auto with = [](std::string changed) {
        return std::optional<std::string>(std::move(changed));
    };
    // The limits are tested on both sides. The count takes 18446744073709551615 and refuses one
    // more, as it is held in 64 bits; the two attempt limits have 32 bits, so 4294967296 is
    // refused. Zero is accepted for the count and the total. 2.0 and 2e0 are refused although they
    // equal 2, since only plain integers count.
    const std::vector<Case> cases = {
        {"an extra member is ignored", "size", R"("1024x1024")", kRead},
        {"an empty route", "route", "[]", with("req_1|images-alias|rev_7|gpt-image-1|primary|rungs=0|n=2|total=3|same=2")},
        {"an unreadable rung", "route", R"([{"provider":"openai"}])", std::nullopt},
        {"a route that is no array", "route", "{}", std::nullopt},
        {"count 0", "image_count", "0", with("req_1|images-alias|rev_7|gpt-image-1|primary|rungs=1|openai/dep_a/https://api.example/v1/images/generations|n=0|total=3|same=2")},
        {"the largest count", "image_count", "18446744073709551615",
         with("req_1|images-alias|rev_7|gpt-image-1|primary|rungs=1|openai/dep_a/https://api.example/v1/images/generations|n=18446744073709551615|total=3|same=2")},
        {"a count past 64 bits", "image_count", "18446744073709551616", std::nullopt},
        {"a count with a fraction", "image_count", "2.0", std::nullopt},
        {"a count with an exponent", "image_count", "2e0", std::nullopt},
        {"a negative count", "image_count", "-1", std::nullopt},
        {"a count as text", "image_count", R"("2")", std::nullopt},
        {"total attempts 0", "maximum_total_attempts", "0",
         with("req_1|images-alias|rev_7|gpt-image-1|primary|rungs=1|openai/dep_a/https://api.example/v1/images/generations|n=2|total=0|same=2")},
        {"the largest total", "maximum_total_attempts", "4294967295",
         with("req_1|images-alias|rev_7|gpt-image-1|primary|rungs=1|openai/dep_a/https://api.example/v1/images/generations|n=2|total=4294967295|same=2")},
        {"a total past 32 bits", "maximum_total_attempts", "4294967296", std::nullopt},
        {"a same-rung limit past 32 bits", "maximum_same_deployment_attempts", "4294967296", std::nullopt},
        {"a negative same-rung limit", "maximum_same_deployment_attempts", "-1", std::nullopt},
        {"a revision as a number", "alias_revision_id", "7", std::nullopt},
        {"a request id as null", "request_id", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew for each row, so that one row's change does not reach the next.
        bj::value value = parsed(record_text());
        if (c.value) {
            // The index operator replaces an existing member and adds one that is absent, so the
            // same line serves the extra "size" row and the rows that change a known member.
            value.get_object()[c.key] = parsed(*c.value);
        } else {
            value.get_object().erase(c.key);
        }
        auto read = route_images::read_images_admission(value);
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(view(*read), *c.read);
        } else {
            EXPECT_FALSE(read.has_value());
        }
    }
}

// Goes through the nine names twice over, once with the member removed and once with it null, so
// neither form can slip in as an empty string or a zero.
TEST(SingleAdmissionRecord, EveryFieldIsRequiredAndNeverNull) {
    for (const auto& name : kNames) {
        SCOPED_TRACE(name);
        bj::value missing = parsed(record_text());
        missing.get_object().erase(name);
        EXPECT_FALSE(route_images::read_images_admission(missing).has_value());
        bj::value null = parsed(record_text());
        null.get_object()[name] = nullptr;
        EXPECT_FALSE(route_images::read_images_admission(null).has_value());
    }
}

// The array form is accepted by its length, so one value too few or too many is refused even when
// the others are sound.
TEST(SingleAdmissionRecord, OnlyNineValuesMakeAnArray) {
    const bj::value whole = parsed(record_text());
    for (std::size_t size : {0u, 8u, 10u}) {
        SCOPED_TRACE(size);
        bj::array positional;
        // Takes the record's values as far as the names go and fills the rest with the number 1.
        // At size 8 the same-deployment limit is missing; at size 10 there are nine sound values
        // and one surplus.
        for (std::size_t i = 0; i < size; ++i) positional.push_back(i < kNames.size() ? whole.at(kNames[i]) : bj::value(1));
        EXPECT_FALSE(route_images::read_images_admission(positional).has_value());
    }
    // Values that are neither object nor array have to come back as an ordinary refusal, null
    // included.
    for (const char* text : {"7", R"("req_1")", "null", "true"}) {
        EXPECT_FALSE(route_images::read_images_admission(parsed(text)).has_value()) << text;
    }
}

TEST(SingleAdmissionRecord, TheCountNamesTheRoute) {
    const bj::value images = parsed(record_text());
    // A copy with only the count renamed, so the crossed reads below can fail for no other reason.
    bj::value embeddings = images;
    embeddings.get_object().erase("image_count");
    embeddings.get_object()["input_count"] = 5;

    EXPECT_TRUE(route_images::read_images_admission(images).has_value());
    // Each reader insists on its own count name. A record meant for the other route is refused
    // instead of being read with a count of zero.
    EXPECT_FALSE(route_embeddings::read_embeddings_admission(images).has_value());
    EXPECT_FALSE(route_images::read_images_admission(embeddings).has_value());
    auto read = route_embeddings::read_embeddings_admission(embeddings);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->input_count, 5u);
    EXPECT_EQ(read->alias, "images-alias");
    // The array form has no names: the seventh value is the route's count either way.
    bj::array positional;
    for (const auto& name : kNames) positional.push_back(images.at(name));
    auto from_array = route_embeddings::read_embeddings_admission(positional);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    // This 2 is the record's image_count. It shows that the reader goes by position here, where
    // the object form of the same record was refused.
    EXPECT_EQ(from_array->input_count, 2u);
}

TEST(SingleAdmissionRecord, AKeyGivenTwiceKeepsItsLastValue) {
    // The flow parses the reply text before reading the record.
    auto text = record_text();
    // Position 1 is just behind the opening brace, so the text now holds image_count 9 first and
    // the record's own 2 later. The later one must win.
    text.insert(1, R"("image_count":9,)");
    auto read = route_images::read_images_admission(parsed(text));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->image_count, 2u);
}

// loop_request() does not copy the route: the request points into the record, so the record has to
// outlive the loop that uses it.
TEST(SingleAdmissionRecord, TheLoopReadsTheRecordItBorrows) {
    auto read = route_images::read_images_admission(parsed(record_text()));
    ASSERT_TRUE(read.has_value());
    const auto deadline = rt::Clock::now();
    const auto request = read->loop_request(deadline, nullptr, "key_1");
    EXPECT_EQ(request.deadline, deadline);
    EXPECT_EQ(request.request_id, "req_1");
    EXPECT_EQ(request.raw_key, "key_1");
    // Equal addresses prove the borrowing; a copied route would have the same content at another
    // address.
    EXPECT_EQ(request.route.data(), read->route.data());
    EXPECT_EQ(request.route.size(), 1u);
    EXPECT_EQ(request.maximum_total_attempts, 3u);
    EXPECT_EQ(request.maximum_same_deployment_attempts, 2u);
}

// ---- served headers ------------------------------------------------------------------------

std::string lines(const admission::HeaderList& headers) {
    // These headers are name and value pairs as the shared builder returns them, before they
    // become the headers of an answer.
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
    return out;
}

// Two rungs that differ in provider and deployment, so the headers reveal which depth was used to
// choose between them.
single_route::Admission served_admission() {
    auto read = route_images::read_images_admission(parsed(record_text()));
    EXPECT_TRUE(read.has_value());
    // The cast keeps only the part that the image and embedding records have in common, which is
    // all that served_headers() takes.
    single_route::Admission admission = read ? static_cast<single_route::Admission>(*read) : single_route::Admission{};
    auto second = admission.route.front();
    second.provider = "azure";
    second.deployment_id = "dep_b";
    admission.route.push_back(second);
    return admission;
}

TEST(SingleServedHeaders, NineInTheirOwnOrder) {
    // The depth is the index of the rung that served. An absent client id and an empty one are
    // separate cases: the first adds no header, the second adds one with an empty value.
    struct Case {
        std::string name;
        std::size_t depth;
        std::optional<std::string> client_request_id;
        std::string headers;
    };
    // These four come from the admission alone and stay the same whatever the depth is.
    const std::string head =
        "x-request-id: req_1\nx-gateway-alias: images-alias\nx-gateway-alias-revision: rev_7\n"
        "x-gateway-canonical-model: gpt-image-1\n";
    // Depth 7 in a route of two rungs is no error: the provider and deployment are sent empty and
    // the number is still reported as 7. In the Latin-1 row the two bytes C3 A9 must come back
    // unchanged, neither decoded nor encoded a second time.
    const std::vector<Case> cases = {
        {"the first rung", 0, std::nullopt,
         head + "x-gateway-provider: openai\nx-gateway-deployment: dep_a\nx-gateway-route-depth: 0\n"
                "x-gateway-route-reason: primary\n"},
        {"the second rung, with the client's id", 1, "cli-9",
         head + "x-gateway-provider: azure\nx-gateway-deployment: dep_b\nx-gateway-route-depth: 1\n"
                "x-gateway-route-reason: primary\nx-client-request-id: cli-9\n"},
        {"an empty client id is echoed empty", 0, "",
         head + "x-gateway-provider: openai\nx-gateway-deployment: dep_a\nx-gateway-route-depth: 0\n"
                "x-gateway-route-reason: primary\nx-client-request-id: \n"},
        {"a client id read as Latin-1 goes back as UTF-8", 0, "caf\xc3\xa9",
         head + "x-gateway-provider: openai\nx-gateway-deployment: dep_a\nx-gateway-route-depth: 0\n"
                "x-gateway-route-reason: primary\nx-client-request-id: caf\xc3\xa9\n"},
        {"a depth outside the route", 7, std::nullopt,
         head + "x-gateway-provider: \nx-gateway-deployment: \nx-gateway-route-depth: 7\n"
                "x-gateway-route-reason: primary\n"},
    };
    const auto admission = served_admission();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = single_route::served_headers(admission, c.depth, c.client_request_id);
        ASSERT_TRUE(headers.has_value());
        EXPECT_EQ(lines(*headers), c.headers);
    }
}

TEST(SingleServedHeaders, AValueThatCannotBeSentFailsTheWireContract) {
    // The change is applied to a fresh admission, so a row spoils one value and leaves the rest
    // sound. The row for the client's id changes nothing and passes the bad value as an argument
    // instead.
    struct Case {
        std::string name;
        std::function<void(single_route::Admission&)> change;
        std::optional<std::string> client_request_id;
    };
    // There is one row per text value that goes into a header; the depth needs none because it is
    // written from a number. The characters vary too: line feed, carriage return, NUL, 0x01 and
    // DEL. The route reason is given its length of 8 so that the text does not end at its NUL.
    const std::vector<Case> cases = {
        {"a line feed in the alias", [](auto& a) { a.alias = "images\nx-evil: 1"; }, std::nullopt},
        {"a carriage return in the request id", [](auto& a) { a.request_id = "req\r1"; }, std::nullopt},
        {"a NUL in the route reason", [](auto& a) { a.route_reason = std::string("pri\0mary", 8); }, std::nullopt},
        {"DEL in the revision", [](auto& a) { a.alias_revision_id = "rev\x7f"; }, std::nullopt},
        {"a control byte in the model", [](auto& a) { a.exact_model_id = "gpt\x01"; }, std::nullopt},
        {"a line feed in the rung's provider", [](auto& a) { a.route[0].provider = "open\nai"; }, std::nullopt},
        {"a line feed in the rung's deployment", [](auto& a) { a.route[0].deployment_id = "dep\n"; }, std::nullopt},
        {"a line feed in the client's id", [](auto&) {}, "cli\n9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto admission = served_admission();
        c.change(admission);
        auto headers = single_route::served_headers(admission, 0, c.client_request_id);
        // Has to stop the test here, because error() may be read only when there is no value.
        ASSERT_FALSE(headers.has_value());
        EXPECT_EQ(headers.error().failure_class, errors::FailureClass::internal);
        EXPECT_EQ(headers.error().safe_message, waterfall::kWireContractMessage);
        // Both flags stay false because the provider has already answered: another attempt would
        // spend tokens again and meet the same bad value.
        EXPECT_FALSE(headers.error().retryable_same_deployment);
        EXPECT_FALSE(headers.error().failover_eligible);
    }
    // A tab is a header value's own character; an invalid rung outside the served depth is not read.
    auto admission = served_admission();
    admission.route_reason = "primary\tfallback";
    // Depth 0 is served below, so this value never becomes a header and must not spoil the answer
    // of a sound rung.
    admission.route[1].provider = "bad\nrung";
    EXPECT_TRUE(single_route::served_headers(admission, 0, std::nullopt).has_value());
}

}  // namespace
}  // namespace qvn
