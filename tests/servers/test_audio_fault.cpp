// The faults the end-to-end tests ask of the audio measuring helpers: a test loads this library
// into its process (ctypes, RTLD_GLOBAL) and names one ("crash", "grow", "open", "hang"); every
// measurement started meanwhile hands it to its helper, which fails that way instead of
// measuring. Nothing else defines the getter, so no other process can ask for a fault.
#include <mutex>
#include <string>

namespace {

std::mutex mutex;
std::string fault;

}  // namespace

extern "C" {

// The fault, or null for none; the text stays valid until the next set.
__attribute__((visibility("default"))) const char* qvn_test_audio_helper_fault() {
    std::lock_guard lock(mutex);
    return fault.empty() ? nullptr : fault.c_str();
}

// Null or empty: no fault (helpers measure again).
__attribute__((visibility("default"))) void qvn_test_set_audio_helper_fault(const char* name) {
    std::lock_guard lock(mutex);
    fault = name != nullptr ? name : "";
}

}
