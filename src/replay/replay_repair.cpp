/*
 * Finds encrypted reasoning items in a request's `input`, cuts them out, and remembers digests of
 * refused ones so that later attempts can cut them before sending. An attempt looks its items up
 * in the memory on construction; after a rejection, repair_after strips all that are left and
 * remembers those the provider named. The stripped payload lives in a slot owned by the caller,
 * which payload() prefers and a later attempt on the same slot takes over. Attempts share one
 * mutex-guarded memory unless given another. An attempt must be marked accepted before it is
 * destroyed, or nothing is counted or logged.
 */
#include "replay/replay_repair.hpp"

#include "base/saturating.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "bridge/metrics.hpp"
#include "failures/rejection_shapes.hpp"
#include "json/diag.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qvn::replay_repair {

namespace bj = boost::json;

namespace {

constexpr std::string_view kQuoteStart = rejection_shapes::kEncryptedContentQuoteStart;
constexpr std::string_view kQuoteEnd = rejection_shapes::kEncryptedContentQuoteEnd;
constexpr std::string_view kEllipsis = "...";

constexpr std::string_view kModeReactive = "reactive";
constexpr std::string_view kModeProactive = "proactive";
constexpr std::string_view kModeRemembered = "remembered";

// Null covers three cases alike: a payload that is no object, one without `input`, and an `input`
// that is not an array, such as a plain string. Callers treat null as nothing to strip.
const bj::array* input_of(const bj::value& payload) {
    const auto* object = payload.if_object();
    if (!object) return nullptr;
    const auto* input = object->if_contains("input");
    return input ? input->if_array() : nullptr;
}

bool text_member_is(const bj::object& object, std::string_view key, std::string_view expected) {
    const auto* value = object.if_contains(key);
    const auto* text = value ? value->if_string() : nullptr;
    return text && *text == expected;
}

// The item's encrypted content when it is an encrypted reasoning item.
const bj::string* encrypted_content_of(const bj::value& item) {
    const auto* object = item.if_object();
    if (!object || !text_member_is(*object, "type", "reasoning")) return nullptr;
    const auto* content = object->if_contains("encrypted_content");
    return content ? content->if_string() : nullptr;
}

// Called on the payload before and after a strip, so that the difference gives the number of items
// removed.
std::uint64_t count_encrypted(const bj::value& payload) {
    const auto* input = input_of(payload);
    if (!input) return 0;
    return static_cast<std::uint64_t>(
        std::count_if(input->begin(), input->end(), [](const bj::value& item) { return encrypted_content_of(item); }));
}

// An item that, following a removed reasoning item, belongs to the same assistant turn.
bool continues_turn(const bj::value& item) {
    const auto* object = item.if_object();
    if (!object) return false;
    const auto* type_value = object->if_contains("type");
    const auto* type = type_value ? type_value->if_string() : nullptr;
    const bool assistant = text_member_is(*object, "role", "assistant");
    // An item without a text `type` is judged by its role alone, so a bare assistant message still
    // continues the turn.
    if (!type) return assistant;
    return (*type == "message" && assistant) || *type == "reasoning" || *type == "function_call" ||
           *type == "custom_tool_call";
}

// A copy of the item without its `id`, the other members in their order.
bj::object without_id(const bj::object& item) {
    bj::object out;
    out.reserve(item.size());
    for (const auto& member : item) {
        if (member.key() != "id") out.emplace(member.key(), member.value());
    }
    return out;
}

// The payload without the marked items of `input`; the kept items of the same assistant turn
// that follow a removed one lose their `id`. Other members keep their order.
bj::value strip(const bj::object& payload, const bj::array& input, const std::vector<bool>& marked) {
    // Example: with [reasoning (marked), assistant message, function_call, user message,
    // function_call], the first item goes, the next two lose their `id`, the user message ends the
    // chain, and the last function_call keeps its `id`.
    bj::array kept;
    kept.reserve(input.size());
    bool chain = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (marked[i]) {
            chain = true;
            continue;
        }
        if (chain && continues_turn(input[i])) {
            // as_object() cannot throw here, because continues_turn is true only for objects.
            kept.push_back(without_id(input[i].as_object()));
        } else {
            kept.push_back(input[i]);
            chain = false;
        }
    }
    bj::object out;
    out.reserve(payload.size());
    for (const auto& member : payload) {
        if (member.key() == "input") {
            // Keys in a JSON object are unique, so this branch runs at most once and `kept` is
            // moved only once. Replacing the value in place keeps `input` at its old position
            // among the members.
            out.emplace(member.key(), std::move(kept));
        } else {
            out.emplace(member.key(), member.value());
        }
    }
    return out;
}

// The text the provider quoted between the two phrases, trimmed.
std::optional<std::string_view> quoted_fragment(std::string_view detail) {
    const auto start = detail.find(kQuoteStart);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + kQuoteStart.size();
    // The search for the end phrase begins after the start phrase, so an earlier occurrence is
    // ignored. The result is a view into `detail` and is valid only as long as that text.
    const auto end = detail.find(kQuoteEnd, from);
    if (end == std::string_view::npos) return std::nullopt;
    return utf8::trim_white_space(detail.substr(from, end - from));
}

}  // namespace

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
    // SHA-256 output is uniform: its first bytes are already a good hash.
    std::size_t value = 0;
    // Copies sizeof(size_t) bytes, 8 of the 32 on a 64-bit platform; memcpy avoids reading the
    // byte array through a misaligned pointer.
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

std::vector<std::string> encrypted_payloads(const bj::value& payload) {
    std::vector<std::string> out;
    const auto* input = input_of(payload);
    if (!input) return out;
    for (const auto& item : *input) {
        if (const auto* content = encrypted_content_of(item)) out.emplace_back(*content);
    }
    return out;
}

namespace {

// Nothing only when libcrypto cannot allocate; such a payload is then neither stripped nor
// remembered.
std::optional<Digest> try_digest(std::string_view caller_scope, std::string_view payload) {
    // The zero byte separates the two texts, so scope "ab" with payload "c" and scope "a" with
    // payload "bc" give different digests. The explicit length is needed: built from the literal
    // alone, the view would be empty.
    return sha256::of({caller_scope, std::string_view("\0", 1), payload});
}

}  // namespace

Digest payload_digest(std::string_view caller_scope, std::string_view payload) {
    return try_digest(caller_scope, payload).value_or(Digest{});
}

std::vector<std::string> refused_payloads(const std::vector<std::string>& payloads,
                                          const std::optional<std::string>& provider_detail) {
    std::optional<std::string_view> fragment;
    if (provider_detail) fragment = quoted_fragment(*provider_detail);
    // Without a usable quote there is no telling which payload was refused, so all of them count
    // as refused.
    if (!fragment || fragment->empty()) return payloads;
    std::string_view prefix = *fragment;
    std::string_view suffix = *fragment;
    // Example: the fragment "gAB...xyz" gives prefix "gAB" and suffix "xyz". Without an ellipsis
    // both stay the whole fragment, so a payload must begin and end with it.
    if (const auto cut = fragment->find(kEllipsis); cut != std::string_view::npos) {
        prefix = fragment->substr(0, cut);
        suffix = fragment->substr(cut + kEllipsis.size());
    }
    // The longer part, not the sum, is the minimum, so prefix and suffix may overlap: "abcd"
    // matches "abc...bcd" although the two parts total six characters.
    const std::size_t shortest = std::max(prefix.size(), suffix.size());
    std::vector<std::string> chosen;
    for (const auto& payload : payloads) {
        if (payload.size() >= shortest && payload.starts_with(prefix) && payload.ends_with(suffix)) {
            chosen.push_back(payload);
        }
    }
    if (chosen.empty()) return payloads;
    return chosen;
}

// ---- the memory --------------------------------------------------------------------------

bool ReplayRepairMemory::take_fresh(const Digest& digest, rt::Instant now) {
    std::lock_guard lock(mutex_);
    auto it = state_.digests.find(digest);
    if (it == state_.digests.end()) return false;
    // The bound is inclusive: at exactly 1800 seconds the digest still counts, and past that it is
    // erased. Each hit below restarts the period, so a digest in regular use does not expire.
    if (now - it->second.remembered_at > kFreshFor) {
        state_.digests.erase(it);
        return false;
    }
    it->second.remembered_at = now;
    return true;
}

void ReplayRepairMemory::remember(const std::vector<Digest>& digests, rt::Instant now) {
    std::lock_guard lock(mutex_);
    for (const auto& digest : digests) {
        // try_emplace leaves a known entry alone, so a refresh changes the time but not the
        // sequence. Eviction therefore follows first insertion, not last use, and a digest that is
        // often hit can still be dropped as the oldest.
        auto [it, inserted] = state_.digests.try_emplace(digest, Remembered{state_.next_sequence, now});
        if (!inserted) {
            it->second.remembered_at = now;
            continue;
        }
        // The same sequence goes into the map and the order, so each held digest has exactly one
        // order entry that can evict it.
        state_.order.emplace_back(digest, state_.next_sequence);
        ++state_.next_sequence;
    }
    // An order entry whose digest was forgotten, or re-remembered under a newer sequence, removes
    // nothing.
    auto drop_oldest = [&] {
        const auto [digest, sequence] = state_.order.front();
        state_.order.pop_front();
        auto it = state_.digests.find(digest);
        // Example: a digest inserted as 5, expired and inserted again as 9 has two order entries.
        // Dropping the one with 5 finds 9 in the map and leaves the digest held; only the entry
        // with 9 removes it.
        if (it != state_.digests.end() && it->second.sequence == sequence) state_.digests.erase(it);
    };
    while (state_.digests.size() > kMaxDigests && !state_.order.empty()) drop_oldest();
    while (state_.order.size() > kMaxOrder) drop_oldest();
}

std::size_t ReplayRepairMemory::digest_count() const {
    std::lock_guard lock(mutex_);
    return state_.digests.size();
}

std::size_t ReplayRepairMemory::order_count() const {
    std::lock_guard lock(mutex_);
    return state_.order.size();
}

bool ReplayRepairMemory::holds(const Digest& digest) const {
    std::lock_guard lock(mutex_);
    // Tells only whether the digest is stored; an entry past its fresh period is still reported
    // until take_fresh or a trim removes it.
    return state_.digests.contains(digest);
}

ReplayRepairMemory& MEMORY = *new ReplayRepairMemory();

// ---- one attempt -------------------------------------------------------------------------

AttemptRepair::AttemptRepair(std::optional<std::string> caller_scope, std::string request_id,
                             const waterfall::wire::DeploymentWire& rung,
                             std::optional<bj::value>& stripped_body, bool follows_repair, RepairContext context)
    : caller_scope_(std::move(caller_scope)),
      request_id_(std::move(request_id)),
      rung_(rung),
      stripped_body_(stripped_body),
      context_(std::move(context)) {
    if (stripped_body_) {
        // Neither proactive_ nor proactive_strips_ is set for a payload taken over from the slot;
        // unless this attempt is also reactive, the destructor reports it as "remembered".
        stripped_ = true;
    } else {
        strip_proactively();
    }
    if (follows_repair) {
        // Setting this at the start makes repair_after refuse, so the retry after a reactive
        // repair cannot trigger another one.
        reactive_ = true;
        // Measured against the rung's original payload, so it also includes items an earlier
        // attempt stripped in advance: 3 originally and 0 now gives 3.
        reactive_strips_ = saturating::sub(count_encrypted(rung_.upstream_payload), count_encrypted(payload()));
    }
}

AttemptRepair AttemptRepair::begin(std::optional<std::string> caller_scope, std::string request_id,
                                   const waterfall::wire::DeploymentWire& rung,
                                   std::optional<bj::value>& stripped_body, bool follows_repair,
                                   RepairContext context) {
    return AttemptRepair(std::move(caller_scope), std::move(request_id), rung, stripped_body, follows_repair,
                         std::move(context));
}

rt::Instant AttemptRepair::now() const { return context_.now ? context_.now() : rt::Clock::now(); }

ReplayRepairMemory& AttemptRepair::memory() const { return context_.memory ? *context_.memory : MEMORY; }

const bj::value& AttemptRepair::payload() const {
    return stripped_body_ ? *stripped_body_ : rung_.upstream_payload;
}

void AttemptRepair::strip_proactively() {
    // Digests are bound to a scope, so without one there is nothing to look up. A rung with
    // `upstream_body` sends that text, which stripping the payload would not change.
    if (!caller_scope_ || rung_.upstream_body) return;
    const auto* object = rung_.upstream_payload.if_object();
    const auto* input = input_of(rung_.upstream_payload);
    if (!object || !input) return;
    std::vector<bool> marked(input->size(), false);
    bool any = false;
    for (std::size_t i = 0; i < input->size(); ++i) {
        const auto* content = encrypted_content_of((*input)[i]);
        if (!content) continue;
        const auto digest = try_digest(*caller_scope_, *content);
        // A hit also renews the digest's period, so a conversation that keeps sending the same
        // refused item keeps having it stripped. Items that could not be hashed stay in the
        // request.
        if (digest && memory().take_fresh(*digest, now())) marked[i] = any = true;
    }
    if (!any) return;
    stripped_body_ = strip(*object, *input, marked);
    proactive_strips_ = saturating::sub(count_encrypted(rung_.upstream_payload), count_encrypted(*stripped_body_));
    stripped_ = true;
    proactive_ = true;
}

bool AttemptRepair::repair_after(const errors::Failure& failure) {
    // A reactive repair happens at most once per attempt, and only for a failure flagged as an
    // encrypted-content rejection.
    if (reactive_ || !failure.encrypted_content_rejected || rung_.upstream_body) return false;
    const bj::value& sent = payload();
    const auto* object = sent.if_object();
    const auto* input = input_of(sent);
    if (!object || !input) return false;
    std::vector<bool> marked(input->size(), false);
    bool any = false;
    for (std::size_t i = 0; i < input->size(); ++i) {
        // Every encrypted item still present is marked, not just the one the provider quoted, so
        // the retry carries none; only the refused ones are remembered below.
        if (encrypted_content_of((*input)[i])) marked[i] = any = true;
    }
    if (!any) return false;
    bj::value stripped = strip(*object, *input, marked);

    // These are copies, so they outlive the assignment to the slot further down.
    const std::vector<std::string> payloads = encrypted_payloads(sent);
    // Without a scope the request is still stripped for the retry, but nothing is remembered for
    // later requests.
    if (caller_scope_) {
        std::vector<Digest> digests;
        for (const auto& refused : refused_payloads(payloads, failure.provider_detail)) {
            if (auto digest = try_digest(*caller_scope_, refused)) digests.push_back(*digest);
        }
        memory().remember(digests, now());
    }
    reactive_strips_ = payloads.size();
    // `sent` may be the slot's own value: it is read for the last time above.
    stripped_body_ = std::move(stripped);
    stripped_ = true;
    reactive_ = true;
    return true;
}

AttemptRepair::~AttemptRepair() {
    if (!stripped_ || !accepted_) return;
    try {
        std::string_view mode = kModeRemembered;
        // Reactive is tested first because an attempt can be both: stripped in advance, then
        // refused for what remained. The line still carries both counts, while only one metric
        // rises; a "remembered" strip raises neither.
        if (reactive_) {
            mode = kModeReactive;
            metrics::METRICS.encrypted_reasoning_stripped.fetch_add(1);
        } else if (proactive_) {
            mode = kModeProactive;
            metrics::METRICS.encrypted_reasoning_stripped_proactive.fetch_add(1);
        }
        auto line = diag::event(kStrippedEvent);
        line["mode"] = mode;
        line["proactive_strips"] = proactive_strips_;
        line["reactive_strips"] = reactive_strips_;
        line["request_id"] = request_id_;
        line["provider"] = rung_.provider;
        line["deployment_id"] = rung_.deployment_id;
        diag::write(line);
    } catch (...) {
        // Only memory exhaustion reaches here; a release must not throw.
    }
}

}  // namespace qvn::replay_repair
