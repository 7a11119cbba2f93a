// Notify: wakes one waiting task, storing a single permit when nobody waits.
//
// The building block of every waiting primitive of the kit, and the way a
// task waits on "the first of several inputs": give every input the same
// Notify as waker (see `set_waker` on the receivers), then in the loop
// try_recv each input in priority order and, when none had anything, wait on
// the Notify. No item is ever lost because nothing is received by a loser.
#pragma once

#include "vessard/src/runtime/task.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace vessard::runtime {

// Usually held through a `Waker` (shared_ptr); a Notify held otherwise must
// outlive every wait on it.
class Notify : public std::enable_shared_from_this<Notify> {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes one waiter; when none waits, stores a permit (at most one) that the
    // next wait consumes at once. Callable from any thread.
    void notify_one();
    // Wakes every current waiter; stores no permit.
    void notify_waiters();

    // Waits for a notification (or consumes the stored permit).
    Task<void> notified();
    // As notified(), giving up at the deadline: true when notified.
    Task<bool> notified_until(std::chrono::steady_clock::time_point deadline);
    Task<bool> notified_for(std::chrono::steady_clock::duration timeout);

    // Plain-thread waits (never call these from a task).
    void wait_blocking();
    bool wait_blocking_until(std::chrono::steady_clock::time_point deadline);

    struct Waiter;  // implementation detail

private:
    Task<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
    std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
    unsigned long long generation_ = 0;  // bumped by notify_waiters
    struct Waiters;
    std::unique_ptr<Waiters> waiters_;
};

using Waker = std::shared_ptr<Notify>;
inline Waker make_waker() { return std::make_shared<Notify>(); }

}  // namespace vessard::runtime
