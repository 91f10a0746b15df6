/*
 * Compares read_plain_chunk, a quick reader for the common shape of a chat completion chunk, with
 * plain_chunk_from_tree, which serves as the oracle. The rule under test is that the quick reader
 * either gives the same fields as the oracle or returns nothing, leaving the text to the full
 * reader. Fixed lists cover both outcomes, and seeded random edits and stop bytes at shifting
 * places look for disagreements. One test then runs both kinds of chunk through a Normalizer to
 * check that the events and the service tier come out right.
 */
#include "dialects/dialects.hpp"
#include "dialects/openai/compatible.hpp"
#include "dialects/openai/plain_chunk.hpp"
#include "events/json_view.hpp"
#include "json/writer.hpp"

#include "support/plain_chunk_oracle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace qvn;
using dialects::openai::compatible::PlainChunk;
using dialects::openai::compatible::read_plain_chunk;

namespace {

using qvn::test::plain_chunk_from_tree;

// Uses non-fatal checks, so one bad text reports all the fields that differ.
void expect_same(const PlainChunk& got, const PlainChunk& want, std::string_view text) {
    EXPECT_EQ(got.content, want.content) << text;
    EXPECT_EQ(got.finish_reason, want.finish_reason) << text;
    EXPECT_EQ(got.service_tier, want.service_tier) << text;
    EXPECT_EQ(got.has_choice, want.has_choice) << text;
}

// The adjacent literals join into one text. It is both a sample that must be taken and a base for
// the random edits.
const char* const kCommon =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1733788800,"model":"m",)"
    R"("system_fingerprint":null,"service_tier":"default","choices":[{"index":0,"delta":{"content":"Hi"},)"
    R"("logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"x1"})";

}  // namespace

TEST(PlainChunk, CommonChunksReadAsTheTreeReadsThem) {
    // Plain still leaves room for null members, unknown scalar members, spaces, escapes with a
    // surrogate pair, and raw UTF-8 up to F4 8F BF BF, the last code point.
    const std::vector<std::string> texts = {
        kCommon,
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{"content":null},"finish_reason":"content_filter"}]})",
        R"({"choices":[]})",
        R"( { "choices" : [ { "delta" : { "content" : "a b" } } ] , "created" : -12.5 } )"
        "\n",
        R"({"choices":[{"delta":{"content":"q\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"}}]}",
        R"({"choices":[{"delta":{"content":"x","refusal":null,"reasoning":null,"tool_calls":null,"images":null}}]})",
        R"({"choices":[{"delta":{"content":"x"},"native_finish_reason":"STOP","flag":true,"n":0}]})",
        R"({"service_tier":null,"error":null,"choices":[{"delta":{"content":"x"}}]})",
    };
    for (const std::string& text : texts) {
        // The oracle must accept the text first; without its reading there is nothing to compare
        // with.
        auto want = plain_chunk_from_tree(text);
        ASSERT_TRUE(want) << text;
        auto got = read_plain_chunk(text);
        ASSERT_TRUE(got) << text;
        expect_same(*got, *want, text);
    }
    // Index 6 is the text with all the escapes, so adding entries before it shifts this check. The
    // expected value is written out, independent of the oracle. The NUL is appended on its own
    // because building a string from a literal stops at the first NUL.
    EXPECT_EQ(read_plain_chunk(texts[6])->content, std::string("q\"\\/\b\f\n\r\t\u00e9\u4e2d\U0001F600") + '\0');
}

TEST(PlainChunk, OtherFramesAreLeftToTheFullReader) {
    // An empty result does not mean the text is invalid: a tool call or 1e5 is good JSON, just not
    // plain. The raw byte rows are malformed UTF-8: C0 80 is overlong, ED A0 80 encodes a
    // surrogate, F4 90 80 80 lies past the last code point and C3 lacks its second byte.
    const std::vector<std::string> texts = {
        // Content of other kinds, or more than one choice.
        R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
        R"({"choices":[{"delta":{"refusal":"no"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})",
        R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}]}}]})",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
        R"({"choices":[{"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{},"finish_reason":1}]})",
        R"({"choices":[{"delta":{},"logprobs":{"content":[]}}]})",
        R"({"choices":[],"usage":{"prompt_tokens":1}})",
        R"({"error":{"message":"x"},"choices":[]})",
        R"({"provider":"Fireworks","choices":[]})",
        R"({"service_tier":5,"choices":[]})",
        R"({"id":"x"})",
        R"({"choices":null})",
        R"({"x":{"y":1},"choices":[]})",
        R"([{"choices":[]}])",
        // Repeated or escaped keys.
        R"({"choices":[],"choices":[]})",
        R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"choices":[{"delta":{"cont\u0065nt":"a"}}]})",
        // Numbers the full reader decides on, and texts that are not JSON.
        R"({"created":1e5,"choices":[]})",
        R"({"created":0123,"choices":[]})",
        R"({"created":1.,"choices":[]})",
        R"({"created":-,"choices":[]})",
        R"({"created":1234567890123456789012345678901,"choices":[]})",
        R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
        R"({"choices":[{"delta":{"content":"\ude00"}}]})",
        R"({"choices":[{"delta":{"content":"\x"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xC0\x80\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xF4\x90\x80\x80\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}",
        R"({"choices":[]} x)",
        R"({"choices":[],})",
        R"({"choices":[]})"
        R"({})",
        R"({"choices":[)",
        "",
        R"({"choices":[{"delta":{"content":"x"}}]}])",
    };
    for (const std::string& text : texts) EXPECT_FALSE(read_plain_chunk(text)) << text;
}

// Random edits of chunks: whatever the plain reader takes, the full reader reads the same.
TEST(PlainChunk, EditedChunksThatAreTakenReadAsTheTreeReadsThem) {
    // The bases are plain chunks, so one to three edits often leave something the reader still
    // takes.
    const std::vector<std::string> bases = {
        kCommon,
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"\u00e9\n"},"finish_reason":null}]})",
        R"({"choices":[{"delta":{"content":null,"refusal":null},"finish_reason":"stop"}],"service_tier":"flex"})",
    };
    // Drawn from bytes that matter to a JSON reader: quotes, backslash, brackets, number
    // characters, letters of escapes and literals, and pieces of UTF-8 sequences.
    const std::string alphabet = "\"\\{}[],:0123456789.-eEnultrfu \x80\xC3\xA9\xED\xF0";
    // The fixed seed makes a failure repeatable. The plain modulo keeps it so across standard
    // libraries, whose distribution classes may give different sequences.
    std::mt19937 random(20261215);
    std::size_t taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = bases[random() % bases.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        // The emptiness test protects the modulo by text.size() from a zero divisor.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: text.erase(at, 1); break;
            }
        }
        auto got = read_plain_chunk(text);
        // Refusing is allowed for any text, so only taken ones are compared.
        if (!got) continue;
        ++taken;
        auto want = plain_chunk_from_tree(text);
        // Catches the quick reader taking a text that the oracle rejects.
        ASSERT_TRUE(want) << text;
        expect_same(*got, *want, text);
    }
    // Without this floor the test would also pass if the reader refused nearly everything and the
    // loop compared nothing.
    EXPECT_GT(taken, 1000u);
}

// Through the step: plain chunks and chunks of other kinds, in one stream.
TEST(PlainChunk, AStreamMixingPlainAndOtherChunksKeepsItsEvents) {
    // One Normalizer sees all the frames, so its state must survive the switches between plain
    // chunks and others.
    dialects::Normalizer n(dialects::Dialect::openai_compatible);
    const std::vector<std::string> frames = {
        R"({"service_tier":"default","choices":[{"delta":{"role":"assistant","content":""}}]})",
        R"({"choices":[{"delta":{"content":"Hel\u006co"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"service_tier":"default","choices":[{"delta":{"content":" there"},"finish_reason":"content_filter"}]})",
        "[DONE]",
    };
    std::vector<std::string> seen;
    for (const std::string& data : frames) {
        auto fed = n.feed(dialects::Frame{data, std::nullopt});
        ASSERT_TRUE(fed) << data;
        // Events are compared as compact JSON text, so the order of their members counts.
        for (const auto& e : *fed) seen.push_back(encode::compact_json(events::simplified_event(e)));
    }
    // Guards the indexing up to seen[4].
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0], R"({"kind":"text_delta","text":"Hello"})");
    EXPECT_EQ(seen[1], R"({"kind":"tool_call_started","index":0,"call_id":"c1","name":"f"})");
    EXPECT_EQ(seen[3], R"({"kind":"text_delta","text":" there"})");
    // The content_filter finish adds an empty refusal after the text of the same chunk, and the
    // stream ends as a failure of class refusal.
    EXPECT_EQ(seen[4], R"({"kind":"refusal_delta","text":""})");
    EXPECT_NE(seen.back().find(R"("kind":"failed","failure_class":"refusal")"), std::string::npos) << seen.back();
    // Two frames name the same tier and the ones between name none, which does not disturb the
    // observation.
    EXPECT_EQ(n.step<dialects::openai::compatible::CompatibleStep>()->service_tier().tier,
              std::optional<std::string_view>("default"));

    // A plain chunk that names another tier makes the observation conflicting, as any chunk does.
    dialects::Normalizer other(dialects::Dialect::openai_compatible);
    for (std::string_view tier : {"default", "flex"}) {
        const std::string data = R"({"service_tier":")" + std::string(tier) + R"(","choices":[{"delta":{"content":"x"}}]})";
        // Naming a second tier is not a feed error; it only leaves the tier without a value.
        ASSERT_TRUE(other.feed(dialects::Frame{data, std::nullopt}));
    }
    EXPECT_FALSE(other.step<dialects::openai::compatible::CompatibleStep>()->service_tier().tier.has_value());
}

// Each kind of byte a string or a key stops at, at every place of a long text (the reader skips
// plain text eight bytes at a time): what is taken reads as the tree reads it, and a key holding
// what no plain key holds is left to the full reader.
TEST(PlainChunk, StopBytesAnywhereInLongTextsReadAsTheTreeReadsThem) {
    // At 21 characters the text spans two full eight-byte steps and a tail of five, so an insert
    // meets each offset within a step as well as the tail.
    const std::string plain = "abcdefghijklmnopqrstu";
    const std::vector<std::string> inserts = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                              "\x7F", "\x01", "\xC3", "\""};
    for (const std::string& insert : inserts) {
        // Runs up to and including the size, which puts the last insert right before the closing
        // quote.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string content = plain.substr(0, at) + insert + plain.substr(at);
            const std::string text = R"({"id":"chatcmpl-0123456789","choices":[{"delta":{"content":")" + content +
                                     R"("},"finish_reason":null}]})";
            auto want = plain_chunk_from_tree(text);
            auto got = read_plain_chunk(text);
            // The oracle decides which inserts are valid. A bare quote, for example, ends the
            // string early and breaks the JSON, so both must refuse it.
            if (!want) {
                EXPECT_FALSE(got) << text;
                continue;
            }
            // Controls and lone lead bytes are refused by both; everything else is taken.
            ASSERT_TRUE(got) << text;
            expect_same(*got, *want, text);
        }
    }
    // These keys are valid JSON, yet the quick reader must leave them alone. The rest of the text
    // is plain, so the refusal comes from the key, and prefixes of 0 to 12 characters carry the
    // odd byte across the first eight-byte step.
    for (const std::string& insert : {std::string("\x7F"), std::string("\xC3\xA9"), std::string("\\u0061")}) {
        for (std::size_t at = 0; at <= 12; ++at) {
            const std::string key = std::string("system_fingerprint").substr(0, at) + insert;
            EXPECT_FALSE(read_plain_chunk(R"({")" + key + R"(":null,"choices":[]})")) << key;
        }
    }
}
