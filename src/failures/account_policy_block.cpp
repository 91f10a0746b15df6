/*
 * Lowercases a copy of the text, then searches it for one fixed lowercase phrase.
 */
#include "failures/account_policy_block.hpp"

#include "base/ascii.hpp"

namespace qvn::rejection_shapes {

bool names_account_policy_block(std::string_view text) {
    return ascii::lower(text).find("has been blocked for a previous policy violation") != std::string::npos;
}

}  // namespace qvn::rejection_shapes
