// The wakelock: while traces are queued for or in upload, a sleep inhibitor
// is held: a `systemd-inhibit ... sleep infinity` child that blocks idle and
// sleep for as long as it lives. The task follows the event bus for traces
// queued for upload and finished, starts the inhibitor on the first and kills
// it when none is left. Where the program does not exist, uploads run
// without an inhibitor after a single warning.
//
// Log target: vessard::connection::wakelock.
#pragma once

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/state/events.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vessard::connection {

inline constexpr const char* kWakelockTarget = "vessard::connection::wakelock";
inline constexpr const char* kInhibitProgram = "systemd-inhibit";

// The inhibitor holder: idle (no child) or holding (a child).
class Wakelock {
public:
    Wakelock() = default;
    Wakelock(Wakelock&& o) noexcept : child_(o.child_), warned_missing_(o.warned_missing_) { o.child_.reset(); }
    Wakelock& operator=(Wakelock&&) = delete;
    Wakelock(const Wakelock&) = delete;
    Wakelock& operator=(const Wakelock&) = delete;
    // Releases a held inhibitor.
    ~Wakelock() { release(); }

    // Starts the inhibitor unless one is held (a held one is not checked for
    // being alive). A missing program is warned about once per holder; any
    // other spawn failure every time.
    void acquire();
    // Kills (SIGKILL) and reaps the held inhibitor, if any.
    void release();

    bool held() const { return child_.has_value(); }
    std::optional<pid_t> child_pid() const { return child_; }
    bool warned_missing() const { return warned_missing_; }

private:
    std::optional<pid_t> child_;
    bool warned_missing_ = false;
};

// trace_id -> recording_index of the traces announced as queued for upload
// and not yet as finished.
using PendingUploads = std::unordered_map<std::string, std::int64_t>;

// Subscribes to the bus, starts wakelock_loop and drops the given sender.
runtime::JoinHandle<void> spawn_wakelock_task(state::events::EventBus events, lifecycle::shutdown::ShutdownReceiver shutdown);

// The task: shutdown first, then bus events; ends on shutdown (releasing a
// held inhibitor) or when the bus closes.
runtime::Task<void> wakelock_loop(state::events::EventReceiver events, lifecycle::shutdown::ShutdownReceiver shutdown);

// Awaits the task; WARN "wakelock task join failed" when it panicked or was
// cancelled.
runtime::Task<void> join_wakelock_task(runtime::JoinHandle<void> handle);

}  // namespace vessard::connection
