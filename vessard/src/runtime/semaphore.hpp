// Counting semaphore with RAII permits.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vessard::runtime {

class Semaphore;

// Holds one permit of a semaphore until destroyed.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    explicit SemaphorePermit(std::shared_ptr<Semaphore> s) : sem_(std::move(s)) {}
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
        if (this != &o) {
            release();
            sem_ = std::move(o.sem_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }
    void release();
    bool valid() const { return sem_ != nullptr; }

private:
    std::shared_ptr<Semaphore> sem_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    // Semaphores are made only through create(), since each permit keeps its semaphore alive
    // through shared_from_this().
    static std::shared_ptr<Semaphore> create(std::size_t permits) {
        return std::shared_ptr<Semaphore>(new Semaphore(permits));
    }

    // Waits for a permit.
    Task<SemaphorePermit> acquire() {
        // The shared self keeps the semaphore alive while this task is suspended.
        auto self = shared_from_this();
        bool waited = false;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (available_ > 0) {
                    --available_;
                    // Returns that happened while nobody waited collapse into
                    // one stored wake-up: pass it on while permits are left.
                    if (waited && available_ > 0) waker_->notify_one();
                    co_return SemaphorePermit(self);
                }
            }
            waited = true;
            // All waiters share one Notify. A returned permit wakes one waiter, or is stored for
            // the next wait when none is waiting.
            co_await waker_->notified();
        }
    }
    // Never waits; returns none when no permit is free.
    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lock(mutex_);
        if (available_ == 0) return std::nullopt;
        --available_;
        return SemaphorePermit(shared_from_this());
    }
    std::size_t available_permits() const {
        std::lock_guard lock(mutex_);
        return available_;
    }
    std::size_t total_permits() const { return total_; }

private:
    friend class SemaphorePermit;
    explicit Semaphore(std::size_t permits) : available_(permits), total_(permits) {}
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            ++available_;
        }
        // Notified outside the lock. Several returns made while nobody waits collapse into one
        // stored permit, which acquire() then passes on.
        waker_->notify_one();
    }
    mutable std::mutex mutex_;
    std::size_t available_;
    std::size_t total_;
    Waker waker_ = make_waker();
};

inline void SemaphorePermit::release() {
    // Moving sem_ out makes a second release, or the later destructor, do nothing. A default-made
    // or moved-from permit gives nothing back.
    if (auto s = std::move(sem_)) s->give_back();
}

}  // namespace vessard::runtime
