// The local capture store's configuration: the strict reader of `local_json` (object and array
// forms, every refusal one message) and the bound checks that form the policy list.
#include "capture/sqlite/local.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace qvn::capture {
namespace local_configuration_test {

using local::Binding;
using local::CaptureConfiguration;
using local::Policy;

// The JSON twin of valid_policy(): both use the same limits, 10 experiences, 1000 bytes of
// storage, 100 bytes per experience and 60 seconds. All six members hold acceptable values, so
// when a test alters one of them the refusal can come from that alteration alone.
boost::json::object policy_json(std::string_view user = "u", std::string_view application = "a") {
    boost::json::object scope{{"user_id", user}, {"application_id", application}};
    return boost::json::object{{"scope", scope},
                               {"enabled", true},
                               {"maximum_experiences", 10},
                               {"maximum_storage_bytes", 1000},
                               {"maximum_experience_bytes", 100},
                               {"retention_seconds", 60}};
}

// Builds a new tree on each call, so a test may damage its own copy and the next call still starts
// from a valid configuration.
boost::json::object configuration_json() {
    boost::json::array bindings;
    bindings.push_back(boost::json::object{{"alias", "main"}, {"policy", policy_json()}});
    return boost::json::object{{"database_path", "/tmp/traffic.db"}, {"bindings", bindings}, {"queue_capacity", 8}};
}

// The reader takes text, so an edited tree is written out and parsed again. The integer 60 comes
// out as plain digits while the double 60.0 comes out in exponent form, which is how a test can
// hand the reader a number of the wrong kind.
std::string text_of(const boost::json::value& value) { return boost::json::serialize(value); }

// The four numbers of the policy differ from one another, so a reader that mixed up two limits
// would fail one of the comparisons.
TEST(LocalCaptureConfiguration, ReadsTheObjectForm) {
    auto read = CaptureConfiguration::read(text_of(configuration_json()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->database_path, "/tmp/traffic.db");
    EXPECT_EQ(read->queue_capacity, 8u);
    // Asserted rather than expected, because the next line takes element 0.
    ASSERT_EQ(read->bindings.size(), 1u);
    const Binding& binding = read->bindings[0];
    EXPECT_EQ(binding.alias, "main");
    EXPECT_EQ(binding.policy.scope.user_id, "u");
    EXPECT_EQ(binding.policy.scope.application_id, "a");
    EXPECT_TRUE(binding.policy.enabled);
    EXPECT_EQ(binding.policy.maximum_experiences, 10u);
    EXPECT_EQ(binding.policy.maximum_storage_bytes, 1000u);
    EXPECT_EQ(binding.policy.maximum_experience_bytes, 100u);
    EXPECT_EQ(binding.policy.retention_seconds, 60u);
}

// In the array form, position replaces the key: path, bindings, queue capacity at the top; alias,
// policy in a binding; scope, enabled, experiences, storage bytes, experience bytes, retention in
// a policy; user, application in a scope. The forms may be mixed, as in the second text, where
// just the scope is an array. That text also puts queue_capacity before bindings, so the order of
// keys in an object does not matter.
TEST(LocalCaptureConfiguration, ArraysStandInForEveryObject) {
    const auto expected = CaptureConfiguration::read(text_of(configuration_json()));
    ASSERT_TRUE(expected);
    for (const char* text : {
             R"(["/tmp/traffic.db",[["main",[["u","a"],true,10,1000,100,60]]],8])",
             R"({"database_path":"/tmp/traffic.db","queue_capacity":8,"bindings":[{"alias":"main","policy":)"
             R"({"scope":["u","a"],"enabled":true,"maximum_experiences":10,"maximum_storage_bytes":1000,)"
             R"("maximum_experience_bytes":100,"retention_seconds":60}}]} )",
             " [\"/tmp/traffic.db\",[],8]\n",
         }) {
        auto read = CaptureConfiguration::read(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->database_path, "/tmp/traffic.db");
        // The third text has an empty list of bindings, so there is no element 0 to compare and
        // the path is what it checks.
        if (!read->bindings.empty()) {
            EXPECT_EQ(read->bindings[0].policy, expected->bindings[0].policy) << text;
        }
    }
}

// Bad input comes in two rounds: changes to a valid tree, then raw texts that such a tree cannot
// express. Both rounds expect the same error constant, so the message does not tell which rule was
// broken.
TEST(LocalCaptureConfiguration, EveryReadingErrorIsOneMessage) {
    using Edit = std::function<void(boost::json::object&)>;
    // The written return type is needed: without it the lambda would return a copy of the policy,
    // the edits would change that copy, and the configuration sent to the reader would still be
    // valid.
    const auto policy = [](boost::json::object& root) -> boost::json::object& {
        return root["bindings"].as_array()[0].as_object()["policy"].as_object();
    };
    // Values are not converted to the wanted type: 1 is not true, "8" is not 8, 7 is not a user
    // id, and 60.0 is not the integer 60. Unknown keys are refused on all four levels: top,
    // binding, policy and scope. The lambdas that capture by reference use the helper above, which
    // lives as long as this list.
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"extra top-level key", [](auto& root) { root["extra"] = 1; }},
        {"missing queue_capacity", [](auto& root) { root.erase("queue_capacity"); }},
        {"missing bindings", [](auto& root) { root.erase("bindings"); }},
        {"null path", [](auto& root) { root["database_path"] = nullptr; }},
        {"bindings not an array", [](auto& root) { root["bindings"] = boost::json::object(); }},
        {"extra binding key", [](auto& root) { root["bindings"].as_array()[0].as_object()["x"] = 1; }},
        {"missing alias", [](auto& root) { root["bindings"].as_array()[0].as_object().erase("alias"); }},
        {"extra policy key", [&](auto& root) { policy(root)["x"] = 1; }},
        {"extra scope key", [&](auto& root) { policy(root)["scope"].as_object()["x"] = 1; }},
        {"missing scope key", [&](auto& root) { policy(root)["scope"].as_object().erase("user_id"); }},
        {"scope of one value", [&](auto& root) { policy(root)["scope"] = boost::json::array{"u"}; }},
        {"scope of three values", [&](auto& root) { policy(root)["scope"] = boost::json::array{"u", "a", "b"}; }},
        {"retention with a fraction", [&](auto& root) { policy(root)["retention_seconds"] = 60.0; }},
        {"negative limit", [&](auto& root) { policy(root)["maximum_experiences"] = -1; }},
        {"enabled as a number", [&](auto& root) { policy(root)["enabled"] = 1; }},
        {"user id as a number", [&](auto& root) { policy(root)["scope"].as_object()["user_id"] = 7; }},
        {"queue capacity as text", [](auto& root) { root["queue_capacity"] = "8"; }},
    };
    for (const auto& [name, edit] : edits) {
        auto root = configuration_json();
        edit(root);
        auto read = CaptureConfiguration::read(text_of(root));
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), local::kInvalidLocalConfiguration) << name;
    }
    const std::string valid = text_of(configuration_json());
    // An object in memory keeps one value per key, so the repeated key has to be given as text.
    // Other entries put more text after a complete value, write 8 as 8e0, or use
    // 18446744073709551616, which is 2^64 and one more than an unsigned 64-bit integer holds. The
    // arrays are one element too long or too short, such as a policy of five values where six are
    // needed.
    for (const std::string& text : {
             valid + "x",
             valid + valid,
             std::string(""),
             std::string("{"),
             std::string(R"({"database_path":"/a","database_path":"/b","bindings":[],"queue_capacity":8})"),
             std::string(R"({"database_path":"/a","bindings":[],"queue_capacity":8e0})"),
             std::string(R"({"database_path":"/a","bindings":[],"queue_capacity":18446744073709551616})"),
             std::string(R"(["/a",[],8,1])"),
             std::string(R"(["/a",[]])"),
             std::string(R"(["/a",[["main",[["u","a"],true,10,1000,100]]],8])"),
         }) {
        auto read = CaptureConfiguration::read(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), local::kInvalidLocalConfiguration) << text;
    }
}

// The struct twin of policy_json(), for the tests that call the bound checks directly and skip the
// reader. The two strings let a test place policies in different scopes.
Policy valid_policy(std::string user = "u", std::string application = "a") {
    Policy policy;
    policy.scope = {std::move(user), std::move(application)};
    policy.enabled = true;
    policy.maximum_experiences = 10;
    policy.maximum_storage_bytes = 1000;
    policy.maximum_experience_bytes = 100;
    policy.retention_seconds = 60;
    return policy;
}

// Path and queue capacity are set to accepted values, so the outcome depends on the bindings
// alone. The path and queue tests overwrite those two fields afterwards.
CaptureConfiguration with_bindings(std::vector<Binding> bindings) {
    CaptureConfiguration configuration;
    configuration.database_path = "/tmp/traffic.db";
    configuration.queue_capacity = 8;
    configuration.bindings = std::move(bindings);
    return configuration;
}

// Accepted are absolute paths and queue capacities from 1 to 4096, both ends included: 4096
// passes, 0 and 4097 do not. The path "/" passes these bounds although open_database refuses it,
// so passing here does not mean that the file can be opened.
TEST(LocalCaptureConfiguration, BoundsOfThePathAndTheQueue) {
    struct Case {
        std::string path;
        std::uint64_t queue;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"/tmp/traffic.db", 8, true},
                                           {"/", 1, true},
                                           {"/x", 4096, true},
                                           {"", 8, false},
                                           {"traffic.db", 8, false},
                                           {"./traffic.db", 8, false},
                                           {"/x", 0, false},
                                           {"/x", 4097, false}}) {
        // Path and queue are judged the same way with and without a binding, so a bad path is
        // reported even if there is nothing to store.
        for (bool with_binding : {false, true}) {
            auto configuration = with_bindings({});
            if (with_binding) configuration.bindings.push_back({"main", valid_policy()});
            configuration.database_path = c.path;
            configuration.queue_capacity = c.queue;
            auto checked = local::policies(configuration);
            EXPECT_EQ(checked.has_value(), c.accepted) << c.path << " " << c.queue;
            if (!checked) {
                EXPECT_EQ(checked.error(), local::kInvalidLocalBounds);
            }
        }
    }
}

// The path is opened as a C string: one holding a NUL is refused rather than cut, with or without
// an enabled binding, before any file is touched.
TEST(LocalCaptureConfiguration, APathWithANulIsRefused) {
    // The explicit lengths keep the NUL in the string: "/tmp/a" is 6 bytes, the NUL is 1 and
    // "b.db" is 4, which makes 11. Built without a length, the string would stop at the NUL and be
    // the valid path "/tmp/a".
    for (const std::string& path : {std::string("/tmp/a\0b.db", 11), std::string("/\0", 2)}) {
        for (bool with_binding : {false, true}) {
            auto configuration = with_bindings({});
            if (with_binding) configuration.bindings.push_back({"main", valid_policy()});
            configuration.database_path = path;
            auto checked = local::policies(configuration);
            ASSERT_FALSE(checked.has_value());
            // This refusal has its own text, unlike the other path errors, which give
            // kInvalidLocalBounds.
            EXPECT_EQ(checked.error(), "embedded null byte");
        }
    }
}

// Each case changes one thing in a valid binding, mostly in pairs that sit on both sides of a
// limit, so that a limit moved by one is noticed.
TEST(LocalCaptureConfiguration, BoundsOfEachBinding) {
    using Edit = std::function<void(Binding&)>;
    struct Case {
        std::string name;
        Edit edit;
        bool accepted;
    };
    // 2^63 - 1, the largest value that a signed 64-bit integer, and so an SQLite INTEGER, can
    // hold.
    const std::uint64_t max_signed = 9'223'372'036'854'775'807ULL;
    // The base policy has 1000 bytes of storage, so an experience limit of 1000 passes and 1001
    // fails. Retention must stay below 2^62; two numbers below 2^62 add up to less than 2^63, so
    // such a sum still fits a signed 64-bit integer. Names may have 512 bytes and must hold
    // something other than white space, where the ideographic space counts as white space too.
    const std::vector<Case> cases = {
        {"valid", [](Binding&) {}, true},
        {"a million experiences", [](Binding& b) { b.policy.maximum_experiences = 1'000'000; }, true},
        {"one experience more", [](Binding& b) { b.policy.maximum_experiences = 1'000'001; }, false},
        {"no experiences", [](Binding& b) { b.policy.maximum_experiences = 0; }, false},
        {"experience bytes equal storage", [](Binding& b) { b.policy.maximum_experience_bytes = 1000; }, true},
        {"experience bytes above storage", [](Binding& b) { b.policy.maximum_experience_bytes = 1001; }, false},
        {"no experience bytes", [](Binding& b) { b.policy.maximum_experience_bytes = 0; }, false},
        {"largest signed storage", [&](Binding& b) { b.policy.maximum_storage_bytes = max_signed; }, true},
        {"storage beyond signed", [&](Binding& b) {
             // The sum is 2^63, which the unsigned field holds without wrapping, so the check sees
             // a value that is too large and not a small one.
             b.policy.maximum_storage_bytes = max_signed + 1;
         }, false},
        {"no retention", [](Binding& b) { b.policy.retention_seconds = 0; }, false},
        {"longest retention", [](Binding& b) { b.policy.retention_seconds = (1ULL << 62) - 1; }, true},
        {"retention too long", [](Binding& b) { b.policy.retention_seconds = 1ULL << 62; }, false},
        {"user id of 512 bytes", [](Binding& b) { b.policy.scope.user_id = std::string(512, 'u'); }, true},
        {"user id of 513 bytes", [](Binding& b) { b.policy.scope.user_id = std::string(513, 'u'); }, false},
        {"application id of 513 bytes", [](Binding& b) { b.policy.scope.application_id = std::string(513, 'a'); },
         false},
        {"alias of 513 bytes", [](Binding& b) { b.alias = std::string(513, 'x'); }, false},
        {"blank user id", [](Binding& b) { b.policy.scope.user_id = "  "; }, false},
        {"empty application id", [](Binding& b) { b.policy.scope.application_id = ""; }, false},
        {"alias of ideographic spaces", [](Binding& b) { b.alias = "\u3000\u3000"; }, false},
        {"user id with spaces around", [](Binding& b) { b.policy.scope.user_id = " u "; }, true},
        {"disabled binding is still checked", [](Binding& b) {
             // Retention 0 makes the binding invalid, and switching it off does not hide that: the
             // bounds are checked before disabled bindings are dropped from the list.
             b.policy.enabled = false;
             b.policy.retention_seconds = 0;
         }, false},
    };
    for (const Case& c : cases) {
        Binding binding{"main", valid_policy()};
        c.edit(binding);
        auto checked = local::policies(with_bindings({binding}));
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (checked) {
            // An accepted policy comes back unchanged. For the user id " u " this shows that the
            // surrounding spaces are kept and not trimmed.
            EXPECT_EQ(*checked, std::vector<Policy>{binding.policy}) << c.name;
        } else {
            EXPECT_EQ(checked.error(), local::kInvalidLocalBounds) << c.name;
        }
    }
}

// Covers the rules that need more than one binding: what two bindings may share, and which of them
// end up in the policy list.
TEST(LocalCaptureConfiguration, ScopesAndAliasesAcrossBindings) {
    Policy disabled = valid_policy();
    disabled.enabled = false;
    Policy other_limit = valid_policy();
    // One second more than valid_policy() sets, the smallest difference that makes two policies
    // for the same scope disagree.
    other_limit.retention_seconds = 61;
    struct Case {
        std::string name;
        std::vector<Binding> bindings;
        std::optional<std::size_t> policies;  // nothing: refused
    };
    // Bindings with the same scope must carry equal policies, and the enabled flag is part of that
    // comparison. Equal ones are not merged: two bindings give two entries. An alias may be used
    // by two users, but one user may not use it for two applications. A list that ends up empty is
    // a valid result, not an error.
    const std::vector<Case> cases = {
        {"same scope, equal policies", {{"one", valid_policy()}, {"two", valid_policy()}}, 2},
        {"same scope, enabled and disabled", {{"one", valid_policy()}, {"two", disabled}}, std::nullopt},
        {"same scope, other limit", {{"one", valid_policy()}, {"two", other_limit}}, std::nullopt},
        {"same alias, two users", {{"main", valid_policy("u1")}, {"main", valid_policy("u2")}}, 2},
        {"same alias, one user, two applications",
         {{"main", valid_policy("u", "a1")}, {"main", valid_policy("u", "a2")}},
         std::nullopt},
        {"disabled bindings are dropped", {{"one", valid_policy("u1")}, {"two", [] {
                                                                             Policy p = valid_policy("u2");
                                                                             p.enabled = false;
                                                                             return p;
                                                                         }()}},
         1},
        {"nothing enabled", {{"one", disabled}}, 0},
        {"no bindings", {}, 0},
    };
    for (const Case& c : cases) {
        auto checked = local::policies(with_bindings(c.bindings));
        // Once both sides agree on having a value, a successful check means that c.policies holds
        // a count to compare with.
        ASSERT_EQ(checked.has_value(), c.policies.has_value()) << c.name;
        if (checked) {
            EXPECT_EQ(checked->size(), *c.policies) << c.name;
        }
    }
}

// The lookup returns a pointer into the list it was given, so the test compares addresses; that
// shows which entry was chosen even where two entries have the same scope. The pointers are taken
// after the last push_back, which may move the elements.
TEST(LocalCaptureConfiguration, FirstMatchingPolicyByExactScope) {
    std::vector<Policy> list = {valid_policy("u", "a"), valid_policy("u", "b")};
    // Entries 1 and 2 share the scope u/b with different retention, 5 and 60 seconds. Entry 1 must
    // win because it comes first.
    list[1].retention_seconds = 5;
    list.push_back(valid_policy("u", "b"));
    EXPECT_EQ(local::policy_for(list, "u", "a"), &list[0]);
    EXPECT_EQ(local::policy_for(list, "u", "b"), &list[1]);
    // Matching is by exact bytes: neither letter case nor a trailing space is ignored, and no
    // match gives a null pointer.
    EXPECT_EQ(local::policy_for(list, "U", "a"), nullptr);
    EXPECT_EQ(local::policy_for(list, "u", "a "), nullptr);
}

}  // namespace
}  // namespace qvn::capture
