#include "vessard/src/runtime/notify.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <list>

namespace asio = boost::asio;

namespace vessard::runtime {

// A task waiting on the notify: it sleeps on a timer (its deadline, or for
// ever) that a notification cancels on the task's own strand.
struct Notify::Waiter {
    std::shared_ptr<asio::steady_timer> timer;
    asio::any_io_executor executor;
    bool notified = false;
};

struct Notify::Waiters {
    std::list<std::shared_ptr<Waiter>> list;
};

Notify::Notify() : waiters_(std::make_unique<Waiters>()) {}
Notify::~Notify() = default;

namespace {
void wake(const std::shared_ptr<Notify::Waiter>& w) {
    w->notified = true;
    asio::post(w->executor, [t = w->timer] { t->cancel(); });
}
}  // namespace

void Notify::notify_one() {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        if (!waiters_->list.empty()) {
            w = std::move(waiters_->list.front());
            waiters_->list.pop_front();
            wake(w);
        } else {
            permit_ = true;
        }
    }
    cv_.notify_all();
}

void Notify::notify_waiters() {
    {
        std::lock_guard lock(mutex_);
        for (auto& w : waiters_->list) wake(w);
        waiters_->list.clear();
        ++generation_;
    }
    cv_.notify_all();
}

namespace {
Task<bool> wait_impl(std::mutex& mutex, bool& permit, std::list<std::shared_ptr<Notify::Waiter>>& list,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto w = std::make_shared<Notify::Waiter>();
        {
            std::lock_guard lock(mutex);
            if (permit) {
                permit = false;
                co_return true;
            }
            w->timer = std::make_shared<asio::steady_timer>(ex);
            if (deadline) {
                w->timer->expires_at(*deadline);
            } else {
                w->timer->expires_at(asio::steady_timer::time_point::max());
            }
            w->executor = ex;
            list.push_back(w);
        }
        boost::system::error_code ec;
        co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(mutex);
            if (w->notified) co_return true;
            list.remove(w);
        }
        if (ec == asio::error::operation_aborted) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            continue;  // spurious: wait again
        }
        if (deadline) co_return false;  // timed out
    }
}
}  // namespace

Task<void> Notify::notified() {
    auto self = shared_from_this();
    co_await wait_impl(mutex_, permit_, waiters_->list, std::nullopt);
}

Task<bool> Notify::notified_until(std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    co_return co_await wait_impl(mutex_, permit_, waiters_->list, deadline);
}

Task<bool> Notify::notified_for(std::chrono::steady_clock::duration timeout) {
    return notified_until(std::chrono::steady_clock::now() + timeout);
}

void Notify::wait_blocking() {
    std::unique_lock lock(mutex_);
    auto gen = generation_;
    cv_.wait(lock, [&] { return permit_ || generation_ != gen; });
    permit_ = false;
}

bool Notify::wait_blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto gen = generation_;
    if (!cv_.wait_until(lock, deadline, [&] { return permit_ || generation_ != gen; })) return false;
    permit_ = false;
    return true;
}

}  // namespace vessard::runtime
