// Why a control-plane reply was refused, and where: the member at fault and what was wrong with
// it, for the one diagnostic line that lets a host mend its reply. Never a value of the reply.
#pragma once
#include <string>
#include <string_view>

namespace qvn::json {

struct Fault {
    std::string member;   // path from the reply's root ("route[1].timeout_seconds"); empty: the reply itself
    std::string problem;  // "missing", "expected a string, found an integer", ...
    std::string text;     // the reader's own error text, which its callers keep getting
};

inline constexpr std::string_view kRefusedReplyEvent = "control_plane_reply_refused";

// A record reader's text: a field read names its field ("missing field `k`", "invalid type for
// `k`: ..."), which becomes the member; any other text concerns the record as a whole.
Fault fault_of(std::string text);
// A nested reader's text: the fault concerns `member` as a whole; the text may name keys inside it.
Fault fault_in(std::string_view member, std::string text);
// A fault found in a reply that read well: no reader text behind it (`text` is the problem).
Fault fault_at(std::string_view member, std::string_view problem);
// A reply text the JSON reader refused (its message, which never quotes the text): a repeated
// key is told as such, anything else as "not JSON: <message>".
Fault unreadable(std::string message);
// The same fault seen from the record holding it under `step`: a key ("route") or an element ("[1]").
Fault within(std::string_view step, Fault fault);

// "route" + "[1]" → "route[1]"; "route[1]" + "url" → "route[1].url"; an empty side is left out.
std::string join_member(std::string_view parent, std::string_view child);
// "[1]"
std::string element_step(std::size_t index);

// Writes {"event":"control_plane_reply_refused","method":...,"member":...,"problem":...}.
void write_refused_reply(std::string_view method, const Fault& fault) noexcept;

}  // namespace qvn::json
