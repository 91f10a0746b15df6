// The MP4 claims check over any bytes: it walks boxes nested as the demuxer nests them, reads
// fields past a box's end as zeros, and never reads outside the buffer or loops without bound.
#include "routes/audio/helper/mp4_claims.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)qvn::mp4_claims::fit(bytes);
    return 0;
}
