#include "rt/park.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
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
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;  // tracked: a parked wait keeps its context running
    asio::execution_context* context = nullptr;
};

namespace {

// Tickets with a suspended coroutine, per execution context.
struct Registry {
    std::mutex mutex;
    std::unordered_map<asio::execution_context*, std::unordered_set<Ticket*>> parked;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: tickets may outlive static teardown
    return *instance;
}

void register_ticket(asio::execution_context* context, Ticket* ticket) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.parked[context].insert(ticket);
}

void unregister_ticket(asio::execution_context* context, Ticket* ticket) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.parked.find(context);
    if (it == r.parked.end()) return;
    it->second.erase(ticket);
    if (it->second.empty()) r.parked.erase(it);
}

void complete(std::unique_ptr<Pending> pending, error_code ec, int code) {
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
                unregister_ticket(pending->context, ticket.get());
            }
            complete(std::move(pending), asio::error::operation_aborted, 0);
        }
    };

    template <class H>
    static void initiate(H handler, std::shared_ptr<Ticket> ticket) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(ticket->mutex_);
        if (ticket->state_ != Ticket::State::waiting) {
            auto ec = ticket->state_ == Ticket::State::cancelled ? error_code(asio::error::operation_aborted) : error_code();
            int code = ticket->code_;
            lock.unlock();
            auto pending = std::make_unique<Pending>(Handler(std::move(handler)));
            pending->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            complete(std::move(pending), ec, code);
            return;
        }
        auto pending = std::make_unique<Pending>(Handler(std::move(handler)));
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(CancelHandler{ticket});
            pending->slot = slot;
        }
        pending->context = &asio::query(executor, asio::execution::context);
        pending->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        register_ticket(pending->context, ticket.get());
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
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.parked.find(context);
        if (it == r.parked.end()) return out;
        for (Ticket* t : it->second) out.push_back(t->shared_from_this());
        return out;
    }

    static std::unique_ptr<Pending> abandon(Ticket& ticket) {
        std::lock_guard lock(ticket.mutex_);
        if (!ticket.pending_) return nullptr;
        ticket.state_ = Ticket::State::cancelled;
        auto pending = std::move(ticket.pending_);
        unregister_ticket(pending->context, &ticket);
        return pending;
    }
};

Ticket::Ticket() = default;

Ticket::~Ticket() = default;

bool Ticket::wake(int code) {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::waiting) return false;
        state_ = State::woken;
        code_ = code;
        if (pending_) {
            pending = std::move(pending_);
            unregister_ticket(pending->context, this);
        }
    }
    if (pending) complete(std::move(pending), {}, code);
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
