// The configuration watcher and the wakelock task, run on the runtime with
// their real inputs: a profile directory, the event bus, the shutdown
// broadcast and a fake `systemd-inhibit` first on PATH.
#include "vessard/src/cloud/watchers/config_watcher.hpp"
#include "vessard/src/connection/wakelock.hpp"

#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/oneshot.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard_shared/src/config/daemon_config.hpp"
#include "vessard_shared/src/log.hpp"

#include "process.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace daemon_test;
using namespace std::chrono_literals;
using vessard::lifecycle::shutdown::ShutdownSignal;
using vessard::runtime::Runtime;
using vessard::runtime::Task;
using vessard_shared::config::DaemonConfig;
namespace log = vessard_shared::log;
namespace rt = vessard::runtime;
namespace ev = vessard::state::events;
namespace watchers = vessard::cloud::watchers;
namespace shutdown = vessard::lifecycle::shutdown;

// Waits (bounded, against a hang) until the captured log satisfies `done`.
bool wait_for_log(const log::CapturedLog& cap, const std::function<bool(const std::vector<log::CapturedLog::Event>&)>& done) {
    // Polls every 2 ms for at most 20 seconds. Returning false lets the caller's ASSERT fail
    // instead of hanging the test run.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(cap.events())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t count(const std::vector<log::CapturedLog::Event>& events, std::string_view message) {
    std::size_t n = 0;
    // Only exact message matches count; the bool adds 0 or 1.
    for (const auto& e : events) n += e.message == message;
    return n;
}

// ---------------------------------------------------------------- config watcher

void write_profile(const fs::path& dir, const DaemonConfig& config) {
    // The profile named "p" is read from `p.yaml` in the given directory.
    write_file(dir / "p.yaml", *vessard_shared::config::to_yaml(config));
}

TEST(ConfigWatcher, RefreshIsAnsweredAfterOneResolveAndPublish) {
    TempDir dir;
    DaemonConfig initial;
    initial.storage_limit = 1000;
    initial.offline = true;
    write_profile(dir.path(), initial);

    Runtime runtime(2);
    // Debug level is captured so that lower-level watcher lines are visible too.
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    auto [cell_tx, cell_rx] = rt::watch::channel(initial);
    auto [refresh_tx, refresh_rx] = rt::mpsc::channel<watchers::ConfigRefreshAck>(8);
    auto [shutdown_tx, first_rx] = shutdown::shutdown_channel();

    // A period long enough that only the first, immediate tick happens.
    auto handle = runtime.block_on([&, cell_tx = std::move(cell_tx), refresh_rx = std::move(refresh_rx)]() mutable
                                   -> Task<rt::JoinHandle<void>> {
        // The one-hour period means that only the immediate first tick fires, so every later
        // resolve in this test is caused by a refresh request.
        co_return rt::spawn([source = watchers::ConfigSource{"p", dir.path()}, cell_tx = std::move(cell_tx),
                             refresh_rx = std::move(refresh_rx), rx = shutdown_tx.subscribe()]() mutable {
            return watchers::config_watcher_loop(std::move(source), std::move(cell_tx), std::move(refresh_rx),
                                                 std::move(rx), 1h);
        });
    });
    // Sends a oneshot ack sender through the refresh queue and blocks until it is answered. A
    // value, rather than an error, means the watcher replied instead of dropping the sender.
    auto refresh = [&, &refresh_tx = refresh_tx]() {
        runtime.block_on([&]() -> Task<void> {
            auto [ack_tx, ack_rx] = rt::oneshot::channel<std::monostate>();
            auto sent = co_await refresh_tx.send(std::move(ack_tx));
            EXPECT_TRUE(sent.has_value());
            auto answer = co_await ack_rx.recv();
            EXPECT_TRUE(answer.has_value());  // answered, not dropped
        });
    };

    // Unchanged profile: no change picked up, readers not woken.
    refresh();
    EXPECT_EQ(count(cap.log().events(), "daemon profile change picked up; updating in-memory config"), 0u);
    // An unchanged resolve publishes nothing, so the watch cell reports no change.
    EXPECT_FALSE(cell_rx.has_changed());

    // An edit is in the cell by the time the request is answered.
    DaemonConfig edited = initial;
    edited.storage_limit = 2048;
    write_profile(dir.path(), edited);
    refresh();
    // The cell already holds the edit when `refresh` returns, so the watcher publishes before it
    // acks.
    EXPECT_TRUE(cell_rx.has_changed());
    EXPECT_EQ(cell_rx.borrow_and_update(), edited);
    auto info = cap.log().find("daemon profile change picked up; updating in-memory config");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->level, log::Level::Info);
    EXPECT_EQ(info->target, "vessard::cloud::watchers::config_watcher");

    // A deleted profile keeps the last good value.
    fs::remove(dir.path() / "p.yaml");
    refresh();
    auto warning = cap.log().find("failed to resolve daemon config; keeping last-good value");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->field("error"), "Profile 'p' not found.");
    // A failed resolve neither publishes nor clears the cell; readers keep seeing `edited`.
    EXPECT_FALSE(cell_rx.has_changed());
    EXPECT_EQ(cell_rx.borrow(), edited);

    // Shutdown ends the task; the refresh queue is then closed.
    ASSERT_TRUE(shutdown_tx.send(ShutdownSignal::Sigterm).has_value());
    auto joined = runtime.block_on([&]() -> Task<std::expected<void, rt::JoinError>> { co_return co_await handle.join(); });
    EXPECT_TRUE(joined.has_value());
    auto bye = cap.log().find("config watcher shutting down");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->field("signal"), "Ok(Sigterm)");
    auto [late_tx, late_rx] = rt::oneshot::channel<std::monostate>();
    // After the loop ends the queue's receiver is gone, so a late send fails at once.
    EXPECT_FALSE(refresh_tx.try_send(std::move(late_tx)).has_value());
    // One change was picked up across the whole test, by the edit only.
    EXPECT_EQ(count(cap.log().events(), "daemon profile change picked up; updating in-memory config"), 1u);
}

// ---------------------------------------------------------------- wakelock

constexpr std::string_view kFakeInhibit = R"(
echo "$$ $*" >> "$(dirname "$0")/calls"
exec sleep 1000
)";

// The fields are declared in the order the constructor needs them: the runtime, bus and shutdown
// channel exist before the task is spawned from inside `block_on` on that runtime.
struct WakelockRun {
    Runtime runtime{2};
    ev::EventBus bus = ev::new_event_bus();
    std::pair<shutdown::ShutdownSender, shutdown::ShutdownReceiver> channel = shutdown::shutdown_channel();
    rt::JoinHandle<void> task;

    WakelockRun() {
        task = runtime.block_on([this]() -> Task<rt::JoinHandle<void>> {
            co_return vessard::connection::spawn_wakelock_task(bus, channel.first.subscribe());
        });
    }
    void publish(ev::StateEvent e) { ev::publish_state_event(bus, std::move(e)); }
    // Both results are discarded, so `stop` can be called whatever state the task has reached.
    void stop() {
        (void)channel.first.send(ShutdownSignal::Sigterm);
        (void)runtime.block_on([this]() -> Task<std::expected<void, rt::JoinError>> { co_return co_await task.join(); });
    }
};

// The "remaining" field of the n-th cancel event (a sync point: every event
// published before it has been handled).
std::optional<std::string> nth_cancel_remaining(const std::vector<log::CapturedLog::Event>& events, std::size_t n) {
    // Returns empty until at least `n` cancel lines have been logged.
    std::size_t seen = 0;
    for (const auto& e : events)
        if (e.message == "wakelock handling recording cancel" && ++seen == n) return e.field("remaining");
    return std::nullopt;
}

// The fake script appends "<pid> <args>" to a `calls` file beside itself and then execs `sleep`.
// Because `exec` keeps the shell's pid, the recorded pid is that of the process that stays alive
// as the inhibitor.
TEST(Wakelock, HeldWhileTracesArePendingWithAFakeSystemdInhibit) {
    TempDir bin;
    write_script(bin.path() / "systemd-inhibit", kFakeInhibit);
    // The fake's directory is put first on PATH, so the wakelock task finds it before any real
    // binary.
    ScopedEnv path("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH")));
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    WakelockRun run;

    run.publish(ev::TraceQueuedForUpload{"t1", 1});
    run.publish(ev::TraceQueuedForUpload{"t2", 1});
    run.publish(ev::TraceUploadFinished{"never-queued", 1});
    // t1 and t2 were pending. Finishing a trace that was never queued changes nothing, and
    // finishing t1 leaves only t2.
    run.publish(ev::TraceUploadFinished{"t1", 1});
    // Recording 99 owns no traces, so the cancel removes none and reports 1 remaining, which is
    // t2.
    run.publish(ev::RecordingCancelled{99});  // sync point
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return nth_cancel_remaining(ev, 1).has_value(); }));
    EXPECT_EQ(nth_cancel_remaining(cap.log().events(), 1), "1");
    EXPECT_EQ(count(cap.log().events(), "wakelock acquired (systemd-inhibit)"), 1u);
    EXPECT_EQ(count(cap.log().events(), "wakelock released"), 0u);

    // The child writes its line once it runs.
    std::string calls;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((calls = read_file(bin.path() / "calls")).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(calls.find('\n'), std::string::npos);
    // `stol` parses the leading pid and stops at the space.
    const pid_t child = static_cast<pid_t>(std::stol(calls));
    EXPECT_NE(calls.find(" --what=idle:sleep --who=korvalith-vessard --why=Active recording upload in progress "
                         "--mode=block sleep infinity\n"),
              std::string::npos)
        << calls;
    EXPECT_TRUE(process_alive(child));

    // The last pending trace finishes: killed and reaped.
    run.publish(ev::TraceUploadFinished{"t2", 1});
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return count(ev, "wakelock released") == 1; }));
    EXPECT_FALSE(process_alive(child));
    // `kill(pid, 0)` still succeeds for a zombie, so its failure shows the child was waited on as
    // well as killed.
    EXPECT_NE(::kill(child, 0), 0);  // reaped, not a zombie of ours

    // Queued twice, finished once: acquired and released again. Then a
    // cancel of its recording empties the map of a third trace.
    run.publish(ev::TraceQueuedForUpload{"t3", 2});
    run.publish(ev::TraceQueuedForUpload{"t3", 2});
    run.publish(ev::TraceUploadFinished{"t3", 2});
    run.publish(ev::TraceQueuedForUpload{"t4", 3});
    run.publish(ev::RecordingCancelled{3});
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return nth_cancel_remaining(ev, 2).has_value(); }));
    EXPECT_EQ(nth_cancel_remaining(cap.log().events(), 2), "0");
    // The release follows the cancel's line.
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return count(ev, "wakelock released") == 3; }));
    EXPECT_EQ(count(cap.log().events(), "wakelock acquired (systemd-inhibit)"), 3u);

    // Shutdown with the inhibitor held releases it after the shutting-down line.
    run.publish(ev::TraceQueuedForUpload{"t5", 4});
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return count(ev, "wakelock acquired (systemd-inhibit)") == 4; }));
    // The task is stopped while t5 is still pending, so the inhibitor is held at shutdown.
    run.stop();
    std::vector<std::string> tail;
    for (const auto& e : cap.log().events()) tail.push_back(e.message);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "wakelock task shutting down");
    EXPECT_EQ(tail.back(), "wakelock released");
    // Checks every inhibitor the fake ever recorded, including the earlier ones, and none may
    // still be running.
    for (const auto& line : lines_of(read_file(bin.path() / "calls"))) {
        EXPECT_FALSE(process_alive(static_cast<pid_t>(std::stol(line)))) << line;
    }
}

TEST(Wakelock, MissingSystemdInhibitWarnsOnce) {
    TempDir empty;
    // PATH holds only an empty directory, so no inhibitor binary can be found.
    ScopedEnv path("PATH", empty.path().string());
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    WakelockRun run;
    run.publish(ev::TraceQueuedForUpload{"t1", 1});
    run.publish(ev::TraceUploadFinished{"t1", 1});
    run.publish(ev::TraceQueuedForUpload{"t2", 1});
    run.publish(ev::RecordingCancelled{1});
    ASSERT_TRUE(wait_for_log(cap.log(), [](const auto& ev) { return nth_cancel_remaining(ev, 1).has_value(); }));
    run.stop();
    // Two traces were queued, at two separate moments when nothing was pending, yet the warning
    // appears once and no acquire, release or spawn-failure line is logged.
    EXPECT_EQ(count(cap.log().events(),
                    "KRV_KEEP_WAKELOCK_WHILE_UPLOAD is set but systemd-inhibit is not available; uploads will run "
                    "without an inhibitor"),
              1u);
    EXPECT_EQ(count(cap.log().events(), "wakelock acquired (systemd-inhibit)"), 0u);
    EXPECT_EQ(count(cap.log().events(), "wakelock released"), 0u);
    EXPECT_EQ(count(cap.log().events(), "failed to spawn systemd-inhibit"), 0u);
}

}  // namespace
