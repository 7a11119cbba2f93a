/*
 * Runs the messaging layer's dead-node sweep under its global configuration and returns the
 * counts. A separate call later warns when the sweep left anything behind, so the sweep itself can
 * run before logging exists.
 */
#include "vessard/src/lifecycle/cleanup.hpp"

#include "messaging/src/config.hpp"
#include "messaging/src/sweep.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

namespace vessard::lifecycle::recovery {

namespace log = vessard_shared::log;

IpcSweepCounts clean_stale_ipc_artefacts() {
    const tidepool::SweepResult swept = tidepool::sweep_dead_nodes(tidepool::global_config());
    return IpcSweepCounts{swept.cleaned, swept.failed};
}

void log_ipc_sweep_leftovers(const IpcSweepCounts& counts) {
    if (counts.failed == 0) return;
    log::warn("vessard::lifecycle::recovery",
              fmt::format("{} dead-node sweep left {} artefacts behind (likely permission-denied; continuing)",
                          tidepool::layer_name(), counts.failed),
              {{"failed", counts.failed}});
}

}  // namespace vessard::lifecycle::recovery
