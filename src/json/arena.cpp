#include "json/arena.hpp"

#include <boost/json/memory_resource.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>

namespace qvn::json {
namespace {

namespace bj = boost::json;

// A block carved front to back. The offset moves by compare-and-swap, so that values copied or
// grown on several threads (a copy constructed from a kept reply, say) stay safe; a request the
// block cannot hold goes to the heap, and only those are given back one by one.
template <std::size_t Capacity>
class TextArena final : public bj::memory_resource {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (alignment <= alignof(std::max_align_t)) {
            std::size_t used = used_.load(std::memory_order_relaxed);
            for (;;) {
                const std::size_t start = (used + alignment - 1) & ~(alignment - 1);
                if (start > Capacity || bytes > Capacity - start) break;
                if (used_.compare_exchange_weak(used, start + bytes, std::memory_order_relaxed)) return block_ + start;
            }
        }
        return ::operator new(bytes, std::align_val_t(alignment));
    }

    void do_deallocate(void* pointer, std::size_t /*bytes*/, std::size_t alignment) override {
        const auto* p = static_cast<const unsigned char*>(pointer);
        // Inside the block: reclaimed with it.
        if (std::less_equal<>{}(block_, p) && std::less<>{}(p, block_ + Capacity)) return;
        // The unsized form: compilers without sized deallocation (clang before 19) lack the other.
        ::operator delete(pointer, std::align_val_t(alignment));
    }

    bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

    std::atomic<std::size_t> used_{0};
    alignas(std::max_align_t) unsigned char block_[Capacity];
};

// A tree takes two to three times its text (members, keys and string headers); the block is
// the next size up from three times the text, so a tree seldom spills to the heap.
constexpr std::size_t kArenaFactor = 3;
constexpr std::size_t kArenaSlack = 256;

}  // namespace

bj::storage_ptr text_arena(std::size_t text_size) {
    // Too short to hold a member ("{}", "true"): nothing to allocate.
    if (text_size < 4 || text_size > (16 * 1024 - kArenaSlack) / kArenaFactor) return {};
    const std::size_t need = text_size * kArenaFactor + kArenaSlack;
    if (need <= 512) return bj::make_shared_resource<TextArena<512>>();
    if (need <= 1024) return bj::make_shared_resource<TextArena<1024>>();
    if (need <= 2048) return bj::make_shared_resource<TextArena<2048>>();
    if (need <= 4096) return bj::make_shared_resource<TextArena<4096>>();
    if (need <= 8192) return bj::make_shared_resource<TextArena<8192>>();
    return bj::make_shared_resource<TextArena<16 * 1024>>();
}

}  // namespace qvn::json
