// Record parts: the part writer, the walk that moves long strings of a value into parts, and the
// streaming reader that moves them while it parses.
#include "capture/record/split.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "capture/record/budget.hpp"
#include "capture/record/response_json.hpp"
#include "json/reader.hpp"
#include "json/value_handler.hpp"
#include "json/writer.hpp"
#include "rt/wall_clock.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace qvn::capture::split {

namespace bj = boost::json;

Builder::Builder(std::string key, std::shared_ptr<spill::SpillStore> store)
    : key_(std::move(key)), store_(std::move(store)) {}

bj::value Builder::reference(std::string_view key, std::size_t index) {
    bj::object object;
    object.emplace(key, static_cast<std::uint64_t>(index));
    return object;
}

std::optional<bj::value> Builder::write_part(bool frames, const spill::Producer& producer) {
    auto file = spill::new_file(store_->shared());
    auto descriptor = file->create();
    if (!descriptor) return std::nullopt;
    bool ok = false;
    {
        spill::BudgetWriter writer(file, *descriptor);
        try {
            ok = producer(writer);
        } catch (...) {
            ok = false;
        }
        ok = writer.close().has_value() && ok;
    }
    file->finish(ok);
    // Not written: the handle goes, and with it the file and its charge.
    auto size = file->wait(0);
    if (!size) return std::nullopt;
    parts_.push_back(Part{std::move(file), *size, frames});
    return reference(key_, parts_.size() - 1);
}

bj::value Builder::adopt(Part part) {
    parts_.push_back(std::move(part));
    return reference(key_, parts_.size() - 1);
}

namespace {

std::optional<bj::value> write_string_part(Builder& builder, std::string_view text) {
    return builder.write_part(false, [text](spill::BudgetWriter& writer) {
        std::string literal;
        literal.reserve(text.size() + 2);
        encode::append_json_string(literal, text);
        return writer.write_all(literal).has_value();
    });
}

void extract(Builder& builder, bj::value& value, std::uint64_t threshold, bool& failed) {
    switch (value.kind()) {
    case bj::kind::string: {
        const bj::string& text = value.get_string();
        if (text.size() < threshold) return;
        auto reference = write_string_part(builder, std::string_view(text.data(), text.size()));
        if (reference) {
            value = std::move(*reference);
        } else {
            failed = true;
        }
        return;
    }
    case bj::kind::array:
        for (auto& element : value.get_array()) extract(builder, element, threshold, failed);
        return;
    case bj::kind::object:
        for (auto& member : value.get_object()) extract(builder, member.value(), threshold, failed);
        return;
    default:
        return;
    }
}

// Builds the value on a stack as Boost's own tree does (a repeated key keeps its first place and
// its last value), except that a string of the threshold or more becomes a part reference.
// The seed's own value stack, made before the handler that builds on it.
struct SeedStack {
    bj::value_stack owned;
};

class SeedHandler : private SeedStack, public json::ValueHandler<SeedHandler> {
public:
    SeedHandler(Builder& builder, std::uint64_t threshold)
        : ValueHandler(owned), builder_(builder), threshold_(threshold) {
        stack_.reset();
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        string_.append(s.data(), s.size());
        if (string_.size() < threshold_) {
            stack_.push_string(string_);
            string_.clear();
            return true;
        }
        auto reference = write_string_part(builder_, string_);
        std::string().swap(string_);
        if (!reference) return fail(kPartNotKept, ec);
        const auto& member = *reference->get_object().begin();
        stack_.push_key(member.key());
        stack_.push_uint64(member.value().get_uint64());
        stack_.push_object(1);
        return true;
    }
    bool fail_number_out_of_range(bj::error_code& ec) { return fail(kNonFiniteNumber, ec); }

    const std::string& error() const { return error_; }

private:
    bool fail(std::string_view message, bj::error_code& ec) {
        error_ = message;
        ec = bj::error::exception;
        return false;
    }

    Builder& builder_;
    std::uint64_t threshold_;
    std::string string_;
    std::string error_;
};

using Parser = bj::basic_parser<SeedHandler>;

bj::parse_options seed_options() {
    bj::parse_options options;
    options.max_depth = kMaximumDepth;
    return options;
}

std::string parse_error(const Parser& parser, const bj::error_code& ec) {
    if (!parser.handler().error().empty()) return parser.handler().error();
    return "invalid JSON: " + ec.message();
}

bool white_space_only(std::string_view text) {
    for (char c : text)
        if (!json::is_white_space(c)) return false;
    return true;
}

}  // namespace

void Builder::extract_strings(bj::value& value, std::uint64_t threshold) { extract(*this, value, threshold, failed_); }

std::expected<PartSeed::Read, std::string> PartSeed::parse(std::string_view text) {
    Parser parser(seed_options(), builder_, builder_.store()->part_threshold_bytes());
    bj::error_code ec;
    std::size_t consumed = 0;
    try {
        consumed = parser.write_some(false, text.data(), text.size(), ec);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading JSON"));
    }
    if (ec) return std::unexpected(parse_error(parser, ec));
    if (!parser.done()) return std::unexpected(std::string("invalid JSON: incomplete"));
    return Read{parser.handler().take_root(), consumed};
}

std::expected<bj::value, std::string> PartSeed::parse_whole(const Reader& reader) {
    Parser parser(seed_options(), builder_, builder_.store()->part_threshold_bytes());
    std::string buffer(8'192, '\0');
    bj::error_code ec;
    try {
        for (;;) {
            auto got = reader(buffer.data(), buffer.size());
            if (!got) return std::unexpected(std::move(got.error()));
            const std::string_view piece(buffer.data(), *got);
            const std::size_t consumed = parser.write_some(!piece.empty(), piece.data(), piece.size(), ec);
            if (ec) return std::unexpected(parse_error(parser, ec));
            if (parser.done()) {
                if (!white_space_only(piece.substr(consumed))) return std::unexpected(std::string("trailing characters"));
                break;
            }
            if (piece.empty()) return std::unexpected(std::string("invalid JSON: incomplete"));
        }
        // Only white space may follow the value, to the end of the source.
        for (;;) {
            auto got = reader(buffer.data(), buffer.size());
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) break;
            if (!white_space_only(std::string_view(buffer.data(), *got)))
                return std::unexpected(std::string("trailing characters"));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading JSON"));
    }
    return parser.handler().take_root();
}

// ---- splitting a record ----

namespace {

// One counter for every split of the process, so two splits of one record in one instant still
// get different keys.
std::atomic<std::uint64_t> nonce{0};

constexpr std::size_t kReadBuffer = 8'192;
constexpr std::size_t kMaximumLine = 67'108'864;  // 64 MiB: a longer line or event is dropped
constexpr std::uint64_t kSecondPassThreshold = 4'096;

template <class Integer>
std::string little_endian(Integer value, std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

// A file of the spill directory opened for reading, closed with this object.
class ReadFile {
public:
    explicit ReadFile(const std::filesystem::path& path) : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    bool open() const { return descriptor_ >= 0; }
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) {
        for (;;) {
            const ssize_t got = ::read(descriptor_, buffer, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return std::unexpected(std::string("read error"));
        }
    }

private:
    int descriptor_;
};

// Lines of a file through a small buffer. A line longer than the bound comes back cut at the
// bound (without its line feed), and the caller skips the rest of it.
class LineReader {
public:
    explicit LineReader(ReadFile& file) : file_(file) {}

    enum class Outcome : unsigned char { line, end, error };
    // Up to and including the next line feed, at most `bound` bytes.
    Outcome next(std::string& line, std::size_t bound) {
        line.clear();
        for (;;) {
            const std::string_view pending = std::string_view(buffer_).substr(at_);
            const std::size_t feed = pending.find('\n');
            const std::size_t wanted = feed == std::string_view::npos ? pending.size() : feed + 1;
            const std::size_t take = std::min(wanted, bound - line.size());
            line.append(pending.substr(0, take));
            at_ += take;
            if ((feed != std::string_view::npos && take == wanted) || line.size() == bound) return Outcome::line;
            if (!fill()) return error_ ? Outcome::error : (line.empty() ? Outcome::end : Outcome::line);
        }
    }
    // Skips to just past the next line feed, or to the end.
    bool skip_line() {
        for (;;) {
            const std::size_t feed = buffer_.find('\n', at_);
            if (feed != std::string::npos) {
                at_ = feed + 1;
                return true;
            }
            at_ = buffer_.size();
            if (!fill()) return !error_;
        }
    }

private:
    bool fill() {
        buffer_.resize(kReadBuffer);
        auto got = file_.read(buffer_.data(), buffer_.size());
        at_ = 0;
        if (!got) {
            error_ = true;
            buffer_.clear();
            return false;
        }
        buffer_.resize(*got);
        return *got > 0;
    }

    ReadFile& file_;
    std::string buffer_;
    std::size_t at_ = 0;
    bool error_ = false;
};

// The frame of one event's data: the JSON value it holds, or the data as a string.
bj::value frame_of(std::string_view data) {
    if (auto value = json::parse_lenient(data)) return std::move(*value);
    return bj::string(utf8::lossy(data));
}

// Writes one frame line per kept event of the event stream in `file`; `dropped` tells whether an
// event or line was too long to keep.
bool write_frames(ReadFile& file, spill::BudgetWriter& writer, bool& dropped) {
    LineReader lines(file);
    std::string line;
    std::string data;
    bool pending = false;
    for (;;) {
        const auto outcome = lines.next(line, kMaximumLine + 1);
        if (outcome == LineReader::Outcome::error) return false;
        if (outcome == LineReader::Outcome::end) break;
        if (line.back() != '\n') {
            // The unterminated last line of the file.
            if (line.size() <= kMaximumLine) break;
            if (!lines.skip_line()) return false;
            data.clear();
            pending = false;
            dropped = true;
            continue;
        }
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (!pending) continue;
            std::string text;
            encode::append_json(text, frame_of(data));
            text += '\n';
            if (!writer.write_all(text)) return false;
            data.clear();
            pending = false;
            continue;
        }
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        std::string_view value = std::string_view(line).substr(5);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (data.size() + value.size() >= kMaximumLine) {
            data.clear();
            pending = false;
            dropped = true;
            continue;
        }
        if (pending) data += '\n';
        data.append(value);
        pending = true;
    }
    return true;
}

bj::object sse_object(std::uint16_t status, bj::value frames, bool truncated, bool client_disconnected) {
    bj::object object;
    object["kind"] = "sse";
    object["status"] = static_cast<std::uint64_t>(status);
    object["frames"] = std::move(frames);
    object["truncated"] = truncated;
    object["client_disconnected"] = client_disconnected;
    object["source_json"] = nullptr;
    return object;
}

// The message list a background job spilled, as a part: nothing when it did not resolve in time,
// resolved without a file, or its file was lost or removed.
std::optional<Part> spilled_messages(const spill::PendingPart& pending, double wait_seconds) {
    auto value = pending.wait(wait_seconds);
    auto* file = std::get_if<std::shared_ptr<spill::SpillFile>>(&value);
    if (!file || !*file) return std::nullopt;
    auto size = (*file)->wait(0);
    if (!size) return std::nullopt;
    // Gone with a spill directory removed while the store ran: the sink would find no file.
    if (::access((*file)->path().c_str(), F_OK) != 0) return std::nullopt;
    return Part{*file, *size, false};
}

}  // namespace

std::string reference_key(std::string_view request_id) {
    const std::uint64_t n = nonce.fetch_add(1);
    const auto t = static_cast<unsigned __int128>(wall_clock::unix_nanos());
    const std::string time_bytes = little_endian(t, 16);
    const std::string nonce_bytes = little_endian(n, 8);
    const std::string pid_bytes = little_endian(static_cast<std::uint32_t>(::getpid()), 4);
    const auto digest = sha256::of({request_id, time_bytes, nonce_bytes, pid_bytes});
    std::string key(kKeyPrefix);
    if (digest) {
        hex::append_lower(key, std::span<const unsigned char>(digest->data(), 12));
    } else {
        // libcrypto could not allocate: the counter and the time still make the key unique here.
        const std::string fallback = little_endian(t ^ n, 12);
        hex::append_lower(key, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(fallback.data()), 12));
    }
    return key;
}

bj::value context_without_messages(const bj::value& context) {
    const auto* object = context.if_object();
    if (!object) return context;
    bj::object out;
    out.reserve(object->size());
    for (const auto& member : *object) {
        const auto* request = member.value().if_object();
        if (member.key() != "request" || !request) {
            out.emplace(member.key(), member.value());
            continue;
        }
        bj::object copied;
        copied.reserve(request->size());
        for (const auto& inner : *request)
            if (inner.key() != "messages") copied.emplace(inner.key(), inner.value());
        out.emplace(member.key(), std::move(copied));
    }
    return out;
}

std::optional<bj::value> convert_spilled(const record::SpilledResponse& response, Builder& builder,
                                         double wait_seconds) {
    const auto& file = response.file;
    const bool written = file && file->wait(wait_seconds).has_value();
    if (!response.sse) {
        // An incomplete JSON body is never parsed.
        if (!written || response.truncated || file->truncation_mark.load() || response.client_disconnected)
            return std::nullopt;
        ReadFile in(file->path());
        if (!in.open()) return std::nullopt;
        PartSeed seed(builder);
        auto body = seed.parse_whole([&in](char* buffer, std::size_t size) { return in.read(buffer, size); });
        if (!body) return std::nullopt;
        bj::object object;
        object["kind"] = "json";
        object["status"] = static_cast<std::uint64_t>(response.status);
        object["body"] = std::move(*body);
        object["source_json"] = nullptr;
        return object;
    }
    if (!written) {
        // A lost or late body: an empty frames part, and the response says it is incomplete.
        auto frames = builder.write_part(true, [](spill::BudgetWriter&) { return true; });
        if (!frames) return std::nullopt;
        return sse_object(response.status, std::move(*frames), true, response.client_disconnected);
    }
    bool truncated = response.truncated || file->truncation_mark.load();
    ReadFile in(file->path());
    if (!in.open()) return std::nullopt;
    bool dropped = false;
    auto frames = builder.write_part(true, [&](spill::BudgetWriter& writer) { return write_frames(in, writer, dropped); });
    if (!frames) return std::nullopt;
    return sse_object(response.status, std::move(*frames), truncated || dropped, response.client_disconnected);
}

std::optional<SplitRecord> split(const record::Record& record, const std::shared_ptr<spill::SpillStore>& store,
                                 std::size_t limit, Waits waits) {
    Builder builder(reference_key(record.request.request_id), store);
    const bj::value& context = record.request.context ? *record.request.context : bj::value();
    bj::value head_context = context_without_messages(context);
    const record::SpilledResponse* spilled = nullptr;
    if (record.response) spilled = std::get_if<record::SpilledResponse>(&record.response->kind);
    // A spilled body's writer may still be taking its share of the spill budget: the record's own
    // parts are written once it is done, so that which of them fit does not depend on the timing.
    if (spilled && spilled->file) spilled->file->wait(waits.response_seconds);

    // The message list first: the part a background job spilled, or the list written now.
    std::optional<bj::value> messages;
    if (record.messages_part) {
        auto part = spilled_messages(*record.messages_part, waits.messages_seconds);
        if (!part) return std::nullopt;
        messages = builder.adopt(std::move(*part));
    } else if (const auto* request = context.is_object() ? context.get_object().if_contains("request") : nullptr;
               request && request->is_object() && request->get_object().contains("messages")) {
        const bj::value& list = request->get_object().at("messages");
        messages = builder.write_part(false, [&list](spill::BudgetWriter& writer) {
            spill::WriterSink sink(writer);
            return encode::write_json(sink, list);
        });
        if (!messages) return std::nullopt;
    }
    if (messages) {
        if (auto* request = head_context.is_object() ? head_context.get_object().if_contains("request") : nullptr;
            request && request->is_object()) {
            request->get_object()["messages"] = std::move(*messages);
        }
    }

    // The head: the record's full form with the head context, a spilled response as null.
    record::Record copy = record;
    copy.request.context = std::make_shared<const bj::value>(std::move(head_context));
    if (spilled) copy.response.reset();
    copy.messages_part.reset();
    copy.wire_request_body.reset();
    budget::Limited text(std::numeric_limits<std::size_t>::max());
    budget::Writer writer(text);
    if (!record::Record::serialize_update(copy, writer, false)) return std::nullopt;
    auto parsed = json::parse_lenient(text.view());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    bj::object& head = parsed->get_object();

    if (spilled) {
        // Its writer was waited for above.
        if (auto response = convert_spilled(*spilled, builder, 0)) {
            head["response"] = std::move(*response);
        } else {
            head["provider_reasoning"] = nullptr;
            head["provider_tool_calls_json"] = nullptr;
            head["response"] = nullptr;
        }
    }

    if (record.wire_request_body) {
        const std::string_view body = *record.wire_request_body;
        PartSeed seed(builder);
        auto read = seed.parse(body);
        bj::value kind = "text";
        bj::value value;
        if (read && std::all_of(body.begin() + static_cast<std::ptrdiff_t>(read->consumed), body.end(),
                                json::is_white_space)) {
            kind = "json";
            value = std::move(read->value);
        } else {
            value = bj::string(utf8::lossy(body));
        }
        if (auto* transport = head.if_contains("transport"); transport && transport->is_object()) {
            if (auto* wire = transport->get_object().if_contains("wire_request"); wire && wire->is_object()) {
                wire->get_object()["body_kind"] = std::move(kind);
                wire->get_object()["body"] = std::move(value);
            }
        }
    }

    bj::value head_value = std::move(*parsed);
    builder.extract_strings(head_value, store->part_threshold_bytes());
    if (builder.failed()) return std::nullopt;
    auto encoded = budget::encode(head_value, limit);
    if (!encoded) {
        builder.extract_strings(head_value, kSecondPassThreshold);
        if (builder.failed()) return std::nullopt;
        encoded = budget::encode(head_value, limit);
        if (!encoded) return std::nullopt;
    }
    return SplitRecord{std::move(*encoded), builder.key(), std::move(builder).take_parts()};
}

namespace {

// The message list of a spilled part read back from its written file, when that still exists and
// fits `limit`; nothing otherwise.
std::optional<bj::value> read_back_messages(const spill::PendingPart& pending, std::uint64_t limit) {
    auto value = pending.wait(0);
    auto* file = std::get_if<std::shared_ptr<spill::SpillFile>>(&value);
    if (!file || !*file) return std::nullopt;
    auto size = (*file)->wait(0);
    if (!size || *size > limit) return std::nullopt;
    ReadFile in((*file)->path());
    if (!in.open()) return std::nullopt;
    std::string text;
    char buffer[65'536];
    for (;;) {
        auto got = in.read(buffer, sizeof buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        if (text.size() + *got > limit) return std::nullopt;
        text.append(buffer, *got);
    }
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<std::string> held_form(const record::Record& record, std::uint64_t limit) {
    record::Record copy = record;
    copy.messages_part.reset();
    copy.wire_request_body.reset();
    if (record.messages_part) {
        if (auto kept = record.messages_part->kept()) {
            copy.request.context = kept;  // the context as the host gave it
        } else if (auto list = read_back_messages(*record.messages_part, limit)) {
            bj::value context = record.request.context ? *record.request.context : bj::value();
            if (auto* request = context.is_object() ? context.get_object().if_contains("request") : nullptr;
                request && request->is_object())
                request->get_object()["messages"] = std::move(*list);
            copy.request.context = std::make_shared<const bj::value>(std::move(context));
        }
    }
    if (record.response) {
        if (const auto* spilled = std::get_if<record::SpilledResponse>(&record.response->kind)) {
            if (spilled->sse) {
                // The frames were in the file: none are held, and the response says it is cut.
                record::SseResponse cut;
                cut.status = spilled->status;
                cut.truncated = true;
                cut.client_disconnected = spilled->client_disconnected;
                copy.response = record::Response{std::move(cut)};
            } else {
                // A plain body that was not kept whole is recorded as no response, as a
                // truncated one always is; what was read from it goes too.
                copy.response.reset();
                copy.provider_reasoning.reset();
                copy.provider_tool_calls_json.reset();
            }
        }
    }
    if (record.wire_request_body && copy.transport && copy.transport->is_object()) {
        const std::string_view body = *record.wire_request_body;
        auto* wire = copy.transport->get_object().if_contains("wire_request");
        if (wire && wire->is_object()) {
            auto parsed = json::parse(body);
            const bool as_json =
                parsed && !response::contains_nul(*parsed) && !response::contains_wide_number(*parsed);
            wire->get_object()["body_kind"] = as_json ? "json" : "text";
            wire->get_object()["body"] = as_json ? std::move(*parsed) : bj::value(bj::string(utf8::lossy(body)));
        }
    }
    budget::Limited out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    budget::Writer writer(out);
    if (!record::Record::serialize_update(copy, writer, false)) return std::nullopt;
    return std::move(out).take();
}

bool holds_content_apart(const record::Record& record) {
    if (record.wire_request_body || record.messages_part) return true;
    return record.response && std::holds_alternative<record::SpilledResponse>(record.response->kind);
}

std::optional<BatchForm> batch_form(const record::Record& record, const std::shared_ptr<spill::SpillStore>& store,
                                    std::uint64_t limit, bool completion_references, Waits waits) {
    const auto split_form = [&]() -> std::optional<BatchForm> {
        auto made = split(record, store, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)), waits);
        if (!made) return std::nullopt;
        return BatchForm(std::move(*made));
    };
    if (store && holds_content_apart(record)) {
        if (auto made = split_form()) return made;
        // The parts could not be written: the record goes as one text with what it still holds.
        auto held = held_form(record, limit);
        if (!held) return std::nullopt;
        return BatchForm(std::move(*held));
    }
    if (record::Record::valid(record)) {
        const bool update = completion_references && record.prompt_checkpointed && record.response.has_value();
        budget::Limited out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
        budget::Writer writer(out);
        if (record::Record::serialize_update(record, writer, update)) return BatchForm(std::move(out).take());
    }
    if (!store) return std::nullopt;
    return split_form();
}

}  // namespace qvn::capture::split
