// Installs the shutdown signals in a real process and reports, one line at a
// time on standard output, what the log, the subscriptions and the keeper see.
// The driving test sends the signals; see signals_test.cpp for the script.
#include "vessard/src/lifecycle/shutdown.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

using namespace vessard::lifecycle::shutdown;
using namespace vessard::runtime;
namespace vlog = vessard_shared::log;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
std::string show(const std::expected<ShutdownSignal, ShutdownRecvError>& r) {
    return r ? std::string(debug(*r)) : r.error().debug();
}
}  // namespace

int main() {
    vlog::install_sink([](const vlog::Record& r) { say("LOG " + vlog::format_line(r, false)); },
                       vlog::Filter(vlog::Level::Info));
    Runtime rt(2);
    return rt.block_on([]() -> Task<int> {
        auto installed = install_shutdown_signals();
        if (!installed) {
            say("install failed: " + installed.error().message());
            co_return 1;
        }
        auto [tx, rx] = std::move(*installed);
        auto early_keeper = spawn([k = tx.subscribe()]() mutable { return await_shutdown_signal(std::move(k)); });
        say("ready");

        // Phase 1: one signal.
        auto first = co_await rx.recv();
        say("broadcast " + show(first));
        // Taken after the signal: sees it at once, without waiting.
        auto late = tx.subscribe();
        say("late " + show(late.try_recv()));
        auto late_handle = spawn([k = tx.subscribe()]() mutable { return await_shutdown_signal(std::move(k)); });
        auto late_keeper = co_await late_handle.join();
        say(std::string("late keeper ") + std::string(debug(late_keeper.value())));
        say("phase 2");

        // Phase 2: two more signals, possibly both pending at once.
        for (int i = 0; i < 2; ++i) {
            auto next = co_await rx.recv();
            say("broadcast " + show(next));
        }
        auto early = co_await early_keeper.join();
        say(std::string("early keeper ") + std::string(debug(early.value())));
        say("done");
        co_return 0;
    });
}
