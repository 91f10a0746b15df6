/*
 * Puts a value type over libcurl's URL handle and gives response headers and client errors their
 * lookups. Parsing sets the text on a fresh handle, then percent-encodes high bytes in path and
 * query, so what the accessors read there is what goes on the request line. The accessors defined
 * here cache nothing: they ask the handle again and return strings of their own. A moved-from URL
 * holds a null handle, which reads as absent parts.
 */
#include "upstream/http.hpp"

#include "base/ascii.hpp"
#include "base/percent.hpp"

#include <curl/curl.h>

#include <boost/system/error_code.hpp>

#include <charconv>

namespace qvn::upstream::http {

namespace {

// curl_url_get hands out a string the caller must release with curl_free. The destructor does that
// even when copying the text throws; a copy of this holder would free it twice.
struct CurlText {
    char* text = nullptr;
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(text); }
};

// A null handle, an absent part and a curl failure all come out as nothing, so callers cannot tell
// them apart.
std::optional<std::string> url_part(Curl_URL* handle, CURLUPart part, unsigned int flags = 0) {
    if (handle == nullptr) return std::nullopt;
    CurlText out;
    if (curl_url_get(handle, part, &out.text, flags) != CURLUE_OK || out.text == nullptr) return std::nullopt;
    return std::string(out.text);
}

// Bytes above 0x7F in a path or query are sent percent-encoded, as a browser's URL parser
// would; curl would otherwise put them on the request line raw.
bool reencode_part(Curl_URL* handle, CURLUPart part) {
    auto text = url_part(handle, part);
    // An absent part, such as a missing query, needs no encoding and counts as success.
    if (!text) return true;
    bool high = false;
    for (unsigned char c : *text) high = high || c >= 0x80;
    if (!high) return true;
    std::string encoded;
    for (unsigned char c : *text) {
        // Escapes already in the text stay as they are, since "%" is below 0x80: "%20" does not
        // become "%2520". A two-byte UTF-8 letter gives two escapes.
        if (c >= 0x80) percent::append_escape(encoded, c);
        else encoded += static_cast<char>(c);
    }
    return curl_url_set(handle, part, encoded.c_str(), 0) == CURLUE_OK;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
    // curl_url_set reads a C string: an embedded NUL would silently cut the text.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("the URL holds a NUL byte");
    Curl_URL* handle = curl_url();
    if (handle == nullptr) return std::unexpected("out of memory");
    // A string_view need not end in a NUL, which curl relies on.
    std::string owned(text);
    // Without flags curl guesses no scheme, so a bare "host/path" is an error.
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, owned.c_str(), 0);
    // No Url owns the handle until the final return, so a failure return from here on has to free
    // it.
    if (rc != CURLUE_OK) {
        curl_url_cleanup(handle);
        return std::unexpected(std::string("the URL is not valid: ") + curl_url_strerror(rc));
    }
    if (!reencode_part(handle, CURLUPART_PATH) || !reencode_part(handle, CURLUPART_QUERY)) {
        curl_url_cleanup(handle);
        return std::unexpected("the URL is not valid: its path or query cannot be encoded");
    }
    // No "#" can stand anywhere in a URL but at the start of its fragment.
    return Url(handle, text.find('#') != std::string_view::npos);
}

Url::Url(Url&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), had_fragment_(other.had_fragment_) {}

Url& Url::operator=(Url&& other) noexcept {
    // Without this check a self-move would free the handle and then keep the dangling pointer.
    if (this != &other) {
        curl_url_cleanup(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        had_fragment_ = other.had_fragment_;
    }
    return *this;
}

// The handle is duplicated, so the two objects can be changed and destroyed independently.
Url::Url(const Url& other)
    : handle_(other.handle_ ? curl_url_dup(other.handle_) : nullptr), had_fragment_(other.had_fragment_) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        curl_url_cleanup(handle_);
        handle_ = other.handle_ ? curl_url_dup(other.handle_) : nullptr;
        had_fragment_ = other.had_fragment_;
    }
    return *this;
}

Url::~Url() { curl_url_cleanup(handle_); }

std::string Url::scheme() const { return url_part(handle_, CURLUPART_SCHEME).value_or(""); }
std::string Url::user() const { return url_part(handle_, CURLUPART_USER).value_or(""); }
std::string Url::password() const { return url_part(handle_, CURLUPART_PASSWORD).value_or(""); }
std::string Url::host() const { return url_part(handle_, CURLUPART_HOST).value_or(""); }

// The conversion applies to the returned text; the handle keeps the name as written.
std::optional<std::string> Url::ascii_host() const { return url_part(handle_, CURLUPART_HOST, CURLU_PUNYCODE); }

std::optional<std::string> Url::explicit_port() const { return url_part(handle_, CURLUPART_PORT); }

std::optional<std::uint16_t> Url::effective_port() const {
    // With this flag curl fills in the scheme's port, 443 for https, when the URL writes none.
    auto text = url_part(handle_, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!text) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be digits, and the range check comes before the cast, which would turn
    // 65536 into port 0.
    if (ec != std::errc() || end != text->data() + text->size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string Url::text() const { return url_part(handle_, CURLUPART_URL).value_or(""); }
std::optional<std::string> Url::path() const { return url_part(handle_, CURLUPART_PATH); }
std::optional<std::string> Url::query() const { return url_part(handle_, CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return url_part(handle_, CURLUPART_FRAGMENT); }

std::optional<asio::ip::address> ip_literal(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // Brackets alone, as in "[]", leave nothing to read.
    if (host.empty()) return std::nullopt;
    // The error_code overload keeps an ordinary host name, an expected input here, from throwing.
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return address;
}

void Headers::append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// The pieces are joined by one space: "a" continued by "b" reads "a b".
void Headers::extend_last(std::string_view more) {
    if (entries_.empty()) return;
    entries_.back().second += ' ';
    entries_.back().second.append(more);
}

// The view points into the stored entry, so it must not outlive this object or a later change to
// it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (ascii::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : entries_) {
        if (ascii::iequals(key, name)) out.emplace_back(value);
    }
    return out;
}

// The mark may sit at any depth of the chain, so looking at the outermost cause would not be
// enough.
bool HttpError::has_connect_cause() const {
    for (const auto& cause : causes) {
        if (cause.connect) return true;
    }
    return false;
}

std::string HttpError::describe() const {
    std::string out;
    for (const auto& cause : causes) {
        if (!out.empty()) out += ": ";
        out += cause.text;
    }
    return out;
}

}  // namespace qvn::upstream::http
