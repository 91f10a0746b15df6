// Provider-announced output items, provider-hosted tool items and provider probability records
// in the Responses encoder (operations in provider.cpp), with the probability size bound.
#pragma once
#include <cstdint>

namespace qvn::encode_responses::provider {

// Retained probability bytes per record batch and per message.
inline constexpr std::uint64_t kProbabilityByteLimit = 1'048'576;

}  // namespace qvn::encode_responses::provider
