// Helpers shared by the runtime kit's tests.
#pragma once

#include "vessard/src/runtime/panic.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kit_test {

// Turns a hang into a failure: aborts the test binary with a message when the
// scope lasts longer than `limit`. Only a deadlock or a lost wake-up can make
// a test reach it.
class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(120))
        : thread_([this, what, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s still running after %lld s (hang)\n", what,
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Installs a panic hook that records every report, for the scope.
class PanicReports {
public:
    PanicReports() {
        vessard::runtime::set_panic_hook([s = state_](const vessard::runtime::PanicInfo& info) {
            std::lock_guard lock(s->mutex);
            s->reports.push_back(info);
        });
    }
    ~PanicReports() { vessard::runtime::set_panic_hook(nullptr); }
    PanicReports(const PanicReports&) = delete;
    PanicReports& operator=(const PanicReports&) = delete;

    std::vector<vessard::runtime::PanicInfo> reports() const {
        std::lock_guard lock(state_->mutex);
        return state_->reports;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<vessard::runtime::PanicInfo> reports;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kit_test

// ASSERT_* cannot leave a coroutine; these end a Task<void> body instead.
#define CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "expected true: " #cond;    \
        co_return;                                   \
    }                                                \
    static_assert(true)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
