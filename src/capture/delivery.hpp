// Capture delivery: the bounds of the delivery worker's queue.
#pragma once
#include <cstdint>

namespace qvn::capture::delivery {

struct Limits {
    std::uint64_t maximum_records = 0;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_record_bytes = 0;
};

}  // namespace qvn::capture::delivery
