/*
 * Keeps the OrgIdWatch cell in step with config.json. spawn_org_watcher seeds the cell on the
 * calling thread and starts org_watcher_loop. On each tick the loop reads the file on the blocking
 * pool through read_candidate and passes the result to publish_org_id, which writes only on a
 * change. A read failure, content that does not parse, or a file without an org id all yield the
 * fallback, so removing the file reverts to the fallback rather than keeping the last id.
 */
#include "vessard/src/cloud/watchers/org_watcher.hpp"

#include "vessard/src/api/config_file.hpp"
#include "vessard/src/cloud/org_id.hpp"
#include "vessard/src/cloud/watchers/shutdown_field.hpp"
#include "vessard/src/runtime/blocking.hpp"
#include "vessard/src/runtime/notify.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <functional>

namespace vessard::cloud::watchers {

namespace log = vessard_shared::log;
namespace fs = std::filesystem;
using runtime::Task;

namespace {

// One tick: the file's org id, else the fallback.
Task<OrgId> read_candidate(const fs::path& config_path, const OrgId& fallback_org_id) {
    // A named job: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression twice.
    std::function<std::expected<std::string, std::string>()> job = [config_path]() {
        return api::read_config_file(config_path);
    };
    auto read = co_await runtime::spawn_blocking(std::move(job));
    // Both a failure of the blocking pool and a read failure give the fallback without a log
    // event, just as read_org_id is silent on read failures.
    if (!read || !*read) co_return fallback_org_id;
    // An absent or null current_org_id parses to none and falls through to the fallback. A file
    // that keeps failing to parse repeats its warning on every tick.
    if (auto parsed = parse_org_id_config(**read, config_path)) co_return parsed;
    co_return fallback_org_id;
}

}  // namespace

// Compares the optionals, so none against none counts as unchanged and is never logged.
void publish_org_id(OrgIdWatchSender& cell, OrgId candidate) {
    // The watcher is the cell's only writer, so nothing changes the value
    // between this look and the store.
    if (cell.borrow() == candidate) return;
    // The logged id may be none when both the file and the fallback have none.
    log::info(kOrgWatcherTarget, "config change picked up; updating current org_id", {{"org_id", candidate}});
    cell.send(std::move(candidate));
}

Task<void> org_watcher_loop(OrgIdWatchSender cell, fs::path config_path, OrgId fallback_org_id,
                            lifecycle::shutdown::ShutdownReceiver shutdown, std::chrono::nanoseconds period) {
    auto waker = runtime::make_waker();
    shutdown.set_waker(waker);
    runtime::Interval ticks(std::chrono::duration_cast<runtime::Clock::duration>(period),
                            runtime::MissedTickBehavior::Delay);
    for (;;) {
        if (auto got = shutdown.try_recv(); ends_task(got)) {
            log::debug(kOrgWatcherTarget, "org watcher shutting down", {{"signal", describe_shutdown_recv(got)}});
            co_return;
        }
        if (ticks.poll_tick()) {
            OrgId candidate = co_await read_candidate(config_path, fallback_org_id);
            publish_org_id(cell, std::move(candidate));
            continue;
        }
        co_await waker->notified_until(ticks.deadline());
    }
}

std::pair<runtime::JoinHandle<void>, OrgIdWatch> spawn_org_watcher(fs::path config_path, OrgId fallback_org_id,
                                                                   lifecycle::shutdown::ShutdownReceiver shutdown) {
    // Read synchronously before the task starts, so readers see a real value from the moment the
    // cell exists.
    OrgId seed = read_org_id(config_path);
    if (!seed) seed = fallback_org_id;
    // The sender moves into the task; the returned reader is the only receiver made here.
    auto [cell, reader] = runtime::watch::channel<OrgId>(std::move(seed));
    // Captures by move; the period is kOrgWatcherPeriod.
    auto handle = runtime::spawn([cell = std::move(cell), config_path = std::move(config_path),
                                  fallback_org_id = std::move(fallback_org_id),
                                  shutdown = std::move(shutdown)]() mutable {
        return org_watcher_loop(std::move(cell), std::move(config_path), std::move(fallback_org_id),
                                std::move(shutdown));
    });
    return {std::move(handle), std::move(reader)};
}

}  // namespace vessard::cloud::watchers
