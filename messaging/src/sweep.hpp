// The dead-node sweep: removes what nodes of dead processes left behind.
#pragma once

#include <cstdint>

#include "messaging/src/config.hpp"

namespace tidepool {

struct SweepResult {
    uint64_t cleaned = 0;  // dead nodes whose artefacts were all removed
    uint64_t failed = 0;   // dead nodes of which something stayed (e.g. permission denied)
};

// For every node registered in the runtime directory whose lock nobody holds
// (its process is gone): frees its slots in every service (removing services
// no node is attached to any more), unlinks its shared-memory segments and
// finally its node file. Nodes whose node file is gone but whose service slots
// or segments stayed are cleaned the same way (and counted like the others),
// and a service header segment without a descriptor is removed. Live nodes
// are never touched.
SweepResult sweep_dead_nodes(const Config& config = global_config());

}  // namespace tidepool
