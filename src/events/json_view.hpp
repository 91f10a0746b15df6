// The flat JSON view of normalized events exchanged with the conformance fixtures: the writer
// (every kind, "kind" first) and the reader of event arrays (20 kinds).
#pragma once
#include "events/events.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::events {

// The "kind" text the view writes for a kind number (34 is written as "completed").
std::string_view view_kind_name(std::size_t kind);

// Total: every event has a view.
boost::json::object simplified_event(const Event& event);

// Reads the JSON text of an array of event views; the first bad element fails the whole call.
std::expected<std::vector<Event>, std::string> parse_fixture_events(std::string_view text);

}  // namespace qvn::events
