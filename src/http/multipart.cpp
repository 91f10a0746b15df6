/*
 * Splits a multipart/form-data body into part heads and content pieces without holding the whole
 * body. The boundary is taken from the Content-Type and becomes the delimiter that the parser
 * searches for in its buffer. The parser is a state machine: feed() appends bytes, next() consumes
 * them from `pos_` and returns one step, and need_more asks for another feed() or for finish().
 * The reader runs that loop over a request, calling pull() on need_more, and `in_part_` keeps
 * next_chunk() from running into the following part.
 */
#include "http/multipart.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/headers.hpp"

#include <algorithm>
#include <utility>

namespace qvn::http::multipart {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kFormData = "multipart/form-data";
constexpr std::size_t kBoundaryMaxLength = 70;
// The most one pull asks of the connection.
constexpr std::size_t kPiece = 64 * 1024;
// Consumed bytes are dropped from the buffer once they are this many (or half of it).
constexpr std::size_t kCompactAt = 64 * 1024;

// Printable ASCII without blanks or separators. Bytes from 0x80 up fail, so a value holding them
// has to be quoted.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_blank(text[at])) ++at;
}

// A header parameter list after its leading value: `; name=value` pairs, each value a token or
// a quoted string (a backslash keeps the quote or backslash after it; any other backslash is
// itself). Calls `take(name, value)` for each; false when the list does not parse.
template <class Take>
bool read_parameters(std::string_view text, std::size_t at, Take take) {
    // Each pass starts just after a value, so only blanks, a ';' or the end may stand here. Text
    // such as `form-data name=a` fails because a parameter needs its ';' first.
    for (;;) {
        skip_blanks(text, at);
        if (at == text.size()) return true;
        if (text[at] != ';') return false;
        ++at;
        skip_blanks(text, at);
        if (at == text.size()) return true;  // a trailing ';' is tolerated
        const std::size_t name_start = at;
        while (at < text.size() && is_token_char(text[at]) && text[at] != '=') ++at;
        const std::string_view name = text.substr(name_start, at - name_start);
        if (name.empty()) return false;
        skip_blanks(text, at);
        if (at == text.size() || text[at] != '=') return false;
        ++at;
        skip_blanks(text, at);
        std::string value;
        if (at < text.size() && text[at] == '"') {
            bool closed = false;
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                // Keeping other backslashes lets a Windows path through: `"C:\dir\a.txt"` stays as
                // written, while `"a\"b"` becomes `a"b`.
                if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
                    value += text[++at];
                } else if (c == '"') {
                    closed = true;
                    ++at;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return false;
        } else {
            const std::size_t value_start = at;
            while (at < text.size() && is_token_char(text[at])) ++at;
            value = std::string(text.substr(value_start, at - value_start));
            // An unquoted value must have at least one character; a quoted one may be empty, so
            // `name=""` yields an empty name.
            if (value.empty()) return false;
        }
        if (!take(name, std::move(value))) return false;
    }
}

// "type/subtype" followed by parameters.
bool is_media_type(std::string_view text) {
    // `text/plain; charset=utf-8` passes: both sides of the slash are tokens and the parameters
    // parse. `text/plain x` fails, as read_parameters() finds no ';' before the x.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::size_t end = slash + 1;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (!is_token(text.substr(0, slash)) || end == slash + 1) return false;
    return read_parameters(text, end, [](std::string_view, std::string) { return true; });
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
    // The size test comes first so that substr compares a full-length prefix. A longer subtype
    // such as multipart/form-data-x passes this test but is refused below, where the text before
    // the first ';' must be blank.
    if (content_type.size() < kFormData.size() || !ascii::iequals(content_type.substr(0, kFormData.size()), kFormData))
        return std::nullopt;
    const std::string_view rest = content_type.substr(kFormData.size());
    std::size_t at = rest.find(';');
    // Only parameters may follow the media type.
    if (at == std::string_view::npos || !ascii::trim_blanks(rest.substr(0, at)).empty()) return std::nullopt;
    ++at;
    while (at < rest.size()) {
        // One parameter, up to the next ';' outside quotes: "name=value", the value a quoted
        // string (nothing but blanks after its closing quote) or the trimmed text.
        const std::size_t equals = rest.find_first_of("=;", at);
        // A parameter without '=' is skipped. Moving past its ';', or to the end of the text,
        // makes each pass advance.
        if (equals == std::string_view::npos || rest[equals] == ';') {
            at = equals == std::string_view::npos ? rest.size() : equals + 1;
            continue;
        }
        const std::string_view name = ascii::trim_blanks(rest.substr(at, equals - at));
        std::size_t i = equals + 1;
        skip_blanks(rest, i);
        std::string value;
        bool valid = true;
        std::size_t end = 0;
        if (i < rest.size() && rest[i] == '"') {
            bool closed = false;
            for (++i; i < rest.size(); ++i) {
                // Here a backslash takes the next character literally whatever it is, unlike in
                // read_parameters().
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    value += rest[++i];
                } else if (rest[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value += rest[i];
                }
            }
            // The search starts after the closing quote, so a ';' inside the quotes stays part of
            // the value. An unclosed quote leaves i at the end, find returns npos, and min turns
            // that into the size.
            end = std::min(rest.find(';', i), rest.size());
            valid = closed && ascii::trim_blanks(rest.substr(i, end - i)).empty();
        } else {
            end = std::min(rest.find(';', i), rest.size());
            value = std::string(ascii::trim_blanks(rest.substr(i, end - i)));
        }
        at = end == rest.size() ? end : end + 1;
        if (!ascii::iequals(name, "boundary")) continue;
        // The first boundary parameter decides: a bad one gives no boundary even if a good one
        // follows. Faults in the quoting of other parameters are passed over.
        if (!valid || value.empty() || value.size() > kBoundaryMaxLength) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Parser::Parser(std::string boundary, Limits limits) : delimiter_("\r\n--" + boundary), limits_(limits) {
    // The first delimiter may open the body without a line break before it.
    buffer_ = "\r\n";
}

void Parser::feed(std::string_view bytes) {
    if (finished_) return;
    // The view points into `buffer_`, which the erase and append below may move or reallocate.
    data_ = {};
    // Subtracting from the limit avoids the overflow that adding to `fed_` could cause. With a
    // limit of 10 and 8 bytes fed, a piece of 3 exceeds the remaining 2, and none of it is stored.
    if (bytes.size() > limits_.body - std::min(fed_, limits_.body)) {
        fed_ = limits_.body;
        if (state_ != State::end) fail(ErrorKind::too_large);
        return;
    }
    fed_ += bytes.size();
    // Bytes after the closing delimiter count towards the limit but are not kept.
    if (state_ == State::end || state_ == State::error) return;
    // Erasing shifts the unread tail to the front, so it waits until enough bytes are consumed.
    // With `pos_` at 30 of 50 bytes it erases and moves 20; at 10 of 50 it leaves the buffer
    // alone.
    if (pos_ >= kCompactAt || (pos_ > 0 && pos_ * 2 >= buffer_.size())) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

void Parser::finish() { finished_ = true; }

// Makes the error permanent and frees the buffer, since no later step reads it. Callers have
// already cleared `data_`, so no view is left into the freed storage.
Parser::Step Parser::fail(ErrorKind kind) {
    state_ = State::error;
    error_ = kind;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = 0;
    return Step::error;
}

// Runs until there is a step to report; changes of state that the caller need not see just
// continue the loop. Each place that would return need_more first checks `finished_`, so after
// finish() the result is truncated instead of a request for bytes that cannot come.
Parser::Step Parser::next() {
    data_ = {};
    for (;;) {
        const std::string_view held = std::string_view(buffer_).substr(pos_);
        switch (state_) {
            case State::error:
                return Step::error;
            case State::end:
                return Step::end;
            case State::preamble: {
                // For the boundary "X" the delimiter is the 5 bytes CR LF "--X". If 12 bytes hold
                // no match, 8 are dropped and 4 stay, since a delimiter split between two feeds
                // can have at most 4 of its bytes here.
                const std::size_t found = held.find(delimiter_);
                if (found == std::string_view::npos) {
                    // Only a tail that could begin a delimiter is kept.
                    if (held.size() >= delimiter_.size()) pos_ += held.size() - (delimiter_.size() - 1);
                    if (finished_) return fail(ErrorKind::truncated);
                    return Step::need_more;
                }
                pos_ += found + delimiter_.size();
                state_ = State::after_delimiter;
                head_used_ = 0;
                continue;
            }
            case State::after_delimiter: {
                // Two bytes are needed to tell the closing "--" from padding or a line break.
                if (held.size() < 2) {
                    if (finished_) return fail(ErrorKind::truncated);
                    return Step::need_more;
                }
                if (held.substr(0, 2) == "--") {
                    pos_ += 2;
                    state_ = State::end;
                    buffer_.clear();
                    buffer_.shrink_to_fit();
                    pos_ = 0;
                    return Step::end;
                }
                // Transport padding, then the line break.
                std::size_t at = 0;
                while (at < held.size() && is_blank(held[at])) ++at;
                // Bounds the blanks, which would otherwise pile up in the buffer while the line
                // break is awaited. The bound is tested before more input is requested.
                if (head_used_ + at > limits_.head) return fail(ErrorKind::malformed);
                // `pos_` has not moved yet, so a line break split between feeds is looked at again
                // from the start of the padding.
                if (at + 2 > held.size()) {
                    if (finished_) return fail(ErrorKind::truncated);
                    return Step::need_more;
                }
                if (held.substr(at, 2) != "\r\n") return fail(ErrorKind::malformed);
                pos_ += at + 2;
                head_used_ = 0;
                lines_ = 0;
                // The previous part's head stays readable through head() until this point. The two
                // flags are cleared with it, because duplicate headers are refused per part.
                head_ = PartHead{};
                saw_disposition_ = false;
                saw_content_type_ = false;
                state_ = State::headers;
                continue;
            }
            case State::headers: {
                const Step step = read_headers();
                // Step::part means that the empty line was consumed and content starts at `pos_`.
                // The other results leave the state at headers, except an error, which fail() has
                // already set.
                if (step != Step::part) return step;
                state_ = State::content;
                return Step::part;
            }
            case State::content: {
                const std::size_t found = held.find(delimiter_);
                // A delimiter at the very front ends the content, and an empty part reaches this
                // without any data step. When it lies further in, the bytes before it go out as
                // data first and the next call comes back here.
                if (found == 0) {
                    pos_ += delimiter_.size();
                    state_ = State::after_delimiter;
                    head_used_ = 0;
                    return Step::part_end;
                }
                std::size_t safe = found;
                if (found == std::string_view::npos) {
                    // With the 5-byte delimiter CR LF "--X" and "hello" CR LF held, 7 - 4 gives 3.
                    // The scan below moves on to the CR at 5, so "hello" goes out and CR LF waits.
                    // Without a CR in the tail, all held bytes go out.
                    safe = held.size() >= delimiter_.size() ? held.size() - (delimiter_.size() - 1) : 0;
                    // The kept tail needs only to be a possible start of the delimiter.
                    while (safe < held.size() && held[safe] != '\r') ++safe;
                }
                // Nothing can be released: the held bytes are none, or begin with a CR that may
                // open a delimiter. At the end of the body that means the delimiter never came.
                if (safe == 0) {
                    if (finished_) return fail(ErrorKind::truncated);
                    return Step::need_more;
                }
                // The piece is a view into `buffer_`, not a copy. Advancing `pos_` leaves those
                // bytes in place until a later feed() drops them.
                data_ = held.substr(0, safe);
                pos_ += safe;
                return Step::data;
            }
        }
    }
}

Parser::Step Parser::read_headers() {
    for (;;) {
        const std::string_view held = std::string_view(buffer_).substr(pos_);
        // The allowance covers the whole block, line breaks included. With a limit of 16 and a
        // first line of 10 characters, 12 bytes are used and the next CR LF must lie within the
        // following 4.
        const std::size_t room = limits_.head - std::min(head_used_, limits_.head);
        const std::size_t eol = held.substr(0, std::min(held.size(), room)).find("\r\n");
        if (eol == std::string_view::npos) {
            // Once the held bytes fill the room without a line break, more input could not help.
            // This check comes before need_more so that an endless line is not buffered.
            if (held.size() >= room) return fail(ErrorKind::malformed);
            if (finished_) return fail(ErrorKind::truncated);
            return Step::need_more;
        }
        const std::string_view line = held.substr(0, eol);
        // Each line is consumed once complete, so after need_more the loop resumes at the
        // unfinished line with the counts kept. `line` remains valid, as the buffer itself is not
        // changed here.
        pos_ += eol + 2;
        head_used_ += eol + 2;
        if (line.empty()) return Step::part;
        if (++lines_ > limits_.header_lines) return fail(ErrorKind::malformed);
        if (!header_line(line)) return fail(ErrorKind::malformed);
    }
}

bool Parser::header_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    // A line folded onto the one before, or a name with blanks, is not a header of this body.
    if (!valid_header_name(name)) return false;
    const std::string_view value = ascii::trim_blanks(line.substr(colon + 1));
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    if (ascii::iequals(name, "content-disposition")) {
        // A second Content-Disposition makes the part malformed instead of leaving it open which
        // one counts.
        if (saw_disposition_) return false;
        saw_disposition_ = true;
        std::size_t at = 0;
        while (at < value.size() && is_token_char(value[at])) ++at;
        if (at == 0) return false;
        const bool read = read_parameters(value, at, [this](std::string_view key, std::string text) {
            std::optional<std::string>* slot = nullptr;
            if (ascii::iequals(key, "name")) slot = &head_.name;
            if (ascii::iequals(key, "filename")) slot = &head_.filename;
            // Unknown parameters are accepted and ignored, and for a repeated name or filename the
            // first value stays.
            if (slot == nullptr || slot->has_value()) return true;
            // Returning false stops read_parameters(), so a name or filename that is not valid
            // UTF-8 makes the body malformed.
            if (!utf8::valid(text)) return false;
            *slot = std::move(text);
            return true;
        });
        return read;
    }
    if (ascii::iequals(name, "content-type")) {
        if (saw_content_type_) return false;
        saw_content_type_ = true;
        // A value that does not parse is left out of the head without failing the part.
        if (is_media_type(value)) head_.content_type = std::string(value);
    }
    return true;
}

std::optional<Reader> Reader::open(Request& request, Limits limits) {
    auto content_type = request.headers().first("content-type");
    auto boundary = content_type ? boundary_of(*content_type) : std::nullopt;
    if (!boundary) return std::nullopt;
    return std::optional<Reader>(std::in_place, request, std::move(*boundary), limits);
}

Reader::Reader(Request& request, std::string boundary, Limits limits)
    : request_(&request), parser_(std::move(boundary), limits) {
    // The declared length is only noted here. The first pull() reports it, so the caller gets
    // too_large from next_part() before any body byte is read.
    const auto declared = request.content_length();
    declared_too_large_ = declared && *declared > limits.body;
}

asio::awaitable<std::expected<void, ErrorKind>> Reader::pull() {
    if (declared_too_large_) co_return std::unexpected(ErrorKind::too_large);
    if (parser_.finished()) co_return std::expected<void, ErrorKind>();
    auto piece = co_await request_->read_chunk(kPiece);
    // Failures to read are returned straight to the caller and do not change the parser's state.
    if (!piece) {
        co_return std::unexpected(piece.error() == BodyError::invalid     ? ErrorKind::malformed
                                  : piece.error() == BodyError::too_large ? ErrorKind::too_large
                                  : piece.error() == BodyError::timed_out ? ErrorKind::timed_out
                                  : piece.error() == BodyError::no_room   ? ErrorKind::no_room
                                                                          : ErrorKind::failed);
    }
    // An empty optional marks the end of the body. The parser has to be told, so that its next
    // step can report truncated if the closing delimiter is still missing.
    if (!*piece) {
        parser_.finish();
    } else {
        parser_.feed(**piece);
    }
    co_return std::expected<void, ErrorKind>();
}

// Takes parser steps until a head, the end or an error. Data steps of a part that was left early
// are dropped, but their bytes are still read from the request and count towards the limit.
asio::awaitable<std::expected<std::optional<PartHead>, ErrorKind>> Reader::next_part() {
    for (;;) {
        switch (parser_.next()) {
            case Parser::Step::need_more: {
                auto pulled = co_await pull();
                if (!pulled) co_return std::unexpected(pulled.error());
                break;
            }
            case Parser::Step::part:
                in_part_ = true;
                // Copies the head, so it outlives the parser moving on to the next part.
                co_return std::optional<PartHead>(parser_.head());
            case Parser::Step::data:
                break;  // what is left of a part not read to its end
            case Parser::Step::part_end:
                in_part_ = false;
                break;
            case Parser::Step::end:
                in_part_ = false;
                co_return std::optional<PartHead>();
            case Parser::Step::error:
                co_return std::unexpected(parser_.error());
        }
    }
}

asio::awaitable<std::expected<std::optional<std::string_view>, ErrorKind>> Reader::next_chunk() {
    // After part_end the parser stands before the next head. Without this test another call would
    // consume that head and next_part() would miss it.
    if (!in_part_) co_return std::optional<std::string_view>();
    for (;;) {
        switch (parser_.next()) {
            case Parser::Step::need_more: {
                auto pulled = co_await pull();
                if (!pulled) co_return std::unexpected(pulled.error());
                break;
            }
            case Parser::Step::data:
                co_return std::optional<std::string_view>(parser_.data());
            // Only part_end can come up while content is being read; the other two labels complete
            // the switch and end the part in the same way.
            case Parser::Step::part_end:
            case Parser::Step::part:
            case Parser::Step::end:
                in_part_ = false;
                co_return std::optional<std::string_view>();
            case Parser::Step::error:
                co_return std::unexpected(parser_.error());
        }
    }
}

}  // namespace qvn::http::multipart
