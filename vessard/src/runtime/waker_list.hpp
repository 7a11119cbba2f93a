// WakerList: the wakers of every receiver of a channel that has many
// receivers (broadcast, watch). Held weakly: a receiver's task owns its waker.
// Not locked itself; the channel's mutex guards it.
#pragma once

#include "vessard/src/runtime/notify.hpp"

#include <memory>
#include <vector>

namespace vessard::runtime::detail {

class WakerList {
public:
    void add(const Waker& waker) { wakers_.push_back(waker); }

    // Forgets one registration of `waker` (another receiver may share it) and
    // every waker that no longer exists.
    void remove_one(const Waker& waker) {
        bool removed = false;
        std::erase_if(wakers_, [&](const std::weak_ptr<Notify>& w) {
            auto p = w.lock();
            if (p && p == waker && !removed) return removed = true;
            return !p;
        });
    }

    // Notifies every waker that still exists and forgets the others.
    void wake_all() {
        auto it = wakers_.begin();
        while (it != wakers_.end()) {
            if (auto w = it->lock()) {
                w->notify_one();
                ++it;
            } else {
                it = wakers_.erase(it);
            }
        }
    }

private:
    std::vector<std::weak_ptr<Notify>> wakers_;
};

}  // namespace vessard::runtime::detail
