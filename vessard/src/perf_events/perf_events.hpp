// Opt-in performance-event trail for measurement runs.
//
// When KRV_PERF_METRICS is on ("1", "on", "yes" or "true", trimmed, any case)
// and KRV_PERF_EVENTS_PATH names a file, every call appends one compact JSON
// object plus "\n" to that file, with keys in this order:
//
//   schema_version (1), timestamp_unix_ns, case_id (KRV_PERF_CASE_ID or ""),
//   component ("daemon"), phase, event, details,
//   then, only when given: recording_index, trace_id, elapsed_ms
//
// `elapsed_ms` is the duration in milliseconds as a floating-point number that
// always shows a fraction (1.5 s is written 1500.0). The environment is read
// at every call; the file is opened, appended to and closed for every record
// under a process-wide lock, so records never interleave and the file may be
// moved away between records. Recording never fails: a record that cannot be
// written is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vessard::perf_events {

using Details = nlohmann::ordered_json;

// Phases and events used by the pipeline stages.
namespace phase {
inline constexpr std::string_view HOLDBACK = "holdback";
inline constexpr std::string_view VIDEO_ENCODING = "video_encoding";
inline constexpr std::string_view VIDEO_CONCATENATION = "video_concatenation";
inline constexpr std::string_view TRACE_FINALIZATION = "trace_finalization";
inline constexpr std::string_view TRACE_REGISTRATION = "trace_registration";
inline constexpr std::string_view RETRY_BACKOFF = "retry_backoff";
inline constexpr std::string_view UPLOAD = "upload";
inline constexpr std::string_view PROGRESS_REPORTING = "progress_reporting";
}  // namespace phase
namespace event {
inline constexpr std::string_view STARTED = "started";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view SCHEDULED = "scheduled";
}  // namespace event

void record_perf_event(std::string_view phase, std::string_view event, std::optional<std::int64_t> recording_index,
                       std::optional<std::string_view> trace_id, std::optional<std::chrono::nanoseconds> elapsed,
                       Details details);

// The time since `start`, as a record's `elapsed`.
inline std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// True when KRV_PERF_METRICS switches recording on (trimmed, ASCII
// lower-cased "1", "on", "yes" or "true").
bool perf_metrics_switch_on();

}  // namespace vessard::perf_events
