// Spill files for large responses and record parts: the configuration that enables them, and
// the file and pending-part handles that records carry.
#pragma once
#include <cstdint>
#include <string>

namespace qvn::capture::spill {

// One spill file holding a response body (written by the spill store).
class SpillFile;
// A record part on its way to a part file (filled by a part writer).
class PendingPart;

struct Configuration {
    std::string directory;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_queued_bytes = 0;
    std::uint64_t maximum_inflight_bytes = 0;
    std::uint64_t part_threshold_bytes = 0;
};

}  // namespace qvn::capture::spill
