/*
 * Runs the shared JSON reader with repeated names refused and turns its faults into the error
 * texts callers see. Both entry points take their options from one helper and differ only in
 * whether reading stops after the first value.
 */
#include "json/strict_json.hpp"

#include "json/reader.hpp"

#include <utility>

namespace qvn::strict_json {

namespace {

std::string worded(const json::ReadError& error) {
    switch (error.fault) {
        case json::ReadFault::duplicate_key: return std::string(kDuplicateKey);
        case json::ReadFault::non_finite_number: return std::string(kNonFiniteNumber);
        // This fault has no fixed wording, so it falls out to the reader's own message.
        case json::ReadFault::malformed: break;
    }
    return error.message;
}

// A budget of 128 gives a depth of 127; 0 stays 0, because the unsigned subtraction would wrap to
// the largest depth.
json::ReadOptions options(std::size_t budget, bool first_value) {
    json::ReadOptions read_options;
    read_options.duplicates = json::Duplicates::refuse;
    read_options.first_value = first_value;
    // The reader counts the containers it admits; the budget counts the unit that must be left.
    read_options.max_depth = budget == 0 ? 0 : budget - 1;
    return read_options;
}

}  // namespace

std::expected<Read, std::string> read(std::string_view text, std::size_t budget) {
    auto document = json::read_document(text, options(budget, true));
    if (!document) return std::unexpected(worded(document.error()));
    return Read{Unique{std::move(document->value)}, document->consumed};
}

std::expected<Unique, std::string> read_whole(std::string_view text, std::size_t budget) {
    auto document = json::read_document(text, options(budget, false));
    if (!document) return std::unexpected(worded(document.error()));
    return Unique{std::move(document->value)};
}

}  // namespace qvn::strict_json
