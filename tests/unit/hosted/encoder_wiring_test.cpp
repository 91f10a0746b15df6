// The hosted-tool wiring of every encoder, checked byte for byte.
#include "hosted/encoder_wiring.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;
using events::Event;
using tool_search::HostedRequest;
using tool_search::ToolSearchRound;

// A parse failure is recorded without ending the test, and the caller goes on with a null value.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// Only these two counts are set. The others stay unreported, which is why the expected streams
// list them under unreported_token_details while still writing them as 0. The total is the sum:
// usage(10, 3) gives 13.
events::Usage usage(std::uint64_t input, std::uint64_t output) {
    events::Usage u;
    u.input_tokens = input;
    u.output_tokens = output;
    return u;
}

// No separator is added, because frames carry their own closing blank line. Comparisons therefore
// cover the framing bytes too, but not where one frame ends and the next begins.
std::string joined(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

// The 2 is the request count that appears as web_search_requests. It is independent of the number
// of sources, which is one here. That source is also what the marker [1] in the answers below
// resolves to.
const web_search::WebSearchAdmission kBlock{"rust", 2, {{"https://a.example", "A"}}, true};
// One round with call id call_a, the query "weather" and one tool found. It adds 1 to
// tool_search_requests however many tools it found.
const std::vector<ToolSearchRound> kRounds = {ToolSearchRound{"call_a", "weather", std::nullopt, {"get_weather"}}};
const std::vector<std::string> kIgnored = {"seed"};

// A null block means no web search and an empty span means no tool search, so each test can switch
// either half off. The rounds are passed as a view, so the vector behind them has to outlive the
// request.
HostedRequest request(const web_search::WebSearchAdmission* block, std::span<const ToolSearchRound> rounds) {
    return HostedRequest{"req-1", "fast", block, rounds, kIgnored};
}

// Expected wire texts for req-1 with the block and the one round above.
const std::string kMessagesStart = R"X(event: message_start
data: {"type":"message_start","message":{"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","model":"fast","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":2,"tool_search_requests":1}}}}

event: ping
data: {"type":"ping"}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srvtoolu_9456bdfa12ea76959c94a3572f5d91c7","name":"web_search","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"rust\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_9456bdfa12ea76959c94a3572f5d91c7","content":[{"type":"web_search_result","url":"https://a.example","title":"A","encrypted_content":"","page_age":null}]}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"srvtoolu_a7d083274c390411301640ef992a062d","name":"tool_search_tool_bm25","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"weather\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: content_block_start
data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_search_tool_result","tool_use_id":"srvtoolu_a7d083274c390411301640ef992a062d","content":{"type":"tool_search_tool_search_result","tool_references":[{"type":"tool_reference","tool_name":"get_weather"}]}}}

)X";

// The web search takes one output item and the round takes two, a call and its output, so
// output_index runs from 0 to 2. These items are already finished when replayed: their added and
// done events carry the same completed item. The sequence number goes up by one per event across
// the whole stream, so inserting an event shifts all later ones. The call and output of a round
// share call_id and the id suffix, and differ only in the prefix.
const std::string kResponsesStart = R"X(event: response.created
data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_9456bdfa12ea76959c94a3572f5d91c7","object":"response","created_at":1700000000,"completed_at":null,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"fast","output":[],"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":null}}

event: response.in_progress
data: {"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_9456bdfa12ea76959c94a3572f5d91c7","object":"response","created_at":1700000000,"completed_at":null,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"fast","output":[],"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":null}}

event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"web_search_call","id":"wsgw_d35b64d4d2ae35733a27de4a2db0b5d5","status":"completed","action":{"type":"search","query":"rust","sources":[{"type":"url","url":"https://a.example"}]}}}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":3,"output_index":0,"item":{"type":"web_search_call","id":"wsgw_d35b64d4d2ae35733a27de4a2db0b5d5","status":"completed","action":{"type":"search","query":"rust","sources":[{"type":"url","url":"https://a.example"}]}}}

event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":4,"output_index":1,"item":{"type":"tool_search_call","id":"tsc_a7d083274c390411301640ef992a062d","call_id":"call_a","status":"completed","execution":"server","arguments":{"goal":"weather"}}}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":5,"output_index":1,"item":{"type":"tool_search_call","id":"tsc_a7d083274c390411301640ef992a062d","call_id":"call_a","status":"completed","execution":"server","arguments":{"goal":"weather"}}}

event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":6,"output_index":2,"item":{"type":"tool_search_output","id":"tso_a7d083274c390411301640ef992a062d","call_id":"call_a","status":"completed","execution":"server","tools":[{"type":"function","name":"get_weather"}]}}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":7,"output_index":2,"item":{"type":"tool_search_output","id":"tso_a7d083274c390411301640ef992a062d","call_id":"call_a","status":"completed","execution":"server","tools":[{"type":"function","name":"get_weather"}]}}

)X";

// Chat has no replay items for hosted tools: the search and the round show up only as citations
// and counts. The annotations use the nested shape and come in their own chunk after the text,
// since offsets refer to the whole answer. The usage chunk has empty choices and follows the
// finish chunk, just before [DONE].
const std::string kChatStream = R"X(data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"fast","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null,"logprobs":null}]}

data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"fast","choices":[{"index":0,"delta":{"content":"See [1]"},"finish_reason":null,"logprobs":null}]}

data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"fast","choices":[{"index":0,"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example","title":"A","start_index":4,"end_index":7}}]},"finish_reason":null,"logprobs":null}]}

data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"fast","choices":[{"index":0,"delta":{},"finish_reason":"stop","logprobs":null}]}

data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"fast","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"],"server_tool_use_details":{"web_search_requests":2,"tool_search_requests":1}}}

data: [DONE]

)X";

// The replayed search holds output_index 0, which pushes the message to 1. The citation is sent
// once as its own event between the text delta and the text done, and is then repeated in the
// finished part, the finished item and the completed response. All four copies have to agree. With
// no rounds in the request, the usage carries only web_search_requests, not a zero for tool
// search.
const std::string kResponsesSse = R"X(event: response.created
data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_9456bdfa12ea76959c94a3572f5d91c7","object":"response","created_at":1700000000,"completed_at":null,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"fast","output":[],"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":null}}

event: response.in_progress
data: {"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_9456bdfa12ea76959c94a3572f5d91c7","object":"response","created_at":1700000000,"completed_at":null,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"fast","output":[],"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":null}}

event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"web_search_call","id":"wsgw_d35b64d4d2ae35733a27de4a2db0b5d5","status":"completed","action":{"type":"search","query":"rust","sources":[{"type":"url","url":"https://a.example"}]}}}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":3,"output_index":0,"item":{"type":"web_search_call","id":"wsgw_d35b64d4d2ae35733a27de4a2db0b5d5","status":"completed","action":{"type":"search","query":"rust","sources":[{"type":"url","url":"https://a.example"}]}}}

event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":4,"output_index":1,"item":{"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","status":"in_progress","content":[]}}

event: response.content_part.added
data: {"type":"response.content_part.added","sequence_number":5,"item_id":"msg_9456bdfa12ea76959c94a3572f5d91c7","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}}

event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":6,"item_id":"msg_9456bdfa12ea76959c94a3572f5d91c7","output_index":1,"content_index":0,"delta":"See [1]","logprobs":[]}

event: response.output_text.annotation.added
data: {"type":"response.output_text.annotation.added","sequence_number":7,"item_id":"msg_9456bdfa12ea76959c94a3572f5d91c7","output_index":1,"content_index":0,"annotation_index":0,"annotation":{"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7}}

event: response.output_text.done
data: {"type":"response.output_text.done","sequence_number":8,"item_id":"msg_9456bdfa12ea76959c94a3572f5d91c7","output_index":1,"content_index":0,"text":"See [1]","logprobs":[]}

event: response.content_part.done
data: {"type":"response.content_part.done","sequence_number":9,"item_id":"msg_9456bdfa12ea76959c94a3572f5d91c7","output_index":1,"content_index":0,"part":{"type":"output_text","text":"See [1]","annotations":[{"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7}]}}

event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":10,"output_index":1,"item":{"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"See [1]","annotations":[{"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7}]}]}}

event: response.completed
data: {"type":"response.completed","sequence_number":11,"response":{"id":"resp_9456bdfa12ea76959c94a3572f5d91c7","object":"response","created_at":1700000000,"completed_at":1700000000,"status":"completed","error":null,"incomplete_details":null,"instructions":null,"metadata":null,"model":"fast","output":[{"type":"web_search_call","id":"wsgw_d35b64d4d2ae35733a27de4a2db0b5d5","status":"completed","action":{"type":"search","query":"rust","sources":[{"type":"url","url":"https://a.example"}]}},{"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"See [1]","annotations":[{"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7}]}]}],"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":13,"unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"],"server_tool_use_details":{"web_search_requests":2}}}}

)X";


TEST(HostedEncoderWiring, MessagesStartCarriesBothReplaysAndCounts) {
    // Configuration has to come before start(), because start() writes both the replayed blocks
    // and the usage in message_start.
    auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored("req-1", "fast", {});
    tool_search::configure_messages_encoder_for(encoder, request(&kBlock, kRounds));
    auto frames = encoder.start();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(joined(*frames), kMessagesStart);
    // Two blocks for the web search, at indexes 0 and 1, and two for the round, at 2 and 3.
    EXPECT_EQ(encoder.prelude_blocks(), 4u);
}

TEST(HostedEncoderWiring, MessagesReplaysOnlyWhatIsConfigured) {
    struct Case {
        std::string name;
        const web_search::WebSearchAdmission* block;
        std::span<const ToolSearchRound> rounds;
        std::string usage_member;  // "" when the usage has no server_tool_use
        std::size_t blocks;
    };
    // Each replay is a pair, the tool use and its result, hence 2 blocks for either kind alone.
    // The expected usage text includes the closing brace, so it also proves that the other kind's
    // count is absent.
    const std::vector<Case> cases = {
        {"nothing", nullptr, {}, "", 0},
        {"web search only", &kBlock, {}, R"("server_tool_use":{"web_search_requests":2})", 2},
        {"tool search only", nullptr, kRounds, R"("server_tool_use":{"tool_search_requests":1})", 2},
    };
    for (const auto& c : cases) {
        auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored("req-1", "fast", {});
        // Replays set before are discarded.
        tool_search::configure_messages_encoder_for(encoder, request(&kBlock, kRounds));
        // The second call must overwrite the first completely, even with a null block and no
        // rounds. If it only added to the encoder, the "nothing" case would still show four
        // blocks.
        tool_search::configure_messages_encoder_for(encoder, request(c.block, c.rounds));
        auto frames = encoder.start();
        ASSERT_TRUE(frames.has_value()) << c.name;
        // Only the first frame, holding message_start and its usage, is searched. Replayed blocks
        // use the same word server_tool_use as their type, so a search over all frames could match
        // one of them instead.
        const std::string& start = (*frames)[0];
        // The two sides are compared as booleans, so the member must be present exactly when the
        // case expects one.
        EXPECT_EQ(start.find("server_tool_use") != std::string::npos, !c.usage_member.empty()) << c.name;
        if (!c.usage_member.empty()) {
            EXPECT_NE(start.find(c.usage_member), std::string::npos) << c.name;
        }
        EXPECT_EQ(encoder.prelude_blocks(), c.blocks) << c.name;
    }
}

TEST(HostedEncoderWiring, ResponsesStartCarriesTheSearchItemThenTheRounds) {
    // The fixed time becomes created_at, which keeps the stream the same from run to run.
    auto encoder = encode_responses::ResponsesSseEncoder::make("req-1", "fast", 1700000000,
                                                               encode_responses::envelope::ResponsesEnvelope{});
    tool_search::configure_responses_encoder(encoder, request(&kBlock, kRounds));
    auto frames = encoder.start();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(joined(*frames), kResponsesStart);

    // Configuring again with nothing hosted must clear both settings, not leave the earlier ones
    // in place. The fields are read directly, as this encoder has already started.
    tool_search::configure_responses_encoder(encoder, request(nullptr, {}));
    EXPECT_FALSE(encoder.web_search);
    EXPECT_FALSE(encoder.prelude);
}

// The collected "See [1]" answer streamed on Chat: the nested citations chunk before the
// finish chunk, and the usage with both counts, web search first.
TEST(HostedEncoderWiring, ChatStreamCitesAndCounts) {
    // The fixed time is written as created in every chunk, so the whole stream can be compared as
    // text.
    auto encoder = encode::ChatSseEncoder::new_with_ignored("req-1", "fast", 1700000000, true, {});
    tool_search::configure_chat_encoder(encoder, request(&kBlock, kRounds));
    // Frames from start() and from each feed() are gathered in call order. The test fixes the
    // complete stream but not which call releases a given chunk, so an encoder may hold back
    // citations or usage until the answer ends.
    std::string all;
    auto started = encoder.start();
    ASSERT_TRUE(started.has_value());
    all += joined(*started);
    // Usage arrives before Completed, yet its chunk is expected after the finish chunk, so the
    // encoder has to keep it until then.
    for (const auto& event : std::vector<Event>{Event::TextDelta{"See [1]"}, Event::Usage{usage(10, 3)}, Event::Completed{}}) {
        auto fed = encoder.feed(event);
        ASSERT_TRUE(fed.has_value());
        all += joined(*fed);
    }
    EXPECT_EQ(all, kChatStream);

    // A request with nothing hosted leaves the encoder without a web search and with a zero round
    // count.
    auto plain = encode::ChatSseEncoder::new_with_ignored("req-1", "fast", 1700000000, true, {});
    tool_search::configure_chat_encoder(plain, request(nullptr, {}));
    EXPECT_FALSE(plain.web_search);
    EXPECT_EQ(plain.tool_search_requests, 0u);
}

TEST(HostedEncoderWiring, OneResponsesEventStreamBody) {
    // This one call covers configuration, start and all events, and returns the joined text. The
    // web search is given without rounds, so the search item is followed directly by the message.
    auto body = tool_search::encode_responses_sse(request(&kBlock, {}), encode_responses::envelope::ResponsesEnvelope{},
                                                  1700000000,
                                                  {Event::TextDelta{"See [1]"}, Event::Usage{usage(10, 3)}, Event::Completed{}},
                                                  std::nullopt);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, kResponsesSse);
}

// A refused event returns its error and none of the frames before it.
TEST(HostedEncoderWiring, ResponsesEventStreamRefusalDropsTheFrames) {
    // Two text deltas come first so that there is output to lose when the stream fails. Text is
    // accepted by the other Responses tests, so the server tool start is what gets refused; the
    // Completed after it cannot rescue the result.
    auto body = tool_search::encode_responses_sse(
        request(&kBlock, kRounds), encode_responses::envelope::ResponsesEnvelope{}, 1700000000,
        {Event::TextDelta{"a"}, Event::TextDelta{"b"}, Event::ServerToolUseStarted{0, "srv", "web_search"},
         Event::Completed{}},
        std::nullopt);
    ASSERT_FALSE(body.has_value());
    // The refusal is reported as a provider fault, with status 502, and not as a bad client
    // request.
    EXPECT_EQ(body.error().status_code, 502);
    EXPECT_EQ(body.error().code, "invalid_provider_stream");
}

TEST(HostedEncoderWiring, CollectedResponsesBodyCarriesTheReplaysAndCounts) {
    // The same events as in the streamed test, but collected into one JSON body, so the replays
    // must appear in output as they do in the stream.
    auto answer = tool_search::completed_responses_body_for(
        request(&kBlock, kRounds), encode_responses::envelope::ResponsesEnvelope{}, 1700000000,
        {Event::TextDelta{"See [1]"}, Event::Usage{usage(10, 3)}, Event::Completed{}}, std::nullopt);
    ASSERT_TRUE(answer.has_value());
    const auto& body = answer->body.as_object();
    // Only the item types are gathered, which checks order and count together: one web search
    // item, two for the round, then the message. The message is therefore at index 3 in the
    // annotations check below.
    std::vector<std::string> types;
    for (const auto& item : body.at("output").as_array()) types.emplace_back(item.at("type").as_string());
    EXPECT_EQ(types, (std::vector<std::string>{"web_search_call", "tool_search_call", "tool_search_output", "message"}));
    EXPECT_EQ(encode::compact_json(body.at("usage").at("server_tool_use_details")),
              R"({"web_search_requests":2,"tool_search_requests":1})");
    // Responses uses the flat citation shape, with offsets at the top level; Chat wraps the same
    // fields in a url_citation member.
    EXPECT_EQ(encode::compact_json(body.at("output").as_array()[3].at("content").as_array()[0].at("annotations")),
              R"([{"type":"url_citation","url":"https://a.example","title":"A","start_index":4,"end_index":7}])");

    // The same answer with nothing hosted. The details member must be missing altogether, not
    // present with zero counts, and the message is the only output item.
    auto bare = tool_search::completed_responses_body_for(
        request(nullptr, {}), encode_responses::envelope::ResponsesEnvelope{}, 1700000000,
        {Event::TextDelta{"See [1]"}, Event::Usage{usage(10, 3)}, Event::Completed{}}, std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->body.at("usage").as_object().contains("server_tool_use_details"));
    EXPECT_EQ(bare->body.at("output").as_array().size(), 1u);
}

// The call id is built from the index in the same way as in provider_uses, so that the completed
// event matches the start event of the same tool use.
events::Event server_use(std::uint32_t index, std::string name) {
    events::CompletedToolCall call;
    call.call_id = "srv_" + std::to_string(index);
    call.name = std::move(name);
    call.raw_arguments = R"({"query":"x"})";
    return Event::ServerToolUseCompleted{index, std::move(call)};
}

// Builds a full provider answer: for each name a start, an arguments delta and a completion, then
// text, usage and the end. An empty list leaves just the text, which makes one content block.
std::vector<Event> provider_uses(std::vector<std::string> names) {
    std::vector<Event> out;
    std::uint32_t index = 0;
    for (auto& name : names) {
        // The three events of one use share index and id, and the delta holds exactly the
        // arguments that the completed call repeats. The index moves on only after all three.
        out.push_back(Event::ServerToolUseStarted{index, "srv_" + std::to_string(index), name});
        out.push_back(Event::ServerToolArgumentsDelta{index, R"({"query":"x"})"});
        // The name is copied here, not moved.
        out.push_back(server_use(index, name));
        ++index;
    }
    out.push_back(Event::TextDelta{"done"});
    out.push_back(Event::Usage{usage(5, 6)});
    out.push_back(Event::Completed{});
    return out;
}

TEST(HostedEncoderWiring, CollectedMessagesBodyNamesAndCounts) {
    // The three rounds differ in how their tool is named in the answer: the first has a query and
    // replays as bm25, the second has only a pattern and replays as regex, and the third brings
    // its own name, tool_search_declared.
    const std::vector<ToolSearchRound> regex_and_query = {
        ToolSearchRound{"c1", "q"}, ToolSearchRound{"c2", std::nullopt, "^x"},
        ToolSearchRound{"c3", "q", std::nullopt, {}, {}, "tool_search_declared"}};
    struct Case {
        std::string name;
        const web_search::WebSearchAdmission* block;
        std::span<const ToolSearchRound> rounds;
        std::vector<std::string> provider;
        std::vector<std::string> tool_names;
        std::string server_tool_use;
        std::size_t blocks;
    };
    // Block counts are two per replay, one per provider tool use and one for the text: three
    // rounds give 3 * 2 + 1 = 7, and a provider use makes it 8. The names bm25 and regex that
    // exist only through replays are left out of tool_names. A bm25 the provider used itself must
    // stay, although a replay has the same name; the declared name stays in either case.
    const std::vector<Case> cases = {
        {"no rounds keeps the provider's bm25", nullptr, {}, {"tool_search_tool_bm25"}, {"tool_search_tool_bm25"}, "", 2},
        {"rounds hide the replayed names", nullptr, regex_and_query, {}, {"tool_search_declared"},
         R"({"tool_search_requests":3})", 7},
        {"the provider's own bm25 stays, regex is still removed", nullptr, regex_and_query, {"tool_search_tool_bm25"},
         {"tool_search_tool_bm25", "tool_search_declared"}, R"({"tool_search_requests":3})", 8},
        {"web search first, then rounds", &kBlock, kRounds, {}, {}, R"({"web_search_requests":2,"tool_search_requests":1})",
         5},
    };
    for (const auto& c : cases) {
        auto answer = tool_search::completed_messages_body_for(request(c.block, c.rounds), provider_uses(c.provider),
                                                               std::nullopt, false, false);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->tool_names, c.tool_names) << c.name;
        const auto& usage_object = answer->body.at("usage").as_object();
        // if_contains returns null for a missing member, which is mapped to "". A case expecting
        // "" therefore demands that the member is absent, and an empty object would fail.
        const auto* member = usage_object.if_contains("server_tool_use");
        EXPECT_EQ(member ? encode::compact_json(*member) : "", c.server_tool_use) << c.name;
        EXPECT_EQ(answer->body.at("content").as_array().size(), c.blocks) << c.name;
    }
    // The counts above do not show the order of blocks, so it is checked separately here.
    auto first = tool_search::completed_messages_body_for(request(&kBlock, kRounds), provider_uses({}), std::nullopt,
                                                          false, false);
    ASSERT_TRUE(first.has_value());
    // Tool uses sit at the even indexes 0 and 2 with their results at 1 and 3, so the text comes
    // at 4. The reference points into first, which has to stay alive while it is used.
    const auto& content = first->body.at("content").as_array();
    EXPECT_EQ(content[0].at("name").as_string(), "web_search");
    EXPECT_EQ(content[2].at("name").as_string(), "tool_search_tool_bm25");
    EXPECT_EQ(content[4].at("type").as_string(), "text");
}

TEST(HostedUsage, ToolSearchCounts) {
    struct Case {
        std::string usage;
        std::uint32_t count;
        std::string openai;
        std::string anthropic;
    };
    // The two forms differ at zero: the OpenAI one leaves the usage untouched, while the Anthropic
    // one writes an explicit 0. Each form edits only its own member. An existing object keeps its
    // other keys and the position of the count, so 9 becomes 3 in place. A member that is not an
    // object, or a null usage, is left as it was.
    const std::vector<Case> cases = {
        {R"({"a":1})", 0, R"({"a":1})", R"({"a":1,"server_tool_use":{"tool_search_requests":0}})"},
        {R"({"a":1})", 2, R"({"a":1,"server_tool_use_details":{"tool_search_requests":2}})",
         R"({"a":1,"server_tool_use":{"tool_search_requests":2}})"},
        {R"({"server_tool_use_details":{"x":1,"tool_search_requests":9},"server_tool_use":{"x":1},"b":2})", 3,
         R"({"server_tool_use_details":{"x":1,"tool_search_requests":3},"server_tool_use":{"x":1},"b":2})",
         R"({"server_tool_use_details":{"x":1,"tool_search_requests":9},"server_tool_use":{"x":1,"tool_search_requests":3},"b":2})"},
        {R"({"server_tool_use_details":[1],"server_tool_use":"s"})", 1,
         R"({"server_tool_use_details":[1],"server_tool_use":"s"})", R"({"server_tool_use_details":[1],"server_tool_use":"s"})"},
        {R"(null)", 4, "null", "null"},
    };
    for (const auto& c : cases) {
        // The text is parsed again for each form, because the first call changes its argument in
        // place and would otherwise feed its result into the second.
        bj::value openai = parsed(c.usage);
        tool_search::annotate_tool_search_usage_details(openai, c.count);
        EXPECT_EQ(encode::compact_json(openai), c.openai) << c.usage;
        bj::value anthropic = parsed(c.usage);
        // This form is checked through its return value, unlike the one above.
        EXPECT_EQ(encode::compact_json(tool_search::annotate_messages_tool_search_usage(anthropic, c.count)), c.anthropic)
            << c.usage;
    }
}

// A collected Chat Completions body, before and after.
TEST(HostedChatAnnotations, CollectedBody) {
    // A web search that found nothing still ran: its three requests have to be counted even though
    // no citation is possible.
    const web_search::WebSearchAdmission no_sources{"q", 3, {}, false};
    struct Case {
        std::string name;
        const web_search::WebSearchAdmission* block;
        std::span<const ToolSearchRound> rounds;
        std::string body;
        std::string expected;
    };
    // The two counts treat existing details differently. A web search replaces
    // server_tool_use_details as a whole, so "other" disappears, while tool search merges into it.
    // The tool-search count must therefore be added last, or the web search would wipe it out.
    // Existing annotations are replaced too, [1] becoming []. Without a message key the web search
    // count is skipped, but a message that is merely not an object still gets it. A missing or
    // null usage is never created.
    const std::vector<Case> cases = {
        {"See [1] with a web search", &kBlock, {},
         R"({"choices":[{"index":0,"message":{"role":"assistant","content":"See [1]"}}],"usage":{"prompt_tokens":1}})",
         R"({"choices":[{"index":0,"message":{"role":"assistant","content":"See [1]","annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example","title":"A","start_index":4,"end_index":7}}]}}],"usage":{"prompt_tokens":1,"server_tool_use_details":{"web_search_requests":2}}})"},
        {"no sources still annotate", &no_sources, {},
         R"({"choices":[{"message":{"content":"x","annotations":[1]}}],"usage":{"server_tool_use_details":{"other":1}}})",
         R"({"choices":[{"message":{"content":"x","annotations":[]}}],"usage":{"server_tool_use_details":{"web_search_requests":3}}})"},
        {"both counts, web search first", &kBlock, kRounds,
         R"({"choices":[{"message":{"content":null}}],"usage":{}})",
         R"({"choices":[{"message":{"content":null,"annotations":[]}}],"usage":{"server_tool_use_details":{"web_search_requests":2,"tool_search_requests":1}}})"},
        {"no message: only the tool-search count", &kBlock, kRounds, R"({"choices":[{"delta":{}}],"usage":{}})",
         R"({"choices":[{"delta":{}}],"usage":{"server_tool_use_details":{"tool_search_requests":1}}})"},
        {"tool search keeps other details", nullptr, kRounds,
         R"({"choices":[{"message":{"content":"See [1]"}}],"usage":{"server_tool_use_details":{"other":1}}})",
         R"({"choices":[{"message":{"content":"See [1]"}}],"usage":{"server_tool_use_details":{"other":1,"tool_search_requests":1}}})"},
        {"message not an object", &kBlock, {}, R"({"choices":[{"message":"hi"}],"usage":{"a":1}})",
         R"({"choices":[{"message":"hi"}],"usage":{"a":1,"server_tool_use_details":{"web_search_requests":2}}})"},
        {"empty choices", &kBlock, kRounds, R"({"choices":[],"usage":null})", R"({"choices":[],"usage":null})"},
        {"no usage", &kBlock, {}, R"({"choices":[{"message":{"content":"u"}}]})",
         R"({"choices":[{"message":{"content":"u","annotations":[]}}]})"},
        {"not an object", &kBlock, kRounds, R"([1])", R"([1])"},
        {"nothing hosted", nullptr, {}, R"({"choices":[{"message":{"content":"See [1]"}}],"usage":{}})",
         R"({"choices":[{"message":{"content":"See [1]"}}],"usage":{}})"},
    };
    for (const auto& c : cases) {
        // The call rewrites the string in place, so it works on a copy and the table entry stays
        // intact.
        std::string body = c.body;
        tool_search::annotate_chat_completion_for(body, request(c.block, c.rounds));
        // Bodies are compared as text, so key order matters: annotations go at the end of the
        // message, and web_search_requests stands before tool_search_requests.
        EXPECT_EQ(body, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qvn
