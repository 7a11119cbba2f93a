// A set of tasks that can be joined one at a time as they finish, and that
// are all aborted when the group is dropped.
#pragma once

#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace vessard::runtime {

template <typename T>
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(TaskGroup&& o) noexcept : handles_(std::move(o.handles_)), waker_(std::move(o.waker_)) {
        o.handles_.clear();
        o.waker_ = make_waker();
    }
    TaskGroup& operator=(TaskGroup&& o) noexcept {
        if (this != &o) {
            abort_all();
            handles_ = std::move(o.handles_);
            waker_ = std::move(o.waker_);
            o.handles_.clear();
            o.waker_ = make_waker();
        }
        return *this;
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort_all(); }

    template <typename F>
    void spawn(F f) {
        auto h = runtime::spawn(std::move(f));
        h.state()->add_waker(waker_);
        handles_.push_back(std::move(h));
    }

    // The outcome of the next task to finish; nullopt when the group is empty.
    Task<std::optional<std::expected<T, JoinError>>> join_next() {
        for (;;) {
            if (handles_.empty()) co_return std::nullopt;
            for (std::size_t i = 0; i < handles_.size(); ++i) {
                if (handles_[i].is_finished()) {
                    auto h = std::move(handles_[i]);
                    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i));
                    co_return co_await h.join();
                }
            }
            co_await waker_->notified();
        }
    }

    // Aborts every task; they stay in the group until joined.
    void abort_all() {
        for (auto& h : handles_) h.abort();
    }
    // Aborts every task and waits until all have ended.
    Task<void> shutdown() {
        abort_all();
        for (;;) {
            auto outcome = co_await join_next();
            if (!outcome) break;
        }
    }

    std::size_t size() const { return handles_.size(); }
    bool empty() const { return handles_.empty(); }

private:
    std::vector<JoinHandle<T>> handles_;
    Waker waker_ = make_waker();
};

}  // namespace vessard::runtime
