#include "http/request.hpp"

#include "base/ascii.hpp"
#include "rt/race.hpp"

#include <algorithm>

namespace qvn::http {

namespace {
constexpr std::size_t kReadPiece = 64 * 1024;
}

Request::Request(std::string method, std::string target, Headers headers, std::shared_ptr<BodySource> body, Peer peer,
                 int version)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      peer_(std::move(peer)),
      version_(version) {}

std::string_view Request::path() const {
    std::string_view t = target_;
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target_;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

bool Request::is_websocket_upgrade() const {
    if (version_ != 11 || method_ != "GET") return false;
    auto connection = headers_.all("connection");
    bool upgrade_token = std::any_of(connection.begin(), connection.end(), [](auto v) { return has_token(v, "upgrade"); });
    auto upgrade = headers_.first("upgrade");
    auto version = headers_.first("sec-websocket-version");
    auto key = headers_.first("sec-websocket-key");
    if (!upgrade_token || !upgrade || !has_token(*upgrade, "websocket")) return false;
    if (!version || *version != "13") return false;
    // 16 random bytes in Base64: 22 characters and "==".
    if (!key) return false;
    std::string_view k = ascii::trim_blanks(*key);
    return k.size() == 24 && k.substr(22) == "==";
}

std::optional<std::uint64_t> Request::content_length() const {
    return body_ ? body_->content_length() : std::optional<std::uint64_t>(0);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Request::read_chunk(std::size_t max_bytes) {
    if (!body_) co_return std::optional<std::string>();
    const std::size_t want = std::max<std::size_t>(max_bytes, 1);
    if (!bounded()) co_return co_await body_->next(want);
    auto raced = co_await rt::with_deadline(body_->next(want), body_deadline_);
    // A read cut off by the deadline's cancellation may end with an error of its own first.
    if (!raced || (!*raced && raced->error() == BodyError::failed && rt::Clock::now() >= body_deadline_))
        co_return std::unexpected(BodyError::timed_out);
    co_return std::move(*raced);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(std::size_t limit) {
    if (!bounded()) co_return co_await read_whole(limit);
    // One race for the whole read: a declared length over the limit is still refused at once.
    auto raced = co_await rt::with_deadline(read_whole(limit), body_deadline_);
    if (!raced || (!*raced && raced->error() == BodyError::failed && rt::Clock::now() >= body_deadline_))
        co_return std::unexpected(BodyError::timed_out);
    co_return std::move(*raced);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_whole(std::size_t limit) {
    std::string out;
    if (!body_) co_return out;
    if (auto declared = body_->content_length()) {
        if (*declared > limit) co_return std::unexpected(BodyError::too_large);
        // Grow with what arrives: a declared length alone reserves little.
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(*declared), 1024 * 1024));
    }
    for (;;) {
        // Ask for one byte beyond the limit so an oversized body is seen without holding it.
        std::size_t room = limit - out.size();
        std::size_t want = room >= kReadPiece ? kReadPiece : room + 1;
        auto piece = co_await body_->next(want);
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return out;
        if ((*piece)->size() > room) co_return std::unexpected(BodyError::too_large);
        out.append(**piece);
    }
}

}  // namespace qvn::http
