// The trust of the end-to-end tests' TLS provider: the tests that reach a provider host through a
// local CONNECT proxy load this library into their process (ctypes, RTLD_GLOBAL) and name their
// test CA here; a server started meanwhile, not limited to public upstreams, looks the getter up
// and verifies provider certificates against that CA alone. Nothing else defines the getter.
#include <mutex>
#include <string>

namespace {

std::mutex mutex;
std::string path;

}  // namespace

extern "C" {

// The CA file, or null for none; the text stays valid until the next set.
__attribute__((visibility("default"))) const char* qvn_test_provider_ca_file() {
    std::lock_guard lock(mutex);
    return path.empty() ? nullptr : path.c_str();
}

// Null or empty: no CA (servers started afterwards trust the system's store again).
__attribute__((visibility("default"))) void qvn_test_set_provider_ca_file(const char* file) {
    std::lock_guard lock(mutex);
    path = file != nullptr ? file : "";
}

}
