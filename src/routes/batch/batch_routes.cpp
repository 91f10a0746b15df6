/*
 * Turns batch and file requests into control-plane calls and relays the replies. In each handler
 * the admission permit comes first, then the bearer key, then a JSON argument that starts with
 * that key, the bridge call, and the reply envelope rewritten as the HTTP answer. Checks that need
 * only the request line or headers, such as the list query and the multipart boundary, run before
 * the permit is asked for. The two routes that read a body authenticate the caller before reading
 * it. Permits are coroutine locals, so every early return gives them back.
 */
#include "routes/batch/batch_routes.hpp"

#include "base/base64.hpp"
#include "json/writer.hpp"
#include "http/part_text.hpp"
#include "routes/admission_steps.hpp"
#include "routes/batch/batch_relay.hpp"
#include "rt/time.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace qvn::route_batches {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using errors::PublicError;

constexpr std::string_view kBatchesPath = "/v1/batches";
constexpr std::string_view kBatchPath = "/v1/batches/{batch_id}";
constexpr std::string_view kCancelPath = "/v1/batches/{batch_id}/cancel";
constexpr std::string_view kFilesPath = "/v1/files";
constexpr std::string_view kFilePath = "/v1/files/{file_id}";
constexpr std::string_view kContentPath = "/v1/files/{file_id}/content";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJsonLines = "application/jsonl";

http::Response error_answer(const PublicError& error) { return respond::error_response(error); }

// An envelope's status with its body; 205 (Reset Content) has no content to carry, so none is sent.
http::Response relayed_answer(const Relayed& relayed) {
    if (relayed.status == 205) return http::Response::empty(205);
    return respond::json_response(relayed.status, relayed.body);
}

// The routes that read only their key and a path segment: permit, key, then the method with
// {"bearer_key", <segment name>: segment}.
asio::awaitable<http::Response> keyed_segment_call(server::AppState app, http::Request request,
                                                   std::string_view segment, std::string_view method) {
    // The permit stays in this frame across the call, so it is held until the answer exists. The
    // key is only read from the headers here; no separate authentication call is made.
    auto permit = co_await acquire_batch_permit(app);
    if (!permit) co_return error_answer(permit.error());
    auto argument = keyed_payload(request.headers());
    if (!argument) co_return error_answer(argument.error());
    (*argument)[segment] = std::string(request.path_param(segment).value_or(std::string_view()));
    // plane_call takes the app and the argument by reference, so both must stay alive in this
    // frame until the await ends. The method name goes by value.
    auto calling = plane_call(app, std::string(method), *argument);
    co_return co_await std::move(calling);
}

// A file part's content as Base64, encoded as it arrives, and how many bytes it had.
struct FileText {
    std::string encoded;
    std::uint64_t raw_bytes = 0;
};

// Room for the argument's members ahead of the file's encoding, so that they usually go in front
// of it in place.
constexpr std::size_t kArgumentHeadRoom = 4096;

// Runs one encoder across all chunks, because Base64 works on groups of three bytes and a chunk
// may end inside a group. For a declared length of 3,000,000 the reservation is 4,000,000
// characters plus the head room. A declared length above the limit reserves nothing, so the header
// alone cannot cause a huge allocation.
asio::awaitable<std::expected<FileText, http::multipart::ErrorKind>> encode_part(
    http::multipart::Reader& reader, std::optional<std::uint64_t> declared) {
    FileText file;
    // A declared body bounds the part: its encoding is sized once (pages are only touched as
    // they are written), else it grows as it comes.
    if (declared && *declared <= kUploadLimit)
        file.encoded.reserve(kArgumentHeadRoom + base64::encoded_size(static_cast<std::size_t>(*declared)));
    base64::StreamEncoder encoder;
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        // An empty optional marks the end of the part; an error has already returned above, and
        // the partial encoding is dropped with it.
        if (!*chunk) break;
        // Counts the bytes before encoding, since files_create compares the limit with the file's
        // own size and not with its Base64 length.
        file.raw_bytes += (*chunk)->size();
        encoder.append(file.encoded, **chunk);
    }
    encoder.finish(file.encoded);
    co_return file;
}

// The "file_create" argument: the members already set, then "content_b64" with the encoding,
// which the text is built around rather than copied into.
std::string file_create_argument(const bj::object& members, std::string encoded) {
    // With {"purpose":"batch"} and the encoding QUJD the result is
    // {"purpose":"batch","content_b64":"QUJD"}. The members must not be empty, or the comma would
    // directly follow the opening brace; the caller has always set the key by then. Base64
    // characters need no JSON escaping, so the encoding can stand between quotes as it is.
    std::string head = encode::compact_json(members);
    head.pop_back();  // the closing brace: "content_b64" follows
    head += R"(,"content_b64":")";
    // Shifts the encoding right within its own buffer. When the reserved room is too small, or
    // none was reserved, the string reallocates and the text comes out the same.
    encoded.insert(0, head);
    encoded += "\"}";
    return encoded;
}

// A part's whole content.
asio::awaitable<std::expected<std::string, http::multipart::ErrorKind>> read_part(http::multipart::Reader& reader) {
    // Collects the chunks in memory, which suits a short field such as the purpose; the file part
    // goes through encode_part instead.
    std::string bytes;
    for (;;) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return bytes;
        bytes.append(**chunk);
    }
}

}  // namespace

PublicError capacity_error() { return PublicError::make(429, "unavailable_route", kCapacityMessage, "api_error"); }

// Looks at the headers only, so a key that is present but unknown passes here and is left to the
// called method to judge. The key is the first member, and callers add theirs behind it.
std::expected<bj::object, PublicError> keyed_payload(const http::Headers& headers) {
    auto key = incoming::bearer_key(headers);
    if (!key) return std::unexpected(std::move(key.error()));
    bj::object argument;
    argument["bearer_key"] = std::move(*key);
    return argument;
}

// Used by the routes that take a body, so that a caller who fails authentication is refused before
// the body is read.
asio::awaitable<std::expected<std::string, PublicError>> pre_authenticate(const server::AppState& app,
                                                                         const http::Headers& headers) {
    return route_steps::authenticate(app, headers, incoming::bearer_key);
}

// The deadline is computed when the wait begins, so it is separate from a body deadline set
// earlier in the handler. Whatever the reason no permit came, the caller sees the same 429.
asio::awaitable<std::expected<rt::Permit, PublicError>> acquire_batch_permit(const server::AppState& app) {
    auto permit = co_await app.admission->acquire_until(rt::deadline_after(app.request_timeout));
    if (!permit) co_return std::unexpected(capacity_error());
    co_return std::move(*permit);
}

// A coroutine with reference parameters: the caller must keep the app and the argument alive until
// it has been awaited.
asio::awaitable<http::Response> plane_call(const server::AppState& app, std::string method,
                                           const bj::object& argument) {
    auto reply = co_await app.bridge->call(std::move(method), encode::compact_json(argument));
    if (!reply) co_return error_answer(reply.error());
    co_return envelope_response(*reply);
}

http::Response envelope_response(std::string_view reply) {
    auto relayed = read_envelope(reply);
    if (!relayed) return error_answer(relayed.error());
    return relayed_answer(*relayed);
}

// Size, timeout and lack of memory each have their own answer; whatever other kind the parser
// reports falls through to the 400 for a malformed upload.
http::Response multipart_error_response(http::multipart::ErrorKind error) {
    if (error == http::multipart::ErrorKind::too_large) return error_answer(incoming::request_too_large());
    if (error == http::multipart::ErrorKind::timed_out) return error_answer(incoming::body_timeout());
    if (error == http::multipart::ErrorKind::no_room) return error_answer(incoming::body_memory_full());
    return error_answer(
        PublicError::make(400, "invalid_request", kMalformedUploadMessage, "invalid_request_error"));
}

// The query is parsed first, so a bad one is refused as plain text without waiting for a permit
// and before the key is looked at.
asio::awaitable<http::Response> batches_list(server::AppState app, http::Request request) {
    auto query = parse_list_query(request.query());
    if (!query) co_return respond::text_response(400, kPlainText, std::string(kQueryRejection) + query.error());
    auto permit = co_await acquire_batch_permit(app);
    if (!permit) co_return error_answer(permit.error());
    auto argument = keyed_payload(request.headers());
    if (!argument) co_return error_answer(argument.error());
    // Tests presence, not value: limit=0 is sent on as 0, while a missing limit leaves the member
    // out.
    if (query->limit) (*argument)["limit"] = *query->limit;
    if (query->after) (*argument)["after"] = *query->after;
    auto calling = plane_call(app, std::string(kBatchListMethod), *argument);
    co_return co_await std::move(calling);
}

asio::awaitable<http::Response> batches_create(server::AppState app, http::Request request) {
    // Set before the permit wait and the authentication, so both use up the body's time. With a
    // 30-second timeout and 10 seconds spent waiting for a permit, 20 seconds remain for the body.
    request.set_body_deadline(rt::deadline_after(app.request_timeout));
    auto permit = co_await acquire_batch_permit(app);
    if (!permit) co_return error_answer(permit.error());
    auto key = co_await pre_authenticate(app, request.headers());
    if (!key) co_return error_answer(key.error());
    bj::object argument;
    argument["bearer_key"] = std::move(*key);
    auto body = co_await incoming::read_body(request);
    if (!body) co_return error_answer(body.error());
    // Only three named keys are copied, so a "bearer_key" in the client's body cannot replace the
    // authenticated one set above.
    auto copied = copy_batch_keys(*body, argument);
    if (!copied) co_return error_answer(copied.error());
    auto calling = plane_call(app, std::string(kBatchCreateMethod), argument);
    co_return co_await std::move(calling);
}

// Not a coroutine itself: it returns the awaitable of keyed_segment_call, whose by-value
// parameters take over the app and the request. The segment name is a literal, so the view to it
// stays valid.
asio::awaitable<http::Response> batches_retrieve(server::AppState app, http::Request request) {
    return keyed_segment_call(std::move(app), std::move(request), "batch_id", kBatchRetrieveMethod);
}

asio::awaitable<http::Response> batches_cancel(server::AppState app, http::Request request) {
    return keyed_segment_call(std::move(app), std::move(request), "batch_id", kBatchCancelMethod);
}

asio::awaitable<http::Response> files_create(server::AppState app, http::Request request) {
    request.set_body_deadline(rt::deadline_after(app.request_timeout));
    // A missing Content-Type is treated as an empty one. The check needs no permit, so a request
    // without a usable boundary does not occupy one.
    auto boundary = http::multipart::boundary_of(request.headers().first("content-type").value_or(""));
    if (!boundary) co_return respond::text_response(400, kPlainText, std::string(kBoundaryRejection));
    auto permit = co_await acquire_batch_permit(app);
    if (!permit) co_return error_answer(permit.error());
    auto key = co_await pre_authenticate(app, request.headers());
    if (!key) co_return error_answer(key.error());
    bj::object argument;
    argument["bearer_key"] = std::move(*key);

    http::multipart::Reader reader(request, std::move(*boundary), http::multipart::Limits{.body = kUploadLimit});
    // The file goes straight into Base64 as it arrives, in the text that ends the argument: the
    // raw file is never held whole, and the encoding is the one large buffer.
    std::optional<FileText> file;
    std::optional<std::string> filename;
    std::string purpose;
    // Parts may come in any order, and those with other names are passed over. When a name is
    // repeated, the last part wins.
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part) co_return multipart_error_response(part.error());
        if (!*part) break;
        http::multipart::PartHead& head = **part;
        if (head.name == "file") {
            filename = std::move(head.filename);
            // Frees the encoding of an earlier "file" part before the next one is built, so that
            // two are not held at once.
            file.reset();
            // The declared length covers the whole multipart body, hence it is an upper bound for
            // this part and not its exact size.
            auto encoded = co_await encode_part(reader, request.content_length());
            if (!encoded) co_return multipart_error_response(encoded.error());
            file = std::move(*encoded);
        } else if (head.name == "purpose") {
            auto bytes = co_await read_part(reader);
            if (!bytes) co_return multipart_error_response(bytes.error());
            purpose = http::multipart::part_text(*bytes, head.content_type);
        }
    }
    // Tests whether a part was seen, not whether it had bytes: an empty file part gets this far
    // with an empty encoding and is sent on.
    if (!file) {
        co_return error_answer(PublicError::make(400, "invalid_request", kNoFileMessage, "invalid_request_error"));
    }
    if (file->raw_bytes > kUploadLimit) co_return error_answer(incoming::request_too_large());
    // An upload without a purpose part sends an empty string, leaving the verdict to the control
    // plane.
    argument["purpose"] = std::move(purpose);
    argument["filename"] = filename ? std::move(*filename) : std::string(kDefaultFilename);
    std::string text = file_create_argument(argument, std::move(file->encoded));
    file.reset();
    // Calls the bridge directly because plane_call would serialize an object, while this text is
    // already complete and can be moved in.
    auto reply = co_await app.bridge->call(std::string(kFileCreateMethod), std::move(text));
    if (!reply) co_return error_answer(reply.error());
    co_return envelope_response(*reply);
}

asio::awaitable<http::Response> files_retrieve(server::AppState app, http::Request request) {
    return keyed_segment_call(std::move(app), std::move(request), "file_id", kFileRetrieveMethod);
}

// Does not use plane_call, since a successful reply here becomes raw bytes and not a JSON
// envelope.
asio::awaitable<http::Response> files_content(server::AppState app, http::Request request) {
    auto permit = co_await acquire_batch_permit(app);
    if (!permit) co_return error_answer(permit.error());
    auto argument = keyed_payload(request.headers());
    if (!argument) co_return error_answer(argument.error());
    (*argument)["file_id"] = std::string(request.path_param("file_id").value_or(std::string_view()));
    auto reply = co_await app.bridge->call(std::string(kFileContentMethod), encode::compact_json(*argument));
    if (!reply) co_return error_answer(reply.error());
    auto content = read_file_content(*reply);
    if (!content) co_return error_answer(content.error());
    // Alternative 0 is the decoded file, sent as JSON Lines; alternative 1 is a reply to relay
    // with its own status, such as a 404.
    if (auto* bytes = std::get_if<0>(&*content)) co_return respond::body_response(kJsonLines, {}, std::move(*bytes));
    co_return relayed_answer(std::get<1>(*content));
}

void register_batches(http::Router& router, const server::AppState& state) {
    // Each registered handler holds its own copy of the state and passes a fresh copy to every
    // request, so no handler depends on the caller's reference after registration.
    auto bind = [state](asio::awaitable<http::Response> (*handler)(server::AppState, http::Request)) {
        return [state, handler](http::Request request) { return handler(state, std::move(request)); };
    };
    router.get(kBatchesPath, bind(batches_list));
    router.post(kBatchesPath, bind(batches_create));
    router.get(kBatchPath, bind(batches_retrieve));
    router.post(kCancelPath, bind(batches_cancel));
    router.post(kFilesPath, bind(files_create));
    router.get(kFilePath, bind(files_retrieve));
    router.get(kContentPath, bind(files_content));
}

}  // namespace qvn::route_batches
