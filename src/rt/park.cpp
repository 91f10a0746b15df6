#include "rt/park.hpp"

#include "base/cpus.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvn::rt::park {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code, int)>;

struct Pending {
    // Built in place: any_completion_handler's move assignment recurses in Asio 1.81.
    explicit Pending(Handler h) : handler(std::move(h)) {}
    // One per wait, made and freed on the waiter's worker: from the thread's cache of blocks, as
    // Asio keeps the wait's handler, instead of malloc.
    static void* operator new(std::size_t) { return asio::recycling_allocator<Pending>().allocate(1); }
    static void operator delete(void* pointer) {
        asio::recycling_allocator<Pending>().deallocate(static_cast<Pending*>(pointer), 1);
    }
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;  // tracked: a parked wait keeps its context running
    asio::execution_context* context = nullptr;
    Inbox* inbox = nullptr;  // the parking worker's, when the wait belongs to its context
    // While queued in an inbox: the next wake and the outcome.
    Pending* next = nullptr;
    error_code ec;
    int code = 0;
};

namespace {

// The inbox of the worker running on this thread, if any.
thread_local Inbox* current_inbox = nullptr;

// Tickets with a suspended coroutine, per execution context: a list through the tickets, in one
// of a few shards so that workers parking and threads waking seldom meet on one lock. A worker
// links its waits and the bridge threads unlink the ones they wake on the same shard all the
// time: its lock, like a ticket's, is taken with cpus::lock_briefly.
struct Shard {
    std::mutex mutex;
    std::unordered_map<asio::execution_context*, Ticket*> parked;
};
constexpr std::size_t kShards = 16;

Shard& shard(asio::execution_context* context) {
    static Shard* shards = new Shard[kShards];  // never destroyed: tickets may outlive static teardown
    return shards[std::hash<asio::execution_context*>{}(context) % kShards];
}

void post_completion(std::unique_ptr<Pending> pending, error_code ec, int code) {
    auto executor = pending->work;
    asio::post(executor, [pending = std::move(pending), ec, code]() mutable {
        if (pending->slot.is_connected()) pending->slot.clear();
        Handler handler = std::move(pending->handler);
        pending.reset();
        std::move(handler)(ec, code);
    });
}

}  // namespace

struct Access {
    static void link(asio::execution_context* context, Ticket* ticket) {
        auto& s = shard(context);
        auto lock = cpus::lock_briefly(s.mutex);
        Ticket*& head = s.parked[context];
        ticket->prev_ = nullptr;
        ticket->next_ = head;
        if (head) head->prev_ = ticket;
        head = ticket;
    }

    static void unlink(asio::execution_context* context, Ticket* ticket) {
        auto& s = shard(context);
        auto lock = cpus::lock_briefly(s.mutex);
        if (ticket->prev_) {
            ticket->prev_->next_ = ticket->next_;
        } else {
            auto it = s.parked.find(context);
            if (it != s.parked.end() && it->second == ticket) it->second = ticket->next_;
        }
        if (ticket->next_) ticket->next_->prev_ = ticket->prev_;
        ticket->prev_ = ticket->next_ = nullptr;
    }

    // A wake on another thread goes through the parking worker's inbox; on the worker itself
    // (or for a context without one) it is posted straight to the waiter's executor.
    static void complete(std::unique_ptr<Pending> pending, error_code ec, int code) {
        Inbox* inbox = pending->inbox;
        if (inbox && inbox != current_inbox) {
            pending->ec = ec;
            pending->code = code;
            inbox->push(std::move(pending));
            return;
        }
        post_completion(std::move(pending), ec, code);
    }

    static bool own_context(const Inbox& inbox, asio::execution_context* context) {
        return context == &static_cast<asio::execution_context&>(inbox.context_);
    }
    struct CancelHandler {
        std::weak_ptr<Ticket> weak;
        void operator()(asio::cancellation_type type) const {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
            auto ticket = weak.lock();
            if (!ticket) return;
            std::unique_ptr<Pending> pending;
            {
                std::lock_guard lock(ticket->mutex_);
                if (ticket->state_ != Ticket::State::waiting || !ticket->pending_) return;
                ticket->state_ = Ticket::State::cancelled;
                pending = std::move(ticket->pending_);
                unlink(pending->context, ticket.get());
            }
            complete(std::move(pending), asio::error::operation_aborted, 0);
        }
    };

    template <class H>
    static void initiate(H handler, std::shared_ptr<Ticket> ticket) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // Made before the ticket's lock is taken: a thread waking the ticket (the answer of a
        // call that came back at once, say) sleeps on that lock while it is held.
        auto pending = std::make_unique<Pending>(Handler(std::move(handler)));
        pending->context = &asio::query(executor, asio::execution::context);
        pending->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        if (current_inbox && own_context(*current_inbox, pending->context)) pending->inbox = current_inbox;
        auto lock = cpus::lock_briefly(ticket->mutex_);
        if (ticket->state_ != Ticket::State::waiting) {
            auto ec = ticket->state_ == Ticket::State::cancelled ? error_code(asio::error::operation_aborted) : error_code();
            int code = ticket->code_;
            lock.unlock();
            complete(std::move(pending), ec, code);
            return;
        }
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(CancelHandler{ticket});
            pending->slot = slot;
        }
        link(pending->context, ticket.get());
        ticket->pending_ = std::move(pending);
    }

    // The waiter saw its own cancellation before it suspended.
    static std::optional<int> cancel_unsuspended(Ticket& ticket) {
        std::lock_guard lock(ticket.mutex_);
        if (ticket.state_ == Ticket::State::woken) return ticket.code_;
        ticket.state_ = Ticket::State::cancelled;
        return std::nullopt;
    }

    static std::vector<std::shared_ptr<Ticket>> take_parked(asio::execution_context* context) {
        std::vector<std::shared_ptr<Ticket>> out;
        auto& s = shard(context);
        std::lock_guard lock(s.mutex);
        auto it = s.parked.find(context);
        if (it == s.parked.end()) return out;
        for (Ticket* t = it->second; t; t = t->next_) {
            if (auto owned = t->weak_from_this().lock()) out.push_back(std::move(owned));
        }
        return out;
    }

    static std::unique_ptr<Pending> abandon(Ticket& ticket) {
        std::lock_guard lock(ticket.mutex_);
        if (!ticket.pending_) return nullptr;
        ticket.state_ = Ticket::State::cancelled;
        auto pending = std::move(ticket.pending_);
        unlink(pending->context, &ticket);
        return pending;
    }
};

Ticket::Ticket() = default;

std::shared_ptr<Ticket> new_ticket() { return std::allocate_shared<Ticket>(asio::recycling_allocator<Ticket>()); }

Ticket::~Ticket() {
    // Only a wait abandoned with its context gets here still parked; it leaves no dangling link.
    if (pending_) Access::unlink(pending_->context, this);
}

bool Ticket::wake(int code) {
    std::unique_ptr<Pending> pending;
    {
        auto lock = cpus::lock_briefly(mutex_);
        if (state_ != State::waiting) return false;
        state_ = State::woken;
        code_ = code;
        if (pending_) {
            pending = std::move(pending_);
            Access::unlink(pending->context, this);
        }
    }
    if (pending) Access::complete(std::move(pending), {}, code);
    return true;
}

bool Ticket::cancelled() const {
    std::lock_guard lock(mutex_);
    return state_ == State::cancelled;
}

asio::awaitable<std::optional<int>> wait(std::shared_ptr<Ticket> ticket) {
    auto token = asio::as_tuple(asio::use_awaitable);
    try {
        auto [ec, code] = co_await asio::async_initiate<decltype(token), void(error_code, int)>(
            [](auto handler, std::shared_ptr<Ticket> t) { Access::initiate(std::move(handler), std::move(t)); }, token,
            ticket);
        if (ec) co_return std::nullopt;
        co_return code;
    } catch (const boost::system::system_error&) {
        // Cancelled before the wait could start.
    }
    co_return Access::cancel_unsuspended(*ticket);
}

void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

Inbox::Inbox(asio::io_context& context) : context_(context) {}

Inbox::~Inbox() {
    if (current_inbox == this) current_inbox = nullptr;
    discard();
}

void Inbox::attach() { current_inbox = this; }

bool on_own_worker(const asio::io_context& context) {
    return current_inbox != nullptr && &current_inbox->context_ == &context;
}

void Inbox::push(std::unique_ptr<Pending> pending) {
    Pending* node = pending.release();
    node->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    // Paired with sleep_begins: either the worker sees this wake before it blocks, or this sees
    // it blocking and interrupts it (once until the worker has run the signal).
    if (sleeping_.load(std::memory_order_seq_cst) && !signalled_.exchange(true, std::memory_order_acq_rel)) {
        asio::post(context_, [this] { signalled_.store(false, std::memory_order_release); });
    }
}

bool Inbox::drain() {
    // Looked at on every poll of the worker: only a wake that came takes the line to write it.
    if (head_.load(std::memory_order_relaxed) == nullptr) return false;
    Pending* list = head_.exchange(nullptr, std::memory_order_acq_rel);
    if (!list) return false;
    Pending* ordered = nullptr;  // pushed last-first: reverse to arrival order
    while (list) {
        Pending* next = list->next;
        list->next = ordered;
        ordered = list;
        list = next;
    }
    while (ordered) {
        std::unique_ptr<Pending> pending(ordered);
        ordered = ordered->next;
        const error_code ec = pending->ec;
        const int code = pending->code;
        post_completion(std::move(pending), ec, code);
    }
    return true;
}

bool Inbox::sleep_begins() {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_seq_cst) == nullptr) return true;
    sleeping_.store(false, std::memory_order_relaxed);
    return false;
}

void Inbox::sleep_ends() { sleeping_.store(false, std::memory_order_relaxed); }

HandOff::HandOff() : inbox_(current_inbox) {
    if (inbox_) inbox_->handed_off_.fetch_add(1, std::memory_order_relaxed);
}

// The counted inbox outlives every task of its worker: a task destroyed at shutdown, on
// another thread, still finds it.
HandOff::~HandOff() {
    if (inbox_) inbox_->handed_off_.fetch_sub(1, std::memory_order_relaxed);
}

void Inbox::discard() {
    // Destroying a waiter may wake others into this inbox: until none is left.
    while (Pending* list = head_.exchange(nullptr, std::memory_order_acq_rel)) {
        while (list) {
            std::unique_ptr<Pending> pending(list);
            list = list->next;
        }
    }
}

void abandon_parked(asio::execution_context& context) {
    for (;;) {
        auto tickets = Access::take_parked(&context);
        if (tickets.empty()) return;
        for (auto& ticket : tickets) {
            // Destroying the handler destroys the suspended coroutine and whatever it holds.
            auto pending = Access::abandon(*ticket);
            pending.reset();
        }
    }
}

}  // namespace qvn::rt::park
