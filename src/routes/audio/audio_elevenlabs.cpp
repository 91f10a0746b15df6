/*
 * Turns a parsed ElevenLabs transcription answer into the client's body and a usage record. The
 * checks come first and the first miss returns a failure; metering also precedes any body, so an
 * answer whose duration cannot be metered yields no transcript. The response format then picks
 * plain text, a detailed object that uses words(), or a short object that carries the duration as
 * its usage.
 */
#include "routes/audio/audio_elevenlabs.hpp"

#include "dialects/step.hpp"
#include "json/writer.hpp"

#include <boost/json/array.hpp>

#include <utility>

namespace qvn::audio_elevenlabs {

namespace {

namespace bj = boost::json;

constexpr std::string_view kNoTokenMeter = "ElevenLabs transcription has no token meter";
constexpr std::string_view kNotObject = "transcription response is not an object";
constexpr std::string_view kNoText = "transcription response omitted its text";

// Copies the value whatever its type. A missing key becomes an explicit null, so the client's
// objects keep the same members.
bj::value copy_or_null(const bj::object& item, std::string_view key) {
    const auto* value = item.if_contains(key);
    return value ? *value : bj::value(nullptr);
}

}  // namespace

// A missing or non-array "words" gives an empty list, not a failure, and items that are no objects
// or have no string "type" are skipped. {"type":"word","text":"hi","start":0.1,"end":0.4} becomes
// {"word":"hi","start":0.1,"end":0.4}.
std::vector<bj::object> words(const bj::object& answer) {
    std::vector<bj::object> out;
    const auto* list = answer.if_contains("words");
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const auto& entry = item.get_object();
        const auto* type = entry.if_contains("type");
        if (type == nullptr || !type->is_string() || type->get_string() != "word") continue;
        bj::object word;
        word["word"] = copy_or_null(entry, "text");
        word["start"] = copy_or_null(entry, "start");
        word["end"] = copy_or_null(entry, "end");
        out.push_back(std::move(word));
    }
    return out;
}

std::expected<Transcript, errors::Failure> elevenlabs_transcription(const bj::value& answer,
                                                                    std::string_view billing_mode,
                                                                    std::optional<std::uint64_t> maximum_audio_milli,
                                                                    const std::optional<std::string>& response_format) {
    if (billing_mode == route_audio::kTokensBillingMode) return std::unexpected(dialects::malformed(kNoTokenMeter));
    if (!answer.is_object()) return std::unexpected(dialects::malformed(kNotObject));
    const auto& object = answer.get_object();
    const auto* text = object.if_contains("text");
    if (text == nullptr || !text->is_string()) return std::unexpected(dialects::malformed(kNoText));
    const auto* duration = object.if_contains("audio_duration_secs");
    // Integers and fractions both pass, so 12 and 12.5 are accepted, but the string "12" is
    // refused.
    if (duration == nullptr || !duration->is_number()) {
        return std::unexpected(dialects::malformed(route_audio::kNoMeteredDurationMessage));
    }
    const double seconds = duration->to_number<double>();
    // The failure from metering is passed on as it is. The JSON bodies below report `seconds` as
    // the provider gave it, not a figure read back from the usage.
    auto usage = route_audio::metered_seconds(maximum_audio_milli, seconds);
    if (!usage) return std::unexpected(std::move(usage.error()));

    Transcript out;
    out.usage = std::move(*usage);
    // The text goes out raw, without JSON quoting or escaping.
    if (response_format && *response_format == "text") {
        out.body = {std::string(text->get_string()), std::string(route_audio::kTextContentType)};
        return out;
    }
    bj::object client;
    if (response_format && *response_format == "verbose_json") {
        client["task"] = "transcribe";
        client["language"] = copy_or_null(object, "language_code");
        client["duration"] = seconds;
        client["text"] = *text;
        bj::array list;
        for (auto& word : words(object)) list.emplace_back(std::move(word));
        // Set even when no word was found, so the detailed form has an array here in every case.
        client["words"] = std::move(list);
    } else {
        // Reached with no format and with any unrecognized one. A 12.5 second answer carries a
        // usage of type "duration" with 12.5 seconds.
        client["text"] = *text;
        bj::object metered;
        metered["type"] = "duration";
        metered["seconds"] = seconds;
        client["usage"] = std::move(metered);
    }
    out.body = {encode::compact_json(client), std::string(route_audio::kJsonContentType)};
    return out;
}

}  // namespace qvn::audio_elevenlabs
