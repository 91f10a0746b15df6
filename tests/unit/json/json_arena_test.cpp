/*
 * Checks JSON parsed into an arena against the same text parsed onto the heap, which serves as the
 * reference for values, serialized text and errors. The remaining tests deal with lifetime: values
 * taken from an arena tree must stay usable once the tree is gone, grow beyond its block, and be
 * copied by several threads at once. The inputs range from tiny documents to ones that outgrow a
 * block, so that both the arena and its fallback to the heap are used.
 */
#include "json/arena.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qvn {
namespace json_arena_test {

namespace bj = boost::json;

// Many short members: the tree takes many times its text, so it outgrows its block.
std::string many_members(std::size_t count) {
    // A count of 2 gives {"k0":[0],"k1":[1]}. The keys are distinct, so the root object has
    // exactly count members, which the thread test relies on.
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    }
    return text + "}";
}

json::ReadOptions refusing_repeated_at_root() {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    // The path is empty only for keys of the root object, so a key repeated deeper down is let
    // through: {"a":1,"a":2} is refused and {"a":{"b":1,"b":2}} is not.
    options.refuse_repeated = [](std::span<const json::PathStep> path, std::string_view) { return path.empty(); };
    return options;
}

TEST(JsonArena, ReadsWhatTheHeapReadReads) {
    const std::vector<std::string> texts = {
        "{}",
        "true",
        "[1,2.5,-3,18446744073709551615]",
        R"({"request_id":"req-1","route":[{"url":"http://127.0.0.1:1/v1","headers":{"a":"b"}}],"n":null})",
        R"({"a":1,"a":2,"b":{"c":"a string longer than the short-string buffer","c":3}})",
        R"({"text":"\u00e9\ud83d\ude00 escaped \"quotes\"","empty":""})",
        many_members(200),
        "{\"big\":\"" + std::string(20000, 'x') + "\"}",  // larger than any block: the default storage
    };
    for (const auto& text : texts) {
        auto heap = json::parse_lenient(text);
        auto arena = json::parse_lenient_in_arena(text);
        ASSERT_TRUE(heap.has_value()) << text.substr(0, 80);
        ASSERT_TRUE(arena.has_value()) << text.substr(0, 80);
        EXPECT_EQ(*heap, *arena) << text.substr(0, 80);
        // Equality of objects in Boost.JSON ignores the order of members; comparing the serialized
        // text also catches a difference in order.
        EXPECT_EQ(bj::serialize(*heap), bj::serialize(*arena));
    }
}

TEST(JsonArena, KeepsTheReadOptionsAndTheirErrors) {
    struct Case {
        std::string text;
        bool strict;  // refusing a repeated key at the root
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", true},
        {R"({"a":{"b":1,"b":2}})", true},
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"a":1,)", false},
        {R"({"a":1} trailing)", false},
        {"[1e400]", false},
    };
    for (const auto& c : cases) {
        const json::ReadOptions options = c.strict ? refusing_repeated_at_root() : json::ReadOptions{};
        auto heap = json::parse(c.text, options);
        auto arena = json::parse_in_arena(c.text, options);
        // Both must succeed or fail together. This has to be an assertion, because the branches
        // below read the value or the error of both results on the strength of checking only one.
        ASSERT_EQ(heap.has_value(), arena.has_value()) << c.text;
        if (heap) {
            EXPECT_EQ(*heap, *arena) << c.text;
        } else {
            EXPECT_EQ(heap.error().message, arena.error().message) << c.text;
            EXPECT_EQ(heap.error().fault, arena.error().fault) << c.text;
        }
    }
}

TEST(JsonArena, ValuesKeptFromATreeOutliveIt) {
    std::optional<bj::value> tree = json::parse_lenient_in_arena(
        R"({"payload":{"model":"m","messages":[{"role":"user","content":"a content longer than fifteen"}]}})")
                                        .value();
    // Parentheses matter here: with braces, Boost.JSON may take the argument as an initializer
    // list and build an array around the value.
    bj::value shared(tree->at("payload"));  // copy constructed: shares the tree's block
    bj::value own;
    own = tree->at("payload");  // assigned: copied into the heap
    // Destroys the tree before anything is read back. The shared copy holds a counted reference to
    // the storage, which keeps the block alive, while the assigned one kept its own default
    // storage.
    tree.reset();
    for (const bj::value* kept : {&shared, &own}) {
        EXPECT_EQ(kept->at("messages").at(0).at("content").as_string(), "a content longer than fifteen");
        EXPECT_EQ(kept->at("model").as_string(), "m");
    }
    // Growing a kept copy past its block goes to the heap.
    auto& messages = shared.at("messages").as_array();
    // The array starts with one message, so 500 more make the 501 checked below. Strings of 40
    // characters do not fit the short-string buffer, and each needs storage of its own.
    for (int i = 0; i < 500; ++i) messages.emplace_back(bj::string(std::string(40, 'y')));
    EXPECT_EQ(messages.size(), 501u);
    EXPECT_EQ(messages.back().as_string().size(), 40u);
}

TEST(JsonArena, CopiesMadeOnSeveralThreadsShareOneBlockSafely) {
    const bj::value tree = json::parse_lenient_in_arena(many_members(20)).value();
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element without a lock.
    std::vector<std::size_t> sizes(4);
    for (std::size_t t = 0; t < sizes.size(); ++t) {
        threads.emplace_back([&tree, &sizes, t] {
            std::size_t total = 0;
            for (int round = 0; round < 200; ++round) {
                // The tree itself is only read. What the threads contend for is the storage behind
                // it, since each copy allocates from there and gives it back at the end of its
                // round.
                bj::value copy(tree);  // allocates from the tree's block, then from the heap
                total += copy.as_object().size();
            }
            sizes[t] = total;
        });
    }
    // All threads must be joined before the sizes are read and before the tree they refer to is
    // destroyed. Each total is 200 rounds of 20 members, 4000.
    for (auto& thread : threads) thread.join();
    for (std::size_t size : sizes) EXPECT_EQ(size, 200u * 20u);
    EXPECT_EQ(tree.as_object().size(), 20u);
}

}  // namespace json_arena_test
}  // namespace qvn
