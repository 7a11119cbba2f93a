// The layer's own entries in its runtime directory, by their names: what a
// full reset may remove there without touching anything else that happens to
// live in the same directory.
#pragma once

#include <filesystem>
#include <vector>

#include "messaging/src/config.hpp"

namespace tidepool {

struct OwnEntries {
    // Regular files the layer names: in nodes/ "<16 hex>.node" and
    // ".<16 hex>.tmp"; in services/ "<16 hex>.service", "<16 hex>.lock" and
    // ".<16 hex>.<16 hex>.tmp".
    std::vector<std::filesystem::path> files;
    // nodes/ and services/ when they are real directories, then the runtime
    // directory itself (when it is one, not a link): to be removed after the
    // files, and only when they are empty then.
    std::vector<std::filesystem::path> directories;
};

// Lists them; missing or unreadable parts are left out. Links below the
// runtime directory are never followed.
OwnEntries own_runtime_entries(const Config& config = global_config());

}  // namespace tidepool
