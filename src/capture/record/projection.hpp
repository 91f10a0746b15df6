// Response projection: the final response object of a captured Chat Completions, Responses or
// Messages answer, folded from its JSON body or its event frames, with the verdicts whether it
// reached its normal end (`completed`) and is a clean terminal answer (`successful`).
#pragma once
#include "capture/record/record.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <utility>

namespace qvn::capture::projection {

struct CapturedResponse {
    boost::json::value value;
    bool completed = false;
    bool successful = false;

    static CapturedResponse json(record::Protocol protocol, const boost::json::value& value);
    // `keep_input_sources`: a Messages tool input holding a wide number keeps its text beside it.
    static CapturedResponse sse(record::Protocol protocol, const boost::json::array& frames, bool keep_input_sources);
};

// Whether a final response object is terminal for its protocol.
bool terminal(record::Protocol protocol, const boost::json::value& value);

// The Chat Completions fold: (completion object, consistency flag).
std::pair<boost::json::value, bool> fold_chat(const boost::json::array& frames);
// The Responses fold: the last terminal event's response, or {"capture_incomplete":true}.
std::pair<boost::json::value, bool> fold_responses(const boost::json::array& frames);

}  // namespace qvn::capture::projection
