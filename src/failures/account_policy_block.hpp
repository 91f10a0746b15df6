// The provider's sentence for an account it blocked over an earlier policy violation.
// In rejection_shapes' namespace, where callers know it; apart so stream_errors need not include rejection_shapes.
#pragma once
#include <string_view>

namespace qvn::rejection_shapes {

// The text says, in any ASCII case, that the account "has been blocked for a previous policy
// violation".
bool names_account_policy_block(std::string_view text);

}  // namespace qvn::rejection_shapes
