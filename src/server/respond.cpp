/*
 * Builds complete answers whose body is held in one string, and logs streams that ended early.
 * json_response and cached_response turn to error_response when they cannot send what they were
 * given. The helpers that take extra headers check each pair and drop a bad one, so one bad header
 * does not cost the client the body.
 */
#include "server/respond.hpp"

#include "base/ascii.hpp"
#include "base/latin1.hpp"
#include "json/writer.hpp"

#include "json/diag.hpp"
#include "http/headers.hpp"

namespace qvn::respond {

errors::PublicError internal_error() { return errors::PublicError::internal(); }

// Extra names and values are passed on as the caller wrote them, with no lowercasing or
// conversion.
http::Response json_response(std::uint16_t status, const boost::json::value& body, const HeaderPairs& extra) {
    if (!http::valid_status(status)) return error_response(internal_error());
    http::Response response;
    response.status = status;
    response.headers.append("content-type", "application/json");
    for (const auto& [name, value] : extra) {
        if (http::valid_header_name(name) && http::valid_header_value(value)) response.headers.append(name, value);
    }
    response.body = encode::compact_json(body);
    return response;
}

http::Response error_response(const errors::PublicError& error) {
    http::Response response;
    // A bad status is replaced in place rather than through another helper, so the fallbacks that
    // end here cannot loop.
    response.status = http::valid_status(error.status_code) ? error.status_code : 500;
    response.headers.append("content-type", "application/json");
    if (error.retry_after_seconds) response.headers.append("retry-after", std::to_string(*error.retry_after_seconds));
    // A 429 without known_unbilled goes out without this header, so the two kinds stay
    // distinguishable to the caller.
    if (error.status_code == 429 && error.known_unbilled) response.headers.append("x-gateway-admission-refused", "true");
    response.body = encode::compact_json(error.json_body());
    return response;
}

http::Response cached_response(std::uint16_t status, std::string_view content_type, const HeaderPairs& headers,
                               std::string body) {
    // The check below runs on the converted bytes, because those are what is sent, not the cached
    // text.
    std::string type = latin1::bytes(content_type);
    if (!http::valid_header_value(type)) return error_response(internal_error());
    http::Response response;
    response.status = http::valid_status(status) ? status : 500;
    response.headers.append("content-type", std::move(type));
    for (const auto& [name, value] : headers) {
        // The cached pairs are const, so lowered copies are made; body_response owns its pairs and
        // changes them in place.
        std::string lower = ascii::lower(name);
        std::string bytes = latin1::bytes(value);
        if (http::valid_header_name(lower) && http::valid_header_value(bytes))
            response.headers.append(std::move(lower), std::move(bytes));
    }
    response.body = std::move(body);
    return response;
}

http::Response body_response(std::string_view content_type, HeaderPairs extra, std::string body) {
    http::Response response;
    response.status = 200;
    // One slot more than the extras, for content-type: three extras reserve four.
    response.headers.reserve(extra.size() + 1);
    response.headers.append("content-type", std::string(content_type));
    for (auto& [name, value] : extra) {
        ascii::lower_in_place(name);
        if (http::valid_header_name(name) && http::valid_header_value(value))
            response.headers.append(std::move(name), std::move(value));
    }
    response.body = std::move(body);
    return response;
}

http::Response sse_body_response(HeaderPairs extra, std::string body) {
    return body_response(kEventStreamContentType, std::move(extra), std::move(body));
}

// Status and content type are used as given, with no fallback, so the caller must pass valid ones.
http::Response text_response(std::uint16_t status, std::string_view content_type, std::string body) {
    http::Response response;
    response.status = status;
    response.headers.append("content-type", std::string(content_type));
    response.body = std::move(body);
    return response;
}

// Only writes the log line; ending the stream stays with the caller.
void log_stream_exit(std::string_view request_id, std::string_view reason) {
    auto line = diag::event("stream_delivery_end");
    line["request_id"] = request_id;
    line["reason"] = reason;
    diag::write(line);
}

}  // namespace qvn::respond
