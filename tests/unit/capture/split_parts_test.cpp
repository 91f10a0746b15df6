// Record parts over a real spill directory: the part writer and its references, moving long
// strings out of a value, and the streaming reader that moves them while it parses.
#include "capture/record/split.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace qvn::capture::split {
namespace split_parts_test {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Owns one temporary directory per fixture, so tests that count files see only their own.
struct Directory {
    Directory() {
        std::string pattern = (fs::temp_directory_path() / "parts-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
        // local string, and path takes its own copy of the result.
        path = ::mkdtemp(pattern.data());
    }
    ~Directory() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which would be fatal in a destructor.
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The threshold goes to the store and not to the tests' calls. PartSeed takes no length of its
// own, so the seed tests set it here, while extract_strings is passed one explicitly.
struct Fixture {
    explicit Fixture(std::uint64_t threshold = 4'096, std::uint64_t budget = 1 << 24) {
        auto started = spill::SpillStore::start(spill::Configuration{directory.path.string(), budget, 1 << 24, 1 << 20, threshold});
        EXPECT_TRUE(started);
        store = *started;
    }
    std::size_t files() const {
        // Counting directory entries shows whether a dropped part also left the disk, which
        // builder.parts() alone cannot tell.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory.path), fs::directory_iterator()));
    }
    // Must stay declared before store: the constructor needs its path to start the store, and
    // members are destroyed in reverse, so the fixture lets go of the store before the directory
    // is removed.
    Directory directory;
    std::shared_ptr<spill::SpillStore> store;
};

std::string contents(const Part& part) {
    std::ifstream in(part.file->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SplitParts, ReferencesAreNumberedInWritingOrderAcrossCallers) {
    Fixture fixture;
    Builder builder("ref-key", fixture.store);
    // The callback's bool decides whether the part is kept, and the first argument comes back as
    // the part's frames flag.
    auto first = builder.write_part(false, [](spill::BudgetWriter& w) { return w.write_all("[1,2]").has_value(); });
    auto second = builder.write_part(true, [](spill::BudgetWriter& w) { return w.write_all("{}\n{}\n").has_value(); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(encode::compact_json(*first), R"({"ref-key":0})");
    EXPECT_EQ(encode::compact_json(*second), R"({"ref-key":1})");
    ASSERT_EQ(builder.parts().size(), 2U);
    EXPECT_FALSE(builder.parts()[0].frames);
    EXPECT_TRUE(builder.parts()[1].frames);
    // Two lines of three bytes each, newline included.
    EXPECT_EQ(builder.parts()[1].size, 6U);
    EXPECT_EQ(contents(builder.parts()[1]), "{}\n{}\n");

    // A failing producer keeps no part and leaves no file; the next part takes index 2.
    EXPECT_FALSE(builder.write_part(false, [](spill::BudgetWriter& w) {
        (void)w.write_all("half");
        return false;
    }));
    // Only the two kept parts remain on disk, so the file that received "half" is gone.
    EXPECT_EQ(fixture.files(), 2U);
    auto third = builder.write_part(false, [](spill::BudgetWriter& w) { return w.write_all("3").has_value(); });
    EXPECT_EQ(encode::compact_json(*third), R"({"ref-key":2})");
}

// The threshold is inclusive and counts decoded bytes: 4,096 moves and 4,095 stays. The escaped
// case has 4,093 + 2 = 4,095 decoded bytes but would take 4,097 once its quote and backslash are
// escaped.
TEST(SplitParts, ExtractStringsMovesDecodedLengthsAtTheThreshold) {
    Fixture fixture;
    Builder builder("k", fixture.store);
    const std::string at(4'096, 'a');
    const std::string below(4'095, 'b');
    // 4,095 decoded bytes although the escaped text is longer.
    const std::string escaped_below = std::string(4'093, 'c') + "\"\\";
    const std::string long_name(5'000, 'n');
    bj::object object;
    object["at"] = at;
    object["below"] = below;
    object["escaped"] = escaped_below;
    // The 4,098-byte string sits in an array under a long name, so moving it proves that the walk
    // goes into nested containers.
    object[long_name] = bj::array{1, at + "\"\\"};
    bj::value value = object;

    builder.extract_strings(value, 4'096);
    EXPECT_FALSE(builder.failed());
    const auto& result = value.get_object();
    EXPECT_EQ(encode::compact_json(result.at("at")), R"({"k":0})");
    EXPECT_EQ(result.at("below").get_string(), below);
    EXPECT_EQ(result.at("escaped").get_string(), escaped_below);
    ASSERT_TRUE(result.contains(long_name));  // names are never moved
    EXPECT_EQ(encode::compact_json(result.at(long_name)), R"([1,{"k":1}])");
    ASSERT_EQ(builder.parts().size(), 2U);
    // A part holds JSON text and not the bare string, so its file has the surrounding quotes and,
    // in the second part, the escapes.
    EXPECT_EQ(contents(builder.parts()[0]), "\"" + at + "\"");
    EXPECT_EQ(contents(builder.parts()[1]), "\"" + at + "\\\"\\\\\"");
}

TEST(SplitParts, AStringThatOutrunsTheBudgetStaysAndLeavesNoFile) {
    // With quotes the first string takes 22 of the 40 bytes. The second needs 32 more, 54 in
    // total, so its write fails and the value keeps it. "short" is under the threshold of 16 and
    // is not tried.
    Fixture fixture(16, 40);
    Builder builder("k", fixture.store);
    bj::value value = bj::array{std::string(20, 'x'), std::string(30, 'y'), "short"};
    builder.extract_strings(value, 16);
    EXPECT_TRUE(builder.failed());
    const auto& array = value.get_array();
    EXPECT_EQ(encode::compact_json(array[0]), R"({"k":0})");
    EXPECT_EQ(array[1].get_string(), std::string(30, 'y'));  // 22 + 32 bytes would pass 40
    EXPECT_EQ(array[2].get_string(), "short");
    EXPECT_EQ(builder.parts().size(), 1U);
    EXPECT_EQ(fixture.files(), 1U);
}

TEST(SplitParts, TheSeedMovesLongStringsWhileParsing) {
    Fixture fixture(8);
    Builder builder("r", fixture.store);
    PartSeed seed(builder);
    // The repeated "model" checks duplicates: the last value wins but keeps the first one's
    // position. The quoted text decodes to 20 bytes, over the threshold of 8.
    const std::string text =
        R"({"model":"gpt","messages":[{"role":"user","content":"a long \"quoted\" text"}],"model":"last"} tail)";
    // parse stops after one value and reports how far it got, whereas parse_whole refuses anything
    // but white space after the value.
    auto read = seed.parse(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(encode::compact_json(read->value), R"({"model":"last","messages":[{"role":"user","content":{"r":0}}]})");
    // The value and the white space after it.
    EXPECT_EQ(text.substr(read->consumed), "tail");
    ASSERT_EQ(builder.parts().size(), 1U);
    EXPECT_EQ(contents(builder.parts()[0]), R"("a long \"quoted\" text")");
}

TEST(SplitParts, TheSeedReadsAWholeSourceInPieces) {
    Fixture fixture(10);
    const std::string body = "  {\"id\":\"resp_1\",\"output\":[\"" + std::string(100, 'z') + "\",12.5,-3,18446744073709551615]} \n";
    // One-byte and seven-byte pieces break tokens, strings and numbers at arbitrary places, while
    // 8,192 lets the whole body through in one read if the buffer allows. The result must be the
    // same each time.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8'192}}) {
        Builder builder("r", fixture.store);
        PartSeed seed(builder);
        std::size_t at = 0;
        auto value = seed.parse_whole([&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            // Once the body is used up the minimum is 0, and a read of 0 bytes tells parse_whole
            // that the input has ended.
            const std::size_t n = std::min({piece, size, body.size() - at});
            std::copy_n(body.data() + at, n, buffer);
            at += n;
            return n;
        });
        ASSERT_TRUE(value) << value.error();
        // 18446744073709551615 is the largest 64-bit unsigned value. It would lose digits if it
        // were read as a double.
        EXPECT_EQ(encode::compact_json(*value), R"({"id":"resp_1","output":[{"r":0},12.5,-3,18446744073709551615]})");
    }
}

TEST(SplitParts, TheSeedRefuses) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: any error
    };
    // 127 nested arrays are the deepest input accepted here, and one more level is refused.
    std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // 1e999 is valid JSON grammar but too large for a double, so it has an error of its own.
    const std::vector<Case> cases = {
        {"too deep", too_deep, ""},
        {"non-finite", "[1e999]", std::string(kNonFiniteNumber)},
        {"trailing", "{} x", "trailing characters"},
        {"incomplete", "{\"a\":", ""},
        {"not JSON", "nope", ""},
    };
    Fixture fixture(8);
    for (const auto& c : cases) {
        Builder builder("r", fixture.store);
        PartSeed seed(builder);
        std::size_t at = 0;
        auto value = seed.parse_whole([&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            const std::size_t n = std::min(size, c.text.size() - at);
            std::copy_n(c.text.data() + at, n, buffer);
            at += n;
            return n;
        });
        ASSERT_FALSE(value) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(value.error(), c.error) << c.name;
        }
    }
    Builder builder("r", fixture.store);
    PartSeed seed(builder);
    EXPECT_TRUE(seed.parse(deep_ok));

    // A part that is not kept ends the parse; parts written before stay.
    Fixture small(4, 10);
    Builder limited("r", small.store);
    PartSeed limited_seed(limited);
    // "abcd" just reaches the threshold of 4 and takes 6 bytes with quotes. The next string needs
    // 14 and only 4 are left. Unlike extract_strings, which leaves such a string in place and goes
    // on, the parse gives up with an error.
    auto refused = limited_seed.parse(R"(["abcd","efghijklmnop"])");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPartNotKept);
    EXPECT_EQ(limited.parts().size(), 1U);
}

}  // namespace
}  // namespace qvn::capture::split
