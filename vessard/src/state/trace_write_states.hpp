// The write state of every trace, grouped by recording and read in one
// statement: what a sweep over all recordings needs, without a query (and a
// connection hand-off) per recording.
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

sqlite::DbResult<TraceWriteStates> list_trace_write_states(sqlite::Database& db);

}  // namespace ops
}  // namespace vessard::state
