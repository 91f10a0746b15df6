// The seven batch and file routes. The gateway keeps no batch or file of its own: each request
// becomes one call of a control-plane method whose argument carries the caller's key, and the
// client gets the status and body of the reply envelope. A request holds one admission permit
// (the model routes' semaphore) from before its key is looked at until its answer is built.
#pragma once
#include "failures/errors.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "rt/semaphore.hpp"
#include "server/app_state.hpp"
#include "server/incoming.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::route_batches {

// The upload of POST /v1/files, whole body and file alike (110 MiB).
inline constexpr std::size_t kUploadLimit = incoming::kUploadBodyLimit;
inline constexpr std::string_view kDefaultFilename = "batch.jsonl";
inline constexpr std::string_view kBatchListMethod = "batch_list";
inline constexpr std::string_view kBatchCreateMethod = "batch_create";
inline constexpr std::string_view kBatchRetrieveMethod = "batch_retrieve";
inline constexpr std::string_view kBatchCancelMethod = "batch_cancel";
inline constexpr std::string_view kFileCreateMethod = "file_create";
inline constexpr std::string_view kFileRetrieveMethod = "file_retrieve";
inline constexpr std::string_view kFileContentMethod = "file_content";
inline constexpr std::string_view kCapacityMessage = "The gateway is at capacity; retry the batch request shortly.";
inline constexpr std::string_view kMalformedUploadMessage = "The multipart upload is malformed or truncated.";
inline constexpr std::string_view kNoFileMessage = "The upload must carry a multipart part named file.";
inline constexpr std::string_view kBoundaryRejection = "Invalid `boundary` for `multipart/form-data` request";

// 429 "unavailable_route" of type "api_error": no permit within the request timeout.
errors::PublicError capacity_error();

// {"bearer_key": key}, or the 401 of a missing or unusable Bearer key.
std::expected<boost::json::object, errors::PublicError> keyed_payload(const http::Headers& headers);

// The key, authenticated with the control plane's "authenticate" {"raw_key"} (the reply is not read).
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> pre_authenticate(
    const server::AppState& app, const http::Headers& headers);

// One admission permit, waited for at most the request timeout; else capacity_error().
boost::asio::awaitable<std::expected<rt::Permit, errors::PublicError>> acquire_batch_permit(
    const server::AppState& app);

// The method called with the argument as compact JSON; its error, or its envelope relayed.
boost::asio::awaitable<http::Response> plane_call(const server::AppState& app, std::string method,
                                                  const boost::json::object& argument);

// The answer of a reply text (see `relay_envelope`).
http::Response envelope_response(std::string_view reply);

// 413 "request_too_large" for a body past the upload limit; 400 "invalid_request" for every
// other parser error.
http::Response multipart_error_response(http::multipart::ErrorKind error);

boost::asio::awaitable<http::Response> batches_list(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> batches_create(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> batches_retrieve(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> batches_cancel(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> files_create(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> files_retrieve(server::AppState app, http::Request request);
boost::asio::awaitable<http::Response> files_content(server::AppState app, http::Request request);

void register_batches(http::Router& router, const server::AppState& state);

}  // namespace qvn::route_batches
