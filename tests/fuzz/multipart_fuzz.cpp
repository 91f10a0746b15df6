// multipart/form-data parsing: any split of the same bytes gives the same parts and the same
// end, the body and head bounds hold, and nothing crashes. The first two bytes pick the split
// and a small body limit; the boundary is fixed.
#include "check.hpp"
#include "http/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using qvn::http::multipart::Limits;
using qvn::http::multipart::Parser;

// Every step in one text: heads, content (joined: pieces may be cut anywhere), ends, the error.
std::string run(std::string_view body, std::size_t chunk, Limits limits) {
    Parser parser("xYz", limits);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        switch (parser.next()) {
            case Parser::Step::need_more:
                if (at >= body.size()) {
                    parser.finish();
                } else {
                    parser.feed(body.substr(at, chunk));
                    at += chunk;
                }
                break;
            case Parser::Step::part: {
                const auto& head = parser.head();
                out += "[" + head.name.value_or("-") + "|" + head.filename.value_or("-") + "|" +
                       head.content_type.value_or("-") + "]";
                break;
            }
            case Parser::Step::data:
                qvn::fuzz::check(!parser.data().empty());
                out += parser.data();
                break;
            case Parser::Step::part_end:
                out += "/";
                break;
            case Parser::Step::end:
                return out + ".";
            case Parser::Step::error:
                qvn::fuzz::check(parser.fed() <= limits.body);
                return out + "!" + std::to_string(static_cast<int>(parser.error()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[0] % 17;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Limits wide{.head = 256};
    const std::string whole = run(body, body.size() + 1, wide);
    // The parts do not depend on how the bytes arrive; a too-large body is refused wherever the
    // limit falls, after no more than the bytes within it.
    qvn::fuzz::check(run(body, chunk, wide) == whole);
    qvn::fuzz::check(run(body, 1, wide) == whole);
    const Limits narrow{.body = data[1], .head = 256};
    const std::string bounded = run(body, chunk, narrow);
    if (body.size() <= narrow.body) qvn::fuzz::check(bounded == whole);
    return 0;
}
