/*
 * Names the calling thread through pthread, copying the view because it may lack a terminating
 * null.
 */
#include "rt/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace qvn::rt {

void set_thread_name(std::string_view name) {
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace qvn::rt
