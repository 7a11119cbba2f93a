// A shutdown signal that arrives during start-up: tasks started after it end
// at once, and the daemon does not report itself ready.
#include "vessard/src/cli/readiness.hpp"
#include "vessard/src/cli/serve.hpp"
#include "vessard/src/cloud/watchers/config_watcher.hpp"
#include "vessard/src/cloud/watchers/recording_reaper.hpp"
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard_shared/src/log.hpp"

#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace daemon_test;
using vessard::cli::announce_ready;
using vessard::cli::ReadinessReply;
using vessard::cli::ReadinessReporter;
using vessard::lifecycle::shutdown::ShutdownSignal;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
namespace log = vessard_shared::log;
namespace rt = vessard::runtime;
namespace shutdown = vessard::lifecycle::shutdown;
namespace watchers = vessard::cloud::watchers;

// The line a launcher reads after `announce_ready`.
ReadinessReply announce_through_pipe(const shutdown::ShutdownSender& tx, bool* ready) {
    // Pipe creation failure aborts the whole test binary. The pipe is opened close-on-exec.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::optional<ReadinessReporter> reporter(std::in_place, fds[1]);
    *ready = announce_ready(reporter, tx, std::string("org-1"));
    // The reporter is destroyed before the read end is read, so the reply reflects only what
    // `announce_ready` wrote, or its absence.
    reporter.reset();
    return *vessard::cli::read_readiness(fds[0]);
}

// The same sender is used twice: first with nothing broadcast, then after a signal was sent. This
// shows that `announce_ready` checks for an already-broadcast signal, not only for one arriving
// later.
TEST(StartupSignal, ReadyOnlyWhileNoSignalWasBroadcast) {
    log::ScopedCapture cap;
    auto [tx, first_rx] = shutdown::shutdown_channel();
    bool ready = false;
    ReadinessReply reply = announce_through_pipe(tx, &ready);
    EXPECT_TRUE(ready);
    EXPECT_EQ(reply.kind, ReadinessReply::Kind::Ready);
    // A ready reply carries this process's pid as its text.
    EXPECT_EQ(reply.text, std::to_string(::getpid()));
    auto line = cap.log().find("daemon ready; awaiting shutdown signal");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("org_id"), "Some(\"org-1\")");

    // The log is cleared so that the absence check below sees only the second announcement's
    // events.
    cap.log().clear();
    ASSERT_TRUE(tx.send(ShutdownSignal::Sigint).has_value());
    reply = announce_through_pipe(tx, &ready);
    EXPECT_FALSE(ready);
    EXPECT_EQ(reply.kind, ReadinessReply::Kind::Failed);
    EXPECT_EQ(reply.text, "daemon exited before reporting readiness");
    EXPECT_FALSE(cap.log().contains("daemon ready; awaiting shutdown signal"));
    EXPECT_TRUE(cap.log().contains("shutdown signal received during start-up; not reporting readiness"));
}

// The signal is sent before any task exists, and each task subscribes afterwards. Every task still
// ends, so a late subscriber observes a signal broadcast before it subscribed.
TEST(StartupSignal, TasksStartedAfterTheSignalEndAtOnce) {
    TempDir dir;
    auto store = vessard::state::SqliteStateStore::open_blocking(dir.path() / "state.db");
    ASSERT_TRUE(store.has_value());
    Runtime runtime(2);
    log::ScopedCapture cap;
    auto [tx, first_rx] = shutdown::shutdown_channel();
    ASSERT_TRUE(tx.send(ShutdownSignal::Sigterm).has_value());

    runtime.block_on([&]() -> Task<void> {
        auto [cell_tx, cell_rx] = rt::watch::channel(vessard_shared::config::DaemonConfig{});
        auto [refresh_tx, refresh_rx] = rt::mpsc::channel<watchers::ConfigRefreshAck>(8);
        auto watcher = watchers::spawn_config_watcher(std::string("p"), dir.path(), std::move(cell_tx),
                                                      std::move(refresh_rx), tx.subscribe());
        auto reaper = watchers::spawn_recording_reaper(
            *store, std::make_shared<const fs::path>(dir.path() / "recordings"), tx.subscribe());
        // `await_shutdown_signal` returns the signal itself, which is checked to be the Sigterm
        // sent earlier.
        auto keeper = rt::spawn([rx = tx.subscribe()]() mutable { return shutdown::await_shutdown_signal(std::move(rx)); });
        auto watcher_joined = co_await watcher.join();
        EXPECT_TRUE(watcher_joined.has_value());
        auto reaper_joined = co_await reaper.join();
        EXPECT_TRUE(reaper_joined.has_value());
        auto signal = co_await keeper.join();
        EXPECT_TRUE(signal.has_value() && *signal == ShutdownSignal::Sigterm);
    });
    auto watcher_end = cap.log().find("config watcher shutting down");
    ASSERT_TRUE(watcher_end.has_value());
    // The watcher logs the received signal in an `Ok(...)` form.
    EXPECT_EQ(watcher_end->field("signal"), "Ok(Sigterm)");
    EXPECT_TRUE(cap.log().contains("recording reaper shutting down"));
    // The store is closed only after `block_on` has returned and the reaper, which used it, has
    // been joined.
    store->close_blocking();
}

}  // namespace
