// Runs one piece of the daemon's process set-up in a process of its own:
//   cli_probe log <path|-> <count> [debug]   init_logging, then <count> events
//   cli_probe panic-task <path|->            a runtime task that panics
//   cli_probe panic-thread <path|->          a plain thread whose exception escapes
#include "vessard/src/cli/logging.hpp"
#include "vessard/src/runtime/panic.hpp"
#include "vessard/src/runtime/task.hpp"
#include "vessard_shared/src/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// "-" means no log file. Any other argument becomes the optional path passed to init_logging or
// install_panic_hook.
std::optional<std::filesystem::path> path_arg(const char* arg) {
    if (std::string(arg) == "-") return std::nullopt;
    return std::filesystem::path(arg);
}

// Bad arguments exit with 64. Every valid mode the tests use exits 0 or ends by abort.
[[noreturn]] void usage() {
    std::fputs("usage: cli_probe log|panic-task|panic-thread <path|-> [count] [debug]\n", stderr);
    std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = vessard_shared::log;
    if (argc < 3) usage();
    std::string mode = argv[1];
    auto path = path_arg(argv[2]);

    if (mode == "log") {
        if (argc < 4) usage();
        // atoi gives 0 for non-numeric text, so a bad count writes no events rather than failing.
        int count = std::atoi(argv[3]);
        bool debug = argc > 4 && std::string(argv[4]) == "debug";
        vessard::cli::init_logging(debug, path);
        for (int i = 0; i < count; ++i) {
            // Two targets and three levels per index let the tests check filtering by level and by
            // target separately.
            log::warn("vessard::cli::probe", "probe event", {{"index", i}});
            log::debug("vessard::cli::probe", "probe detail", {{"index", i}});
            log::info("vessard::state::probe", "state detail", {{"index", i}});
        }
        return 0;
    }
    if (mode == "panic-task") {
        vessard::cli::install_panic_hook(path);
        // A one-thread runtime; block_on drives the outer task until it has joined the spawned
        // one.
        vessard::runtime::Runtime rt(1);
        rt.block_on([]() -> vessard::runtime::Task<void> {
            auto handle = vessard::runtime::spawn([]() -> vessard::runtime::Task<void> {
                vessard::runtime::panic("budget state");
                co_return;
            });
            // The spawned task's panic comes back as an error from join, and its display goes to
            // stdout.
            auto joined = co_await handle.join();
            std::printf("joined: %s\n", joined ? "ok" : joined.error().display().c_str());
        });
        return 0;
    }
    if (mode == "panic-thread") {
        vessard::cli::install_panic_hook(path);
        // The escaping exception ends the process with SIGABRT before join returns, so the return
        // below is not reached in the tests.
        std::thread t([] { throw std::runtime_error("escaped from a plain thread"); });
        t.join();
        return 0;
    }
    usage();
}
