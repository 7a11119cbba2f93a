// Multi-producer, single-consumer channels.
//
// Bounded: `co_await tx.send(v)` waits for room. Unbounded: `tx.send(v)`
// never waits. Weighted: bounded both in items and in the summed weight of
// the queued items (for example their payload bytes); an item that would take
// the weight past the limit waits, unless the queue is empty. A send on a closed channel (receiver gone or closed) gives the
// item back in the error. The receiver drains every queued item before it
// sees "closed", which happens once every sender is gone (the sender count is
// kept explicitly by copying and destroying senders).
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vessard::runtime::mpsc {

template <typename T>
struct SendError {
    T value;  // the item that could not be sent
    std::string display() const { return "channel closed"; }
};

template <typename T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
    bool is_full() const { return kind == Kind::Full; }
    bool is_closed() const { return kind == Kind::Closed; }
    std::string display() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable cv;  // plain-thread waiters, both directions
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0 = unbounded
    // Weighted channels: the summed weight of the queued items and its limit
    // (0 = none). `weigh` must give an item the same weight while it is queued.
    std::function<std::size_t(const T&)> weigh;
    std::size_t weight_limit = 0;
    std::size_t weight = 0;
    std::size_t senders = 0;
    bool receiver_open = true;
    Waker rx_waker = make_waker();
    Waker tx_waker = make_waker();  // senders waiting for room

    bool closed_for_senders() const { return !receiver_open; }
    bool full() const {
        return (capacity != 0 && queue.size() >= capacity) || (weight_limit != 0 && weight >= weight_limit);
    }
    // Room for this item: below capacity, and within the weight limit unless
    // the queue is empty (so an item heavier than the limit still goes through).
    bool has_room_for(const T& v) const {
        if (capacity != 0 && queue.size() >= capacity) return false;
        if (weight_limit == 0 || queue.empty()) return true;
        const std::size_t w = weigh(v);
        return weight < weight_limit && w <= weight_limit - weight;
    }
    void push(T&& v) {
        if (weight_limit != 0) weight += weigh(v);
        queue.push_back(std::move(v));
    }
    T pop_front() {
        T v = std::move(queue.front());
        queue.pop_front();
        if (weight_limit != 0) {
            const std::size_t w = weigh(v);
            weight = w > weight ? 0 : weight - w;
        }
        return v;
    }

    // Both require the mutex (the receiver may swap its waker at any time).
    void wake_receiver() {
        rx_waker->notify_one();
        cv.notify_all();
    }
    // After a push: only the first item of an empty queue can find the
    // receiver waiting (it waits only after seeing the queue empty under the
    // mutex), so later pushes spare the wake-up, which is a system call when
    // the receiver is a sleeping thread.
    void wake_receiver_after_push() {
        if (queue.size() == 1) wake_receiver();
    }
    // A sender that was woken and found room passes the wake-up on while room
    // is left, so no waiting sender sleeps beside free slots (notifications
    // given while nobody waited collapse into one stored permit).
    void pass_room_on() {
        if (!full()) tx_waker->notify_one();
    }
    void wake_senders() {
        tx_waker->notify_waiters();
        tx_waker->notify_one();
        cv.notify_all();
    }
};

template <typename T>
class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<State<T>> s) : state_(std::move(s)) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    SenderBase(const SenderBase& o) : SenderBase(o.state_) {}
    SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
    SenderBase& operator=(SenderBase o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~SenderBase() { release(); }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed_for_senders();
    }
    bool valid() const { return state_ != nullptr; }
    // Items queued now (a snapshot).
    std::size_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    std::expected<void, TrySendError<T>> try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed_for_senders())
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
        if (!state_->has_room_for(value))
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
        state_->push(std::move(value));
        state_->wake_receiver_after_push();
        return {};
    }

    // Drops this sender now (as its destruction would).
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->wake_receiver();
        }
        state_.reset();
    }

protected:
    std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <typename T>
class Sender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Waits for room; fails (giving the item back) when the channel is closed.
    Task<std::expected<void, SendError<T>>> send(T value) const {
        auto st = this->state_;
        bool waited = false;
        for (;;) {
            {
                std::lock_guard lock(st->mutex);
                if (st->closed_for_senders()) co_return std::unexpected(SendError<T>{std::move(value)});
                if (st->has_room_for(value)) {
                    st->push(std::move(value));
                    st->wake_receiver_after_push();
                    if (waited) st->pass_room_on();
                    co_return std::expected<void, SendError<T>>{};
                }
            }
            waited = true;
            co_await st->tx_waker->notified();
        }
    }

    // Same, from a plain thread.
    std::expected<void, SendError<T>> send_blocking(T value) const {
        auto& st = this->state_;
        std::unique_lock lock(st->mutex);
        st->cv.wait(lock, [&] { return st->closed_for_senders() || st->has_room_for(value); });
        if (st->closed_for_senders()) return std::unexpected(SendError<T>{std::move(value)});
        st->push(std::move(value));
        st->wake_receiver_after_push();
        return {};
    }
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Never waits; fails (giving the item back) when the channel is closed.
    std::expected<void, SendError<T>> send(T value) const {
        std::lock_guard lock(this->state_->mutex);
        if (this->state_->closed_for_senders()) return std::unexpected(SendError<T>{std::move(value)});
        this->state_->push(std::move(value));
        this->state_->wake_receiver_after_push();
        return {};
    }
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }
    bool valid() const { return state_ != nullptr; }

    // An item, or Empty, or Disconnected once the queue is drained and every
    // sender is gone (or the receiver was closed and drained).
    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits for an item; nullopt once drained and closed.
    Task<std::optional<T>> recv() {
        auto st = state_;
        for (;;) {
            Waker waker;
            {
                std::lock_guard lock(st->mutex);
                auto r = pop_locked(*st);
                if (r) co_return std::optional<T>(std::move(*r));
                if (r.error() == TryRecvError::Disconnected) co_return std::nullopt;
                waker = st->rx_waker;
            }
            co_await waker->notified();
        }
    }

    // Plain-thread receive; nullopt once drained and closed.
    std::optional<T> recv_blocking() {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto r = pop_locked();
            if (r) return std::move(*r);
            if (r.error() == TryRecvError::Disconnected) return std::nullopt;
            state_->cv.wait(lock);
        }
    }
    // As recv_blocking, giving up at the deadline with Empty.
    std::expected<T, TryRecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto r = pop_locked();
            if (r || r.error() == TryRecvError::Disconnected) return r;
            if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                auto last = pop_locked();
                return last;
            }
        }
    }

    // Stops intake: senders fail from now on; queued items stay receivable.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
        }
        state_->wake_senders();
    }

    // Uses `waker` (shared with other inputs of the same task) for notifications.
    void set_waker(Waker waker) {
        std::lock_guard lock(state_->mutex);
        state_->rx_waker = std::move(waker);
        state_->rx_waker->notify_one();  // re-check once
    }

    std::size_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 || !state_->receiver_open;
    }

private:
    std::expected<T, TryRecvError> pop_locked() { return pop_locked(*state_); }
    static std::expected<T, TryRecvError> pop_locked(detail::State<T>& st) {
        if (!st.queue.empty()) {
            T v = st.pop_front();
            if (st.capacity != 0) {
                st.tx_waker->notify_one();
                st.cv.notify_all();
            }
            return v;
        }
        if (st.senders == 0 || !st.receiver_open) return std::unexpected(TryRecvError::Disconnected);
        return std::unexpected(TryRecvError::Empty);
    }
    std::shared_ptr<detail::State<T>> state_;
};

// A bounded channel; capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(st), Receiver<T>(st)};
}

// A bounded channel whose queued items also weigh at most `weight_limit`
// together (by `weigh`); an item heavier than the limit is let in alone.
template <typename T>
std::pair<Sender<T>, Receiver<T>> weighted_channel(std::size_t capacity, std::size_t weight_limit,
                                                   std::function<std::size_t(const T&)> weigh) {
    auto st = std::make_shared<detail::State<T>>();
    st->capacity = capacity == 0 ? 1 : capacity;
    st->weight_limit = weigh ? weight_limit : 0;
    st->weigh = std::move(weigh);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace vessard::runtime::mpsc
