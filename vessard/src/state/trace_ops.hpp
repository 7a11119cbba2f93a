// Trace operations as plain synchronous functions on one connection (see
// recording_ops.hpp for the conventions).
#pragma once

#include "vessard/src/state/rows.hpp"
#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessard::state {

// Completion-report attempts after which a trace no longer waits for its
// completion stamp (claims stop, reclamation stops waiting).
inline constexpr std::int64_t COMPLETION_REPORT_MAX_ATTEMPTS = 20;

// A nullable column in an update: leave it, clear it (NULL) or set it.
template <typename T>
class ColumnPatch {
public:
    ColumnPatch() = default;                   // leave as is
    ColumnPatch(T value) : state_(State::Set), value_(std::move(value)) {}
    static ColumnPatch leave() { return {}; }
    static ColumnPatch clear() {
        ColumnPatch p;
        p.state_ = State::Clear;
        return p;
    }
    static ColumnPatch set(T value) { return ColumnPatch(std::move(value)); }

    bool is_leave() const { return state_ == State::Leave; }
    bool is_clear() const { return state_ == State::Clear; }
    bool is_set() const { return state_ == State::Set; }
    const std::optional<T>& value() const { return value_; }

private:
    enum class State { Leave, Clear, Set };
    State state_ = State::Leave;
    std::optional<T> value_;
};

// The argument of update_trace: only the given fields are written.
//
//   TraceUpdate u;
//   u.upload_status = TraceUploadStatus::Uploading;
//   co_await store.update_trace(id, std::move(u));
//
// Deliberately not an aggregate: GCC 12 destroys an aggregate temporary that
// appears in a co_await expression twice, so `TraceUpdate{.x = ...}` inside
// a co_await would corrupt memory.
struct TraceUpdate {
    TraceUpdate() = default;

    std::optional<TraceWriteStatus> write_status;
    std::optional<TraceRegistrationStatus> registration_status;
    std::optional<TraceUploadStatus> upload_status;
    std::optional<std::string> path;
    std::optional<std::int64_t> bytes_written;
    std::optional<std::int64_t> total_bytes;
    std::optional<std::int64_t> bytes_uploaded;
    std::optional<std::string> upload_session_uris;
    ColumnPatch<TraceErrorCode> error_code;
    ColumnPatch<std::string> error_message;

    bool is_empty() const;
};

// A trace queued for upload by promote_ready_traces.
using PromotedTrace = std::pair<std::string, std::int64_t>;  // trace_id, recording_index

namespace ops {

using sqlite::Database;
using sqlite::DbResult;

// "UPDATE traces SET <given fields>, last_updated = ? WHERE trace_id = ?";
// empty for an empty update.
std::string update_trace_sql(const TraceUpdate& update);

DbResult<void> update_trace(Database& db, std::string_view trace_id, const TraceUpdate& update);
// The same, only while the trace is claimed for registration ('registering'):
// a cancel or a restart that took the claim away is not overwritten. True
// when the row was changed.
DbResult<bool> update_registering_trace(Database& db, std::string_view trace_id, const TraceUpdate& update);
DbResult<std::optional<TraceRow>> get_trace(Database& db, std::string_view trace_id);
DbResult<std::vector<TraceRow>> list_traces_for_recording(Database& db, std::int64_t recording_index);
DbResult<std::vector<std::string>> list_upload_backlog(Database& db);
// Ids of the traces whose write status is neither written nor failed.
DbResult<std::vector<std::string>> list_unfinished_trace_ids(Database& db);
// Claims traces pending registration (see SqliteStateStore), except the
// `held_back` ones, which neither count nor are taken.
DbResult<std::vector<TraceRow>> claim_traces_for_registration(Database& db, std::int64_t limit, double settle_age,
                                                              const std::vector<std::string>& held_back = {});
// Those of `trace_ids` that a registration claim could still take: pending,
// not failed in writing, of a recording not cancelled.
DbResult<std::vector<std::string>> registration_candidates_among(Database& db,
                                                                 const std::vector<std::string>& trace_ids);
// Queues every registered, written trace whose upload may go on, except the
// `held_back` ones.
DbResult<std::vector<PromotedTrace>> promote_ready_traces(Database& db,
                                                          const std::vector<std::string>& held_back = {});
// Claims uploaded traces whose completion was never acknowledged, except the
// `excluded` ones (their completion is still on its way).
DbResult<std::vector<TraceRow>> claim_unreported_completions(Database& db, std::int64_t min_age_secs,
                                                             std::int64_t limit,
                                                             const std::vector<std::string>& excluded = {});
DbResult<void> mark_completion_reported(Database& db, const std::vector<std::string>& trace_ids);
DbResult<std::uint64_t> reset_stale_pipeline_states(Database& db);
DbResult<std::uint64_t> mark_stale_writing_traces_failed(Database& db, std::int64_t idle_secs);

}  // namespace ops
}  // namespace vessard::state
