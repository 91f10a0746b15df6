// What a connection answers and writes when a handler throws instead of returning.
#include "http/router.hpp"
#include "support/diag_capture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace qvn;

namespace {

// Without std::exception as a base there is no what() to read, so the line has to fall back to a
// fixed text.
struct NotAStdException {};

// Throws and catches the value at once, because std::current_exception gives a pointer only while
// an exception is being handled. The value is thrown with its own concrete type, and the returned
// pointer keeps the exception alive after the catch ends.
std::exception_ptr thrown(auto value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

// The one line written, as JSON.
boost::json::object only_line(const test::DiagCapture& diag) {
    EXPECT_EQ(diag.lines.size(), 1u);
    // The check above does not stop the test, and front() on an empty list is undefined, so an
    // empty object is returned instead.
    if (diag.lines.empty()) return {};
    std::string_view line = diag.lines.front();
    EXPECT_TRUE(line.starts_with("qvn-gateway-native: {\"event\":\"handler_exception\",")) << line;
    EXPECT_TRUE(line.ends_with("}\n")) << line;
    // What is left is the JSON object and its newline, which the parser accepts as trailing white
    // space.
    line.remove_prefix(std::string_view("qvn-gateway-native: ").size());
    return boost::json::parse(line).as_object();
}

}  // namespace

TEST(HandlerFailure, LineNamesThePathAndBoundsTheText) {
    const std::string e_acute = "\xc3\xa9";  // two bytes, one character
    std::string accented;
    // 300 characters make 600 bytes. The cut at 240 characters therefore leaves 480 bytes, whereas
    // a cut at 240 bytes would leave only 120 characters.
    for (int i = 0; i < 300; ++i) accented += e_acute;
    struct Case {
        const char* label;
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", thrown(std::runtime_error("boom")), "boom"},
        {"exactly 240", thrown(std::runtime_error(std::string(240, 'x'))), std::string(240, 'x')},
        {"cut at 240", thrown(std::runtime_error(std::string(241, 'y'))), std::string(240, 'y')},
        {"characters, not bytes", thrown(std::runtime_error(accented)), accented.substr(0, 480)},
        {"not a std::exception", thrown(NotAStdException{}), "unknown exception"},
        {"empty", thrown(std::logic_error("")), ""},
    };
    http::Router router;
    for (const auto& c : cases) {
        // A new capture for each row keeps the one-line check from counting the lines of earlier
        // rows.
        test::DiagCapture diag;
        auto answer = router.handler_failed("/v1/chat/completions", c.error);
        EXPECT_EQ(answer.status, 500) << c.label;
        auto line = only_line(diag);
        // The size is checked before the lookups, since operator[] on a JSON object inserts a null
        // member when the key is missing.
        EXPECT_EQ(line.size(), 3u) << c.label;
        EXPECT_EQ(line["path"], "/v1/chat/completions") << c.label;
        EXPECT_EQ(line["error"], boost::json::string(c.text)) << c.label;
    }
}

TEST(HandlerFailure, AnswerIsTheInstalledOneAlwaysWith500) {
    http::Router bare;
    {
        // The inner scope ends this capture before the second one below starts.
        test::DiagCapture diag;
        auto answer = bare.handler_failed("/x", thrown(std::runtime_error("e")));
        EXPECT_EQ(answer.status, 500);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_TRUE(answer.headers.empty());
    }
    http::Router installed;
    // The installed answer asks for 503. Its body and content type are used, but the status is
    // still forced to 500.
    installed.on_handler_exception([] { return http::Response::with_body(503, "application/json", "{\"e\":1}"); });
    test::DiagCapture diag;
    auto answer = installed.handler_failed("/x", thrown(std::runtime_error("e")));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\"e\":1}");
    EXPECT_EQ(answer.headers.first("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_EQ(diag.lines.size(), 1u);
}
