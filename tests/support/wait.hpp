// Waiting in a test for something another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// Polls `done` every 2 ms until it holds (true) or `timeout` passes (false);
// the timeout only guards against a hang.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testkit
