// The ordered shutdown's joins: order, join-failure warnings, and the signal
// keeper's outcomes.
#include "vessard/src/cli/serve.hpp"

#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/panic.hpp"
#include "vessard/src/runtime/time.hpp"
#include "vessard_shared/src/log.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using vessard::cli::CloudTaskHandles;
using vessard::cli::join_serve_tasks;
using vessard::cli::ServeTasks;
using vessard::lifecycle::shutdown::ShutdownSignal;
using vessard::runtime::JoinHandle;
using vessard::runtime::Runtime;
using vessard::runtime::spawn;
using vessard::runtime::Task;
namespace log = vessard_shared::log;
namespace rt = vessard::runtime;

// Spawns a task that sleeps briefly and then panics with `what`. Its join fails, and the panic
// text becomes the logged `error` field, which is checked for the dispatcher.
JoinHandle<void> panicking(const char* what) {
    return spawn([what]() -> Task<void> {
        co_await rt::sleep_for(1ms);
        rt::panic(what);
    });
}

// A task that ends normally, so its join succeeds and logs nothing. This is why the org watcher
// and the stop notifier are absent from the expected warnings.
JoinHandle<void> finishing() {
    return spawn([]() -> Task<void> { co_await rt::sleep_for(1ms); });
}

// A writer handle whose task panics instead of answering: its queue is
// closed, so no Shutdown request is sent, and its join fails.
vessard::state::TraceWriterHandle panicking_writer() {
    // The receiver moves into the task and is dropped at once in its own scope. This closes the
    // queue before the panic.
    auto [tx, rx] = rt::mpsc::unbounded_channel<vessard::state::TraceWriterMessage>();
    auto task = spawn([rx = std::move(rx)]() mutable -> Task<void> {
        { auto dropped = std::move(rx); }
        co_await rt::sleep_for(1ms);
        rt::panic("writer broke");
    });
    return vessard::state::TraceWriterHandle(vessard::state::TraceEventWriter(std::move(tx)), std::move(task));
}

// Keeps only Warn and Debug events, as "target: message", so the lists below compare both level
// groups at once.
std::vector<std::string> warnings(const log::CapturedLog& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) {
        if (e.level == log::Level::Warn || e.level == log::Level::Debug) out.push_back(e.target + ": " + e.message);
    }
    return out;
}

TEST(OrderedShutdown, JoinsInOrderAndWarnsForEveryFailedTask) {
    Runtime runtime(2);
    log::ScopedCapture cap(log::Filter(log::Level::Debug));
    // An empty panic hook keeps the deliberate panics from printing; it is reset afterwards so
    // later tests get the default.
    rt::set_panic_hook([](const rt::PanicInfo&) {});
    ShutdownSignal result = runtime.block_on([]() -> Task<ShutdownSignal> {
        ServeTasks tasks;
        tasks.dispatcher = panicking("dispatcher broke");
        tasks.trace_writer.emplace(panicking_writer());
        tasks.recording_reaper = panicking("reaper broke");
        CloudTaskHandles cloud;
        cloud.connection_monitor = panicking("monitor");
        cloud.org_watcher = finishing();
        cloud.registration = panicking("registration");
        cloud.uploader = panicking("uploader");
        cloud.status_updater = panicking("status");
        cloud.progress_reporter = panicking("progress");
        // Each notifier is a handle paired with a name, which a failed join logs in the `notifier`
        // field.
        cloud.start_notifier = {panicking("start"), "recording-start"};
        cloud.stop_notifier = {finishing(), "recording-stop"};
        cloud.cancel_notifier = {panicking("cancel"), "recording-cancel"};
        cloud.recording_notifications = panicking("notifications");
        tasks.cloud.emplace(std::move(cloud));
        tasks.config_watcher = panicking("config watcher broke");
        tasks.wakelock = panicking("wakelock broke");
        // The keeper returns Sigint at once, and `join_serve_tasks` passes that value back as its
        // result.
        tasks.signal_keeper = spawn([]() -> Task<ShutdownSignal> { co_return ShutdownSignal::Sigint; });
        co_return co_await join_serve_tasks(std::move(tasks));
    });
    rt::set_panic_hook(nullptr);

    EXPECT_EQ(result, ShutdownSignal::Sigint);
    // The order of the list is the join order, with one warning for each of the thirteen failing
    // handles. The successful org watcher, stop notifier and signal keeper add nothing.
    EXPECT_EQ(warnings(cap.log()),
              (std::vector<std::string>{
                  "vessard::pipeline::dispatcher: dispatcher task join failed during shutdown",
                  "vessard::state::trace_event_database_writer: trace-writer task join failed during shutdown",
                  "vessard::cloud::watchers::recording_reaper: recording reaper join failed",
                  "vessard::connection::monitor: connection monitor join failed",
                  "vessard::cloud::coordinators::registration: registration coordinator join failed",
                  "vessard::cloud::coordinators::uploader: uploader join failed",
                  "vessard::cloud::coordinators::status: status updater join failed",
                  "vessard::cloud::coordinators::progress: progress reporter join failed",
                  "vessard::cloud::notifiers::notifier: recording notifier join failed",
                  "vessard::cloud::notifiers::notifier: recording notifier join failed",
                  "vessard::cloud::watchers::recording_notifications: recording notifications join failed",
                  "vessard::cloud::watchers::config_watcher: config watcher join failed",
                  "vessard::connection::wakelock: wakelock task join failed",
              }));
    auto dispatcher = cap.log().find("dispatcher task join failed during shutdown");
    ASSERT_TRUE(dispatcher.has_value());
    EXPECT_NE(dispatcher->field("error")->find("dispatcher broke"), std::string::npos);
    std::vector<std::string> notifiers;
    for (const auto& e : cap.log().events())
        if (e.message == "recording notifier join failed") notifiers.push_back(*e.field("notifier"));
    // Only the start and cancel notifiers failed, named in join order; both share one message and
    // differ only in this field.
    EXPECT_EQ(notifiers, (std::vector<std::string>{"recording-start", "recording-cancel"}));
}

TEST(OrderedShutdown, SignalKeeperOutcomes) {
    Runtime runtime(2);
    rt::set_panic_hook([](const rt::PanicInfo&) {});
    {
        // The keeper panicked: Sigterm and its warning.
        log::ScopedCapture cap(log::Filter(log::Level::Debug));
        // A panicking keeper yields Sigterm as the fallback result.
        auto r = runtime.block_on([]() -> Task<ShutdownSignal> {
            ServeTasks tasks;
            tasks.config_watcher = finishing();
            tasks.signal_keeper = spawn([]() -> Task<ShutdownSignal> {
                co_await rt::sleep_for(1ms);
                rt::panic("keeper broke");
            });
            // A wait far beyond the panic, however slow the machine.
            co_return co_await join_serve_tasks(std::move(tasks), std::chrono::seconds(60));
        });
        EXPECT_EQ(r, ShutdownSignal::Sigterm);
        // The config watcher finished cleanly, so the keeper's warning is the only line.
        EXPECT_EQ(warnings(cap.log()), std::vector<std::string>{"vessard::cli::launch: signal-capture task join failed"});
    }
    {
        // The keeper still waits when its time is up: Sigterm with the debug line.
        log::ScopedCapture cap(log::Filter(log::Level::Debug));
        // Never notified during the join, so the keeper is still pending when the 20 ms budget
        // runs out.
        auto never = std::make_shared<rt::Notify>();
        auto r = runtime.block_on([never]() -> Task<ShutdownSignal> {
            ServeTasks tasks;
            tasks.signal_keeper = spawn([never]() -> Task<ShutdownSignal> {
                co_await never->notified();
                co_return ShutdownSignal::Sigint;
            });
            co_return co_await join_serve_tasks(std::move(tasks), 20ms);
        });
        EXPECT_EQ(r, ShutdownSignal::Sigterm);
        EXPECT_EQ(warnings(cap.log()),
                  std::vector<std::string>{
                      "vessard::cli::launch: listener exited without a shutdown signal; defaulting to sigterm"});
        // Wakes the abandoned keeper after the checks so its task can complete instead of staying
        // suspended.
        never->notify_one();
    }
    rt::set_panic_hook(nullptr);
}

}  // namespace
