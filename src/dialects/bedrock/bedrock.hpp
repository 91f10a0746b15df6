// The Bedrock ConverseStream dialect: its step's own state and the exception detail reader.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::dialects::bedrock {

// Fields of the Bedrock step beyond the normalizer's common ones.
struct DialectState {};

// The masked detail of an exception payload's "message" (no word exempt from masking),
// logged as "provider_declared_failure"; nothing for a payload without a text message.
std::optional<std::string> bedrock_exception_detail(std::string_view payload);

}  // namespace qvn::dialects::bedrock
