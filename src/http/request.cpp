#include "http/request.hpp"

#include "base/ascii.hpp"
#include "rt/race.hpp"

#include <algorithm>
#include <initializer_list>

namespace qvn::http {

namespace {
constexpr std::size_t kReadPiece = 64 * 1024;
// The least room an undeclared body reserves at a time.
constexpr std::uint64_t kRoomStep = 1024 * 1024;

// Whether a raced read ended by its deadline: the race's timer won, or the read's own
// cancellation ended it with an error just before the timer's turn.
template <class T>
bool ended_by_deadline(const std::optional<std::expected<T, BodyError>>& raced, rt::Instant deadline) {
    return !raced || (!*raced && raced->error() == BodyError::failed && rt::Clock::now() >= deadline);
}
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
    if (!bounded()) co_return co_await read_piece(want);
    auto raced = co_await rt::with_deadline(read_piece(want), body_deadline_);
    co_return ended_by_deadline(raced, body_deadline_) ? std::unexpected(late_error()) : std::move(*raced);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(std::size_t limit) {
    if (!bounded()) co_return co_await read_whole(limit);
    // One race for the whole read: a declared length over the limit is still refused at once.
    auto raced = co_await rt::with_deadline(read_whole(limit), body_deadline_);
    co_return ended_by_deadline(raced, body_deadline_) ? std::unexpected(late_error()) : std::move(*raced);
}

BodyError Request::late_error() const { return waiting_for_room_ ? BodyError::no_room : BodyError::timed_out; }

boost::asio::awaitable<std::expected<void, BodyError>> Request::make_room(std::uint64_t total) {
    if (!budget_ || held_bytes_ >= total || (body_ && body_->arrived())) co_return std::expected<void, BodyError>();
    // A declared length is reserved whole at once (two uploads never each hold half of what
    // both need); an undeclared one grows by doubling.
    // (A declared body never brings more than its length, whatever a read asks for.)
    std::uint64_t target = 0;
    if (auto declared = body_ ? body_->content_length() : std::nullopt) target = *declared;
    else target = std::max({total, kRoomStep, 2 * static_cast<std::uint64_t>(held_bytes_)});
    // A body larger than the whole bound may hold all of it, no more.
    target = std::min<std::uint64_t>(target, budget_->capacity());
    if (target <= held_bytes_) co_return std::expected<void, BodyError>();
    const auto more = static_cast<std::size_t>(target - held_bytes_);
    waiting_for_room_ = true;
    auto permit = co_await budget_->acquire_until(body_deadline_, more);
    waiting_for_room_ = false;
    if (!permit) co_return std::unexpected(BodyError::no_room);
    held_.push_back(std::move(*permit));
    held_bytes_ = static_cast<std::size_t>(target);
    co_return std::expected<void, BodyError>();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Request::read_piece(std::size_t max_bytes) {
    auto room = co_await make_room(read_bytes_ + max_bytes);
    if (!room) co_return std::unexpected(room.error());
    auto piece = co_await body_->next(max_bytes);
    if (piece && *piece) read_bytes_ += (*piece)->size();
    co_return piece;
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
        auto piece = co_await read_piece(want);
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return out;
        if ((*piece)->size() > room) co_return std::unexpected(BodyError::too_large);
        out.append(**piece);
    }
}

}  // namespace qvn::http
