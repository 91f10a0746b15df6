// What the public-egress rule's refusal becomes: one fixed failure, also for URLs checked after
// they were parsed.
#include "failures/open.hpp"
#include "upstream/http.hpp"
#include "upstream/network.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qvn;

// A refused endpoint fails over but is not retried on the same deployment, since the same
// configured URL would be refused again. The optional fields must stay empty, so the caller learns
// nothing about the address from them.
TEST(EndpointRule, ARefusedEndpointIsOneFixedFailure) {
    const auto failure = upstream::network::refused();
    EXPECT_EQ(failure.failure_class, errors::FailureClass::transport);
    EXPECT_EQ(failure.safe_message, "provider endpoint is not allowed; configure a public HTTPS endpoint");
    EXPECT_FALSE(failure.retryable_same_deployment);
    EXPECT_TRUE(failure.failover_eligible);
    EXPECT_FALSE(failure.provider_detail.has_value());
    EXPECT_FALSE(failure.rejected_parameter.has_value());
    EXPECT_FALSE(failure.retry_after_seconds.has_value());
    EXPECT_FALSE(failure.refusal_reason.has_value());
    EXPECT_FALSE(failure.rate_limit_headers.has_value());
    EXPECT_FALSE(failure.customer_owned);
    EXPECT_FALSE(failure.decision_provider_rejected);
}

TEST(EndpointRule, ValidateUrlTakesParsedUrls) {
    auto parsed = upstream::http::Url::parse("https://10.0.0.8/v1");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(upstream::network::validate_url(*parsed).has_value());
    // Nothing follows the "#", so the fragment text is empty. The parsed URL must still remember
    // the mark, or validate_url could not refuse it.
    auto empty_fragment = upstream::http::Url::parse("https://api.example.com/v1#");
    ASSERT_TRUE(empty_fragment.has_value());
    EXPECT_TRUE(empty_fragment->has_fragment());
    EXPECT_FALSE(upstream::network::validate_url(*empty_fragment).has_value());
    // A copy has to carry the fragment mark along with the text.
    auto copied = *empty_fragment;
    EXPECT_TRUE(copied.has_fragment());
    // The same URL without "#" passes, which pins the refusal above on the fragment.
    auto good = upstream::http::Url::parse("https://api.example.com/v1");
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(upstream::network::validate_url(*good).has_value());
}


}  // namespace
