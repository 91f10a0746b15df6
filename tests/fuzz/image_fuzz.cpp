// Inline image validation: the four decoders behind their limits, the WebP chunk walk and
// the strict Base64 decoder. The first byte picks the declared type.
#include "base/base64.hpp"
#include "events/image_output.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Strict Base64: whatever decodes must be the one canonical text of its bytes.
    if (auto decoded = qvn::base64::decode(bytes)) {
        if (qvn::base64::encode(*decoded) != bytes) __builtin_trap();
    }

    static constexpr std::string_view kMimes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    const unsigned selector = data[0] % 5;
    if (selector == 4) {
        (void)qvn::image_output::webp::chunks(bytes, {}, true);
        return 0;
    }
    const std::string text = qvn::base64::encode(bytes);
    auto result = qvn::image_output::inline_image(kMimes[selector], text);
    if (result && *result != "data:" + std::string(kMimes[selector]) + ";base64," + text) __builtin_trap();
    return 0;
}
