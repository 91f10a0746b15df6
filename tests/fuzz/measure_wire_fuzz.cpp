// The messages between the gateway and its measuring helper, over any bytes: the gateway reads
// what a helper that the upload may have taken over writes, the helper what arrives on its
// socket. Whatever decodes encodes back to the same bytes, no message is two kinds at once, and
// a refusal's text (which the gateway writes to its operator) is bounded printable ASCII.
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
    const auto answer = wire::decode_answer(bytes);
    if (answer) {
        const auto encoded = wire::encode_answer(answer->duration_milli);
        if (std::string_view(encoded.data(), encoded.size()) != bytes) std::abort();
    }
    const bool started = wire::is_started(bytes);
    if (started) {
        const auto encoded = wire::encode_started();
        if (std::string_view(encoded.data(), encoded.size()) != bytes) std::abort();
    }
    const auto refused = wire::decode_refused(bytes);
    if (refused) {
        if (wire::encode_refused(*refused) != bytes) std::abort();
        if (refused->size() > wire::kRefusedText) std::abort();
        for (char c : *refused) {
            if (c < 0x20 || c > 0x7E) std::abort();
        }
    }
    if (int{answer.has_value()} + int{started} + int{refused.has_value()} > 1) std::abort();
    if ((answer || started || refused) && bytes.size() > wire::kHelperMessageMax) std::abort();
    // Any text becomes a refusal that decodes.
    if (!wire::decode_refused(wire::encode_refused(bytes))) std::abort();
    return 0;
}
