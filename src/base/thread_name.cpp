/*
 * Shortens the name first, since pthread_setname_np rejects a longer one instead of cutting it.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace qvn::thread_name {

void set(std::string_view name) {
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace qvn::thread_name
