// The relay's first-in, first-out event queues. A relay fills a queue only once it has run dry,
// so the storage is kept across fills and a steady stream allocates nothing per event; the
// relay gives it back when it starts to wait for the provider.
#pragma once
#include "events/events.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace qvn::relay {

class EventQueue {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }

    void push_back(events::Event event) { items_.push_back(std::move(event)); }
    template <class Range>
    void append(Range&& events) {
        for (auto& event : events) items_.push_back(std::move(event));
    }

    events::Event& front() noexcept { return items_[head_]; }
    const events::Event& back() const noexcept { return items_.back(); }

    // Takes the front event; the queue must not be empty.
    events::Event pop_front() {
        events::Event event = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
            // A queue that is never drained would otherwise grow without end.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return event;
    }

    // Drops every event, keeping the storage.
    void clear() noexcept {
        items_.clear();
        head_ = 0;
    }

    // Gives the storage back once empty: a stream held open between events keeps none.
    void release() noexcept {
        if (!empty()) return;
        std::vector<events::Event>().swap(items_);
        head_ = 0;
    }

    auto begin() const noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const noexcept { return items_.end(); }

private:
    static constexpr std::size_t kCompactAfter = 1024;
    std::vector<events::Event> items_;
    std::size_t head_ = 0;
};

}  // namespace qvn::relay
