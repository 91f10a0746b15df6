// The streaming multipart/form-data parser: the same parts from every split of a body, the
// framing it accepts and refuses, its bounds with their error kinds, the boundary of a
// Content-Type, and the reader driving it from a request body.
#include "http/multipart.hpp"

#include "http/body.hpp"
#include "http/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::http::multipart {
namespace multipart_test {

namespace asio = boost::asio;

// The names end up in the expected strings of the tests, so a renamed kind must be changed there
// too. The switch has no default, which lets a compiler with the usual warnings point out an
// enumerator added later; the return after it covers a value outside the enumeration.
std::string kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::too_large:
            return "too_large";
        case ErrorKind::malformed:
            return "malformed";
        case ErrorKind::truncated:
            return "truncated";
        case ErrorKind::failed:
            return "failed";
        case ErrorKind::timed_out:
            return "timed_out";
        case ErrorKind::no_room:
            return "no_room";
    }
    return "?";
}

// Every step in one line: "[name|filename|type]" for a part head ("-" for an absent value), its
// content, "/" at its end, "." at the body's end, "!kind" for an error.
std::string describe_head(const PartHead& head) {
    // An absent value and a present but empty one stay distinguishable: "-" against nothing
    // between the bars. A value that is itself "-" would look absent, so the cases avoid it.
    auto or_dash = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    return "[" + or_dash(head.name) + "|" + or_dash(head.filename) + "|" + or_dash(head.content_type) + "]";
}

// Runs the parser over the body cut at the given offsets.
std::string parse_split(std::string_view body, const std::vector<std::size_t>& cuts, Limits limits = {},
                        std::string boundary = "XyZ") {
    // Drives the parser by its own requests: next() is called until it asks for more, and only
    // then is a piece fed. The offsets in cuts must ascend and stay within the body, since until -
    // at is unsigned. With the body "abcdef" and cuts {2, 4} the pieces are "ab", "cd" and "ef";
    // two equal cuts feed an empty piece in between.
    Parser parser(std::move(boundary), limits);
    std::string out;
    std::size_t at = 0;
    std::size_t cut = 0;
    // Leaves only through end or error, so a parser that kept asking for more after finish() would
    // hang the test rather than fail it.
    for (;;) {
        const auto step = parser.next();
        switch (step) {
            case Parser::Step::need_more:
                // Once all bytes are fed, the end has to be announced; this is what turns an
                // incomplete body into a truncated error instead of a further request. An empty
                // body comes here at the first request without any feed.
                if (at == body.size()) {
                    parser.finish();
                } else {
                    // When the cuts are used up, the rest of the body goes in as one last piece,
                    // so a list of cuts need not name the body's length.
                    const std::size_t until = cut < cuts.size() ? cuts[cut++] : body.size();
                    parser.feed(body.substr(at, until - at));
                    at = until;
                }
                break;
            case Parser::Step::part:
                out += describe_head(parser.head());
                break;
            case Parser::Step::data:
                // A data step has to carry bytes. An empty one would leave the output string
                // unchanged and go unnoticed without this check.
                EXPECT_FALSE(parser.data().empty());
                out += parser.data();
                break;
            case Parser::Step::part_end:
                out += "/";
                break;
            case Parser::Step::end:
                // Returns at once, so bytes not yet fed are never offered: an epilogue may remain
                // unread.
                return out + ".";
            case Parser::Step::error:
                return out + "!" + kind_name(parser.error());
        }
    }
}

// With no cuts the body arrives in a single feed, which serves as the reference the split runs are
// compared with.
std::string parse_whole(std::string_view body, Limits limits = {}) { return parse_split(body, {}, limits); }

// Built to hold near misses. There is a preamble and an epilogue, blanks and a tab after one
// delimiter, a quoted name with escaped quotes, and content with "\r\n-XyZ" and "\r\n--Xy", which
// begin like a delimiter and then differ. The last part has neither headers nor content: the first
// empty line ends its head, and the next CR LF belongs to the closing delimiter.
const std::string kForm =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n"
    "\r\n"
    "whisper-1\r\n"
    "--XyZ  \t\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n-XyZ\r\r\n-\r\n--Xy\r\n"
    "--XyZ\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ garbage";

// The CR LF before each delimiter is absent from the content, while the false starts inside the
// file part come back byte for byte.
const std::string kFormParts =
    "[model|-|-]whisper-1/[file|a \"b\".wav|audio/wav]RIFF\r\n-XyZ\r\r\n-\r\n--Xy/[-|-|-]/.";

TEST(MultipartParser, EverySplitOfABodyGivesTheSameParts) {
    // An assertion rather than an expectation: if the uncut body already fails, the loops below
    // would only repeat that failure for every offset.
    ASSERT_EQ(parse_whole(kForm), kFormParts);
    // Both ends are included, so the body is also tried behind an empty first piece (a = 0) and as
    // one full piece (a = size).
    for (std::size_t a = 0; a <= kForm.size(); ++a) {
        EXPECT_EQ(parse_split(kForm, {a}), kFormParts) << "cut at " << a;
        // The second cut starts at the first, giving an empty middle piece, and moves in steps of
        // 7 to keep the number of pairs down. The first cut still visits each offset.
        for (std::size_t b = a; b <= kForm.size(); b += 7) {
            EXPECT_EQ(parse_split(kForm, {a, b}), kFormParts) << "cut at " << a << " and " << b;
        }
    }
    // One byte at a time.
    std::vector<std::size_t> bytes;
    // The offsets stop at size - 1, because the last byte arrives as the remainder once the cuts
    // run out.
    for (std::size_t i = 1; i < kForm.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(parse_split(kForm, bytes), kFormParts);
}

TEST(MultipartParser, FramingAndHeads) {
    struct Case {
        std::string name;
        std::string body;
        std::string parts;
    };
    // The expected strings also fix when things are reported. In "a\r\n--XyZZ" the part ends as
    // soon as the delimiter matches, hence "a/" before the malformed error for the text behind it.
    // In "v\r\n" without a delimiter, the CR LF could still begin one, so it is held back and the
    // output is "v!truncated". Errors within a head come before the part is reported, so no
    // bracket appears.
    const std::vector<Case> cases = {
        {"first delimiter opens the body", "--XyZ\r\n\r\nv\r\n--XyZ--", "[-|-|-]v/."},
        {"no part at all", "--XyZ--", "."},
        {"nothing after the closing delimiter", "--XyZ\r\n\r\n\r\n--XyZ--", "[-|-|-]/."},
        {"content holding CR LF and dashes", "--XyZ\r\n\r\n\r\n--\r\n-\r\n--XyZ--", "[-|-|-]\r\n--\r\n-/."},
        {"a delimiter followed by other text", "--XyZ\r\n\r\na\r\n--XyZZ\r\n--XyZ--", "[-|-|-]a/!malformed"},
        {"header names in any case, parameters too", "--XyZ\r\nCONTENT-DISPOSITION: form-data; NAME=n; FileName=f.mp3\r\n\r\nx\r\n--XyZ--",
         "[n|f.mp3|-]x/."},
        {"a token value", "--XyZ\r\nContent-Disposition: form-data; name=temperature\r\n\r\n0.2\r\n--XyZ--",
         "[temperature|-|-]0.2/."},
        {"the first name wins", "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n\r\n--XyZ--",
         "[a|-|-]/."},
        {"backslashes other than escapes stay", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\a\\b.wav\"\r\n\r\n\r\n--XyZ--",
         "[file|C:\\a\\b.wav|-]/."},
        {"escaped backslash", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\\\\\"\r\n\r\n\r\n--XyZ--",
         "[file|x\\|-]/."},
        {"UTF-8 file name", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\xc3\xa9t\xc3\xa9.ogg\"\r\n\r\n\r\n--XyZ--",
         "[file|\xc3\xa9t\xc3\xa9.ogg|-]/."},
        {"a media type with parameters, kept as sent", "--XyZ\r\nContent-Type:  Audio/OGG; codecs=\"opus\" \r\n\r\n\r\n--XyZ--",
         "[-|-|Audio/OGG; codecs=\"opus\"]/."},
        {"a content type that is no media type counts as absent", "--XyZ\r\nContent-Type: audio\r\n\r\n\r\n--XyZ--",
         "[-|-|-]/."},
        {"an empty content type counts as absent", "--XyZ\r\nContent-Type:\r\n\r\n\r\n--XyZ--", "[-|-|-]/."},
        {"other headers are ignored", "--XyZ\r\nX-Note: yes\r\nContent-Transfer-Encoding: binary\r\n\r\nv\r\n--XyZ--",
         "[-|-|-]v/."},
        {"epilogue after the closing delimiter is not read", "--XyZ--\r\n\x01\x02--XyZ\r\nbad", "."},
        {"no closing delimiter", "--XyZ\r\n\r\nv\r\n", "[-|-|-]v!truncated"},
        {"no delimiter at all", "just text", "!truncated"},
        {"an empty body", "", "!truncated"},
        {"body ends inside a head", "--XyZ\r\nContent-Disposition: form-data", "!truncated"},
        {"body ends after a delimiter", "--XyZ", "!truncated"},
        {"text after a delimiter", "--XyZ junk\r\n\r\n\r\n--XyZ--", "!malformed"},
        {"a header line without colon", "--XyZ\r\nno colon\r\n\r\n\r\n--XyZ--", "!malformed"},
        {"a folded header line", "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\n\r\n--XyZ--", "!malformed"},
        {"a control character in a header", "--XyZ\r\nX-A: a\x01\r\n\r\n\r\n--XyZ--", "!malformed"},
        {"an unclosed quoted name", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n\r\n--XyZ--", "!malformed"},
        {"a name that is not UTF-8", "--XyZ\r\nContent-Disposition: form-data; name=\"\xff\"\r\n\r\n\r\n--XyZ--",
         "!malformed"},
        {"two dispositions", "--XyZ\r\nContent-Disposition: form-data\r\nContent-Disposition: form-data\r\n\r\n\r\n--XyZ--",
         "!malformed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole(c.body), c.parts) << c.name;
        // The outcome does not depend on how the body arrives.
        std::vector<std::size_t> bytes;
        // An empty body or one of a single byte yields no cuts here, and the run equals the uncut
        // one.
        for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
        EXPECT_EQ(parse_split(c.body, bytes), c.parts) << c.name << " byte by byte";
    }
}

TEST(MultipartParser, BoundsAndTheirKinds) {
    // This body is 70 bytes: 7 for the delimiter line, 42 for the header line, 2 for the empty
    // line, 10 of content and 9 for the closing delimiter with its CR LF. A limit of 70 passes and
    // 69 does not.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n--XyZ--";
    // The whole body is the limit: exactly its length passes, one byte less is too large,
    // wherever the cut falls.
    EXPECT_EQ(parse_whole(body, Limits{.body = body.size()}), "[a|-|-]0123456789/.");
    // The single piece is over the limit by itself and is refused before any part of it is parsed,
    // so no head precedes the error.
    EXPECT_EQ(parse_whole(body, Limits{.body = body.size() - 1}), "!too_large");
    for (std::size_t a = 1; a < body.size(); ++a) {
        // Here the first piece fits within the limit and may already have produced a head and
        // content, depending on the cut. Only the end of the output is therefore the same for all
        // offsets.
        const std::string got = parse_split(body, {a}, Limits{.body = body.size() - 1});
        EXPECT_TRUE(got.ends_with("!too_large")) << a << " " << got;
    }

    // The header block of a part: exactly its bound passes.
    const std::string head_line = "Content-Disposition: form-data; name=\"a\"\r\n";
    // The two extra bytes are the empty line that closes the block, which counts towards the
    // bound: 42 + 2 = 44 passes and 43 is refused. Going over this bound is reported as malformed,
    // not as too_large, which is kept for the body limit.
    const std::size_t block = head_line.size() + 2;
    EXPECT_EQ(parse_whole(body, Limits{.head = block}), "[a|-|-]0123456789/.");
    EXPECT_EQ(parse_whole(body, Limits{.head = block - 1}), "!malformed");

    // A head that never ends is refused at the bound, not held.
    std::string endless = "--XyZ\r\nX-A: " + std::string(100'000, 'a');
    EXPECT_EQ(parse_whole(endless, Limits{.head = 1024}), "!malformed");
    // The blanks allowed after a delimiter count against the head bound as well. Otherwise 2000 of
    // them, or any number, would have to be accepted before the line ends.
    EXPECT_EQ(parse_whole("--XyZ" + std::string(2000, ' ') + "\r\n\r\n\r\n--XyZ--", Limits{.head = 1024}),
              "!malformed");

    // Header lines are counted.
    std::string many = "--XyZ\r\n";
    // Three header lines meet a limit of three, so the empty line that ends the head is not
    // counted. Repeating this header is no error in itself, unlike a repeated Content-Disposition.
    for (int i = 0; i < 3; ++i) many += "X-A: a\r\n";
    many += "\r\n\r\n--XyZ--";
    EXPECT_EQ(parse_whole(many, Limits{.header_lines = 3}), "[-|-|-]/.");
    EXPECT_EQ(parse_whole(many, Limits{.header_lines = 2}), "!malformed");
}

TEST(MultipartParser, LargeContentStreamsWithABoundedBuffer) {
    // That is 3145728 bytes of content. With 9 bytes of framing on either side it takes 49 feeds:
    // 48 of 65536 bytes and a last one of 18.
    const std::string content(3 << 20, '\r');  // every byte could begin a delimiter
    const std::string body = "--XyZ\r\n\r\n" + content + "\r\n--XyZ--";
    Parser parser("XyZ");
    std::size_t at = 0;
    std::size_t got = 0;
    std::size_t largest_piece = 0;
    for (;;) {
        const auto step = parser.next();
        if (step == Parser::Step::need_more) {
            // Becomes 0 exactly when everything has been fed, and then finish() takes the place of
            // feed(). The addition below is harmless in that round.
            const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
            if (n == 0) {
                parser.finish();
            } else {
                parser.feed(std::string_view(body).substr(at, n));
            }
            at += n;
        } else if (step == Parser::Step::data) {
            got += parser.data().size();
            largest_piece = std::max(largest_piece, parser.data().size());
        } else if (step == Parser::Step::end || step == Parser::Step::error) {
            // An error must leave the loop too, and this expectation is what makes it fail the
            // test. Part and part_end steps need no action here and simply go round again.
            EXPECT_EQ(step, Parser::Step::end);
            break;
        }
    }
    EXPECT_EQ(got, content.size());
    // A piece may exceed one feed by bytes held back from the feed before, as they could have
    // begun a delimiter. "\r\n--XyZ" is 7 bytes long, so 8 leaves room for that and nothing like a
    // growing buffer would pass.
    EXPECT_LE(largest_piece, 65536u + 8);
}

TEST(MultipartBoundary, OfAContentType) {
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    };
    // The type is compared as a whole and without regard to case, so "form-dataX" has no boundary.
    // Unquoted values lose the blanks around them, quoted ones keep blanks and semicolons and have
    // their escapes undone. A parameter without "=" is passed over. The length must be 1 to 70: 70
    // characters pass, 71 or none give no boundary, as do an unclosed quote and text behind a
    // closing one.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"MULTIPART/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
        {"multipart/form-data; boundary= abc ; x=y", "abc"},
        {"multipart/form-data ; boundary=abc", "abc"},
        {"multipart/form-data; boundary = abc ", "abc"},
        {"multipart/form-data; flag; boundary=abc", "abc"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=\"abc\" x", std::nullopt},
        {"multipart/form-data; boundary=\"abc\"x", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; charset=utf-8", std::nullopt},
        {"multipart/form-dataX; boundary=abc", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(boundary_of(c.content_type), c.boundary) << c.content_type;
}

// Serves the body in pieces of the given size (or as asked), then its end or a failure.
class PieceBody final : public BodySource {
public:
    // The piece size must be above zero, or next() would hand out empty pieces without end. The
    // declared length is independent of the text, so a test can leave it out.
    PieceBody(std::string text, std::size_t piece, std::optional<std::uint64_t> declared, bool fail)
        : text_(std::move(text)), piece_(piece), declared_(declared), fail_(fail) {}
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max_bytes) override {
        // The end is reached only after all the text has been served, so a failing source still
        // delivers every byte first. Further calls repeat the same answer. With the text "abcde"
        // and pieces of 2, the calls give "ab", "cd", "e" and then the end or the failure.
        if (done_ >= text_.size()) {
            if (fail_) co_return std::unexpected(BodyError::failed);
            co_return std::optional<std::string>();
        }
        // The caller's maximum wins when it is smaller than the piece size, so one large piece
        // size can stand for "as much as is asked for".
        std::string piece = text_.substr(done_, std::min(piece_, max_bytes));
        done_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return declared_; }
    std::size_t done_ = 0;

private:
    std::string text_;
    std::size_t piece_;
    std::optional<std::uint64_t> declared_;
    bool fail_;
};

// Reads every part through the reader; the file part's content read whole, the "skip" part
// left unread.
std::string read_all(std::string content_type, std::string body, std::size_t piece, Limits limits = {},
                     std::optional<std::uint64_t> declared = std::nullopt, bool fail = false) {
    asio::io_context io;
    Headers headers;
    // An empty string here means a request with no Content-Type header at all, not one with an
    // empty value.
    if (!content_type.empty()) headers.append("content-type", content_type);
    auto source = std::make_shared<PieceBody>(std::move(body), piece, declared, fail);
    Request request("POST", "/", std::move(headers), source, {}, 11);
    std::string out;
    // The coroutine refers to locals of this function. That holds because io.run() below does not
    // return while the coroutine still has work, and only then do they go out of scope. The
    // detached token discards the completion, so each outcome has to be written to out.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto reader = Reader::open(request, limits);
            if (!reader) {
                out = "no reader";
                co_return;
            }
            for (;;) {
                // Three outcomes: an error, an empty optional for the end of the body, or the next
                // part's head. After an error or the end the coroutine stops and asks no more.
                auto part = co_await reader->next_part();
                if (!part) {
                    out += "!" + kind_name(part.error());
                    co_return;
                }
                if (!*part) {
                    out += ".";
                    co_return;
                }
                out += describe_head(**part);
                // Goes on without asking for a chunk, so next_part() itself has to pass over the
                // unread content. No "/" is written, which is why a skipped part shows only its
                // brackets in the expected string.
                if ((*part)->name == "skip") continue;
                for (;;) {
                    // Chunks are joined as they come, so the result must not depend on where the
                    // reader divides the content. An empty optional ends this part only, and the
                    // outer loop then asks for the next.
                    auto chunk = co_await reader->next_chunk();
                    if (!chunk) {
                        out += "!" + kind_name(chunk.error());
                        co_return;
                    }
                    if (!*chunk) break;
                    out += **chunk;
                }
                out += "/";
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(MultipartReader, ReadsPartsFromARequest) {
    const std::string type = "multipart/form-data; boundary=XyZ";
    // From one byte a time up to 1 << 20, which is more than the form holds and so gives it in one
    // piece.
    for (std::size_t piece : {1u, 3u, 64u, 1u << 20}) {
        EXPECT_EQ(read_all(type, kForm, piece), kFormParts) << piece;
    }
    // A part left unread is skipped.
    const std::string skipping =
        "--XyZ\r\nContent-Disposition: form-data; name=skip\r\n\r\nunread\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=b\r\n\r\nread\r\n--XyZ--";
    // Pieces of 2 bytes make the skipped content and the delimiter after it span many reads.
    EXPECT_EQ(read_all(type, skipping, 2), "[skip|-|-][b|-|-]read/.");

    // No header, the right type without a boundary, and a boundary under another type: each is
    // refused on opening, before the body is read.
    EXPECT_EQ(read_all("", kForm, 64), "no reader");
    EXPECT_EQ(read_all("multipart/form-data", kForm, 64), "no reader");
    EXPECT_EQ(read_all("text/plain; boundary=XyZ", kForm, 64), "no reader");

    // The body limit, as declared or as the bytes arrive.
    EXPECT_EQ(read_all(type, kForm, 64, Limits{.body = kForm.size()}, kForm.size()), kFormParts);
    // The declared length alone decides. Read in pieces of 64, the form would have shown its first
    // part long before the limit, yet no head comes before the error.
    EXPECT_EQ(read_all(type, kForm, 64, Limits{.body = kForm.size() - 1}, kForm.size()), "!too_large");
    const std::string big = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(1000, 'x') +
                            "\r\n--XyZ--";
    // No length is declared, so the excess shows only while reading. Content within the 500 bytes
    // may already have been handed out, and its exact amount is left open by checking just the
    // start and the end.
    const std::string got = read_all(type, big, 100, Limits{.body = 500});
    EXPECT_TRUE(got.starts_with("[a|-|-]xxx")) << got;
    EXPECT_TRUE(got.ends_with("!too_large")) << got;

    // A connection that breaks, and a body that ends early.
    EXPECT_EQ(read_all(type, "--XyZ\r\n\r\nab", 64, {}, std::nullopt, true), "[-|-|-]ab!failed");
    EXPECT_EQ(read_all(type, "--XyZ\r\n\r\nab", 64), "[-|-|-]ab!truncated");
}

}  // namespace
}  // namespace qvn::http::multipart
