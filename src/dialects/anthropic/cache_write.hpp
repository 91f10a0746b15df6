// Anthropic cache writes split by lifetime: the one-hour share of a usage's cache writes.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace qvn::dialects::anthropic::cache_write {

// The usage's "cache_creation" itemization checked against the cache-write total: the one-hour
// count when both lifetimes are itemized and add up to the total, else nothing.
std::expected<std::optional<std::uint64_t>, errors::Failure> hour_subset(const boost::json::object& usage,
                                                                          std::uint64_t total);

}  // namespace qvn::dialects::anthropic::cache_write
