// Provider-hosted tool items of the OpenAI Responses dialect: which item types the gateway
// relays as opaque hosted items instead of message, reasoning or tool-call items.
#pragma once
#include <string_view>

namespace qvn::dialects::openai::hosted {

// Exactly the 24 hosted item types, compared byte for byte.
bool is_openai_hosted_item_type(std::string_view type) noexcept;

}  // namespace qvn::dialects::openai::hosted
