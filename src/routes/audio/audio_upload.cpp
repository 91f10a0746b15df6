/*
 * Turns an audio request's body into the audio bytes, a name and type for them, and a JSON object
 * of the remaining fields, then measures the audio's length off the event loop. read_upload picks
 * the multipart or the JSON parser by content type and holds both results to the same audio limit.
 * Every refusal on the way is returned as a ready PublicError, and the first one ends the parse.
 * measure_upload works on its own sealed copy of the bytes and hands the caller's permit back with
 * the result. ProbeShares limits each caller through a semaphore kept in a map under one mutex,
 * taken in acquire and given back by the Share's destructor.
 */
#include "routes/audio/audio_upload.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "routes/audio/helper/audio_probe.hpp"
#include "routes/body_rule.hpp"
#include "server/incoming.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace qvn::audio_upload {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using errors::PublicError;

constexpr std::string_view kFileName = "file";
constexpr std::string_view kDefaultFilename = "audio";
constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Every refusal built here is a 400; param, when given, names the field at fault for the client.
PublicError invalid(std::string message, std::optional<std::string> param = std::nullopt) {
    auto error = PublicError::make(400, "invalid_request", message, "invalid_request_error");
    error.param = std::move(param);
    return error;
}

// The refusals a read of the body gives for its size, whatever part it was in: over the limit
// (413, as a declared length over it is), or no room for it in the process's bound (503).
std::optional<PublicError> sized_error(http::multipart::ErrorKind kind) {
    // Kinds other than these two give nullopt, which leaves the caller to word the error for the
    // part it was reading.
    if (kind == http::multipart::ErrorKind::too_large) return incoming::request_too_large();
    if (kind == http::multipart::ErrorKind::no_room) return incoming::body_memory_full();
    return std::nullopt;
}

PublicError malformed_or_truncated() { return invalid("The multipart upload is malformed or truncated."); }

// The format of "input_audio" and the content type it fixes.
struct Format {
    std::string_view name;
    std::string_view content_type;
};
// Names are matched exactly, so a client's spelling has to be lowered first. The refusal text in
// parse_json_upload lists the same names by hand and must change together with this table.
constexpr Format kFormats[] = {
    {"flac", "audio/flac"}, {"m4a", "audio/mp4"},  {"mp3", "audio/mpeg"}, {"mp4", "audio/mp4"},  {"mpeg", "audio/mpeg"},
    {"ogg", "audio/ogg"},   {"opus", "audio/ogg"}, {"wav", "audio/wav"},  {"webm", "audio/webm"},
};

// Tab and 0x20 to 0x7E pass. read_upload treats a Content-Type with any other byte as if the
// header were absent.
bool visible_ascii(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

// "temperature" as a finite decimal number, when its text trimmed of white space is one.
std::optional<double> decimal(std::string_view text) {
    std::string_view digits = utf8::trim_white_space(text);
    // from_chars takes no leading plus, so one is dropped: "+0.5" reads as 0.5. The look at the
    // second character keeps "+-1" from turning into -1, and a lone "+" stays and fails to parse.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed, so "0.5x" is no number. from_chars also accepts "inf" and
    // "nan", which the finite check turns away.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The name without every trailing "[]" pair.
std::string_view without_array_suffixes(std::string_view name) {
    while (name.ends_with("[]")) name.remove_suffix(2);
    // "a[][]" comes out as "a"; read_text_field uses this for the param of its length error.
    return name;
}

// Places one text field: "name[]" parts gather up to two distinct values in an array, other
// names take one value each.
std::expected<void, PublicError> place_field(bj::object& fields, const std::string& name, std::string text) {
    if (name.ends_with("[]")) {
        // One pair is cut here, so "a[]" is stored under "a" but "a[][]" under "a[]".
        const std::string_view key = std::string_view(name).substr(0, name.size() - 2);
        auto* held = fields.if_contains(key);
        if (held == nullptr) {
            // The cap counts keys, so it is tested when a key is new; further values for a held
            // array are bounded by the check on values below.
            if (fields.size() >= kFieldKeys) return std::unexpected(invalid("The upload carries too many form fields."));
            held = &fields.emplace(key, bj::array()).first->value();
        }
        if (!held->is_array()) return {};  // an earlier plain field of the name keeps its value
        auto& values = held->get_array();
        // Comparing with the first value is enough while an array holds at most two: a repeat of
        // "word" is refused at size 1, and a third value is refused whatever it says. A higher
        // kArrayFieldValues would need a comparison with each held value. as_string cannot fail,
        // since the arrays are filled with strings alone.
        if (values.size() >= kArrayFieldValues || (values.size() == 1 && values[0].as_string() == text)) {
            return std::unexpected(invalid(std::string(key) + " takes at most " + std::to_string(kArrayFieldValues) +
                                               " distinct values.",
                                           std::string(key)));
        }
        values.emplace_back(bj::string(text));
        return {};
    }
    // Tested before the duplicate check, so a repeated name arriving when the object is full gets
    // the "too many" answer.
    if (fields.size() >= kFieldKeys) return std::unexpected(invalid("The upload carries too many form fields."));
    bj::value value;
    if (name == "temperature") {
        // A temperature that is no finite number is not refused here: value stays null and the raw
        // text is stored as a string below.
        if (auto number = decimal(text)) value = *number;
    }
    if (value.is_null()) value = bj::string(text);
    // Refuses a plain name after "name[]" as well, because both use the same key. The reverse
    // order is no error: the array part is dropped and the plain value stays.
    if (fields.contains(name)) {
        return std::unexpected(invalid("The " + name + " field appears more than once.", name));
    }
    fields.emplace(name, std::move(value));
    return {};
}

}  // namespace

// Must run right after next_part has returned the part, as it drains the reader's current part. An
// empty part gives an empty string, not an error.
asio::awaitable<std::expected<std::string, PublicError>> read_text_field(http::multipart::Reader& reader,
                                                                         std::string_view name) {
    std::string text;
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        // Size failures are told apart first so that they keep their 413 or 503 instead of
        // becoming the malformed-field 400.
        if (!chunk && sized_error(chunk.error())) co_return std::unexpected(*sized_error(chunk.error()));
        if (!chunk) co_return std::unexpected(invalid("A multipart text field is malformed."));
        if (!*chunk) break;
        // Written as a subtraction so the sum cannot overflow. text never exceeds the limit, so
        // the difference cannot wrap; a field of exactly kTextFieldBytes passes and one byte more
        // is refused before it is stored.
        if ((*chunk)->size() > kTextFieldBytes - text.size()) {
            co_return std::unexpected(invalid("The " + std::string(name) + " field is longer than " +
                                                  std::to_string(kTextFieldBytes) + " bytes.",
                                              std::string(without_array_suffixes(name))));
        }
        text.append(**chunk);
    }
    // Checked on the joined text, because a chunk may end in the middle of a multi-byte character.
    if (!utf8::valid(text)) co_return std::unexpected(invalid("A multipart text field is not UTF-8."));
    co_return text;
}

// Parts are taken in the order sent, and the file may stand before, between or after the text
// fields. The body limit covers all parts together, delimiters included.
asio::awaitable<std::expected<ReadUpload, PublicError>> parse_multipart(http::Request& request) {
    auto reader = http::multipart::Reader::open(request, http::multipart::Limits{.body = kBodyLimit});
    if (!reader) co_return std::unexpected(route_steps::malformed_multipart_error());
    ReadUpload out;
    // A flag of its own, since an empty file part is accepted and empty bytes therefore do not
    // show that the file is missing.
    bool have_file = false;
    for (;;) {
        auto part = co_await reader->next_part();
        if (!part) {
            if (auto sized = sized_error(part.error())) co_return std::unexpected(std::move(*sized));
            co_return std::unexpected(malformed_or_truncated());
        }
        if (!*part) break;
        http::multipart::PartHead& head = **part;
        // A part without a name is handled as a text field with the empty name, so a second such
        // part is refused as a duplicate.
        std::string name = head.name.value_or(std::string());
        if (name == kFileName) {
            if (have_file) co_return std::unexpected(invalid("The upload must carry exactly one file part.", "file"));
            // The defaults stand in for an absent filename or type; one that is present but empty
            // is kept as sent.
            std::string filename = head.filename ? std::move(*head.filename) : std::string(kDefaultFilename);
            std::string content_type =
                head.content_type ? std::move(*head.content_type) : std::string(kDefaultContentType);
            // Counted in characters, not bytes, and checked before any of the file is read, so a
            // bad head costs no buffering.
            if (utf8::character_count(filename) > kFilenameCharacters ||
                utf8::character_count(content_type) > kContentTypeCharacters) {
                co_return std::unexpected(invalid("The file part's filename must be at most " +
                                                      std::to_string(kFilenameCharacters) +
                                                      " characters and its content type at most " +
                                                      std::to_string(kContentTypeCharacters) + ".",
                                                  "file"));
            }
            std::string bytes;
            for (;;) {
                auto chunk = co_await reader->next_chunk();
                // The body passing its limit inside the file part is the limit's 413, as a declared
                // length over it is.
                if (!chunk && sized_error(chunk.error())) co_return std::unexpected(*sized_error(chunk.error()));
                if (!chunk) co_return std::unexpected(invalid("The multipart file part is malformed or truncated."));
                if (!*chunk) break;
                // No length check is needed at this point: the reader's own body limit ends the
                // loop with too_large.
                bytes.append(**chunk);
            }
            out.upload = AudioUpload{std::move(bytes), std::move(filename), std::move(content_type)};
            have_file = true;
            continue;
        }
        auto text = co_await read_text_field(*reader, name);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto placed = place_field(out.fields, name, std::move(*text));
        if (!placed) co_return std::unexpected(std::move(placed.error()));
    }
    // Can be decided only after the last part, because the file may come last.
    if (!have_file) co_return std::unexpected(invalid("The upload must carry a multipart part named file."));
    co_return out;
}

// Serves the JSON form, whose parser needs the whole body in one piece; the multipart form reads
// its body chunk by chunk instead.
asio::awaitable<std::expected<std::string, PublicError>> read_bounded_upload(http::Request& request) {
    auto body = co_await request.read_body(kBodyLimit);
    if (!body && body.error() == http::BodyError::no_room) co_return std::unexpected(incoming::body_memory_full());
    if (!body) co_return std::unexpected(incoming::request_too_large());
    co_return std::move(*body);
}

// Takes the audio out of the object and keeps whatever members are left as the fields, with the
// JSON types the client gave them.
std::expected<ReadUpload, PublicError> parse_json_upload(std::string_view body) {
    auto parsed = json::parse_lenient(body);
    if (!parsed || !parsed->is_object()) return std::unexpected(route_steps::invalid_body_error());
    bj::object& object = parsed->get_object();
    // The presence of the key is enough for the refusal, even with a null value.
    if (object.contains("source_url")) {
        return std::unexpected(PublicError::make(
            400, "unsupported_parameter",
            "source_url is not supported. Upload the audio as a multipart file or as input_audio base64.",
            "invalid_request_error"));
    }
    // Erasing moves the last member into the gap, which is the order the fields keep.
    std::optional<bj::value> input_audio;
    if (auto found = object.find("input_audio"); found != object.end()) {
        // The value is moved out before the erase, which destroys the member and invalidates
        // found.
        input_audio = std::move(found->value());
        object.erase(found);
    }
    if (!input_audio || !input_audio->is_object()) {
        return std::unexpected(invalid("The upload must carry a multipart file part or an input_audio object."));
    }
    const bj::object& audio = input_audio->get_object();
    for (const auto& member : audio) {
        const std::string_view key = member.key();
        if (key != "data" && key != "format") {
            return std::unexpected(invalid("input_audio." + std::string(key) +
                                               " is not supported; input_audio takes data and format.",
                                           "input_audio." + std::string(key)));
        }
    }
    const auto* data = audio.if_contains("data");
    if (data == nullptr || !data->is_string()) return std::unexpected(invalid("input_audio.data must be base64 audio."));
    auto bytes = base64::decode(data->get_string());
    if (!bytes) return std::unexpected(invalid("input_audio.data is not valid base64."));
    std::string format = "wav";
    if (const auto* given = audio.if_contains("format")) {
        // A format that is not a string becomes an empty name, which matches no table entry and so
        // ends in the format error below. An absent format means wav.
        format = given->is_string() ? ascii::lower(given->get_string()) : std::string();
    }
    const Format* known = nullptr;
    for (const auto& f : kFormats) {
        if (f.name == format) known = &f;
    }
    if (known == nullptr) {
        return std::unexpected(
            invalid("input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.",
                    "input_audio.format"));
    }
    ReadUpload out;
    // The filename is made up so that measure_upload can draw its extension hint from it: "MP3" is
    // lowered to "mp3" and gives "audio.mp3" with type audio/mpeg.
    out.upload = AudioUpload{std::move(*bytes), "audio." + format, std::string(known->content_type)};
    out.fields = std::move(object);
    return out;
}

asio::awaitable<std::expected<ReadUpload, PublicError>> read_upload(http::Request& request) {
    auto content_type = request.headers().first("content-type");
    // The lowered copy serves the choice of parser alone. Reader::open gets the request itself, so
    // the case of a multipart boundary is not touched here.
    std::string type = content_type && visible_ascii(*content_type) ? ascii::lower(*content_type) : std::string();
    std::expected<ReadUpload, PublicError> read;
    if (route_steps::is_multipart(type)) {
        read = co_await parse_multipart(request);
    } else {
        auto body = co_await read_bounded_upload(request);
        if (!body) co_return std::unexpected(std::move(body.error()));
        read = parse_json_upload(*body);
    }
    // kBodyLimit bounds what is sent, this bounds the audio itself. They differ most for base64,
    // where 3 bytes travel as 4 characters: 3 MB of audio takes 4 MB of body.
    if (read && read->upload.bytes.size() > kAudioLimit) co_return std::unexpected(incoming::request_too_large());
    co_return read;
}

// The permit is passed along rather than released here: each return but the one for a job without
// a result puts it in Measured, so it stays held until the receiver lets go of it.
asio::awaitable<Measured> measure_upload(rt::BlockingPool& pool, std::shared_ptr<audio_measure::Helpers> helpers,
                                         const AudioUpload& upload, rt::Permit permit, rt::Instant deadline) {
    // Without helpers nothing is tried, and the result says unavailable rather than out of time.
    if (!helpers) co_return Measured{std::nullopt, std::move(permit), false, true};
    // The job's own copy of the bytes, made once, in the form the helper maps.
    auto sealed = audio_measure::SealedUpload::of(upload.bytes);
    if (!sealed) {
        auto outcome = helpers->unavailable(sealed.error());
        co_return Measured{outcome.duration_milli, std::move(permit), outcome.out_of_time, outcome.unavailable};
    }
    // The job owns the helpers, the sealed bytes and the permit, so the permit stays taken for as
    // long as the measurement runs. mutable is needed to move the permit out again into the
    // result.
    auto job = [helpers = std::move(helpers), sealed = std::move(*sealed),
                hint = audio_probe::extension_hint(upload.filename), permit = std::move(permit), deadline]() mutable {
        auto outcome = helpers->measure(sealed, hint, deadline);
        Measured measured{outcome.duration_milli, std::move(permit), outcome.out_of_time, outcome.unavailable};
        return measured;
    };
    auto running = pool.run(std::move(job));
    auto done = co_await std::move(running);
    // The permit went into the job, so a job that yields no result leaves none to hand back.
    if (!done) co_return Measured{};
    co_return std::move(*done);
}

// Half the threads rounded down, but at least one: 8 gives 4, 5 gives 2, and 1 gives 1.
std::size_t probe_share(std::size_t pool_threads) { return std::max<std::size_t>(1, pool_threads / 2); }

ProbeShares::Share::~Share() {
    // A Share without an owner holds nothing to give back. Otherwise the permit is released first,
    // while semaphore_ still keeps the semaphore alive, as leave may drop the last reference.
    if (owner_ == nullptr) return;
    permit_.release();
    owner_->leave(caller_, std::move(semaphore_));
}

asio::awaitable<std::optional<ProbeShares::Share>> ProbeShares::acquire(std::string caller, std::size_t per_caller,
                                                                        rt::Instant deadline) {
    std::shared_ptr<rt::Semaphore> semaphore;
    {
        // The lock covers the map lookup and ends before the wait below; held across co_await it
        // would block other callers for as long as this one waits.
        std::lock_guard lock(mutex_);
        auto& entry = callers_[caller];
        // per_caller counts when the entry is created; a later call with another number joins the
        // existing semaphore unchanged. Zero is raised to one, as a semaphore without permits
        // would never let anyone in.
        if (!entry) entry = rt::Semaphore::create(std::max<std::size_t>(per_caller, 1));
        // Copied under the lock, so that a leave running next sees the extra reference and does
        // not erase an entry this call is about to wait on.
        semaphore = entry;
    }
    Share share;
    share.owner_ = this;
    share.caller_ = std::move(caller);
    share.semaphore_ = semaphore;
    // The share's destructor gives the entry up again, taken or not.
    auto permit = co_await semaphore->acquire_until(deadline);
    if (!permit) co_return std::nullopt;
    share.permit_ = std::move(*permit);
    co_return std::optional<Share>(std::move(share));
}

std::size_t ProbeShares::callers() const {
    // Counts map entries, so a caller still waiting for its permit is included.
    std::lock_guard lock(mutex_);
    return callers_.size();
}

void ProbeShares::leave(std::string_view caller, std::shared_ptr<rt::Semaphore> semaphore) {
    std::lock_guard lock(mutex_);
    // Dropped before the count is read; kept, it would hold the count at 2 or more and the entry
    // would never be erased. Since acquire copies from the map under the same mutex, a count of 1
    // cannot grow before the erase.
    semaphore.reset();
    auto found = callers_.find(caller);
    // Only the map's own reference left: nobody holds or waits for a share of this caller.
    if (found != callers_.end() && found->second.use_count() == 1) callers_.erase(found);
}

}  // namespace qvn::audio_upload
