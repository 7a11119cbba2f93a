// What a sweep over all recordings needs, each read in one statement without
// decoding whole rows: every recording and whether it is cancelled, and the
// write state of every trace grouped by recording (no query, and no
// connection hand-off, per recording).
//
//   auto states = store.with_reader(&ops::list_trace_write_states);
//   // states->at(recording_index): that recording's traces, or its decode error
#pragma once

#include "vessard/src/state/sqlite.hpp"
#include "vessard/src/state/status.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vessard::state {

struct RecordingCancellation {
    std::int64_t recording_index = 0;
    bool cancelled = false;  // cancelled_at is set

    bool operator==(const RecordingCancellation&) const = default;
};

struct TraceWriteState {
    std::string trace_id;
    TraceWriteStatus write_status = TraceWriteStatus::Pending;

    bool operator==(const TraceWriteState&) const = default;
};

// Per recording: its traces in list_traces_for_recording's order (created_at,
// then trace_id), or the error of the first of them whose id or write status
// does not decode. A recording without traces has no entry.
using TraceWriteStates = std::unordered_map<std::int64_t, sqlite::DbResult<std::vector<TraceWriteState>>>;

namespace ops {

// Every recording in list_recordings' order (created_at).
sqlite::DbResult<std::vector<RecordingCancellation>> list_recording_cancellations(sqlite::Database& db);
sqlite::DbResult<TraceWriteStates> list_trace_write_states(sqlite::Database& db);

}  // namespace ops
}  // namespace vessard::state
