// multipart/form-data request bodies, read as they arrive: a parser fed bytes in any split that
// yields each part's head and then its content piece by piece, under a bound on the whole body
// and on every part's header block, and a reader that drives it from a request body.
#pragma once
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::http::multipart {

struct Limits {
    // The whole body as sent (preamble and epilogue included); one byte more is `too_large`.
    std::uint64_t body = std::numeric_limits<std::uint64_t>::max();
    // One part's header block (from the end of its delimiter line to its empty line), and the
    // padding after a delimiter; beyond it the body is `malformed`.
    std::size_t head = 16 * 1024;
    // Header lines of one part.
    std::size_t header_lines = 32;
};

enum class ErrorKind : std::uint8_t {
    too_large,  // the body passed its limit (or declared a length beyond it)
    malformed,  // the framing or a part's head is invalid, or a head passed its bound
    truncated,  // the body ended before its closing delimiter
    failed,     // the body could not be read (the connection broke); the reader only
    timed_out,  // the body had not arrived by the request's body deadline; the reader only
    no_room,    // no room for the body within the process's bound came in time; the reader only
};

// What a part's headers say of it.
struct PartHead {
    std::optional<std::string> name;      // the Content-Disposition "name" parameter
    std::optional<std::string> filename;  // its "filename" parameter
    // The part's Content-Type as sent (trimmed), only when it parses as a media type with
    // parameters.
    std::optional<std::string> content_type;
};

// The boundary of a multipart/form-data Content-Type: its "boundary" parameter (the name in any
// letter case) as a token or a quoted string of 1 to 70 characters. None for another media type,
// without the parameter, or when it is empty, too long or its quotes are not closed.
std::optional<std::string> boundary_of(std::string_view content_type);

// The incremental parser (no I/O). Feed bytes, then take steps until it needs more.
class Parser {
public:
    enum class Step : std::uint8_t {
        need_more,  // every byte fed so far is used: feed more, or finish
        part,       // a part begins: head() describes it
        data,       // a piece of the current part's content: data()
        part_end,   // the current part's content ended
        end,        // the closing delimiter was read; nothing follows
        error,      // error() tells why; every later step is the same error
    };

    Parser(std::string boundary, Limits limits = {});

    // Adds body bytes. Bytes beyond the body limit make the next step the too_large error.
    void feed(std::string_view bytes);
    // No more bytes will come: a body without its closing delimiter is truncated.
    void finish();
    bool finished() const { return finished_; }

    Step next();
    const PartHead& head() const { return head_; }
    // Valid until the next feed().
    std::string_view data() const { return data_; }
    ErrorKind error() const { return error_; }
    std::uint64_t fed() const { return fed_; }

private:
    enum class State : std::uint8_t { preamble, after_delimiter, headers, content, end, error };

    Step fail(ErrorKind kind);
    Step read_headers();
    bool header_line(std::string_view line);

    std::string delimiter_;  // CR LF "--" boundary
    Limits limits_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t head_used_ = 0;
    std::size_t lines_ = 0;
    std::uint64_t fed_ = 0;
    bool finished_ = false;
    bool saw_disposition_ = false;
    bool saw_content_type_ = false;
    State state_ = State::preamble;
    ErrorKind error_ = ErrorKind::malformed;
    PartHead head_;
    std::string_view data_;
};

// The parser over a request body, pulled as the caller takes parts and pieces. The request
// must outlive the reader; an abandoned reader leaves the rest of the body unread.
class Reader {
public:
    // Nothing when the request's Content-Type names no usable boundary.
    static std::optional<Reader> open(Request& request, Limits limits);

    Reader(Request& request, std::string boundary, Limits limits);

    // The next part's head, skipping what is left of the current part; nothing after the
    // closing delimiter.
    boost::asio::awaitable<std::expected<std::optional<PartHead>, ErrorKind>> next_part();
    // The next piece of the current part's content (valid until the next call); nothing at its end.
    boost::asio::awaitable<std::expected<std::optional<std::string_view>, ErrorKind>> next_chunk();

private:
    // Feeds the parser the next piece of the body (or its end).
    boost::asio::awaitable<std::expected<void, ErrorKind>> pull();

    Request* request_;
    Parser parser_;
    bool in_part_ = false;
    bool declared_too_large_ = false;
};

}  // namespace qvn::http::multipart
