/*
 * Reads what a sweep over all recordings needs, each list in one cached query: every recording's
 * cancellation flag, and every trace's id and write status. list_trace_write_states steps through
 * the trace rows and groups them in a map keyed by recording_index. Each recording's entry holds
 * either its decoded traces in query order or the first decode error among them. A recording_index
 * that is not an integer fails the whole listing, since the row then has no key to be grouped
 * under.
 */
#include "vessard/src/state/trace_write_states.hpp"

#include "vessard/src/state/ops_support.hpp"

#include <utility>

namespace vessard::state::ops {

namespace {

using sqlite::DbError;
using sqlite::DbResult;
using sqlite::Statement;
using sqlite::ValueType;

// A text column that must hold a value.
DbResult<std::string> required_text(const Statement& st, int index, std::string_view column) {
    // NULL is tested before the type so that the error names the actual cause rather than
    // reporting a type mismatch.
    const ValueType type = st.column_type(index);
    if (type == ValueType::Null)
        return std::unexpected(
            DbError::column_decode(std::string(column), "unexpected NULL in a column that must hold a value"));
    if (type != ValueType::Text)
        return std::unexpected(DbError::column_decode(std::string(column), "mismatched types: expected TEXT"));
    return st.column_text(index);
}

// Columns: trace_id, recording_index, write_status.
DbResult<TraceWriteState> decode(const Statement& st) {
    // The vocabulary column first, as the full row decoder does.
    VESSARD_TRY(status_text, required_text(st, 2, "write_status"));
    // The text is parsed into the enum; a failed parse becomes a column decode error that carries
    // the parse error's display text.
    auto status = parse_status<TraceWriteStatus>(status_text);
    if (!status) return std::unexpected(DbError::column_decode("write_status", status.error().display()));
    VESSARD_TRY(trace_id, required_text(st, 0, "trace_id"));
    return TraceWriteState{std::move(trace_id), *status};
}

}  // namespace

DbResult<std::vector<RecordingCancellation>> list_recording_cancellations(sqlite::Database& db) {
    // `cancelled_at IS NOT NULL` yields 0 or 1, which is read back as the bool by comparing column
    // 1 with zero.
    VESSARD_TRY(st, db.cached("SELECT recording_index, cancelled_at IS NOT NULL FROM recordings ORDER BY created_at ASC"));
    return sqlite::fetch_all<RecordingCancellation>(*st, [](const Statement& s) -> DbResult<RecordingCancellation> {
        if (s.column_type(0) != ValueType::Integer)
            return std::unexpected(DbError::column_decode("recording_index", "mismatched types: expected INTEGER"));
        return RecordingCancellation{s.column_int64(0), s.column_int64(1) != 0};
    });
}

DbResult<TraceWriteStates> list_trace_write_states(sqlite::Database& db) {
    VESSARD_TRY(st, db.cached("SELECT trace_id, recording_index, write_status FROM traces "
                              "ORDER BY recording_index ASC, created_at ASC, trace_id ASC"));
    TraceWriteStates out;
    for (;;) {
        VESSARD_TRY(more, st->step());
        if (!more) return out;
        // A row without an integer key cannot be attributed to any recording, so the listing as a
        // whole fails instead of one entry.
        if (st->column_type(1) != ValueType::Integer)
            return std::unexpected(DbError::column_decode("recording_index", "mismatched types: expected INTEGER"));
        // try_emplace creates an empty list only on a recording's first row; every later row of
        // that recording reuses the same entry.
        auto& traces = out.try_emplace(st->column_int64(1), std::vector<TraceWriteState>{}).first->second;
        if (!traces) continue;  // the recording's first undecodable trace stands
        auto state = decode(*st);
        if (state) {
            traces->push_back(std::move(*state));
        } else {
            // The error replaces the traces already decoded for this recording. For example, with
            // traces a, b (undecodable) and c, the entry holds b's error, and c is skipped by the
            // check above.
            traces = std::unexpected(std::move(state.error()));
        }
    }
}

}  // namespace vessard::state::ops
