#include "http/connection.hpp"

#include <vector>

namespace qvn::http::connection {

Registry::Guard& Registry::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (registry_) registry_->leave(id_);
        registry_ = std::move(other.registry_);
        id_ = other.id_;
    }
    return *this;
}

Registry::Guard::~Guard() {
    if (registry_) registry_->leave(id_);
}

void Registry::Guard::attach(std::weak_ptr<Connection> connection) {
    if (!registry_) return;
    bool stop = false;
    {
        std::lock_guard lock(registry_->mutex_);
        registry_->live_[id_] = connection;
        stop = registry_->stopping_;
    }
    // A connection that changes hands during the stop still hears about it.
    if (stop)
        if (auto c = connection.lock()) c->graceful_stop();
}

std::optional<Registry::Guard> Registry::enter() {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    auto id = next_id_++;
    live_.emplace(id, std::weak_ptr<Connection>());
    return Guard(shared_from_this(), id);
}

void Registry::leave(std::uint64_t id) {
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        live_.erase(id);
        now_empty = stopping_ && live_.empty();
    }
    if (now_empty) empty_.set();
}

void Registry::stop_all() {
    std::vector<std::shared_ptr<Connection>> targets;
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, weak] : live_)
            if (auto c = weak.lock()) targets.push_back(std::move(c));
        now_empty = live_.empty();
    }
    if (now_empty) empty_.set();
    for (auto& c : targets) c->graceful_stop();
}

void Registry::abort_all() {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, weak] : live_)
            if (auto c = weak.lock()) targets.push_back(std::move(c));
    }
    for (auto& c : targets) c->abort();
}

std::size_t Registry::count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool Registry::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

boost::asio::awaitable<void> Registry::all_closed() {
    co_await empty_.wait();
}

}  // namespace qvn::http::connection
