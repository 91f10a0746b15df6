// The JSON payload of one row of the local capture store: the experience identifier, the
// episode, the captured request and output as received, and the projected final response.
#pragma once
#include "capture/record/record.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::capture::local_payload {

// "experience-" and the SHA-256 of the compact JSON array [identity_id, application_id,
// request_id, protocol] in lowercase hex: the same request in the same scope always gets the
// same identifier. Nothing only when the digest cannot be computed.
std::optional<std::string> experience_id(const record::Record& record);

struct Experience {
    const record::Record& record;
    std::string_view experience_id;
    std::string_view response_id;
    // The projected final response object.
    const boost::json::value& response;

    // The compact payload within `limit` bytes; nothing when it would exceed the limit or a
    // member cannot be written.
    std::optional<std::string> write(std::size_t limit) const;
};

}  // namespace qvn::capture::local_payload
