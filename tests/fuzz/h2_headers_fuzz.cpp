// HTTP/2 header handling, through a real nghttp2 client and server session in memory. The
// server takes the request fields nghttp2 hands over as the gateway's session does and answers
// with the response fields the gateway would send; then:
// - a request is complete only within the header-list limit, with the :method and :path sent
//   and, as headers, the regular fields nghttp2 let through, in order;
// - the validating client receives exactly the response fields, and the stream ends cleanly;
// - the response fields do not depend on the case of the header names;
// - the declared content length agrees with a plain decimal reading.
//
// Input: a byte picking the header-list limit, a byte picking the status, then lines
// "name\0value" ('\n'-separated): the request's fields, an empty line, the response's headers.
#include "base/ascii.hpp"
#include "http/h2_headers.hpp"
#include "http/headers.hpp"
#include "check.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qvn::http::Headers;
using Fields = std::vector<std::pair<std::string, std::string>>;

using qvn::fuzz::check;

struct Input {
    std::size_t limit = 0;
    unsigned status = 200;
    Fields request;
    Fields response;
};

Input split(std::string_view bytes) {
    Input input;
    input.limit = 64 + std::size_t{static_cast<unsigned char>(bytes[0])} * 32;
    input.status = 200 + static_cast<unsigned char>(bytes[1]) * 3;
    bytes.remove_prefix(2);
    Fields* into = &input.request;
    while (!bytes.empty()) {
        auto end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (line.empty()) {
            into = &input.response;
            continue;
        }
        auto nul = line.find('\0');
        std::string_view name = line.substr(0, nul);
        std::string_view value = nul == std::string_view::npos ? std::string_view() : line.substr(nul + 1);
        into->emplace_back(std::string(name), std::string(value));
    }
    return input;
}

Headers to_headers(const Fields& fields) {
    Headers headers;
    for (const auto& [name, value] : fields) headers.append(name, value);
    return headers;
}

// content-length read as plain decimal digits, refusing anything past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void check_declared_length(const Headers& headers) {
    std::optional<std::uint64_t> expected;
    for (const auto& h : headers) {
        if (qvn::ascii::iequals(h.name, "content-length")) {
            expected = decimal(h.value);
            break;
        }
    }
    check(qvn::http::h2_declared_length(headers) == expected);
}

bool is_subsequence(const Fields& part, const Fields& whole) {
    auto it = whole.begin();
    for (const auto& field : part) {
        it = std::find(it, whole.end(), field);
        if (it == whole.end()) return false;
        ++it;
    }
    return true;
}

void check_response_fields(unsigned status, const Fields& given, const Fields& fields) {
    check(!fields.empty() && fields.front() == std::pair<std::string, std::string>(":status", std::to_string(status)));
    // Each field is one of the headers given, its name lower-cased and its value trimmed.
    Fields normalized;
    for (const auto& [name, value] : given) {
        const auto first = value.find_first_not_of(" \t");
        const std::string trimmed =
            first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(" \t") - first + 1);
        normalized.emplace_back(qvn::ascii::lower(name), trimmed);
    }
    const Fields rest(fields.begin() + 1, fields.end());
    check(is_subsequence(rest, normalized));
    for (const auto& [name, value] : rest) {
        const auto* n = reinterpret_cast<const std::uint8_t*>(name.data());
        const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
        check(nghttp2_check_header_name(n, name.size()) != 0);
        check(nghttp2_check_header_value_rfc9113(v, value.size()) != 0);
        check(!qvn::http::h2_connection_specific(name));
    }
    // The case of a name changes nothing.
    Fields swapped;
    for (const auto& [name, value] : given) {
        std::string other(name);
        for (char& c : other) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        swapped.emplace_back(std::move(other), value);
    }
    check(qvn::http::h2_response_fields(status, to_headers(swapped)) == fields);
}

std::vector<nghttp2_nv> name_values(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

// Both ends of one connection and what each saw of stream 1.
struct Pair {
    const Input* input = nullptr;
    nghttp2_session* client = nullptr;
    nghttp2_session* server = nullptr;

    // Server side, as the gateway's session keeps it.
    std::optional<qvn::http::H2RequestHead> head;
    Fields delivered;  // every field nghttp2 handed to the server, in order
    bool refused = false;
    bool request_complete = false;
    Fields response_sent;

    // Client side.
    Fields response_received;
    bool response_complete = false;
    std::optional<std::uint32_t> client_close;
};

std::string_view view(const std::uint8_t* bytes, std::size_t n) { return {reinterpret_cast<const char*>(bytes), n}; }

bool request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && frame->hd.stream_id == 1;
}

int server_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (request_headers(frame)) static_cast<Pair*>(user)->head.emplace();
    return 0;
}

int server_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                  const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* pair = static_cast<Pair*>(user);
    if (!request_headers(frame) || !pair->head) return 0;
    check(!pair->refused);  // a refused stream gets no more fields
    pair->delivered.emplace_back(std::string(view(name, namelen)), std::string(view(value, valuelen)));
    if (!qvn::http::take_h2_request_field(*pair->head, view(name, namelen), view(value, valuelen), pair->input->limit)) {
        pair->refused = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
}

int server_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* pair = static_cast<Pair*>(user);
    if (!request_headers(frame) || !pair->head) return 0;
    // A refused stream is never dispatched.
    check(!pair->refused);
    pair->request_complete = true;
    pair->response_sent = qvn::http::h2_response_fields(pair->input->status, to_headers(pair->input->response));
    auto nva = name_values(pair->response_sent);
    check(nghttp2_submit_response(session, 1, nva.data(), nva.size(), nullptr) == 0);
    return 0;
}

int client_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                  const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != 1) return 0;
    static_cast<Pair*>(user)->response_received.emplace_back(std::string(view(name, namelen)),
                                                             std::string(view(value, valuelen)));
    return 0;
}

int client_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == 1 && frame->headers.cat == NGHTTP2_HCAT_RESPONSE)
        static_cast<Pair*>(user)->response_complete = true;
    return 0;
}

int client_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    if (stream_id == 1) static_cast<Pair*>(user)->client_close = error_code;
    return 0;
}

// Moves bytes both ways until neither end has anything to say.
void exchange(Pair& pair) {
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        for (auto [from, to] : {std::pair{pair.client, pair.server}, std::pair{pair.server, pair.client}}) {
            for (;;) {
                const std::uint8_t* bytes = nullptr;
                auto n = nghttp2_session_mem_send(from, &bytes);
                if (n <= 0) break;
                moved = true;
                if (nghttp2_session_mem_recv(to, bytes, static_cast<std::size_t>(n)) < 0) return;
            }
        }
        if (!moved) return;
    }
}

void run_pair(const Input& input) {
    Pair pair;
    pair.input = &input;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, server_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, server_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, server_frame_recv);
    nghttp2_session_server_new(&pair.server, callbacks, &pair);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, client_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, client_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, client_stream_close);
    nghttp2_session_client_new(&pair.client, callbacks, &pair);
    nghttp2_session_callbacks_del(callbacks);

    nghttp2_submit_settings(pair.server, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_submit_settings(pair.client, NGHTTP2_FLAG_NONE, nullptr, 0);
    auto nva = name_values(input.request);
    const bool submitted = nghttp2_submit_request(pair.client, nullptr, nva.data(), nva.size(), nullptr, nullptr) == 1;
    if (submitted) exchange(pair);

    if (pair.head) {
        std::size_t bytes = 0;
        for (const auto& [name, value] : pair.delivered) bytes += name.size() + value.size() + 32;
        check(pair.head->field_bytes == bytes);
        check(pair.refused == (bytes > input.limit));
    }
    if (pair.request_complete) {
        const auto& head = *pair.head;
        check(head.field_bytes <= input.limit);
        // nghttp2's client lower-cases names as it sends them.
        Fields sent;
        for (const auto& [name, value] : input.request) sent.emplace_back(qvn::ascii::lower(name), value);
        Fields regular;
        std::optional<std::string> method;
        std::optional<std::string> path;
        for (const auto& [name, value] : sent) {
            if (name == ":method" && !method) method = value;
            else if (name == ":path" && !path) path = value;
        }
        for (const auto& [name, value] : pair.delivered) {
            if (!name.empty() && name.front() != ':') regular.emplace_back(name, value);
        }
        check(head.method == method.value_or(""));
        check(head.path == path.value_or(""));  // CONNECT has none
        Fields taken;
        for (const auto& h : head.headers) taken.emplace_back(h.name, h.value);
        check(taken == regular);
        check(is_subsequence(taken, sent));
        check_declared_length(head.headers);

        // The client accepts the response as it was sent: every field, and no reset.
        check(pair.response_complete);
        check(pair.response_received == pair.response_sent);
        check(pair.client_close == std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    }
    nghttp2_session_del(pair.client);
    nghttp2_session_del(pair.server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 16384) return 0;
    const Input input = split(std::string_view(reinterpret_cast<const char*>(data), size));

    check_declared_length(to_headers(input.request));
    check_declared_length(to_headers(input.response));
    const Headers response = to_headers(input.response);
    check_response_fields(input.status, input.response, qvn::http::h2_response_fields(input.status, response));

    run_pair(input);
    return 0;
}
