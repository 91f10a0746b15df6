/*
 * Builds the provider request of an audio attempt and reads the answer back into billed usage plus
 * the body the client receives. run_ladder picks the rung: with an upload it is a transcription,
 * sent as multipart form data, and without one it is speech, sent as JSON. Both are driven by the
 * shared ladder in waterfall::single. On the way back, the billing mode admitted for the rung's
 * depth decides how the answer is parsed and whether tokens, seconds or characters are billed. An
 * answer that cannot be billed or served becomes a Failure, not a partial result.
 */
#include "routes/audio/audio_rungs.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "dialects/step.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "routes/audio/audio_elevenlabs.hpp"

#include <boost/json/object.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace qvn::route_audio {

namespace {

namespace bj = boost::json;
using errors::Failure;

constexpr std::string_view kElevenLabsDialect = "elevenlabs_audio";
constexpr std::string_view kCrLf = "\r\n";

// A text part's name and value as they go out (the name already escaped).
struct TextPart {
    std::string name;
    std::string value;
};

// Flattens the payload into form fields in member order. An array yields one part for each string
// element under the same name, so {"a": ["x", "y"], "n": 2} becomes a=x, a=y, n=2. Booleans,
// nulls, nested objects and array elements that are not strings produce no part, and a payload
// that is not an object produces none at all.
std::vector<TextPart> text_parts(const bj::value& payload) {
    std::vector<TextPart> parts;
    if (!payload.is_object()) return parts;
    for (const auto& member : payload.get_object()) {
        // Escaped here, before the boundary is chosen, so the collision scan sees the name exactly
        // as it will be written.
        const std::string name = escape_quoted(member.key());
        const bj::value& value = member.value();
        if (value.is_number()) {
            parts.push_back({name, encode::compact_json(value)});
        } else if (value.is_string()) {
            parts.push_back({name, std::string(value.get_string())});
        } else if (value.is_array()) {
            for (const auto& element : value.get_array()) {
                if (element.is_string()) parts.push_back({name, std::string(element.get_string())});
            }
        }
    }
    return parts;
}

// The answer's Content-Type when it is visible ASCII and tabs only.
std::optional<std::string_view> answer_content_type(const upstream::http::Headers& headers) {
    // An absent header and one with other bytes both give none; read_speech_answer then skips its
    // type check and names the type from the requested format.
    const auto value = headers.get("content-type");
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    return value;
}

bool is_audio_type(std::string_view content_type) {
    // Parameters are cut off before comparing: "Audio/MPEG; rate=44100" is judged as "audio/mpeg".
    // Without a semicolon, find gives npos and substr keeps the whole value.
    const std::string type = ascii::lower(ascii::trim_blanks(content_type.substr(0, content_type.find(';'))));
    return type.starts_with("audio/") || type == "application/octet-stream" || type == "application/ogg";
}

// Billed units are counted in thousandths, so 12 becomes 12000. Dividing the maximum first tells
// whether the product would wrap without computing it.
std::uint64_t saturating_milli(std::uint64_t count) {
    return count > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : count * 1000;
}

// Billing mode "tokens": the body as an event stream of audio deltas and a done event.
std::expected<Answer, Failure> read_speech_events(std::string_view body, std::string_view format,
                                                  std::optional<TokenCeiling> ceiling) {
    // Checked once for the whole body, before it is cut into lines.
    if (!utf8::valid(body)) return std::unexpected(dialects::malformed("speech event stream is not text"));
    std::string audio;
    std::optional<events::Usage> usage;
    std::size_t at = 0;
    while (at < body.size()) {
        // The position moves past the line before any of the skips below, so each continue makes
        // progress. A last line without a newline is still read.
        std::size_t end = body.find('\n', at);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = body.substr(at);
            at = body.size();
        } else {
            line = body.substr(at, end - at);
            if (line.ends_with('\r')) line.remove_suffix(1);
            at = end + 1;
        }
        // Each data line must hold a complete JSON event of its own; lines with other fields,
        // comments and blank lines are passed over.
        if (!line.starts_with("data:")) continue;
        const std::string_view data = utf8::trim_white_space(line.substr(5));
        if (data.empty() || data == "[DONE]") continue;
        auto event = json::parse_lenient(data);
        if (!event) return std::unexpected(dialects::malformed("speech event is not JSON"));
        // JSON that is not an object, or has no string type, is ignored like an event of an
        // unknown type. Only text that does not parse fails the stream.
        if (!event->is_object()) continue;
        const bj::object& object = event->get_object();
        const auto* type = object.if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->get_string() == "speech.audio.delta") {
            const auto* piece = object.if_contains("audio");
            if (piece == nullptr || !piece->is_string()) {
                return std::unexpected(dialects::malformed("speech audio delta carried no audio"));
            }
            auto decoded = base64::decode(piece->get_string());
            if (!decoded) return std::unexpected(dialects::malformed("speech audio delta is not base64"));
            // This runs before every append, so the audio gathered never exceeds the limit and the
            // subtraction cannot wrap. With 3 bytes of room left, a piece of 3 is taken and one of
            // 4 fails.
            if (decoded->size() > waterfall::single::kResponseLimitBytes - audio.size()) {
                return std::unexpected(waterfall::single::response_limit_failure());
            }
            audio += *decoded;
        } else if (type->get_string() == "speech.audio.done") {
            const auto* reported = object.if_contains("usage");
            if (reported == nullptr || !reported->is_object()) {
                return std::unexpected(dialects::malformed("speech stream omitted its token usage"));
            }
            auto counted = token_usage(reported->get_object(), kSpeechLabel);
            if (!counted) return std::unexpected(std::move(counted.error()));
            // Reading goes on after a done event, and a later one replaces the usage of an earlier
            // one.
            usage = std::move(*counted);
        }
    }
    // The stream is judged as a whole only here: audio without a usage event cannot be billed, and
    // usage without audio leaves nothing to serve.
    if (!usage) return std::unexpected(dialects::malformed("speech stream ended without its usage event"));
    if (audio.empty()) return std::unexpected(dialects::malformed("speech stream carried no audio"));
    auto held = within_ceilings(std::move(*usage), ceiling, kSpeechLabel);
    if (!held) return std::unexpected(std::move(held.error()));
    Answer out;
    out.usage = std::move(*held);
    // The content type follows from the requested format, since the events read here only supply
    // the bytes.
    out.body = AudioBody{std::move(audio), std::string(speech_content_type(format))};
    return out;
}

}  // namespace

// Makes text fit between the quotes of a header parameter. Carriage returns and line feeds are
// dropped, so a name cannot end its header line and begin another; quotes and backslashes get a
// backslash in front.
std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Only ASCII letters and digits of the id are kept: "req-12_a" adds "req12a" to the prefix. The
// same id gives the same boundary each time, so uniqueness against the content is left to
// encode_multipart.
std::string documented_boundary(std::string_view request_id) {
    std::string boundary(kBoundaryPrefix);
    for (char c : request_id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) boundary += c;
    }
    return boundary;
}

// Eight random bytes, returned as sixteen hexadecimal digits. The loop is needed because getrandom
// may be interrupted by a signal or return fewer bytes than asked.
std::string random_suffix() {
    std::array<unsigned char, 8> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Never seen on Linux 3.17 and later; the caller scans again whatever it gets, so a
            // clock reading still ends the collision, only without being unpredictable.
            auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            // Overwrites the whole array, including any bytes already drawn. Each turn takes the
            // lowest byte and rotates the reading by eight bits, so the eight bytes spell out the
            // full counter.
            for (auto& b : bytes) {
                b = static_cast<unsigned char>(ticks);
                ticks = (ticks >> 8) | (ticks << 56);
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return hex::lower(bytes);
}

// Works in three steps: settle a boundary that occurs nowhere in the content, compute the size,
// then write the parts. The boundary is returned with the bytes because the request's Content-Type
// must name the very one used, which may carry a suffix.
MultipartBody encode_multipart(std::string_view boundary, const audio_upload::AudioUpload& upload,
                               const bj::value& payload, const SuffixSource& suffix) {
    const std::vector<TextPart> parts = text_parts(payload);
    const std::string filename = escape_quoted(upload.filename);
    MultipartBody out{std::string(boundary), {}};
    // Looks through every variable text that enters the body, because a delimiter inside one would
    // let a receiver split the part there. A match anywhere counts, even one that does not begin a
    // line. After a hit, the new candidate is the original boundary with a fresh suffix, so
    // suffixes do not pile up, and it is scanned again in full.
    auto collides = [&](const std::string& candidate) {
        const std::string delimiter = "--" + candidate;
        auto in = [&delimiter](std::string_view text) { return text.find(delimiter) != std::string_view::npos; };
        for (const auto& part : parts) {
            if (in(part.name) || in(part.value)) return true;
        }
        if (in(filename) || in(upload.content_type)) return true;
        // The upload is by far the longest text this may scan; this searcher builds a skip table
        // from the delimiter and can jump over stretches of bytes that cannot match.
        const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
        return std::search(upload.bytes.begin(), upload.bytes.end(), searcher) != upload.bytes.end();
    };
    while (collides(out.boundary)) out.boundary = std::string(boundary) + "-" + suffix();

    const std::string opening = "--" + out.boundary + "\r\n";
    const std::string_view disposition = "Content-Disposition: form-data; name=\"";
    std::size_t size = 0;
    for (const auto& part : parts) {
        // The 5 is the closing quote and the two line ends before the value, the 2 the line end
        // after it. Name "model" with value "x" adds 5 + 5 + 1 + 2 = 13 bytes to the opening and
        // disposition. Keep these in step with the appends below; they only steer the reservation.
        size += opening.size() + disposition.size() + part.name.size() + 5 + part.value.size() + 2;
    }
    const std::string file_head = opening + std::string(disposition) + "file\"; filename=\"" + filename +
                                  "\"\r\nContent-Type: " + upload.content_type + "\r\n\r\n";
    // Starts with a line end because the file bytes, unlike the text values, are written without
    // one. In multipart that line end belongs to the delimiter, so the receiver gets the upload
    // unchanged.
    const std::string closing = "\r\n--" + out.boundary + "--\r\n";
    size += file_head.size() + upload.bytes.size() + closing.size();
    out.bytes.reserve(size);
    for (const auto& part : parts) {
        out.bytes += opening;
        out.bytes += disposition;
        out.bytes += part.name;
        out.bytes += "\"\r\n\r\n";
        out.bytes += part.value;
        out.bytes += kCrLf;
    }
    out.bytes += file_head;
    out.bytes += upload.bytes;
    out.bytes += closing;
    return out;
}

// Reads the usage before building the body, so an answer that cannot be metered is never served.
// The depth selects this rung's billing mode and token ceiling, while the admitted duration is
// common to the rungs.
std::expected<Answer, Failure> read_transcription_answer(std::string_view body, std::string_view dialect,
                                                         const AudioAdmission& admission, std::size_t route_depth) {
    auto parsed = json::parse_lenient(body);
    if (!parsed) return std::unexpected(dialects::malformed("transcription response is not JSON"));
    const std::string_view billing_mode = admission.billing_mode(route_depth);
    // This dialect's answer has its own shape, so the converter receives it before the object and
    // text checks below, together with the limits it needs, and its usage and body are passed on
    // as they are.
    if (dialect == kElevenLabsDialect) {
        auto converted = audio_elevenlabs::elevenlabs_transcription(*parsed, billing_mode, admission.maximum_audio_milli,
                                                                    admission.response_format);
        if (!converted) return std::unexpected(std::move(converted.error()));
        Answer out;
        out.usage = std::move(converted->usage);
        out.body = std::move(converted->body);
        return out;
    }
    if (!parsed->is_object()) return std::unexpected(dialects::malformed("transcription response is not an object"));
    const bj::object& object = parsed->get_object();
    const auto* text = object.if_contains("text");
    if (text == nullptr || !text->is_string()) {
        return std::unexpected(dialects::malformed("transcription response omitted its text"));
    }

    const bool by_tokens = billing_mode == kTokensBillingMode;
    const auto* usage = object.if_contains("usage");
    // Null when usage is missing or not an object. That fails token billing, but billing by
    // duration can still fall back on the top-level field.
    const bj::object* reported = usage != nullptr && usage->is_object() ? &usage->get_object() : nullptr;
    // Starts as a failure because a default-constructed expected would hold an empty usage and
    // count as success; both branches below replace it or return.
    std::expected<events::Usage, Failure> metered = std::unexpected(dialects::malformed(kNoMeteredDurationMessage));
    if (by_tokens) {
        if (reported == nullptr) return std::unexpected(dialects::malformed("transcription response omitted its usage"));
        metered = token_usage(*reported, kTranscriptionLabel);
        // The ceiling is applied only to counts that were read; otherwise the failure from
        // token_usage stays in place.
        if (metered) metered = within_ceilings(std::move(*metered), admission.token_ceiling(route_depth),
                                               kTranscriptionLabel);
    } else {
        const bj::value* seconds = nullptr;
        if (reported != nullptr) {
            const auto* type = reported->if_contains("type");
            const auto* given = reported->if_contains("seconds");
            // A usage of type "duration" wins over the top-level duration: with seconds 12.5 there
            // and duration 12 outside, 12500 thousandths are billed. If its seconds are present
            // but not a number, the answer fails without trying the fallback; a usage of another
            // type, or without seconds, does reach it.
            if (type != nullptr && type->is_string() && type->get_string() == "duration" && given != nullptr) {
                if (!given->is_number()) return std::unexpected(dialects::malformed(kNoMeteredDurationMessage));
                seconds = given;
            }
        }
        if (seconds == nullptr) {
            const auto* duration = object.if_contains("duration");
            if (duration == nullptr || !duration->is_number()) {
                return std::unexpected(dialects::malformed(kNoMeteredDurationMessage));
            }
            seconds = duration;
        }
        // Integers are converted too, so a reported 3 is metered as 3.0 and billed as 3000. Both
        // sources were checked to be numbers, which this conversion requires.
        metered = metered_seconds(admission.maximum_audio_milli, seconds->to_number<double>());
    }
    if (!metered) return std::unexpected(std::move(metered.error()));

    Answer out;
    out.usage = std::move(*metered);
    // The provider is always read as JSON, so the plain text format is produced here from the text
    // field. For other formats the whole parsed answer is written out again, with the fields this
    // function does not inspect.
    if (admission.response_format && *admission.response_format == "text") {
        out.body = AudioBody{std::string(text->get_string()), std::string(kTextContentType)};
    } else {
        out.body = AudioBody{encode::compact_json(*parsed), std::string(kJsonContentType)};
    }
    return out;
}

// "mp3" and any format not listed fall through to audio/mpeg, in line with the default of
// speech_format.
std::string_view speech_content_type(std::string_view format) {
    if (format == "aac") return "audio/aac";
    if (format == "wav") return "audio/wav";
    if (format == "pcm") return "audio/pcm";
    if (format == "opus") return "audio/ogg";
    if (format == "flac") return "audio/flac";
    return "audio/mpeg";
}

std::string speech_format(const bj::value& payload) {
    if (payload.is_object()) {
        const auto* format = payload.get_object().if_contains("response_format");
        if (format != nullptr && format->is_string()) return std::string(format->get_string());
    }
    return "mp3";
}

std::expected<Answer, Failure> read_speech_answer(const waterfall::single::ProviderAnswer& answer,
                                                  std::string_view format, const AudioAdmission& admission,
                                                  std::size_t route_depth) {
    // Token billing needs the event stream, because the counts arrive in its done event; the
    // checks on raw audio below do not apply to it.
    if (admission.billed_by_tokens(route_depth)) {
        return read_speech_events(answer.body, format, admission.token_ceiling(route_depth));
    }
    if (answer.body.empty()) return std::unexpected(dialects::malformed("speech response carried no audio"));
    const auto content_type = answer_content_type(answer.headers);
    // A declared type that is not audio fails even with a success status, so a JSON or HTML page
    // is not served as sound. Without a usable type there is nothing to judge, and the body is
    // accepted.
    if (content_type && !is_audio_type(*content_type)) {
        return std::unexpected(dialects::malformed("speech response was not audio"));
    }
    Answer out;
    // Characters are billed from the count taken at admission, not from the answer: 12 characters
    // give 12000 thousandths.
    out.usage.billed_units = events::BilledUnits{std::string(kCharacterUnit), std::string(),
                                                 saturating_milli(admission.input_characters.value_or(0))};
    out.body = AudioBody{answer.body,
                         content_type ? std::string(*content_type) : std::string(speech_content_type(format))};
    return out;
}

// The form fields come from this rung's own payload, so the body is encoded anew for each request.
// The boundary is built from the request id and is therefore the same from rung to rung unless a
// collision adds a suffix.
upstream::OpenRequest TranscriptionRung::request(const waterfall::wire::DeploymentWire& rung) const {
    MultipartBody body = encode_multipart(documented_boundary(admission_.request_id), upload_, rung.upstream_payload,
                                          suffix_);
    upstream::HeaderMap headers;
    headers.reserve(rung.headers.size());
    for (const auto& [name, value] : rung.headers) {
        // The multipart type is the body's own; the idempotency key is sent by the open.
        if (ascii::iequals(name, "content-type") || ascii::iequals(name, "idempotency-key")) continue;
        headers.emplace_back(name, value);
    }
    // Moving the bytes out leaves the boundary member intact, so it can still be read for the
    // content type two fields further on.
    upstream::OpenRequest request{.url = rung.url,
                                  .headers = std::move(headers),
                                  .idempotency_key = rung.idempotency_key,
                                  .payload = rung.upstream_payload,
                                  .raw_body = std::move(body.bytes),
                                  .dialect = dialects::Dialect::openai_compatible,
                                  .raw_content_type = "multipart/form-data; boundary=" + body.boundary};
    return request;
}

waterfall::single::BodyTexts TranscriptionRung::body_texts() const {
    return waterfall::single::BodyTexts{kChunkErrorMessage, kLateBodyMessage};
}

std::expected<Answer, Failure> TranscriptionRung::read(waterfall::single::ProviderAnswer answer,
                                                       waterfall::single::RungAt at) const {
    return read_transcription_answer(answer.body, at.wire.dialect, admission_, at.depth);
}

upstream::OpenRequest SpeechRung::request(const waterfall::wire::DeploymentWire& rung) const {
    return waterfall::single::json_request(rung);
}

waterfall::single::BodyTexts SpeechRung::body_texts() const {
    return waterfall::single::BodyTexts{kChunkErrorMessage, kLateBodyMessage};
}

std::expected<Answer, Failure> SpeechRung::read(waterfall::single::ProviderAnswer answer,
                                                waterfall::single::RungAt at) const {
    // The format is taken from the payload this rung sent, so the fallback content type matches
    // what was asked of this provider.
    return read_speech_answer(answer, speech_format(at.wire.upstream_payload), admission_, at.depth);
}

// A null upload means speech. The references and the upload pointer are used until the ladder
// ends, so the caller must keep what they refer to alive while it awaits.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(
    rt::Instant deadline, const server::AppState& state, const AudioAdmission& admission, std::string_view raw_key,
    settlement::AttemptGuard& guard, const audio_upload::AudioUpload* upload) {
    const auto request = admission.loop_request(deadline, state.provider, raw_key);
    if (upload != nullptr) {
        // The rung, like the request, lives in this coroutine's frame, so it outlasts the ladder
        // awaited below.
        const TranscriptionRung rung(admission, *upload);
        auto running = waterfall::single::run_ladder(request, guard, rung);
        co_return co_await std::move(running);
    }
    const SpeechRung rung(admission);
    auto running = waterfall::single::run_ladder(request, guard, rung);
    co_return co_await std::move(running);
}

}  // namespace qvn::route_audio
