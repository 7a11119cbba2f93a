// Recording operations as plain synchronous functions on one connection.
// Each writing function runs its own transaction (BEGIN IMMEDIATE ... COMMIT)
// and takes `now` once after the transaction has begun. The store runs them on
// its connection threads (store.hpp).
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

namespace vessard::state::ops {

using sqlite::Database;
using sqlite::DbResult;

// "SELECT * FROM recordings WHERE recording_index = ?1" on the given
// connection (inside the caller's transaction, if any).
DbResult<std::optional<RecordingRow>> fetch_recording_by_index(Database& db, std::int64_t recording_index);

// Lifecycle.
DbResult<std::optional<RecordingRow>> get_recording(Database& db, std::int64_t recording_index);
DbResult<std::vector<RecordingRow>> list_recordings(Database& db);
DbResult<RecordingRow> create_recording(Database& db, const std::optional<std::string>& robot_id,
                                        std::optional<std::int64_t> robot_instance,
                                        const std::optional<std::string>& dataset_id,
                                        std::int64_t start_timestamp_ns);
DbResult<RecordingRow> mark_recording_stopped(Database& db, std::int64_t recording_index,
                                              std::int64_t stop_timestamp_ns);
DbResult<RecordingRow> refine_recording_stop(Database& db, std::int64_t recording_index,
                                             std::int64_t stop_timestamp_ns);
// The recording as left, and the number of its traces this call failed.
DbResult<std::pair<RecordingRow, std::uint64_t>> mark_recording_cancelled(Database& db, std::int64_t recording_index,
                                                                          std::int64_t stop_timestamp_ns);
DbResult<std::optional<RecordingRow>> set_recording_id(Database& db, std::int64_t recording_index,
                                                       std::string_view recording_id);
DbResult<std::optional<std::int64_t>> find_recording_by_cloud_id(Database& db, std::string_view recording_id);

// Backend bookkeeping and reclamation.
DbResult<std::vector<RecordingRow>> list_pending_start_notifications(Database& db);
DbResult<std::vector<RecordingRow>> list_pending_stop_notifications(Database& db);
DbResult<std::vector<RecordingRow>> list_pending_cancel_notifications(Database& db);
DbResult<std::optional<RecordingRow>> mark_stop_notified(Database& db, std::int64_t recording_index);
DbResult<std::optional<RecordingRow>> mark_cancel_notified(Database& db, std::int64_t recording_index);
// Cancelled recordings that never got a cloud id and are not settled yet,
// oldest cancel first.
DbResult<std::vector<RecordingRow>> list_pending_cancel_settlements(Database& db);
// Stamps backend_cancel_notified_at of a recording cancelled at least
// `min_age_secs` ago that still has no cloud id, so the reaper may reclaim it;
// true when this call settled it.
DbResult<bool> settle_cancel_locally(Database& db, std::int64_t recording_index, std::int64_t min_age_secs);
DbResult<std::vector<RecordingRow>> list_recordings_pending_progress(Database& db);
// Records a stopped recording without trace rows as known empty (expected
// count 0), which takes it off the progress work list until a trace row
// appears; true when this call did so.
DbResult<bool> settle_empty_recording(Database& db, std::int64_t recording_index);
// Stores the count (replacing an earlier one) and reads the row back.
DbResult<std::optional<RecordingRow>> set_expected_trace_count(Database& db, std::int64_t recording_index,
                                                               std::int64_t expected_trace_count);
DbResult<std::optional<RecordingRow>> set_expected_trace_count_reported(Database& db, std::int64_t recording_index,
                                                                        std::int64_t expected_trace_count_reported);
DbResult<std::optional<RecordingRow>> transition_progress_reported(Database& db, std::int64_t recording_index,
                                                                   ProgressReportStatus from_status,
                                                                   ProgressReportStatus to_status);
// Claims the progress report of a recording, 'pending' -> 'reporting'; true
// only when this call made the claim.
DbResult<bool> claim_progress_report(Database& db, std::int64_t recording_index);
// Every 'reporting' claim back to 'pending' (claims left by an earlier run);
// the number of rows released.
DbResult<std::uint64_t> release_progress_claims(Database& db);
DbResult<std::vector<RecordingRow>> list_reapable_recordings(Database& db);
// Traces first, then the recording, in one transaction; the traces deleted.
DbResult<std::uint64_t> delete_recording_cascade(Database& db, std::int64_t recording_index);

}  // namespace vessard::state::ops
