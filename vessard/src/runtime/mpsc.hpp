// Multi-producer, single-consumer channels.
//
// Bounded: `co_await tx.send(v)` waits for room. Unbounded: `tx.send(v)`
// never waits. Weighted: bounded both in items and in the summed weight of
// the queued items (for example their payload bytes); an item that would take
// the weight past the limit waits, unless the queue is empty. A send on a
// closed channel (receiver gone or closed) gives the item back in the error.
// The receiver drains every queued item before it sees "closed", which
// happens once every sender is gone (the sender count is kept explicitly by
// copying and destroying senders).
//
// A busy consumer takes everything queued in one go:
//
//   std::vector<T> batch;                       // kept: its storage is reused
//   for (;;) {
//       const bool more = co_await rx.recv_many(batch, 256);  // (bound first: see task.hpp)
//       if (!more) break;
//       for (auto& item : batch) handle(std::move(item));
//       batch.clear();
//   }
//
// Costs: the queue's storage is reused from item to item (see
// block_queue.hpp), so a steady flow allocates nothing. A sender wakes the receiver
// only when the receiver has found the queue empty since it last took
// something (it is asleep or about to be); while it is busy, sending is one
// short lock. Likewise a receiver wakes senders only while one waits for room.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/block_queue.hpp"
#include "vessard/src/runtime/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// "No limit" for the batch takes.
inline constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

namespace detail {

// Slots an unbounded queue keeps in spare blocks (about 256 KiB).
template <typename T>
constexpr std::size_t unbounded_keep_slots() {
    return std::max<std::size_t>(64, (256 * 1024) / sizeof(T));
}

template <typename T>
struct State {
    explicit State(std::size_t cap) : capacity(cap), queue(cap != 0 ? cap : unbounded_keep_slots<T>()) {}

    std::mutex mutex;
    std::condition_variable rx_cv;  // a receiving plain thread
    std::condition_variable tx_cv;  // plain threads waiting for room
    const std::size_t capacity;     // 0 = unbounded
    runtime::detail::BlockQueue<T> queue;
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the mutex
    // Weighted channels: the summed weight of the queued items and its limit
    // (0 = none). `weigh` must give an item the same weight while it is queued.
    std::function<std::size_t(const T&)> weigh;
    std::size_t weight_limit = 0;
    std::size_t weight = 0;
    std::size_t senders = 0;
    bool receiver_open = true;
    // Set when the receiver found the queue empty: the next push wakes it.
    bool rx_armed = false;
    // Senders (tasks or threads) waiting for room now.
    std::size_t tx_waiting = 0;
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
    // Queues the item and wakes the receiver if it found the queue empty:
    // the wake-up (a system call when it sleeps) is spared while it is busy.
    void push(T&& v) {
        if (weight_limit != 0) weight += weigh(v);
        queue.push_back(std::move(v));
        queued.store(queue.size(), std::memory_order_relaxed);
        if (rx_armed) {
            rx_armed = false;
            wake_receiver();
        }
    }
    std::size_t front_weight() { return weight_limit != 0 ? weigh(queue.front()) : 0; }
    T pop_front(std::size_t w) {
        T v = queue.take_front();
        queued.store(queue.size(), std::memory_order_relaxed);
        if (weight_limit != 0) weight = w > weight ? 0 : weight - w;
        return v;
    }
    // After items left a bounded queue: room for whoever waits.
    void room_made() {
        if (capacity == 0 || tx_waiting == 0) return;
        tx_waker->notify_one();
        tx_cv.notify_all();
    }
    // Nothing to take: Disconnected once intake has ended, else Empty (and
    // the next push wakes the receiver).
    TryRecvError nothing_queued() {
        if (senders == 0 || !receiver_open) return TryRecvError::Disconnected;
        rx_armed = true;
        return TryRecvError::Empty;
    }

    // All require the mutex (the receiver may swap its waker at any time).
    void wake_receiver() {
        rx_waker->notify_one();
        rx_cv.notify_all();
    }
    // A sender that was woken and found room passes the wake-up on while room
    // is left, so no waiting sender sleeps beside free slots (notifications
    // given while nobody waited collapse into one stored permit).
    void pass_room_on() {
        if (tx_waiting != 0 && !full()) tx_waker->notify_one();
    }
    void wake_senders() {
        tx_waker->notify_waiters();
        tx_waker->notify_one();
        tx_cv.notify_all();
    }
};

// Counts a sender task as waiting for room for the scope of its wait (also
// when the task is torn down while it waits).
template <typename T>
struct WaitingSender {
    explicit WaitingSender(State<T>& s) : state(s) {}
    ~WaitingSender() {
        std::lock_guard lock(state.mutex);
        --state.tx_waiting;
    }
    WaitingSender(const WaitingSender&) = delete;
    WaitingSender& operator=(const WaitingSender&) = delete;
    State<T>& state;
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
                    if (waited) st->pass_room_on();
                    co_return std::expected<void, SendError<T>>{};
                }
                ++st->tx_waiting;
            }
            waited = true;
            detail::WaitingSender<T> waiting(*st);
            co_await st->tx_waker->notified();
        }
    }

    // Same, from a plain thread.
    std::expected<void, SendError<T>> send_blocking(T value) const {
        auto& st = this->state_;
        std::unique_lock lock(st->mutex);
        while (!st->closed_for_senders() && !st->has_room_for(value)) {
            ++st->tx_waiting;
            st->tx_cv.wait(lock);
            --st->tx_waiting;
        }
        if (st->closed_for_senders()) return std::unexpected(SendError<T>{std::move(value)});
        st->push(std::move(value));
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
        return pop_locked(*state_);
    }

    // Moves up to `max_items` queued items, oldest first, to the end of `out`
    // under one lock: how many, or Empty / Disconnected when there was none.
    // On a weighted channel the items taken also weigh at most `max_weight`
    // together, except that the first is taken whatever it weighs. Keep `out`
    // from call to call (clear it, don't drop it) to reuse its storage.
    std::expected<std::size_t, TryRecvError> try_recv_many(std::vector<T>& out, std::size_t max_items = kAll,
                                                           std::size_t max_weight = kAll) {
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_, out, max_items, max_weight);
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

    // Waits until at least one item is queued, then takes as try_recv_many
    // does; false once drained and closed.
    Task<bool> recv_many(std::vector<T>& out, std::size_t max_items = kAll) {
        auto st = state_;
        for (;;) {
            Waker waker;
            {
                std::lock_guard lock(st->mutex);
                auto r = take_locked(*st, out, max_items, kAll);
                if (r) co_return true;
                if (r.error() == TryRecvError::Disconnected) co_return false;
                waker = st->rx_waker;
            }
            co_await waker->notified();
        }
    }

    // Plain-thread receive; nullopt once drained and closed.
    std::optional<T> recv_blocking() {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto r = pop_locked(*state_);
            if (r) return std::move(*r);
            if (r.error() == TryRecvError::Disconnected) return std::nullopt;
            state_->rx_cv.wait(lock);
        }
    }
    // Plain-thread recv_many.
    bool recv_many_blocking(std::vector<T>& out, std::size_t max_items = kAll) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto r = take_locked(*state_, out, max_items, kAll);
            if (r) return true;
            if (r.error() == TryRecvError::Disconnected) return false;
            state_->rx_cv.wait(lock);
        }
    }
    // As recv_blocking, giving up at the deadline with Empty.
    std::expected<T, TryRecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            auto r = pop_locked(*state_);
            if (r || r.error() == TryRecvError::Disconnected) return r;
            if (state_->rx_cv.wait_until(lock, deadline) == std::cv_status::timeout) return pop_locked(*state_);
        }
    }

    // Stops intake: senders fail from now on; queued items stay receivable.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_open = false;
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
    // Items queued, read without the lock: may be out of date by the time it
    // is used (for polling before taking the lock).
    std::size_t len_hint() const { return state_->queued.load(std::memory_order_relaxed); }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 || !state_->receiver_open;
    }

private:
    static std::expected<T, TryRecvError> pop_locked(detail::State<T>& st) {
        if (st.queue.empty()) return std::unexpected(st.nothing_queued());
        T v = st.pop_front(st.front_weight());
        st.room_made();
        return v;
    }
    static std::expected<std::size_t, TryRecvError> take_locked(detail::State<T>& st, std::vector<T>& out,
                                                                std::size_t max_items, std::size_t max_weight) {
        if (st.queue.empty()) return std::unexpected(st.nothing_queued());
        const std::size_t n = std::min(max_items == 0 ? 1 : max_items, st.queue.size());
        out.reserve(out.size() + n);
        std::size_t taken = 0;
        std::size_t taken_weight = 0;
        while (taken < n) {
            const std::size_t w = st.front_weight();
            if (taken != 0 && (w > max_weight || taken_weight > max_weight - w)) break;
            taken_weight += w;
            out.push_back(st.pop_front(w));
            ++taken;
        }
        st.room_made();
        return taken;
    }
    std::shared_ptr<detail::State<T>> state_;
};

// A bounded channel; capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// A bounded channel whose queued items also weigh at most `weight_limit`
// together (by `weigh`); an item heavier than the limit is let in alone.
template <typename T>
std::pair<Sender<T>, Receiver<T>> weighted_channel(std::size_t capacity, std::size_t weight_limit,
                                                   std::function<std::size_t(const T&)> weigh) {
    auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
    st->weight_limit = weigh ? weight_limit : 0;
    st->weigh = std::move(weigh);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::State<T>>(0);
    return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace vessard::runtime::mpsc
