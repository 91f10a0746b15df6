/*
 * Reads an audio admission from parsed JSON into a typed record and answers per-rung questions
 * about billing. read_audio_admission opens the record against the name table, fills the fields in
 * groups, returns at the first group that failed, and last checks the billing modes against the
 * route. Errors come back as text in place of the record, so a partly filled admission is never
 * returned.
 */
#include "routes/audio/audio_admission.hpp"

#include "admission/wire.hpp"
#include "json/record.hpp"

#include <array>
#include <utility>

namespace qvn::route_audio {

namespace {

// Each enumerator is an index into kNames and, for a record sent as an array, the position of its
// value. Reordering them therefore changes what is accepted; a new field needs the same place in
// both lists and a higher kAudioFieldCount.
enum Field : std::size_t {
    request_id,
    alias,
    alias_revision_id,
    exact_model_id,
    route_reason,
    route,
    billing_modes,
    input_characters,
    response_format,
    maximum_audio_milli,
    token_ceilings,
    maximum_total_attempts,
    maximum_same_deployment_attempts,
};

// A name too many does not compile, but one too few does and leaves an empty name at the end.
constexpr std::array<std::string_view, kAudioFieldCount> kNames = {
    "request_id",        "alias",           "alias_revision_id",   "exact_model_id",
    "route_reason",      "route",           "billing_modes",       "input_characters",
    "response_format",   "maximum_audio_milli", "token_ceilings",  "maximum_total_attempts",
    "maximum_same_deployment_attempts"};

// A null pointer means the field is absent and gives an empty list, while a JSON null is refused
// as not being an array. One bad item refuses the whole list.
std::expected<std::vector<std::optional<TokenCeiling>>, std::string> read_ceilings(const boost::json::value* value) {
    std::vector<std::optional<TokenCeiling>> out;
    if (value == nullptr) return out;
    if (!value->is_array()) return std::unexpected(std::string("token_ceilings must be an array"));
    for (const auto& item : value->get_array()) {
        if (item.is_null()) {
            // The empty entry keeps later items at their rung's index: [null, [1000, 200]] gives
            // rung 0 no ceiling and rung 1 a ceiling of 1000 input and 200 output.
            out.emplace_back();
            continue;
        }
        if (!item.is_array() || item.get_array().size() != 2) {
            return std::unexpected(std::string("token_ceilings item must be an array of length 2"));
        }
        auto input = json::read_u64(item.get_array()[0], "token_ceilings");
        if (!input) return std::unexpected(std::move(input.error()));
        auto output = json::read_u64(item.get_array()[1], "token_ceilings");
        if (!output) return std::unexpected(std::move(output.error()));
        out.emplace_back(TokenCeiling{*input, *output});
    }
    return out;
}

}  // namespace

// The view refers to the admission's own string, so it lasts only while billing_modes is
// unchanged.
std::string_view AudioAdmission::billing_mode(std::size_t route_depth) const {
    return route_depth < billing_modes.size() ? std::string_view(billing_modes[route_depth]) : std::string_view();
}

std::optional<TokenCeiling> AudioAdmission::token_ceiling(std::size_t route_depth) const {
    return route_depth < token_ceilings.size() ? token_ceilings[route_depth] : std::nullopt;
}

std::expected<AudioAdmission, std::string> read_audio_admission(const boost::json::value& value) {
    const json::RecordShape shape{"an audio admission", kNames, kAudioFieldCount};
    auto record = json::Record::open(value, shape);
    if (!record) return std::unexpected(std::move(record.error()));
    AudioAdmission admission;
    json::Assign assign;
    assign(admission.request_id, record->text(Field::request_id))
        (admission.alias, record->text(Field::alias))
        (admission.alias_revision_id, record->text(Field::alias_revision_id))
        (admission.exact_model_id, record->text(Field::exact_model_id))
        (admission.route_reason, record->text(Field::route_reason));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    // required() yields a pointer inside an expected, so it is checked by hand before being
    // dereferenced instead of going through assign.
    auto rungs = record->required(Field::route);
    if (!rungs) return std::unexpected(std::move(rungs.error()));
    auto read = waterfall::wire::read_route(**rungs);
    if (!read) return std::unexpected(std::move(read.error()));
    admission.route = std::move(*read);
    auto modes = record->required(Field::billing_modes);
    if (!modes) return std::unexpected(std::move(modes.error()));
    assign(admission.billing_modes, json::read_texts(**modes, kNames[Field::billing_modes]))
        (admission.input_characters, record->optional_u64(Field::input_characters))
        (admission.response_format, record->optional_text(Field::response_format))
        (admission.maximum_audio_milli, record->optional_u64(Field::maximum_audio_milli))
        (admission.token_ceilings, read_ceilings(record->get(Field::token_ceilings)))
        (admission.maximum_total_attempts, record->u32(Field::maximum_total_attempts))
        (admission.maximum_same_deployment_attempts, record->u32(Field::maximum_same_deployment_attempts));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    // Two rungs with one mode are refused here; otherwise billing_mode(1) would come back empty
    // and that rung would quietly use the route's meter. token_ceilings gets no such check because
    // a shorter list is allowed.
    if (admission.billing_modes.size() != admission.route.size()) {
        return std::unexpected(std::string("billing_modes must hold one entry per route rung"));
    }
    return admission;
}

}  // namespace qvn::route_audio
