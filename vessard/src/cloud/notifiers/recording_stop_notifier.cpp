/*
 * Delivers the stop and cancel notices through one routine. notify_recording re-reads the row and
 * returns when the notice is already stamped or does not apply yet. A cancel without a cloud id is
 * instead handed to local settlement. Otherwise it posts the end with the recorded stop time and
 * stamps the matching notified column, counting a 404 reply as delivered. StopNotifier plugs the
 * stop kind into the shared loop, triggered by RecordingStopped and RecordingIdAssigned, since a
 * stop reached before the cloud id waits for it.
 */
#include "vessard/src/cloud/notifiers/recording_stop_notifier.hpp"

#include "vessard_shared/src/log.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace vessard::cloud::notifiers {

namespace log = vessard_shared::log;
namespace ev = state::events;
using runtime::Task;

// The same text goes to recording_end as the kind of end and into every log message, so changing
// it changes what is sent.
std::string_view kind_text(RecordingEndKind kind) { return kind == RecordingEndKind::Stop ? "stop" : "cancel"; }

Task<state::StoreResult<void>> mark_notified(const state::SqliteStateStore& store, std::int64_t recording_index,
                                             RecordingEndKind kind) {
    state::StoreResult<std::optional<state::RecordingRow>> marked;
    if (kind == RecordingEndKind::Stop) {
        marked = co_await store.mark_stop_notified(recording_index);
    } else {
        marked = co_await store.mark_cancel_notified(recording_index);
    }
    // Only the error of the mark call is kept; the returned row is dropped.
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    co_return state::StoreResult<void>{};
}

namespace {

// A cancelled recording without a cloud id: the backend never heard of it.
// Settled locally once it was cancelled long enough ago that no start notice
// can still be bringing its id; until then the notice waits.
Task<void> settle_cancel_without_cloud_id(const NoticeContext& ctx, std::int64_t recording_index) {
    // The store judges the age: true when it settled the row, false while the cancel is younger
    // than cancel_settle_age (300 s by default), and the notice then waits for a cloud id.
    auto settled = co_await ctx.store.settle_cancel_locally(recording_index, ctx.settings.cancel_settle_age.count());
    if (!settled) {
        log::warn(kNotifierTarget, "failed to settle cancelled recording without cloud id",
                  {{"error", settled.error().display()}, {"recording_index", recording_index}});
        co_return;
    }
    if (*settled) {
        log::info(kNotifierTarget, "cancelled recording never reached the backend; settled locally",
                  {{"recording_index", recording_index}});
        co_return;
    }
    log::debug(kNotifierTarget, "recording has no cloud id at cancel time; deferring backend notify",
               {{"recording_index", recording_index}});
}

}  // namespace

Task<void> notify_recording(const NoticeContext& ctx, std::int64_t recording_index, RecordingEndKind kind) {
    const std::string_view what = kind_text(kind);
    auto looked_up = co_await ctx.store.get_recording(recording_index);
    if (!looked_up) {
        log::warn(kNotifierTarget, fmt::format("failed to look up recording for {} notify", what),
                  {{"error", looked_up.error().display()}, {"recording_index", recording_index}});
        co_return;
    }
    if (!looked_up->has_value()) {
        log::warn(kNotifierTarget, fmt::format("recording row missing on {}; skipping backend notify", what),
                  {{"recording_index", recording_index}});
        co_return;
    }
    const state::RecordingRow& row = **looked_up;
    // The stamp column matching the kind; a stamped notice was already delivered and is not sent
    // again.
    const auto& stamp = kind == RecordingEndKind::Stop ? row.backend_stop_notified_at : row.backend_cancel_notified_at;
    if (stamp.has_value()) co_return;
    // A stop notice waits until the row has a stop time; returning here leaves it for a later
    // trigger or sweep.
    if (kind == RecordingEndKind::Stop && !row.stopped_at.has_value()) co_return;
    // A cloud id arriving for a recording that was never cancelled wakes the
    // cancel notifier too: nothing to tell the backend then.
    if (kind == RecordingEndKind::Cancel && !row.cancelled_at.has_value()) co_return;
    // Without a cloud id the backend has no recording to close: a stop waits for
    // RecordingIdAssigned or a sweep, and a cancel may be settled locally instead.
    if (!row.recording_id.has_value()) {
        if (kind == RecordingEndKind::Cancel) {
            co_await settle_cancel_without_cloud_id(ctx, recording_index);
            co_return;
        }
        log::debug(kNotifierTarget, fmt::format("recording has no cloud id at {} time; deferring backend notify", what),
                   {{"recording_index", recording_index}});
        co_return;
    }
    const std::string& cloud_id = *row.recording_id;
    // Read on every notice, so an org id configured later is used without a restart.
    const watchers::OrgId org_id = ctx.org_id.borrow();
    if (!org_id.has_value()) {
        ctx.missing_org_id->missing(kNotifierTarget,
                                    fmt::format("no current org_id configured at {} time; skipping backend notify", what),
                                    {{"recording_index", recording_index}, {"recording_id", cloud_id}});
        co_return;
    }
    ctx.missing_org_id->present(kNotifierTarget,
                                fmt::format("current org_id configured; notifying backend of recording {}s", what),
                                *org_id);
    // Both kinds send stop_timestamp_ns as the end time, so a cancel also needs a recorded stop
    // time.
    if (!row.stop_timestamp_ns.has_value()) {
        log::warn(kNotifierTarget,
                  fmt::format("recording has no stop_timestamp_ns at {} time; skipping backend notify", what),
                  {{"recording_index", recording_index}, {"recording_id", cloud_id}});
        co_return;
    }

    api::RecordingEndRequest body;
    body.recording_id = cloud_id;
    // Same conversion as the start notice: 2'500'000'000 ns is sent as 2.5 seconds.
    body.end_time = static_cast<double>(*row.stop_timestamp_ns) / 1'000'000'000.0;
    std::string org = *org_id;
    std::string which(what);
    auto sent = co_await ctx.api->recording_end(std::move(org), std::move(which), std::move(body));
    // The backend answers 404 for a recording it already closed: delivered.
    const bool delivered = sent.has_value() || (sent.error().status() != nullptr && sent.error().status()->status == 404);
    if (!delivered) {
        log::warn(kNotifierTarget, fmt::format("failed to notify backend of recording {}", what),
                  {{"error", sent.error().display()}, {"recording_index", recording_index}, {"recording_id", cloud_id}});
        co_return;
    }
    // The stamp is written only after delivery, so a failure between the two leads to a re-post
    // rather than a lost notice.
    auto marked = co_await mark_notified(ctx.store, recording_index, kind);
    if (!marked) {
        log::warn(kNotifierTarget,
                  fmt::format("POST succeeded but persisting backend_{}_notified_at failed; the next sweep will "
                              "re-post (the backend POST is idempotent)",
                              what),
                  {{"error", marked.error().display()}, {"recording_index", recording_index}, {"recording_id", cloud_id}});
        co_return;
    }
    log::info(kNotifierTarget, fmt::format("backend notified of recording {}", what),
              {{"recording_index", recording_index}, {"recording_id", cloud_id}});
}

namespace {

class StopNotifier final : public RecordingNotifier {
public:
    std::string_view name() const override { return "recording-stop"; }
    Task<state::StoreResult<std::vector<state::RecordingRow>>> pending_recordings(
        const NoticeContext& ctx) const override {
        // The store picks the rows awaiting a stop notice; notify_recording re-checks each one
        // before posting.
        co_return co_await ctx.store.list_pending_stop_notifications();
    }
    Task<void> notify(const NoticeContext& ctx, std::int64_t recording_index) const override {
        co_await notify_recording(ctx, recording_index, RecordingEndKind::Stop);
    }
    std::optional<std::int64_t> trigger(const ev::StateEvent& event) const override {
        if (const auto* stopped = std::get_if<ev::RecordingStopped>(&event)) return stopped->recording_index;
        // A stop that arrived before the cloud id is retried as soon as the id is stored.
        if (const auto* assigned = std::get_if<ev::RecordingIdAssigned>(&event)) return assigned->recording_index;
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const RecordingNotifier> make_recording_stop_notifier() { return std::make_shared<StopNotifier>(); }

NotifierHandle spawn_recording_stop_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                             std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                             lifecycle::shutdown::ShutdownReceiver shutdown, NotifierSettings settings) {
    return spawn_recording_notifier(make_recording_stop_notifier(), std::move(store), std::move(bus), std::move(api),
                                    std::move(org_id), std::move(shutdown), settings);
}

}  // namespace vessard::cloud::notifiers
