// One-shot reply slot: one value, sent once, from any thread.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vessard::runtime::oneshot {

// Tells the three ways a receive can fail. Empty means no value yet while the sender is still
// alive, and only try_recv returns it. Timeout comes only from the deadline-bounded receives.
struct RecvError {
    enum class Kind { SenderDropped, Empty, Timeout };
    Kind kind = Kind::SenderDropped;
    bool is_sender_dropped() const { return kind == Kind::SenderDropped; }
    // "sender dropped" / "channel empty" / "timed out"
    std::string display() const {
        switch (kind) {
            case Kind::SenderDropped: return "sender dropped";
            case Kind::Empty: return "channel empty";
            case Kind::Timeout: return "timed out";
        }
        // Reached only for a Kind value outside the three enumerators, giving an empty string.
        return {};
    }
};

namespace detail {
// The shared state of one channel, guarded by its mutex. The waker serves receivers waiting inside
// tasks and the condition variable serves plain threads, so every change that a receiver could be
// waiting for goes through wake().
template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Each channel gets its own Notify. A wake-up sent while no task waits is kept as a permit, so
    // a receiver that checks and then waits cannot miss it.
    Waker waker = make_waker();
    void wake() {
        waker->notify_one();
        cv.notify_all();
    }
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    // The sender being replaced is dropped first, so its receiver sees SenderDropped instead of
    // waiting forever.
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }
    bool valid() const { return state_ != nullptr; }

    // Delivers the value; gives it back when the receiver is gone. Consumes the sender.
    std::expected<void, T> send(T value) {
        // Moving the state out consumes the sender, so the destructor's drop() later finds nothing
        // and does not wake the receiver a second time.
        auto st = std::move(state_);
        if (!st) return std::unexpected(std::move(value));
        std::lock_guard lock(st->mutex);
        // This flag is set even on success. Once the receiver has taken the value, a further
        // receive reports SenderDropped rather than Empty.
        st->sender_gone = true;
        // When the receiver is already gone, the value is handed back to the caller unchanged.
        if (st->receiver_gone) return std::unexpected(std::move(value));
        st->value.emplace(std::move(value));
        st->wake();
        return {};
    }
    // This needs a valid sender, because state_ is dereferenced without a check.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    // Marks the sender gone and wakes the receiver. A receiver blocked in recv or recv_blocking
    // then returns SenderDropped.
    void drop() {
        auto st = std::move(state_);
        if (!st) return;
        std::lock_guard lock(st->mutex);
        st->sender_gone = true;
        st->wake();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }
    bool valid() const { return state_ != nullptr; }

    // Returns at once with the value, SenderDropped, or Empty.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }
    Task<std::expected<T, RecvError>> recv() {
        // Loops until take_locked gives something other than Empty. The lock is released before
        // waiting, and the Notify's stored permit covers a send that lands between the check and
        // the wait.
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                auto r = take_locked();
                if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            }
            co_await state_->waker->notified();
        }
    }
    // Gives up at the deadline with Timeout.
    Task<std::expected<T, RecvError>> recv_until(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                auto r = take_locked();
                if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
            }
            // A false result means the deadline passed without a notification.
            bool notified = co_await state_->waker->notified_until(deadline);
            if (!notified) {
                // The slot is checked once more before reporting Timeout, since a send may have
                // completed right at the deadline.
                std::lock_guard lock(state_->mutex);
                auto r = take_locked();
                if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
                co_return std::unexpected(RecvError{RecvError::Kind::Timeout});
            }
        }
    }
    // The deadline is fixed when this is called, not when the returned task first runs.
    Task<std::expected<T, RecvError>> recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }
    // Waits on the condition variable until either a value is present or the sender is gone. After
    // that, take_locked can never return Empty.
    std::expected<T, RecvError> recv_blocking() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
        return take_locked();
    }
    std::expected<T, RecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        // wait_until with a predicate returns false only when the deadline passes with the
        // predicate still false.
        if (!state_->cv.wait_until(lock, deadline, [&] { return state_->value.has_value() || state_->sender_gone; }))
            return std::unexpected(RecvError{RecvError::Kind::Timeout});
        return take_locked();
    }

private:
    // Must be called with the mutex held. A present value wins over sender_gone, because send()
    // sets both.
    std::expected<T, RecvError> take_locked() {
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            return v;
        }
        if (state_->sender_gone) return std::unexpected(RecvError{RecvError::Kind::SenderDropped});
        return std::unexpected(RecvError{RecvError::Kind::Empty});
    }
    // Only marks the receiver gone, so that a later send() hands its value back.
    void drop() {
        auto st = std::move(state_);
        if (!st) return;
        std::lock_guard lock(st->mutex);
        st->receiver_gone = true;
    }
    std::shared_ptr<detail::State<T>> state_;
};

// Both ends share one freshly made State, which lives until the last of them is gone.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vessard::runtime::oneshot
