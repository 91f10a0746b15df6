// The audio admission record: the object and positional forms, the optional members, the
// token ceilings, the integer widths and the billing-mode count check.
#include "routes/audio/audio_admission.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::route_audio {
namespace audio_admission_test {

// The default reply holds this rung twice, which is why it also needs two billing modes.
const std::string kRung =
    R"({"provider":"openai","deployment_id":"dep","dialect":"openai_compatible","url":"https://p.test/v1/audio",)"
    R"("headers":{},"idempotency_key":"k","upstream_payload":{"model":"whisper-1"},"timeout_seconds":30,)"
    R"("billing_customer_managed":false})";

// An object reply with the required members and the given extra text (members, comma-led).
std::string reply(std::string extra = "", std::string rungs = "", std::string modes = R"(["duration","tokens"])") {
    // An empty string asks for the default pair of rungs; a route without rungs has to be passed
    // as [].
    if (rungs.empty()) rungs = "[" + kRung + "," + kRung + "]";
    return R"({"request_id":"req_1","alias":"whisper","alias_revision_id":"rev","exact_model_id":"whisper-1",)"
           R"("route_reason":"primary","route":)" +
           rungs + R"(,"billing_modes":)" + modes +
           R"(,"maximum_total_attempts":3,"maximum_same_deployment_attempts":2)" + extra + "}";
}

std::expected<AudioAdmission, std::string> read(const std::string& text) {
    auto parsed = json::parse_lenient(text);
    // A text that fails to parse is reported as a test failure here, so a refusal expected by the
    // tables below has to come from the admission reader and not from broken JSON.
    EXPECT_TRUE(parsed.has_value()) << text;
    return read_audio_admission(*parsed);
}

TEST(AudioAdmission, RequiredMembersAlone) {
    auto a = read(reply());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->request_id, "req_1");
    EXPECT_EQ(a->alias, "whisper");
    EXPECT_EQ(a->route.size(), 2u);
    EXPECT_EQ(a->billing_modes, (std::vector<std::string>{"duration", "tokens"}));
    EXPECT_FALSE(a->input_characters);
    EXPECT_FALSE(a->response_format);
    EXPECT_FALSE(a->maximum_audio_milli);
    EXPECT_TRUE(a->token_ceilings.empty());
    EXPECT_EQ(a->maximum_total_attempts, 3u);
    EXPECT_EQ(a->maximum_same_deployment_attempts, 2u);
    // Modes are matched to rungs by position: rung 0 is billed by duration and rung 1 by tokens.
    // An index past the end, such as 2, gives an empty mode instead of failing.
    EXPECT_FALSE(a->billed_by_tokens(0));
    EXPECT_TRUE(a->billed_by_tokens(1));
    EXPECT_EQ(a->billing_mode(2), "");
    EXPECT_FALSE(a->token_ceiling(0));
}

TEST(AudioAdmission, OptionalMembersAndCeilings) {
    auto a = read(reply(R"(,"input_characters":1234,"response_format":"text","maximum_audio_milli":60000,)"
                        R"("token_ceilings":[null,[100,50]])"));
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->input_characters, 1234u);
    EXPECT_EQ(a->response_format, "text");
    EXPECT_EQ(a->maximum_audio_milli, 60000u);
    // A null entry, as for rung 0, and an index past the list, such as 2, both read as no ceiling.
    EXPECT_FALSE(a->token_ceiling(0));
    EXPECT_EQ(a->token_ceiling(1), (TokenCeiling{100, 50}));
    EXPECT_FALSE(a->token_ceiling(2));

    // For these three members an explicit null means the same as leaving them out. The token
    // ceilings differ: null in their place is refused, as the next test shows.
    auto nulls = read(reply(R"(,"input_characters":null,"response_format":null,"maximum_audio_milli":null)"));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_FALSE(nulls->response_format);
    EXPECT_FALSE(nulls->input_characters);
}

TEST(AudioAdmission, ReadsAndRefusals) {
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // The default reply has two rungs, so one or three billing modes are refused, while three
    // ceilings for the same two rungs still read. Attempts must fit an unsigned 32-bit number:
    // 4294967295 is the largest and one more is refused. The edits replace the first match of a
    // known text, so their lengths must fit it: ":3," has 3 characters and the whole alias member
    // has 18. An empty alias reads, a missing one does not.
    const std::vector<Case> cases = {
        {"token_ceilings null", reply(R"(,"token_ceilings":null)"), false},
        {"a ceiling of one number", reply(R"(,"token_ceilings":[[100]])"), false},
        {"a ceiling of three numbers", reply(R"(,"token_ceilings":[[1,2,3]])"), false},
        {"a ceiling with a fraction", reply(R"(,"token_ceilings":[[1.5,2]])"), false},
        {"a ceiling that is a number", reply(R"(,"token_ceilings":[7])"), false},
        {"more ceilings than rungs", reply(R"(,"token_ceilings":[null,null,[1,1]])"), true},
        {"one billing mode fewer", reply("", "", R"(["duration"])"), false},
        {"one billing mode more", reply("", "", R"(["a","b","c"])"), false},
        {"billing modes null", reply("", "", "null"), false},
        {"a billing mode that is a number", reply("", "", R"(["a",1])"), false},
        {"an empty route and no modes", reply("", "[]", "[]"), true},
        {"attempts 4294967295", reply().replace(reply().find(":3,"), 3, ":4294967295,"), true},
        {"attempts 4294967296", reply().replace(reply().find(":3,"), 3, ":4294967296,"), false},
        {"attempts -1", reply().replace(reply().find(":3,"), 3, ":-1,"), false},
        {"attempts 2.5", reply().replace(reply().find(":3,"), 3, ":2.5,"), false},
        {"input_characters negative", reply(R"(,"input_characters":-1)"), false},
        {"maximum_audio_milli as text", reply(R"(,"maximum_audio_milli":"60000")"), false},
        {"response_format a number", reply(R"(,"response_format":1)"), false},
        {"an empty alias", reply().replace(reply().find("\"whisper\""), 9, "\"\""), true},
        {"an unknown key", reply(R"(,"extra":{"a":1})"), true},
        {"no alias", reply().replace(reply().find(R"("alias":"whisper",)"), 18, ""), false},
        {"a string", R"("req_1")", false},
        {"null", "null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.reads) << c.name << ": " << c.text;
}

TEST(AudioAdmission, RepeatedKeyAndPositionalForm) {
    // The reply already names the alias whisper, so the added member repeats the key, and the last
    // value wins.
    auto twice = read(reply(R"(,"alias":"second")"));
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(twice->alias, "second");

    // The values follow a fixed order, with the optional ones between the billing modes and the
    // two attempt limits. There is one rung here, so one billing mode matches it.
    const std::string positional = R"(["req_1","whisper","rev","whisper-1","primary",[)" + kRung +
                                   R"(],["tokens"],12,"verbose_json",60000,[[10,20]],3,2])";
    auto p = read(positional);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->request_id, "req_1");
    EXPECT_EQ(p->route_reason, "primary");
    EXPECT_EQ(p->billing_modes, std::vector<std::string>{"tokens"});
    EXPECT_EQ(p->input_characters, 12u);
    EXPECT_EQ(p->response_format, "verbose_json");
    EXPECT_EQ(p->maximum_audio_milli, 60000u);
    EXPECT_EQ(p->token_ceiling(0), (TokenCeiling{10, 20}));
    EXPECT_EQ(p->maximum_total_attempts, 3u);

    // Twelve or fourteen values do not read.
    EXPECT_FALSE(read(R"(["req_1","whisper","rev","whisper-1","primary",[],[],null,null,null,[],3])"));
    EXPECT_FALSE(read(R"(["req_1","whisper","rev","whisper-1","primary",[],[],null,null,null,[],3,2,1])"));
    // The same list with thirteen values reads, so the two refusals above come from the length
    // alone. Optional values cannot be skipped in this form and hold their place as null, and no
    // modes match a route without rungs.
    EXPECT_TRUE(read(R"(["req_1","whisper","rev","whisper-1","primary",[],[],null,null,null,[],3,2])"));
}

}  // namespace
}  // namespace qvn::route_audio
