#include "vessard/src/cli/startup.hpp"

#include "vessard/src/cli/serve.hpp"
#include "vessard/src/cloud/watchers/config_watcher.hpp"
#include "vessard/src/lifecycle/recovery.hpp"
#include "vessard/src/pipeline/json_writer.hpp"
#include "vessard/src/pipeline/trace_actor_context.hpp"
#include "vessard/src/runtime/mpsc.hpp"
#include "vessard/src/runtime/watch.hpp"
#include "vessard/src/state/events.hpp"
#include "vessard/src/state/store.hpp"
#include "vessard/src/state/trace_event_database_writer.hpp"
#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>

namespace vessard::cli {

namespace log = vessard_shared::log;
using runtime::Task;
using vessard_shared::ChainedError;

Task<DaemonOutcome> run_daemon_startup(StartupInputs inputs) {
    // 1. The store. Nothing else exists until it is open.
    auto opened = co_await state::SqliteStateStore::open(inputs.db_path);
    if (!opened) {
        ChainedError error(fmt::format("failed to open state store at {}", inputs.db_path.string()));
        error.caused_by(opened.error().display());
        if (auto cause = opened.error().cause()) error.caused_by(*cause);
        // The inputs go with this frame; a background launcher then reads the
        // reporter's default line.
        co_return std::unexpected(std::move(error));
    }
    state::SqliteStateStore store = std::move(*opened);
    // 2.
    log::info(kLaunchTarget, "state store ready", {{"path", inputs.db_path.string()}});

    // 3. Recovery reports its own problems and never fails.
    co_await lifecycle::recovery::run_startup_recovery(store, inputs.recordings_root);

    // 4.-5. The budget counts the root after recovery removed what it did.
    std::shared_ptr<storage::StorageBudget> budget =
        storage::storage_budget_new(inputs.recordings_root, inputs.budget_settings);
    if (inputs.budget_settings.refresh_interval != std::chrono::nanoseconds::zero()) {
        // Detached: it runs until the runtime is shut down.
        (void)runtime::spawn([budget]() { return storage::refresh_storage_budget_loop(budget); });
    }

    // 6.
    state::events::EventBus events = state::events::new_event_bus();

    // 7.
    auto [trace_events, writer_handle] = state::spawn_trace_event_database_writer(store);

    // 8. Never joined: the thread ends once its last command sender is gone.
    auto [json_tx, json_thread] = pipeline::spawn_json_trace_writer();
    struct LetGo {
        std::thread& thread;
        ~LetGo() {
            if (thread.joinable()) thread.detach();
        }
    } let_go_json_thread{json_thread};

    // 9. The cell starts with a copy of the effective configuration.
    auto [config_tx, config_rx] = runtime::watch::channel(inputs.config);

    // 10.
    auto [refresh_tx, refresh_rx] =
        runtime::mpsc::channel<cloud::watchers::ConfigRefreshAck>(cloud::watchers::kConfigRefreshQueueCapacity);

    // 11.
    auto context = std::make_shared<const pipeline::TraceActorContext>(pipeline::with_config(
        pipeline::with_events(pipeline::build_trace_actor_context(inputs.recordings_root, budget,
                                                                  inputs.encoder_program, trace_events,
                                                                  std::move(json_tx)),
                              events),
        config_rx));
    budget.reset();

    // 12. The serve phase decides on the offline, reaper and wakelock
    // switches of the configuration as it was at start-up.
    ServeInputs serve{
        .readiness = std::move(inputs.readiness),
        .keep_wakelock_while_upload = inputs.config.keep_wakelock_while_upload,
        .offline = inputs.config.offline,
        .recording_reaper = inputs.config.recording_reaper,
        .current_org_id = inputs.config.current_org_id,
        .profile_name = inputs.profile_name,
        .config_tx = std::move(config_tx),
        .refresh_rx = std::move(refresh_rx),
        .api_url = inputs.api_url,
        .store = store,
        .trace_events = trace_events,
        .events = events,
        .recordings_root = inputs.recordings_root,
        .config_rx = config_rx,
        .refresh_tx = std::move(refresh_tx),
        .context = context,
        .writer_handle = std::move(writer_handle),
    };
    DaemonOutcome outcome = co_await run_daemon(std::move(serve));

    // 13. Writer pool first, then the reader pool.
    co_await store.close();

    // 14. Release in order: the context, the cell's receiver, the JSON
    // writer thread (let go, not joined), the trace-event writer, the bus.
    context.reset();
    { auto released = std::move(config_rx); }
    json_thread.detach();
    { auto released = std::move(trace_events); }
    events.release();

    // 15.
    co_return outcome;
}

}  // namespace vessard::cli
