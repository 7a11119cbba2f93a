// Broadcast channel with a fixed capacity.
//
// Every receiver sees every value sent after it subscribed. A receiver that
// falls more than `capacity` values behind gets `Lagged(n)` once, with n the
// exact number of values it missed, and then continues from the oldest value
// still kept. Receivers see "closed" once every sender is gone and they have
// read everything.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/waker_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vessard::runtime::broadcast {

struct RecvError {
    enum class Kind { Closed, Lagged, Empty };
    Kind kind;
    std::uint64_t skipped = 0;  // for Lagged

    bool is_closed() const { return kind == Kind::Closed; }
    bool is_lagged() const { return kind == Kind::Lagged; }
    bool is_empty() const { return kind == Kind::Empty; }
    // "channel closed", "channel lagged by N", "channel empty"
    std::string display() const {
        switch (kind) {
            case Kind::Closed: return "channel closed";
            case Kind::Lagged: return "channel lagged by " + std::to_string(skipped);
            case Kind::Empty: return "channel empty";
        }
        return {};
    }
    // "Closed", "Lagged(N)", "Empty"
    std::string debug() const {
        switch (kind) {
            case Kind::Closed: return "Closed";
            case Kind::Lagged: return "Lagged(" + std::to_string(skipped) + ")";
            case Kind::Empty: return "Empty";
        }
        return {};
    }
};

template <typename T>
struct SendError {
    T value;
    std::string display() const { return "channel closed"; }
};

namespace detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> buffer;        // values [head, tail)
    std::uint64_t head = 0;      // sequence number of buffer.front()
    std::uint64_t tail = 0;      // sequence number of the next value
    std::size_t senders = 0;
    std::size_t receivers = 0;
    runtime::detail::WakerList wakers;

    void wake_all() { wakers.wake_all(); }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Sends to every current receiver; returns how many there are, or the value
    // back when there are none.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
        state_->buffer.push_back(std::move(value));
        ++state_->tail;
        if (state_->buffer.size() > state_->capacity) {
            state_->buffer.pop_front();
            ++state_->head;
        }
        state_->wake_all();
        return state_->receivers;
    }

    Receiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->wake_all();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    // Starts at the next value sent.
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->tail;
        state_->wakers.add(waker_);
    }
    Receiver(const Receiver& o) : state_(o.state_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = o.next_;
        state_->wakers.add(waker_);
    }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_), waker_(std::move(o.waker_)) {
        o.waker_ = make_waker();
    }
    Receiver& operator=(Receiver o) noexcept {
        std::swap(state_, o.state_);
        std::swap(next_, o.next_);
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

    // A fresh receiver starting at the next value sent.
    Receiver resubscribe() const { return Receiver(state_); }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    Task<std::expected<T, RecvError>> recv() {
        for (;;) {
            Waker waker;
            {
                std::lock_guard lock(state_->mutex);
                auto r = take_locked();
                if (r || !r.error().is_empty()) co_return r;
                waker = waker_;
            }
            co_await waker->notified();
        }
    }

    // Uses `waker` (shared with other inputs of the same task) for notifications.
    void set_waker(Waker waker) {
        std::lock_guard lock(state_->mutex);
        waker_ = std::move(waker);
        state_->wakers.add(waker_);
        waker_->notify_one();
    }

private:
    std::expected<T, RecvError> take_locked() {
        auto& st = *state_;
        if (next_ < st.head) {
            std::uint64_t missed = st.head - next_;
            next_ = st.head;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (next_ < st.tail) {
            T v = st.buffer[static_cast<std::size_t>(next_ - st.head)];
            ++next_;
            return v;
        }
        if (st.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
        return std::unexpected(RecvError{RecvError::Kind::Empty});
    }

    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t next_ = 0;
    Waker waker_ = make_waker();
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
    return Receiver<T>(state_);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>();
    st->capacity = std::max<std::size_t>(capacity, 1);
    Sender<T> tx(st);
    Receiver<T> rx(st);
    return {std::move(tx), std::move(rx)};
}

}  // namespace vessard::runtime::broadcast
