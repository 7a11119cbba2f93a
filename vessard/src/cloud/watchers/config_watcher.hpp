// The configuration watcher: keeps the effective configuration in step with
// the launch profile while the daemon runs.
//
// Once a second, and for every refresh request that the dispatcher passes on
// from a producer, it resolves the configuration again (profile file, then
// the environment) on the blocking pool and publishes the result in the
// `ConfigWatch` cell when it differs from the current value. A failed resolve
// keeps the last good value. Each refresh request is answered after exactly
// one resolve-and-publish step.
//
//   auto [cell_tx, cell_rx] = runtime::watch::channel(effective);
//   auto [refresh_tx, refresh_rx] = runtime::mpsc::channel<ConfigRefreshAck>(8);
//   auto handle = spawn_config_watcher(profile, std::nullopt, std::move(cell_tx),
//                                      std::move(refresh_rx), shutdown.subscribe());
//
// Log target: vessard::cloud::watchers::config_watcher.
#pragma once

#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/pipeline/dispatcher/notifications.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vessard::cloud::watchers {

inline constexpr const char* kConfigWatcherTarget = "vessard::cloud::watchers::config_watcher";
inline constexpr std::chrono::seconds kConfigWatchPeriod{1};
// Pending refresh requests the queue holds.
inline constexpr std::size_t kConfigRefreshQueueCapacity = 8;

// The writing side of the effective-configuration cell (this task is its
// only writer once the daemon runs).
using ConfigWatchSender = runtime::watch::Sender<vessard_shared::config::DaemonConfig>;
// The refresh queue's item (the answering half of a reply slot carrying no
// value) and its two ends, as the dispatcher holds them.
using pipeline::dispatcher::ConfigRefreshAck;
using pipeline::dispatcher::ConfigRefreshReceiver;
using pipeline::dispatcher::ConfigRefreshSender;

// What the task resolves with, fixed at spawn.
struct ConfigSource {
    std::optional<std::string> profile_name;           // the launch profile
    std::optional<std::filesystem::path> profiles_dir;  // none: the user's default store
};

// Starts config_watcher_loop; the handle is joined at shutdown.
runtime::JoinHandle<void> spawn_config_watcher(std::optional<std::string> profile_name,
                                               std::optional<std::filesystem::path> profiles_dir,
                                               ConfigWatchSender config_tx, ConfigRefreshReceiver refresh_rx,
                                               lifecycle::shutdown::ShutdownReceiver shutdown);

// The task: waits for the first of shutdown, a refresh request and the 1 s
// tick (looked at in that order); ends on shutdown only. A closed refresh
// queue only silences that input.
runtime::Task<void> config_watcher_loop(ConfigSource source, ConfigWatchSender config_tx,
                                        ConfigRefreshReceiver refresh_rx, lifecycle::shutdown::ShutdownReceiver shutdown,
                                        std::chrono::nanoseconds period = kConfigWatchPeriod);

// One resolve on the blocking pool and, on success, publish_config. Logs a
// failed resolve at WARN and keeps the cell as it is. Never fails.
runtime::Task<void> resolve_config_step(const ConfigSource& source, ConfigWatchSender& config_tx);

// Stores `config` in the cell and wakes its readers, with the INFO "daemon
// profile change picked up; updating in-memory config", unless it equals the
// current value field by field (then nothing happens). True when stored.
bool publish_config(ConfigWatchSender& config_tx, vessard_shared::config::DaemonConfig config);

}  // namespace vessard::cloud::watchers
