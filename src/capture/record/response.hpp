// Captured client responses: the wire response the tap records, decoded on the delivery worker
// into the record's response.
#pragma once
#include "capture/record/record.hpp"
#include "capture/record/relay.hpp"
#include "capture/record/response_json.hpp"
#include "rt/semaphore.hpp"

#include <atomic>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::capture::response {

// What a tapped body holds of the collector's response budget: bytes on the response byte count
// and the permits of the response pool. Both go back when it is dropped.
struct BodyCharge {
    std::shared_ptr<std::atomic<std::uint64_t>> count;
    std::uint64_t charged = 0;
    rt::Permit permit;

    BodyCharge() = default;
    BodyCharge(const BodyCharge&) = delete;
    BodyCharge& operator=(const BodyCharge&) = delete;
    ~BodyCharge();
};

// The response bytes the tap kept for one request. The byte charge and the spill file of the
// tap arrive with it; decoding needs neither.
struct WireResponse {
    std::string body;
    std::optional<relay::Relay> relay;
    std::shared_ptr<spill::SpillFile> spill;
    std::shared_ptr<BodyCharge> charge;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::uint16_t status = 0;
    bool sse = false;
    bool truncated = false;
    bool client_disconnected = false;

    // The record's response, or nothing when the body cannot be kept (not JSON, cut short, or
    // over `limit` even with every frame dropped). Consumes the wire response.
    static std::optional<record::Response> decode(WireResponse wire);
};

}  // namespace qvn::capture::response
