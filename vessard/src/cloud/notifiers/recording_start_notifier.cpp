/*
 * Delivers the start notice. notify_recording_start re-reads the row, returns when it already has
 * a cloud id or a start stamp, and skips rows that are cancelled or lack the org id, robot id,
 * dataset id or start time. It then posts the start and stores the returned id; once the id is
 * stored, later notices for the row return at once. Only after that store succeeds is
 * RecordingIdAssigned published. StartNotifier plugs this notice into the shared notifier loop,
 * triggered by RecordingStarted.
 */
#include "vessard/src/cloud/notifiers/recording_start_notifier.hpp"

#include "vessard_shared/src/log.hpp"

#include <string>
#include <utility>
#include <variant>

namespace vessard::cloud::notifiers {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;

namespace {

// A row that lacks what the notice needs stays so: warned of once, then DEBUG.
void log_unannounceable(const NoticeContext& ctx, std::int64_t recording_index, const char* message) {
    // Keyed by recording and message, so each missing field warns once per recording while the
    // notifier runs, then logs at DEBUG on later sweeps.
    if (ctx.skip_warnings->first_time(recording_index, message)) {
        log::warn(kStartNotifierTarget, message, {{"recording_index", recording_index}});
    } else {
        log::debug(kStartNotifierTarget, message, {{"recording_index", recording_index}});
    }
}

}  // namespace

Task<void> notify_recording_start(const NoticeContext& ctx, std::int64_t recording_index) {
    auto looked_up = co_await ctx.store.get_recording(recording_index);
    if (!looked_up) {
        log::warn(kStartNotifierTarget, "failed to look up recording for start notify",
                  {{"error", looked_up.error().display()}, {"recording_index", recording_index}});
        co_return;
    }
    if (!looked_up->has_value()) {
        log::warn(kStartNotifierTarget, "recording row missing on start; skipping backend notify",
                  {{"recording_index", recording_index}});
        co_return;
    }
    const state::RecordingRow& row = **looked_up;
    // A trigger and a sweep can both reach one recording; the second finds the stored id or stamp
    // and does nothing.
    if (row.recording_id.has_value() || row.backend_start_notified_at.has_value()) co_return;
    // Announcing it now would open a backend recording only to cancel it;
    // the cancel notifier settles such a recording locally.
    if (row.cancelled_at.has_value()) {
        log::debug(kStartNotifierTarget, "recording cancelled before its start notice; skipping backend notify",
                   {{"recording_index", recording_index}});
        co_return;
    }
    // The org id is read on every notice, so an id that appears later is used at the next trigger
    // or sweep.
    const watchers::OrgId org_id = ctx.org_id.borrow();
    if (!org_id.has_value()) {
        ctx.missing_org_id->missing(kStartNotifierTarget,
                                    "no current org_id configured at start time; skipping backend notify",
                                    {{"recording_index", recording_index}});
        co_return;
    }
    // Logs at INFO only for the first notice after a stretch without an org id.
    ctx.missing_org_id->present(kStartNotifierTarget, "current org_id configured; notifying backend of recording starts",
                                *org_id);
    if (!row.robot_id.has_value()) {
        log_unannounceable(ctx, recording_index, "recording has no robot_id at start time; skipping backend notify");
        co_return;
    }
    if (!row.dataset_id.has_value()) {
        log_unannounceable(ctx, recording_index, "recording has no dataset_id at start time; skipping backend notify");
        co_return;
    }
    if (!row.start_timestamp_ns.has_value()) {
        log_unannounceable(ctx, recording_index,
                           "recording has no start_timestamp_ns at start time; skipping backend notify");
        co_return;
    }

    api::RecordingStartRequest body;
    body.robot_id = *row.robot_id;
    // A recording without an instance is announced with instance 0.
    body.instance = row.robot_instance.value_or(0);
    body.dataset_id = *row.dataset_id;
    // Nanoseconds to seconds as a double: 1'700'000'000'500'000'000 ns becomes 1700000000.5.
    body.start_time = static_cast<double>(*row.start_timestamp_ns) / 1'000'000'000.0;
    std::string org = *org_id;
    auto started = co_await ctx.api->recording_start(std::move(org), std::move(body));
    if (!started) {
        log::warn(kStartNotifierTarget, "failed to notify backend of recording start",
                  {{"error", started.error().display()}, {"recording_index", recording_index}});
        co_return;
    }
    // Kept for the log lines below, since stored_id is moved into the store call.
    const std::string cloud_id = started->id;
    std::string stored_id = cloud_id;
    auto stored = co_await ctx.store.set_recording_id(recording_index, std::move(stored_id));
    if (!stored) {
        log::warn(kStartNotifierTarget,
                  "POST succeeded but persisting the cloud recording_id failed; the next sweep re-posts and opens a "
                  "second backend recording for this one \u2014 the orphan carries no traces and the backend reaps "
                  "it once it passes the maximum recording duration",
                  {{"error", stored.error().display()}, {"recording_index", recording_index}, {"recording_id", cloud_id}});
        co_return;
    }
    log::info(kStartNotifierTarget, "backend notified of recording start",
              {{"recording_index", recording_index}, {"recording_id", cloud_id}});
    // Published only after the id is stored, so a notifier woken by it finds the id when it
    // re-reads the row.
    ev::publish_state_event(ctx.bus, ev::RecordingIdAssigned{recording_index});
}

namespace {

class StartNotifier final : public RecordingNotifier {
public:
    std::string_view name() const override { return "recording-start"; }
    Task<state::StoreResult<std::vector<state::RecordingRow>>> pending_recordings(
        const NoticeContext& ctx) const override {
        // The store picks the rows; the header gives them as recordings without a cloud id, not
        // yet notified and not cancelled.
        co_return co_await ctx.store.list_pending_start_notifications();
    }
    Task<void> notify(const NoticeContext& ctx, std::int64_t recording_index) const override {
        co_await notify_recording_start(ctx, recording_index);
    }
    std::optional<std::int64_t> trigger(const ev::StateEvent& event) const override {
        // Only RecordingStarted names a recording for this notice; every other event gives
        // nothing.
        if (const auto* started = std::get_if<ev::RecordingStarted>(&event)) return started->recording_index;
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const RecordingNotifier> make_recording_start_notifier() { return std::make_shared<StartNotifier>(); }

NotifierHandle spawn_recording_start_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                              std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                              lifecycle::shutdown::ShutdownReceiver shutdown, NotifierSettings settings) {
    return spawn_recording_notifier(make_recording_start_notifier(), std::move(store), std::move(bus), std::move(api),
                                    std::move(org_id), std::move(shutdown), settings);
}

}  // namespace vessard::cloud::notifiers
