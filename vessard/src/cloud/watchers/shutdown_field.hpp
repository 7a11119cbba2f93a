// How a long-lived task of the watchers looks at its shutdown subscription
// inside its select loop, and the `signal` field of its shutting-down event.
#pragma once

#include "vessard/src/lifecycle/shutdown.hpp"

#include <expected>
#include <string>

namespace vessard::cloud::watchers {

using ShutdownRecv = std::expected<lifecycle::shutdown::ShutdownSignal, lifecycle::shutdown::ShutdownRecvError>;

// Any outcome but "nothing yet" ends the task: a signal, a closed broadcast
// or a lagged subscription.
inline bool ends_task(const ShutdownRecv& got) { return got.has_value() || !got.error().is_empty(); }

// What the receive returned: "Ok(Sigterm)", "Err(Closed)", "Err(Lagged(3))".
inline std::string describe_shutdown_recv(const ShutdownRecv& got) {
    if (got) return "Ok(" + std::string(lifecycle::shutdown::debug(*got)) + ")";
    return "Err(" + got.error().debug() + ")";
}

}  // namespace vessard::cloud::watchers
