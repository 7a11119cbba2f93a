#include "vessard/src/runtime/notify.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <list>

namespace asio = boost::asio;

namespace vessard::runtime {

// A task waiting on the notify: it sleeps on a timer (its deadline, or for
// ever) that a notification cancels on the task's own strand. The timer
// belongs to the waiting coroutine; the list only refers to it, so a waiter
// whose task is torn down (runtime destroyed) leaves nothing behind.
struct Notify::Waiter {
    std::weak_ptr<asio::steady_timer> timer;
    asio::any_io_executor executor;
    bool notified = false;  // guarded by the notify's mutex
};

struct Notify::Waiters {
    std::list<std::shared_ptr<Waiter>> list;
};

Notify::Notify() : waiters_(std::make_unique<Waiters>()) {}
Notify::~Notify() = default;

namespace {
// Requires the notify's mutex.
void wake(const std::shared_ptr<Notify::Waiter>& w) {
    w->notified = true;
    asio::post(w->executor, [t = w->timer] {
        if (auto timer = t.lock()) timer->cancel();
    });
}
}  // namespace

void Notify::notify_one() {
    {
        std::lock_guard lock(mutex_);
        if (!waiters_->list.empty()) {
            auto w = std::move(waiters_->list.front());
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

Task<bool> Notify::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto keep_alive = weak_from_this().lock();  // null when not held by a shared_ptr
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto timer = std::make_shared<asio::steady_timer>(ex);
        timer->expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
        auto w = std::make_shared<Waiter>();
        w->timer = timer;
        w->executor = ex;
        {
            std::lock_guard lock(mutex_);
            if (permit_) {
                permit_ = false;
                co_return true;
            }
            waiters_->list.push_back(w);
        }
        // Leaves the list on every way out (cancellation, teardown) unless a
        // notification already took this waiter off it.
        bool notified = false;
        struct Unlist {
            Notify* self;
            const std::shared_ptr<Waiter>& w;
            bool& notified;
            ~Unlist() {
                std::lock_guard lock(self->mutex_);
                notified = w->notified;
                if (!notified) self->waiters_->list.remove(w);
            }
        };
        boost::system::error_code ec;
        {
            Unlist unlist{this, w, notified};
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            // The task is being aborted: a notification it was given goes to
            // the next waiter instead of being lost with this task.
            if (notified) notify_one();
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (notified) co_return true;
        if (!ec && deadline) co_return false;  // timed out
        // Otherwise spurious: wait again.
    }
}

Task<void> Notify::notified() { co_await wait(std::nullopt); }

Task<bool> Notify::notified_until(std::chrono::steady_clock::time_point deadline) {
    co_return co_await wait(deadline);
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
