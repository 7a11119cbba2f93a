// Watch: a latest-value cell with change notification.
//
// The sender replaces the value; each receiver can read the current value at
// any time and wait for the next change. Receivers see "closed" once the
// sender is gone.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/waker_list.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vessard::runtime::watch {

namespace detail {
template <typename T>
struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    runtime::detail::WakerList wakers;

    explicit State(T v) : value(std::move(v)) {}
    void wake_all() { wakers.wake_all(); }
};
}  // namespace detail

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        ++state_->receivers;
        state_->wakers.add(waker_);
    }
    Receiver(const Receiver& o) : state_(o.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        seen_ = o.seen_;
        ++state_->receivers;
        state_->wakers.add(waker_);
    }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_), waker_(std::move(o.waker_)) {
        o.waker_ = make_waker();
    }
    Receiver& operator=(Receiver o) noexcept {
        std::swap(state_, o.state_);
        std::swap(seen_, o.seen_);
        std::swap(waker_, o.waker_);
        return *this;
    }
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        state_->wakers.remove_one(waker_);
    }
    bool valid() const { return state_ != nullptr; }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the current value, marking it seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }
    // Waits until a value newer than the last seen one exists (marking it seen);
    // false when the sender is gone without a newer value.
    Task<bool> changed() {
        for (;;) {
            Waker waker;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (!state_->sender_alive) co_return false;
                waker = waker_;
            }
            co_await waker->notified();
        }
    }

    void set_waker(Waker waker) {
        std::lock_guard lock(state_->mutex);
        waker_ = std::move(waker);
        state_->wakers.add(waker_);
        waker_->notify_one();
    }

private:
    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t seen_ = 0;
    Waker waker_ = make_waker();
};

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Replaces the value (also without receivers) and notifies receivers.
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all();
    }
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    Receiver<T> subscribe() const { return Receiver<T>(state_); }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->wake_all();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto st = std::make_shared<detail::State<T>>(std::move(initial));
    Receiver<T> rx(st);
    return {Sender<T>(st), std::move(rx)};
}

}  // namespace vessard::runtime::watch
