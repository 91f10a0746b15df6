/*
 * Copies a relayed response body for capture while its pieces go on to the client.
 * capture_response swaps the body for a TappedBody, whose TapState gathers bytes under the
 * per-response maximum and under a count shared through the collector. At the end of the body, at
 * its expected length, or when the stream is destroyed early, the state is handed over once as a
 * WireResponse. WireResponse::decode turns that into a record: event frames, one JSON value or a
 * spill file handle. Where a value holds NUL characters or very large numbers, its source text
 * travels beside the normalized value.
 */
#include "capture/response.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/budget.hpp"
#include "capture/collector.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <thread>

namespace qvn::capture::response {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string replace_nul(std::string_view text) {
    std::string out;
    // A replacement is two bytes longer than the NUL it stands for, so the spare room covers four
    // of them before the string must reallocate.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') {
            out += kReplacement;
        } else {
            out += c;
        }
    }
    return out;
}

// Both bounds are inclusive: 2^64 and -2^63 count as wide. 1e20 is wide, 1e19 is not, and NaN
// fails both comparisons.
bool wide(double d) { return d >= 18446744073709551616.0 || d <= -9223372036854775808.0; }

void normalize_object(boost::json::object& object) {
    for (auto& member : object) normalize(member.value());
    // The names are gathered as copies first, because erasing and inserting members during the
    // loop would disturb the iteration and the views into the keys.
    std::vector<std::string> renamed;
    for (const auto& member : object) {
        std::string_view key(member.key().data(), member.key().size());
        if (has_nul(key)) renamed.emplace_back(key);
    }
    for (const std::string& old_key : renamed) {
        auto found = object.find(old_key);
        if (found == object.end()) continue;
        // The value has to leave the member before the erase destroys it.
        boost::json::value moved = std::move(found->value());
        // Boost.JSON's erase moves the last member into the hole, as the rename rule wants.
        object.erase(found);
        const std::string replaced = replace_nul(old_key);
        std::string key = replaced;
        // A rename never overwrites another member. If the replaced name is taken, "~1" is tried,
        // then "~2", each appended to the replaced name and not to the previous attempt.
        for (std::uint64_t counter = 1; object.contains(key); ++counter) key = replaced + "~" + std::to_string(counter);
        object.emplace(key, std::move(moved));
    }
}

// A data text that reads as one JSON value (the same reader as every capture reader: depth
// 128, a repeated key keeps the last value in the first position).
std::optional<boost::json::value> read_data(std::string_view data) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse(data, options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim_json_space(std::string_view text) {
    while (!text.empty() && json::is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && json::is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Searches depth first and stops at the first NUL, in member names as well as strings. It has to
// cover the same places normalize rewrites, since lossless_projection skips normalizing when this
// finds nothing.
bool contains_nul(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: return has_nul(value.get_string());
        case boost::json::kind::array:
            for (const auto& element : value.get_array())
                if (contains_nul(element)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& member : value.get_object()) {
                if (has_nul(std::string_view(member.key().data(), member.key().size()))) return true;
                if (contains_nul(member.value())) return true;
            }
            return false;
        default: return false;
    }
}

// Integers that fit 64 bits have their own kinds and fall to the default branch; a number beyond
// that range is held as a double and may have lost digits.
bool contains_wide_number(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::double_: return wide(value.get_double());
        case boost::json::kind::array:
            for (const auto& element : value.get_array())
                if (contains_wide_number(element)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& member : value.get_object())
                if (contains_wide_number(member.value())) return true;
            return false;
        default: return false;
    }
}

// Replaces NULs in place throughout the value, member names included. Numbers stay as they are,
// wide ones too.
void normalize(boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            auto& text = value.get_string();
            if (has_nul(text)) text = replace_nul(text);
            return;
        }
        case boost::json::kind::array:
            for (auto& element : value.get_array()) normalize(element);
            return;
        case boost::json::kind::object: normalize_object(value.get_object()); return;
        default: return;
    }
}

// Returns the compact text of the value as it was, then leaves the value normalized. Without a NUL
// it returns nothing and changes nothing, so no separate source text is needed.
std::optional<std::string> lossless_projection(boost::json::value& value) {
    if (!contains_nul(value)) return std::nullopt;
    // The text must be written before normalize overwrites the NULs it preserves.
    std::string text = encode::compact_json(value);
    normalize(value);
    return text;
}

// Gives one array element per event, and the raw data text of each frame holding a wide number,
// paired with the frame's index. An event counts once its blank line arrives, so one cut off
// earlier is dropped. The body 'data: {"a":1}', blank line, 'data: [DONE]', blank line gives an
// object and the string "[DONE]".
std::pair<boost::json::array, SourceList> data_frames_with_sources(std::string_view body) {
    boost::json::array frames;
    SourceList sources;
    std::string data;
    bool has_data = false;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = body.find('\n', at);
        // Bytes after the last line feed are an unfinished line.
        if (end == std::string_view::npos) break;
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (has_data) {
                if (auto value = read_data(data)) {
                    // The size before the push is the index this frame is about to get.
                    if (contains_wide_number(*value)) sources.emplace_back(frames.size(), data);
                    frames.push_back(std::move(*value));
                } else {
                    frames.emplace_back(utf8::lossy(data));
                }
            }
            data.clear();
            has_data = false;
            continue;
        }
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        // At most one space goes: two spaces after the colon leave one in the data.
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // The flag decides, not whether data is empty, so an empty first data line still counts:
        // "data:" followed by "data: x" gives a line feed and then x.
        if (has_data) data += '\n';
        data += line;
        has_data = true;
    }
    return {std::move(frames), std::move(sources)};
}

// Writes the frames as one JSON array, using the received text where there is one. It must run
// before the frames are normalized, because frames without a source are written from their values.
std::string source_frames(const boost::json::array& frames, const SourceList& sources) {
    // Borrows pointers into sources. The list is not shortened when decode_sse drops frames, so an
    // index past the end is skipped.
    std::vector<const std::string*> by_frame(frames.size(), nullptr);
    for (const auto& [index, text] : sources)
        if (index < frames.size()) by_frame[index] = &text;
    std::string out = "[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) out += ',';
        if (by_frame[i]) {
            // This text has already parsed as one JSON value, so once trimmed it fits between the
            // commas unchanged.
            out += trim_json_space(*by_frame[i]);
        } else {
            encode::append_json(out, frames[i]);
        }
    }
    out += ']';
    return out;
}

namespace {

// Halves the frame list from its end and marks it truncated until the record fits the limit: 10
// frames become 5, 2, 1 and 0. When even the empty list is too large, there is no response.
std::optional<record::Response> decode_sse(const WireResponse& wire) {
    auto [frames, sources] = data_frames_with_sources(wire.body);
    bool truncated = wire.truncated;
    while (true) {
        std::optional<std::string> source_json;
        if (!sources.empty()) {
            // The text is taken first and the frames normalized after. Later passes come this way
            // too, even if the frames with wide numbers have been cut off.
            source_json = source_frames(frames, sources);
            for (auto& frame : frames) normalize(frame);
        } else {
            boost::json::value list(std::move(frames));
            source_json = lossless_projection(list);
            frames = std::move(list.get_array());
        }
        record::Response candidate{record::SseResponse{wire.status, std::move(frames), truncated,
                                                       wire.client_disconnected, std::move(source_json)}};
        if (record::Response::json_bytes(candidate) <= wire.limit) return candidate;
        auto& sse = std::get<record::SseResponse>(candidate.kind);
        // The rejected candidate owns the frames by now, so they are taken back for the next pass.
        frames = std::move(sse.frames);
        if (sse.source_json) {
            // Start the next pass from the frames as received, not the normalized ones.
            json::ReadOptions options;
            options.duplicates = json::Duplicates::last_wins;
            auto read_back = json::parse(*sse.source_json, options);
            // If the text cannot be read back, the normalized frames go on instead.
            if (read_back && read_back->is_array()) frames = std::move(read_back->get_array());
        }
        // Tested before halving, so the empty list gets a pass of its own: a single oversized
        // frame can still end as an empty, truncated stream.
        if (frames.empty()) return std::nullopt;
        frames.resize(frames.size() / 2);
        truncated = true;
    }
}

// A JSON body is kept whole or not at all: cut short, unparsable or over the limit, it gives
// nothing.
std::optional<record::Response> decode_json(const WireResponse& wire) {
    if (wire.truncated || wire.client_disconnected) return std::nullopt;
    json::ReadOptions options;
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse(wire.body, options);
    if (!parsed) return std::nullopt;
    boost::json::value body = std::move(*parsed);
    std::optional<std::string> source_json;
    // With a wide number the received body itself becomes the source, as the parsed double may not
    // give back its digits. The projection is then called just to normalize the value, and its
    // text is dropped.
    if (contains_wide_number(body)) {
        (void)lossless_projection(body);
        source_json = wire.body;
    } else {
        source_json = lossless_projection(body);
    }
    record::Response candidate{record::JsonResponse{wire.status, std::move(body), std::move(source_json)}};
    if (record::Response::json_bytes(candidate) > wire.limit) return std::nullopt;
    return candidate;
}

}  // namespace

// Consumes the wire response. A spill file takes precedence over both decoders and is passed on
// unread, together with its flags.
std::optional<record::Response> WireResponse::decode(WireResponse wire) {
    std::optional<record::Response> out;
    if (wire.spill) {
        out = record::Response{record::SpilledResponse{std::move(wire.spill), wire.status, wire.sse, wire.truncated,
                                                       wire.client_disconnected}};
    } else if (wire.sse) {
        out = decode_sse(wire);
    } else {
        out = decode_json(wire);
    }
    // Whatever the outcome, the relay and the body go with the wire response here.
    wire.relay.reset();
    // Swapping with a temporary releases the capacity, which clear() may keep.
    std::string().swap(wire.body);
    return out;
}

BodyCharge::~BodyCharge() {
    if (count && charged) count->fetch_sub(std::min(charged, count->load()));
}

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
// Slack added to each growth, so that a run of small chunks does not touch the shared counter
// every time.
constexpr std::uint64_t kGrowthHeadroom = 4'095;

bool visible_ascii(std::string_view text, bool tab) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(tab && byte == '\t')) || byte > 0x7E) return false;
    }
    return true;
}

// Accepts decimal digits after at most one plus sign; empty text, overflow or trailing characters
// give nothing. "+12" is 12, "12 " is nothing.
std::optional<std::uint64_t> content_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// What one tapped response keeps, shared by its body and the finish that may outlive it.
struct TapState {
    std::shared_ptr<collector::Collector> collector;
    std::string request_id;
    std::string buffer;
    std::optional<std::string> deployment;
    std::shared_ptr<std::atomic<bool>> released;
    std::uint64_t charged = 0;  // bytes on the response count: the buffer's capacity
    rt::Permit permit;
    std::uint16_t status = 0;
    bool sse = false;
    bool truncated = false;
    std::atomic<bool> finished{false};

    // Keeps a copy of the chunk while the response budget allows; past it the capture is
    // truncated and the client unaffected.
    void keep(std::string_view chunk) {
        // Truncation is final, so the buffer is a prefix of the body without gaps.
        if (truncated) return;
        const auto& configuration = collector->configuration();
        const std::uint64_t limit = configuration.maximum_response_bytes;
        const std::uint64_t wanted = saturating::add(buffer.size(), chunk.size());
        // A chunk that would pass the limit is left out whole. With a limit of 100 and 90 bytes
        // kept, a chunk of 20 leaves the 90.
        if (wanted > limit) {
            truncated = true;
            return;
        }
        // Wanting 10,000 bytes under a far larger limit charges 14,095, and chunks up to that size
        // need no further charge.
        if (wanted > charged) {
            const std::uint64_t target = std::min(saturating::add(wanted, kGrowthHeadroom), limit);
            const std::uint64_t grow = target - charged;
            auto& count = *collector->response_bytes();
            std::uint64_t current = count.load();
            do {
                // The bytes are claimed on the shared count before memory is reserved. A failed
                // exchange reloads the count, and the bound is tested again.
                if (saturating::add(current, grow) > configuration.maximum_pending_bytes) {
                    truncated = true;
                    return;
                }
            } while (!count.compare_exchange_weak(current, current + grow));
            charged = target;
            buffer.reserve(static_cast<std::size_t>(target));
        }
        buffer.append(chunk);
    }

    // Hands what was kept to the entry; true when it was taken or is no longer wanted. May wait
    // for a synchronous delivery: never called on a runtime thread.
    bool finish(bool client_disconnected) {
        // One caller gets through. A later one, such as next() asked again after the expected
        // length was reached, returns before touching the moved-out state.
        if (finished.exchange(true)) return true;
        WireResponse wire;
        wire.body = std::move(buffer);
        auto charge = std::make_shared<BodyCharge>();
        charge->count = collector->response_bytes();
        // From here the BodyCharge answers for these bytes and takes them off the count when it is
        // destroyed.
        charge->charged = std::exchange(charged, 0);
        // The permit travels with charged bytes; with none charged it is dropped on the next line.
        if (charge->charged) charge->permit = std::move(permit);
        permit = rt::Permit();
        wire.charge = std::move(charge);
        wire.limit = static_cast<std::size_t>(collector->configuration().maximum_response_bytes);
        wire.status = status;
        wire.sse = sse;
        wire.truncated = truncated;
        wire.client_disconnected = client_disconnected;
        const bool taken = collector->finish_output(request_id, std::move(wire), std::move(deployment));
        return taken || released->load();
    }
};

class WholeBody final : public http::BodyStream {
public:
    explicit WholeBody(std::string body) : body_(std::move(body)) {}
    // The first call gives the body, even an empty one; the next gives nothing, which marks the
    // end.
    boost::asio::awaitable<std::optional<std::string>> next() override { co_return std::exchange(body_, std::nullopt); }

private:
    std::optional<std::string> body_;
};

class TappedBody final : public http::BodyStream {
public:
    TappedBody(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<TapState> state,
               std::optional<std::uint64_t> expected_length, rt::BlockingPool* pool)
        : inner_(std::move(inner)), state_(std::move(state)), expected_length_(expected_length), pool_(pool) {}

    ~TappedBody() override {
        if (state_->finished.load()) return;
        // The client went away (or the body was never read): finished as disconnected, off the
        // runtime's threads, since the hand-over may wait for the sink.
        auto state = state_;
        // The executor is known after the first next(), so a body never read takes the thread
        // branch, as does one without a pool.
        if (pool_ && executor_) {
            boost::asio::co_spawn(
                *executor_,
                [pool = pool_, state]() -> boost::asio::awaitable<void> {
                    co_await pool->run([state] { return state->finish(true); });
                },
                boost::asio::detached);
        } else {
            std::thread([state] { state->finish(true); }).detach();
        }
    }

    boost::asio::awaitable<std::optional<std::string>> next() override {
        // Remembered for the destructor, which is no coroutine and cannot ask for it.
        if (!executor_) executor_ = co_await boost::asio::this_coro::executor;
        co_await take_permit();
        std::optional<std::string> piece = co_await inner_->next();
        // Kept out of compound conditions: g++ 12 miscompiles a co_await inside them.
        bool due = !piece;
        if (piece) {
            state_->keep(*piece);
            seen_ = saturating::add(seen_, piece->size());
            // With a known length the hand-over comes with the completing piece, without waiting
            // for the end marker: for length 10, pieces of 6 and 4 make it due at the second. An
            // empty whole body is due at once.
            due = expected_length_ && *expected_length_ == seen_;
        }
        if (due) {
            const bool taken = co_await finish(false);
            // Thrown before the piece is returned, so the reader does not get a complete response
            // whose capture was refused.
            if (!taken) throw PersistenceFailed();
        }
        co_return piece;
    }

    std::optional<std::string> try_next() override {
        // Only while nothing needs awaiting: the permit is held and no length is due.
        if (!permit_taken_ || expected_length_ || state_->finished.load()) return std::nullopt;
        auto piece = inner_->try_next();
        if (piece) {
            state_->keep(*piece);
            seen_ = saturating::add(seen_, piece->size());
        }
        return piece;
    }

private:
    boost::asio::awaitable<void> take_permit() {
        if (permit_taken_) co_return;
        // Set before the wait and left set even if no permit comes, so the pool is asked once.
        permit_taken_ = true;
        const auto& pool = state_->collector->response_permits();
        const auto n = static_cast<std::size_t>(state_->collector->configuration().maximum_response_bytes);
        // A closed pool leaves the tap without permits.
        std::optional<rt::Permit> permit = co_await pool->acquire_until(rt::Clock::now() + rt::kFarFuture, n);
        if (permit) state_->permit = std::move(*permit);
    }

    boost::asio::awaitable<bool> finish(bool client_disconnected) {
        // A copy for the job, which may still run after this object is gone.
        auto state = state_;
        if (!pool_) co_return state->finish(client_disconnected);
        std::expected<bool, std::string> done =
            co_await pool_->run([state, client_disconnected] { return state->finish(client_disconnected); });
        // A job the pool could not run counts as not taken, and next() then throws.
        co_return done.value_or(false);
    }

    std::unique_ptr<http::BodyStream> inner_;
    std::shared_ptr<TapState> state_;
    std::optional<std::uint64_t> expected_length_;
    // Borrowed, may be null; otherwise it must outlive this body and a finish started by the
    // destructor.
    rt::BlockingPool* pool_;
    std::optional<boost::asio::any_io_executor> executor_;
    // Counts the bytes read, kept or not, so the length check still works after truncation.
    std::uint64_t seen_ = 0;
    bool permit_taken_ = false;
};

class CollectorHooks final : public capture_hooks::CaptureHooks {
public:
    CollectorHooks(std::shared_ptr<collector::Collector> collector, rt::BlockingPool* pool)
        : collector_(std::move(collector)), pool_(pool) {}
    http::Response capture_response(http::Response response, std::string_view request_id) const override {
        // The qualified name reaches the free function; unqualified, it would find this member.
        return response::capture_response(collector_, request_id, std::move(response), pool_);
    }

private:
    std::shared_ptr<collector::Collector> collector_;
    rt::BlockingPool* pool_;
};

}  // namespace

// Without a collector, for a websocket, or when the collector gives no tap, the response comes
// back as it was. Otherwise status and headers stay and the body becomes a tapped stream.
http::Response capture_response(const std::shared_ptr<collector::Collector>& collector, std::string_view request_id,
                                http::Response response, rt::BlockingPool* pool) {
    if (!collector || response.websocket) return response;
    auto released = collector->attach_tap(request_id, response.headers.contains("x-request-id"));
    if (!released) return response;
    auto state = std::make_shared<TapState>();
    state->collector = collector;
    state->request_id = std::string(request_id);
    state->released = std::move(released);
    state->status = response.status;
    if (auto type = response.headers.first("content-type")) {
        // A prefix match, so parameters such as "; charset=utf-8" may follow; the comparison is
        // case-sensitive.
        state->sse = visible_ascii(*type, true) && type->size() >= kEventStream.size() &&
                     type->substr(0, kEventStream.size()) == kEventStream;
    }
    if (auto deployment = response.headers.first("x-gateway-deployment"); deployment && visible_ascii(*deployment, false))
        state->deployment = std::string(*deployment);
    std::optional<std::uint64_t> expected;
    std::unique_ptr<http::BodyStream> inner;
    if (response.stream) {
        inner = std::move(response.stream);
        if (auto length = response.headers.first("content-length")) expected = content_length(*length);
    } else {
        // The size has to be read before the body is moved away.
        expected = response.body.size();
        inner = std::make_unique<WholeBody>(std::move(response.body));
        response.body.clear();
    }
    response.stream = std::make_unique<TappedBody>(std::move(inner), std::move(state), expected, pool);
    return response;
}

std::shared_ptr<const capture_hooks::CaptureHooks> hooks(std::shared_ptr<collector::Collector> collector,
                                                         rt::BlockingPool* pool) {
    return std::make_shared<const CollectorHooks>(std::move(collector), pool);
}

}  // namespace qvn::capture::response
