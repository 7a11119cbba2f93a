/*
 * Builds the cancel notifier: its pending list is the cancelled recordings with a cloud id
 * awaiting a backend notice, followed by those without one awaiting local settlement, and each
 * notice goes through notify_recording with the cancel kind.
 */
#include "vessard/src/cloud/notifiers/recording_cancel_notifier.hpp"

#include "vessard/src/cloud/notifiers/recording_stop_notifier.hpp"

#include <iterator>
#include <utility>
#include <variant>

namespace vessard::cloud::notifiers {

namespace ev = state::events;
using runtime::Task;

namespace {

class CancelNotifier final : public RecordingNotifier {
public:
    std::string_view name() const override { return "recording-cancel"; }
    Task<state::StoreResult<std::vector<state::RecordingRow>>> pending_recordings(
        const NoticeContext& ctx) const override {
        auto with_id = co_await ctx.store.list_pending_cancel_notifications();
        if (!with_id) co_return with_id;
        auto without_id = co_await ctx.store.list_pending_cancel_settlements();
        if (!without_id) co_return without_id;
        // Settlement rows are appended after the notice rows, so a sweep handles recordings with a
        // cloud id first; an error from either query returns that error and no rows.
        std::move(without_id->begin(), without_id->end(), std::back_inserter(*with_id));
        co_return with_id;
    }
    Task<void> notify(const NoticeContext& ctx, std::int64_t recording_index) const override {
        co_await notify_recording(ctx, recording_index, RecordingEndKind::Cancel);
    }
    std::optional<std::int64_t> trigger(const ev::StateEvent& event) const override {
        if (const auto* cancelled = std::get_if<ev::RecordingCancelled>(&event)) return cancelled->recording_index;
        // A cancel may have been waiting for the cloud id, so its arrival retries the notice;
        // notify_recording returns at once for a recording that was never cancelled.
        if (const auto* assigned = std::get_if<ev::RecordingIdAssigned>(&event)) return assigned->recording_index;
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const RecordingNotifier> make_recording_cancel_notifier() { return std::make_shared<CancelNotifier>(); }

NotifierHandle spawn_recording_cancel_notifier(state::SqliteStateStore store, state::events::EventBus bus,
                                               std::shared_ptr<const api::ApiClient> api, watchers::OrgIdWatch org_id,
                                               lifecycle::shutdown::ShutdownReceiver shutdown,
                                               NotifierSettings settings) {
    return spawn_recording_notifier(make_recording_cancel_notifier(), std::move(store), std::move(bus), std::move(api),
                                    std::move(org_id), std::move(shutdown), settings);
}

}  // namespace vessard::cloud::notifiers
