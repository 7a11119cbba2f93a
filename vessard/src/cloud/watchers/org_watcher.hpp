// The organisation watcher: keeps the current org id (OrgIdWatch) in step
// with config.json's `current_org_id` while the daemon runs, re-reading the
// file once a second and publishing only when the id changes.
// Log target: vessard::cloud::watchers::org_watcher.
#pragma once

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vessard::cloud::watchers {

inline constexpr const char* kOrgWatcherTarget = "vessard::cloud::watchers::org_watcher";
inline constexpr std::chrono::seconds kOrgWatcherPeriod{1};

// The current organisation id; none while no organisation is known.
using OrgId = std::optional<std::string>;
using OrgIdWatch = runtime::watch::Receiver<OrgId>;
using OrgIdWatchSender = runtime::watch::Sender<OrgId>;

// Seeds the cell from config.json (else `fallback_org_id`), starts the loop,
// and returns its handle and a reader of the cell.
std::pair<runtime::JoinHandle<void>, OrgIdWatch> spawn_org_watcher(std::filesystem::path config_path,
                                                                   OrgId fallback_org_id,
                                                                   lifecycle::shutdown::ShutdownReceiver shutdown);

// Stores `candidate` (with the INFO line) only when it differs from the current value.
void publish_org_id(OrgIdWatchSender& cell, OrgId candidate);

runtime::Task<void> org_watcher_loop(OrgIdWatchSender cell, std::filesystem::path config_path, OrgId fallback_org_id,
                                     lifecycle::shutdown::ShutdownReceiver shutdown,
                                     std::chrono::nanoseconds period = kOrgWatcherPeriod);

}  // namespace vessard::cloud::watchers
