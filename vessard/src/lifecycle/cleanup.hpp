// Start-up clean-up of what dead processes left in the messaging layer's
// runtime directory and shared-memory name space. Runs in the daemon body on
// the main thread, before the pid lock is taken and before logging exists, so
// it returns its counts and the body logs them later.
// Log target: vessard::lifecycle::recovery.
#pragma once

#include <cstdint>

namespace vessard::lifecycle::recovery {

struct IpcSweepCounts {
    std::uint64_t cleaned = 0;  // dead nodes whose artefacts were removed
    std::uint64_t failed = 0;   // dead nodes of which something stayed
};

// Sweeps the dead nodes of the messaging layer under its process-wide
// configuration (the one the daemon's own node uses). Nodes of live
// processes, a running daemon's included, are never touched. Never fails.
IpcSweepCounts clean_stale_ipc_artefacts();

// Once logging exists: WARN "<layer> dead-node sweep left N artefacts behind
// (likely permission-denied; continuing)" when `failed` is not 0. The INFO
// "cleaned stale ipc artefacts" is the daemon body's own.
void log_ipc_sweep_leftovers(const IpcSweepCounts& counts);

}  // namespace vessard::lifecycle::recovery
