// The messages between the gateway and its measuring helper, over any bytes: the gateway reads
// what a helper that the upload may have taken over writes, the helper what arrives on its
// socket. Whatever decodes encodes back to the same bytes.
#include "routes/audio/helper/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    namespace wire = qvn::measure_wire;
    if (auto request = wire::decode_request(bytes)) {
        if (wire::encode_request(request->hint, request->fault) != bytes) std::abort();
    }
    if (auto answer = wire::decode_answer(bytes)) {
        const auto encoded = wire::encode_answer(answer->duration_milli);
        if (std::string_view(encoded.data(), encoded.size()) != bytes) std::abort();
    }
    return 0;
}
