// A first-in, first-out queue that holds no storage until its first item and keeps only a few
// slots once drained. Queues of a held stream (body chunks, events) sit empty most of their life;
// std::deque allocates its map and a first block as soon as it is made.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace qvn::fifo {

template <class T>
class Queue {
public:
    // Slots a drained queue keeps for its next items; more are released.
    static constexpr std::size_t kKeptSlots = 8;

    Queue() = default;
    Queue(Queue&& other) noexcept : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
        other.items_.clear();
    }
    Queue& operator=(Queue&& other) noexcept {
        if (this != &other) {
            items_ = std::move(other.items_);
            head_ = std::exchange(other.head_, 0);
            other.items_.clear();
        }
        return *this;
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }

    void push_back(T item) { items_.push_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }

    // The queue must not be empty.
    T& front() noexcept { return items_[head_]; }
    const T& front() const noexcept { return items_[head_]; }

    // Takes the front item; the queue must not be empty.
    T pop_front() {
        T item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
            // The taken slots go once they are half the storage: a queue that never drains stays
            // bounded by what it holds.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return item;
    }

    // Drops one item anywhere in the queue; `at` must point at one.
    void erase(typename std::vector<T>::iterator at) {
        items_.erase(at);
        if (head_ == items_.size()) clear();
    }

    // Drops every item; storage beyond a few slots is released.
    void clear() noexcept {
        if (items_.capacity() > kKeptSlots) std::vector<T>().swap(items_);
        else items_.clear();
        head_ = 0;
    }

    auto begin() noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() noexcept { return items_.end(); }
    auto begin() const noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const noexcept { return items_.end(); }

    // Slots held, for tests.
    std::size_t capacity() const noexcept { return items_.capacity(); }

private:
    static constexpr std::size_t kCompactAfter = 32;
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace qvn::fifo
