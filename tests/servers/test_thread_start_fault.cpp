// Makes one thread start fail on purpose, for the tests of what serve does when it cannot start
// a thread: preloaded into a test's interpreter (LD_PRELOAD), it stands in front of the C
// library's pthread_create; once armed with N, the Nth thread start from then on fails with
// EAGAIN, as it does when the process runs out of threads or of memory for their stacks.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> countdown{0};
std::atomic<long> starts{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    long left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) return EAGAIN;
    starts.fetch_add(1);
    return real(thread, attributes, start, argument);
}

// 0 disarms.
__attribute__((visibility("default"))) void qvn_test_fail_thread_start(long nth) { countdown.store(nth); }

// Threads started since the library was loaded.
__attribute__((visibility("default"))) long qvn_test_thread_starts() { return starts.load(); }
}
