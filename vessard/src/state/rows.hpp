// Row records of the two tables, decoded column by column by name.
#pragma once

#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/status.hpp"
#include "vessard/src/state/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vessard::state {

// One row of `recordings`.
struct RecordingRow {
    std::int64_t recording_index = 0;
    std::optional<std::string> recording_id;
    std::optional<std::string> robot_id;
    std::optional<std::int64_t> robot_instance;
    std::optional<std::string> dataset_id;
    std::optional<std::int64_t> start_timestamp_ns;
    std::optional<std::int64_t> stop_timestamp_ns;
    std::optional<std::int64_t> expected_trace_count;
    std::int64_t expected_trace_count_reported = 0;
    ProgressReportStatus progress_reported = ProgressReportStatus::Pending;
    std::optional<Timestamp> stopped_at;
    std::optional<Timestamp> cancelled_at;
    std::optional<Timestamp> backend_start_notified_at;
    std::optional<Timestamp> backend_stop_notified_at;
    std::optional<Timestamp> backend_cancel_notified_at;
    Timestamp created_at{};
    Timestamp last_updated{};

    bool operator==(const RecordingRow&) const = default;
};

// One row of `traces`.
struct TraceRow {
    std::string trace_id;
    std::int64_t recording_index = 0;
    TraceWriteStatus write_status = TraceWriteStatus::Pending;
    TraceRegistrationStatus registration_status = TraceRegistrationStatus::Pending;
    TraceUploadStatus upload_status = TraceUploadStatus::Pending;
    std::optional<std::string> data_type;
    std::optional<std::string> data_type_name;
    std::optional<std::string> path;
    std::int64_t bytes_written = 0;
    std::int64_t total_bytes = 0;
    std::int64_t bytes_uploaded = 0;
    std::optional<TraceErrorCode> error_code;
    std::optional<std::string> error_message;
    std::optional<std::string> upload_session_uris;
    std::optional<Timestamp> completion_reported_at;
    std::int64_t completion_report_attempts = 0;
    // The encode mode the trace was started with ("h264_lossless", ...);
    // none for other traces and for rows older than the column.
    std::optional<std::string> video_codec;
    Timestamp created_at{};
    Timestamp last_updated{};

    bool operator==(const TraceRow&) const = default;
};

// Decoders for the current row of a `SELECT *` / `RETURNING *` statement.
// The first column that does not decode fails with a ColumnDecode error
// naming it; vocabulary columns are checked first.
sqlite::DbResult<RecordingRow> decode_recording_row(const sqlite::Statement& st);
sqlite::DbResult<TraceRow> decode_trace_row(const sqlite::Statement& st);

}  // namespace vessard::state
