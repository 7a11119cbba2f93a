/*
 * Holds the SQL operations on recordings and their trace rows; each takes a Database and returns a
 * DbResult. Reads use cached statements and decode rows with decode_recording_row. Writes stamp
 * last_updated with one formatted UTC time per call. Multi-step writes run in a Transaction that
 * commits only at the end, so any early return through VESSARD_TRY or VESSARD_CHECK leaves it
 * uncommitted. COALESCE keeps the first stamp or id, so repeated calls are harmless. Progress
 * reporting moves a status from pending to reporting to reported by guarded UPDATEs, and reaping
 * lists fully settled recordings, then deletes each with its traces.
 */
#include "vessard/src/state/recording_ops.hpp"

#include "vessard/src/state/ops_support.hpp"
#include "vessard/src/state/trace_ops.hpp"

namespace vessard::state::ops {

using sqlite::DbError;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// For statements without parameters; returns every matching row, or an empty vector.
DbResult<std::vector<RecordingRow>> list_by(Database& db, std::string_view sql) {
    VESSARD_TRY(st, db.cached(sql));
    return sqlite::fetch_all<RecordingRow>(*st, decode_recording_row);
}

// One UPDATE on a recording then its row read back, in one transaction.
// `bind` binds the statement's parameters given `now`.
template <typename Bind>
DbResult<std::optional<RecordingRow>> update_and_fetch(Database& db, std::string_view sql, std::int64_t recording_index,
                                                       Bind bind) {
    // Update and read-back share one transaction, so the row returned reflects the update.
    VESSARD_TRY(tx, Transaction::begin(db));
    // Formatted once, so every timestamp column bound in this call gets the same value.
    const std::string now = format_timestamp(utc_now());
    VESSARD_TRY(st, db.cached(sql));
    bind(*st, now);
    VESSARD_CHECK(st->execute());
    // If no row has this index, the empty optional is committed and returned without an error.
    VESSARD_TRY(row, fetch_recording_by_index(db, recording_index));
    VESSARD_CHECK(tx.commit());
    return std::move(row);
}

// Does the same as update_and_fetch, except that a missing row becomes row_not_found instead of an
// empty optional.
template <typename Bind>
DbResult<RecordingRow> update_and_fetch_required(Database& db, std::string_view sql, std::int64_t recording_index,
                                                 Bind bind) {
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    VESSARD_TRY(st, db.cached(sql));
    bind(*st, now);
    VESSARD_CHECK(st->execute());
    VESSARD_TRY(row, fetch_recording_by_index(db, recording_index));
    if (!row) return std::unexpected(DbError::row_not_found());  // the transaction rolls back
    VESSARD_CHECK(tx.commit());
    return std::move(*row);
}

}  // namespace

// Returns an empty optional, not an error, when no row has this index.
DbResult<std::optional<RecordingRow>> fetch_recording_by_index(Database& db, std::int64_t recording_index) {
    VESSARD_TRY(st, db.cached("SELECT * FROM recordings WHERE recording_index = ?1"));
    st->bind(1, recording_index);
    return sqlite::fetch_optional<RecordingRow>(*st, decode_recording_row);
}

// --- lifecycle ---------------------------------------------------------------

DbResult<std::optional<RecordingRow>> get_recording(Database& db, std::int64_t recording_index) {
    return fetch_recording_by_index(db, recording_index);
}

DbResult<std::vector<RecordingRow>> list_recordings(Database& db) {
    return list_by(db, "SELECT * FROM recordings ORDER BY created_at ASC");
}

DbResult<RecordingRow> create_recording(Database& db, const std::optional<std::string>& robot_id,
                                        std::optional<std::int64_t> robot_instance,
                                        const std::optional<std::string>& dataset_id,
                                        std::int64_t start_timestamp_ns) {
    // The timestamp ?5 fills both created_at and last_updated, so the two start out equal.
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    VESSARD_TRY(st, db.cached("INSERT INTO recordings ( robot_id, robot_instance, dataset_id, start_timestamp_ns, "
                              "created_at, last_updated ) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
    st->bind(1, robot_id).bind(2, robot_instance).bind(3, dataset_id).bind(4, start_timestamp_ns).bind(5, now);
    VESSARD_CHECK(st->execute());
    // Reads back the row whose recording_index equals the rowid of this insert. This happens
    // inside the transaction, before anything else can run on this connection.
    VESSARD_TRY(row, fetch_recording_by_index(db, db.last_insert_rowid()));
    if (!row) return std::unexpected(DbError::row_not_found());
    VESSARD_CHECK(tx.commit());
    return std::move(*row);
}

DbResult<RecordingRow> mark_recording_stopped(Database& db, std::int64_t recording_index,
                                              std::int64_t stop_timestamp_ns) {
    // COALESCE keeps the first stop. If a recording stopped with 100 ns is stopped again with 200
    // ns, it keeps 100; only last_updated changes.
    return update_and_fetch_required(
        db,
        "UPDATE recordings SET stopped_at = COALESCE(stopped_at, ?2), stop_timestamp_ns = "
        "COALESCE(stop_timestamp_ns, ?3), last_updated = ?2 WHERE recording_index = ?1",
        recording_index, [&](Statement& st, const std::string& now) {
            st.bind(1, recording_index).bind(2, now).bind(3, stop_timestamp_ns);
        });
}

DbResult<RecordingRow> refine_recording_stop(Database& db, std::int64_t recording_index,
                                             std::int64_t stop_timestamp_ns) {
    // Unlike mark_recording_stopped, this always overwrites stop_timestamp_ns, while stopped_at is
    // still set only once.
    return update_and_fetch_required(
        db,
        "UPDATE recordings SET stop_timestamp_ns = ?3, stopped_at = COALESCE(stopped_at, ?2), last_updated = ?2 "
        "WHERE recording_index = ?1",
        recording_index, [&](Statement& st, const std::string& now) {
            st.bind(1, recording_index).bind(2, now).bind(3, stop_timestamp_ns);
        });
}

DbResult<std::pair<RecordingRow, std::uint64_t>> mark_recording_cancelled(Database& db, std::int64_t recording_index,
                                                                          std::int64_t stop_timestamp_ns) {
    VESSARD_TRY(tx, Transaction::begin(db));
    const std::string now = format_timestamp(utc_now());
    const auto failed = as_str(TraceWriteStatus::Failed);
    {
        VESSARD_TRY(st, db.cached("UPDATE recordings SET cancelled_at = COALESCE(cancelled_at, ?2), stop_timestamp_ns "
                                  "= COALESCE(stop_timestamp_ns, ?4), progress_reported = ?3, last_updated = ?2 WHERE "
                                  "recording_index = ?1"));
        // progress_reported is set to reported in the same statement that stamps the cancel.
        st->bind(1, recording_index).bind(2, now).bind(3, as_str(ProgressReportStatus::Reported)).bind(4, stop_timestamp_ns);
        VESSARD_CHECK(st->execute());
    }
    std::uint64_t touched = 0;
    {
        // Leaves rows already Written or Failed alone. error_code is overwritten, but an earlier
        // error_message is kept. touched counts only the rows this call changed, so a repeated
        // cancel returns 0.
        VESSARD_TRY(st, db.cached("UPDATE traces SET write_status = ?1, error_code = ?2, error_message = "
                                  "COALESCE(error_message, ?3), last_updated = ?4 WHERE recording_index = ?5 AND "
                                  "write_status NOT IN (?6, ?1)"));
        st->bind(1, failed)
            .bind(2, as_str(TraceErrorCode::RecordingCancelled))
            .bind(3, "recording cancelled by producer")
            .bind(4, now)
            .bind(5, recording_index)
            .bind(6, as_str(TraceWriteStatus::Written));
        VESSARD_TRY(n, st->execute());
        touched = n;
    }
    {
        // Upload and registration follow the same rule: rows already at Failed or at their success
        // state keep their status.
        VESSARD_TRY(st, db.cached("UPDATE traces SET upload_status = ?1, last_updated = ?2 WHERE recording_index = ?3 "
                                  "AND upload_status NOT IN (?1, ?4)"));
        st->bind(1, as_str(TraceUploadStatus::Failed))
            .bind(2, now)
            .bind(3, recording_index)
            .bind(4, as_str(TraceUploadStatus::Uploaded));
        VESSARD_CHECK(st->execute());
    }
    {
        VESSARD_TRY(st, db.cached("UPDATE traces SET registration_status = ?1, last_updated = ?2 WHERE "
                                  "recording_index = ?3 AND registration_status NOT IN (?1, ?4)"));
        st->bind(1, as_str(TraceRegistrationStatus::Failed))
            .bind(2, now)
            .bind(3, recording_index)
            .bind(4, as_str(TraceRegistrationStatus::Registered));
        VESSARD_CHECK(st->execute());
    }
    // Read after all three trace updates, still inside the transaction; the recording must exist
    // or everything is left uncommitted.
    VESSARD_TRY(row, fetch_recording_by_index(db, recording_index));
    if (!row) return std::unexpected(DbError::row_not_found());
    VESSARD_CHECK(tx.commit());
    return std::pair<RecordingRow, std::uint64_t>(std::move(*row), touched);
}

DbResult<std::optional<RecordingRow>> set_recording_id(Database& db, std::int64_t recording_index,
                                                       std::string_view recording_id) {
    // The first cloud id wins. Stamping backend_start_notified_at also removes the row from
    // list_pending_start_notifications.
    return update_and_fetch(db,
                            "UPDATE recordings SET recording_id = COALESCE(recording_id, ?1), "
                            "backend_start_notified_at = COALESCE(backend_start_notified_at, ?2), last_updated = ?2 "
                            "WHERE recording_index = ?3",
                            recording_index, [&](Statement& st, const std::string& now) {
                                st.bind(1, recording_id).bind(2, now).bind(3, recording_index);
                            });
}

DbResult<std::optional<std::int64_t>> find_recording_by_cloud_id(Database& db, std::string_view recording_id) {
    VESSARD_TRY(st, db.cached("SELECT recording_index FROM recordings WHERE recording_id = ?1 LIMIT 1"));
    st->bind(1, recording_id);
    return sqlite::fetch_optional<std::int64_t>(*st, [](const Statement& s) -> DbResult<std::int64_t> {
        // Any column type other than INTEGER is a decode error, not an empty result. LIMIT 1 picks
        // an unspecified row if several share the id.
        if (s.column_type(0) != sqlite::ValueType::Integer)
            return std::unexpected(DbError::column_decode("recording_index", "mismatched types: expected INTEGER"));
        return s.column_int64(0);
    });
}

// --- backend bookkeeping and reclamation -------------------------------------

DbResult<std::vector<RecordingRow>> list_pending_start_notifications(Database& db) {
    // Lists recordings not yet given a cloud id or announced, skipping cancelled ones, lowest
    // index first.
    return list_by(db,
                   "SELECT * FROM recordings WHERE recording_id IS NULL AND backend_start_notified_at IS NULL AND "
                   "cancelled_at IS NULL ORDER BY recording_index ASC");
}

DbResult<std::vector<RecordingRow>> list_pending_stop_notifications(Database& db) {
    // A stop can be reported only for a recording that has a cloud id; cancelled recordings go
    // through the cancel lists instead.
    return list_by(db,
                   "SELECT * FROM recordings WHERE stopped_at IS NOT NULL AND recording_id IS NOT NULL AND "
                   "backend_stop_notified_at IS NULL AND cancelled_at IS NULL ORDER BY stopped_at ASC");
}

DbResult<std::vector<RecordingRow>> list_pending_cancel_notifications(Database& db) {
    // Lists cancellations that must be reported because the recording has a cloud id;
    // list_pending_cancel_settlements lists the ones without.
    return list_by(db,
                   "SELECT * FROM recordings WHERE cancelled_at IS NOT NULL AND recording_id IS NOT NULL AND "
                   "backend_cancel_notified_at IS NULL ORDER BY cancelled_at ASC");
}

DbResult<std::optional<RecordingRow>> mark_stop_notified(Database& db, std::int64_t recording_index) {
    return update_and_fetch(db,
                            "UPDATE recordings SET backend_stop_notified_at = COALESCE(backend_stop_notified_at, ?2), "
                            "last_updated = ?2 WHERE recording_index = ?1",
                            recording_index, [&](Statement& st, const std::string& now) {
                                st.bind(1, recording_index).bind(2, now);
                            });
}

DbResult<std::optional<RecordingRow>> mark_cancel_notified(Database& db, std::int64_t recording_index) {
    return update_and_fetch(db,
                            "UPDATE recordings SET backend_cancel_notified_at = COALESCE(backend_cancel_notified_at, "
                            "?2), last_updated = ?2 WHERE recording_index = ?1",
                            recording_index, [&](Statement& st, const std::string& now) {
                                st.bind(1, recording_index).bind(2, now);
                            });
}

DbResult<std::vector<RecordingRow>> list_pending_cancel_settlements(Database& db) {
    // Lists cancelled recordings that never got a cloud id; settle_cancel_locally closes them
    // without any backend call.
    return list_by(db,
                   "SELECT * FROM recordings WHERE cancelled_at IS NOT NULL AND recording_id IS NULL AND "
                   "backend_cancel_notified_at IS NULL ORDER BY cancelled_at ASC");
}

DbResult<bool> settle_cancel_locally(Database& db, std::int64_t recording_index, std::int64_t min_age_secs) {
    const Timestamp now = utc_now();
    // Every condition is checked again in the WHERE, so a row notified or settled meanwhile is not
    // touched. The row qualifies only if cancelled_at is no later than the cutoff that
    // cutoff_from_seconds derives from now and min_age_secs.
    VESSARD_TRY(st, db.cached("UPDATE recordings SET backend_cancel_notified_at = ?2, last_updated = ?2 WHERE "
                              "recording_index = ?1 AND cancelled_at IS NOT NULL AND cancelled_at <= ?3 AND "
                              "recording_id IS NULL AND backend_cancel_notified_at IS NULL"));
    st->bind(1, recording_index)
        .bind(2, format_timestamp(now))
        .bind(3, format_timestamp(cutoff_from_seconds(now, min_age_secs)));
    VESSARD_TRY(changed, st->execute());
    // True only when this call changed the row.
    return changed > 0;
}

DbResult<std::vector<RecordingRow>> list_recordings_pending_progress(Database& db) {
    // A recording settled as empty (count 0, no trace rows) is left out until
    // a trace row shows up for it.
    return list_by(db,
                   "SELECT * FROM recordings r WHERE r.stopped_at IS NOT NULL AND r.cancelled_at IS NULL AND "
                   "r.recording_id IS NOT NULL AND (r.progress_reported != 'reported' OR "
                   "r.expected_trace_count_reported = 0) AND NOT (r.expected_trace_count IS NOT NULL AND "
                   "r.expected_trace_count = 0 AND NOT EXISTS (SELECT 1 FROM traces t WHERE t.recording_index = "
                   "r.recording_index)) ORDER BY r.created_at ASC");
}

// Only a stopped recording with no trace rows is set to a count of zero; the result is false when
// it has traces or does not match.
DbResult<bool> settle_empty_recording(Database& db, std::int64_t recording_index) {
    VESSARD_TRY(st, db.cached("UPDATE recordings SET expected_trace_count = 0, last_updated = ?2 WHERE "
                              "recording_index = ?1 AND stopped_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM traces "
                              "WHERE traces.recording_index = ?1)"));
    st->bind(1, recording_index).bind(2, format_timestamp(utc_now()));
    VESSARD_TRY(changed, st->execute());
    return changed > 0;
}

DbResult<std::optional<RecordingRow>> set_expected_trace_count(Database& db, std::int64_t recording_index,
                                                               std::int64_t expected_trace_count) {
    // The count stored is the count about to be sent: the reaper compares it
    // with the trace rows, so an older count must not stay behind.
    return update_and_fetch(db,
                            "UPDATE recordings SET expected_trace_count = ?1, "
                            "last_updated = ?2 WHERE recording_index = ?3",
                            recording_index, [&](Statement& st, const std::string& now) {
                                st.bind(1, expected_trace_count).bind(2, now).bind(3, recording_index);
                            });
}

DbResult<std::optional<RecordingRow>> set_expected_trace_count_reported(Database& db, std::int64_t recording_index,
                                                                        std::int64_t expected_trace_count_reported) {
    return update_and_fetch(db,
                            "UPDATE recordings SET expected_trace_count_reported = ?1, last_updated = ?2 WHERE "
                            "recording_index = ?3",
                            recording_index, [&](Statement& st, const std::string& now) {
                                st.bind(1, expected_trace_count_reported).bind(2, now).bind(3, recording_index);
                            });
}

DbResult<std::optional<RecordingRow>> transition_progress_reported(Database& db, std::int64_t recording_index,
                                                                   ProgressReportStatus from_status,
                                                                   ProgressReportStatus to_status) {
    return update_and_fetch(db,
                            "UPDATE recordings SET progress_reported = ?1, last_updated = ?2 WHERE recording_index = "
                            "?3 AND progress_reported = ?4",
                            recording_index, [&](Statement& st, const std::string& now) {
                                // Acts as a compare-and-set: the status moves only if it still
                                // equals from_status. Otherwise the row comes back unchanged, so
                                // the caller reads progress_reported to learn whether the move
                                // happened.
                                st.bind(1, as_str(to_status)).bind(2, now).bind(3, recording_index).bind(4, as_str(from_status));
                            });
}

// Only the one caller whose UPDATE matched gets true, so two callers cannot both claim the same
// pending report.
DbResult<bool> claim_progress_report(Database& db, std::int64_t recording_index) {
    VESSARD_TRY(st, db.cached("UPDATE recordings SET progress_reported = 'reporting', last_updated = ?2 WHERE "
                              "recording_index = ?1 AND progress_reported = 'pending'"));
    st->bind(1, recording_index).bind(2, format_timestamp(utc_now()));
    VESSARD_TRY(changed, st->execute());
    return changed > 0;
}

// Puts every row in reporting back to pending, whoever claimed it, and returns how many rows
// changed.
DbResult<std::uint64_t> release_progress_claims(Database& db) {
    VESSARD_TRY(st, db.cached("UPDATE recordings SET progress_reported = 'pending', last_updated = ?1 WHERE "
                              "progress_reported = 'reporting'"));
    st->bind(1, format_timestamp(utc_now()));
    return st->execute();
}

DbResult<std::vector<RecordingRow>> list_reapable_recordings(Database& db) {
    // A trace is settled once it is uploaded and its completion is stamped
    // (or re-driven the maximum number of times), or once its write failed:
    // a failed trace is never uploaded and must not pin its recording.
    VESSARD_TRY(st, db.cached(
                        "SELECT r.* FROM recordings r WHERE (r.cancelled_at IS NOT NULL AND "
                        "r.backend_cancel_notified_at IS NOT NULL) OR ( r.cancelled_at IS NULL AND r.stopped_at IS "
                        "NOT NULL AND r.backend_stop_notified_at IS NOT NULL AND r.progress_reported = 'reported' AND "
                        "r.expected_trace_count IS NOT NULL AND r.expected_trace_count = (SELECT COUNT(*) FROM traces "
                        "t WHERE t.recording_index = r.recording_index) AND EXISTS (SELECT 1 FROM traces t WHERE "
                        "t.recording_index = r.recording_index) AND NOT EXISTS (SELECT 1 FROM traces t WHERE "
                        "t.recording_index = r.recording_index AND t.write_status != 'failed' AND (t.upload_status != "
                        "'uploaded' OR (t.completion_reported_at IS NULL AND t.completion_report_attempts < ?1))) ) "
                        "ORDER BY r.created_at ASC"));
    // Bounds the completion re-drive attempts in the query's last condition.
    st->bind(1, COMPLETION_REPORT_MAX_ATTEMPTS);
    return sqlite::fetch_all<RecordingRow>(*st, decode_recording_row);
}

// Traces are deleted before the recording, in one transaction. The count returned is traces only,
// and an index with no recording still commits, returning the traces removed.
DbResult<std::uint64_t> delete_recording_cascade(Database& db, std::int64_t recording_index) {
    VESSARD_TRY(tx, Transaction::begin(db));
    std::uint64_t deleted = 0;
    {
        VESSARD_TRY(st, db.cached("DELETE FROM traces WHERE recording_index = ?1"));
        st->bind(1, recording_index);
        VESSARD_TRY(n, st->execute());
        deleted = n;
    }
    {
        VESSARD_TRY(st, db.cached("DELETE FROM recordings WHERE recording_index = ?1"));
        st->bind(1, recording_index);
        VESSARD_CHECK(st->execute());
    }
    VESSARD_CHECK(tx.commit());
    return deleted;
}

}  // namespace vessard::state::ops
