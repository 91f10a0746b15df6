// The gateway's route table answers a handler that throws with the generic internal error.
#include "server/run.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qvn {
namespace {

TEST(GatewayRouter, HandlerExceptionIsTheGenericInternalError) {
    server::AppState state;
    auto router = server::build_router(state, true);
    test::DiagCapture diag;
    // std::current_exception gives a non-null pointer only while an exception is being handled, so
    // the test throws and catches a real one to get the argument that handler_failed takes.
    std::exception_ptr error;
    try {
        throw std::runtime_error("handler bug");
    } catch (...) {
        error = std::current_exception();
    }
    auto answer = router->handler_failed("/v1/models", error);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.headers.first("content-type"), std::optional<std::string_view>("application/json"));
    // The answer carries neither the path nor the text "handler bug"; that detail goes only to the
    // diagnostic line checked below.
    EXPECT_EQ(answer.body,
              "{\"error\":{\"message\":\"The gateway request failed. Retry the request; if this persists, ask the "
              "gateway operator to inspect the server logs.\",\"type\":\"api_error\",\"param\":null,"
              "\"code\":\"internal_error\"}}");
    ASSERT_EQ(diag.lines.size(), 1u);
    // The capture keeps the closing newline, so the comparison has to include it.
    EXPECT_EQ(diag.lines[0],
              "qvn-gateway-native: {\"event\":\"handler_exception\",\"path\":\"/v1/models\",\"error\":\"handler bug\"}\n");
}

}  // namespace
}  // namespace qvn
