/*
 * Builds and appends performance-event records as single JSON lines. record_perf_event first
 * checks the switch and the path variable, reading the environment afresh on each call. It then
 * assembles an ordered JSON object and serialises it, replacing invalid UTF-8 instead of throwing.
 * Finally it appends the line under one process-wide mutex. The helpers keep every failure silent:
 * an unset or non-UTF-8 variable means no record, and an open or write error loses the record.
 */
#include "vessard/src/perf_events/perf_events.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace vessard::perf_events {

namespace text = vessard_shared::config::text;

namespace {

// The raw value when the variable is set and valid UTF-8 (empty included).
std::optional<std::string_view> env_unicode(const char* name) {
    // Unset and non-UTF-8 values both yield nullopt, so callers treat them alike as absent.
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    if (!text::valid_utf8(s)) return std::nullopt;
    return s;
}

std::uint64_t unix_time_ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock reading before the epoch gives 0 rather than a wrapped unsigned value.
    if (since.count() < 0) return 0;
    // system_clock counts in signed 64-bit nanoseconds here, which always fit.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ns);
}

std::mutex& record_lock() {
    static std::mutex* m = new std::mutex();  // never destroyed: callers may run during exit
    return *m;
}

void append_line(const char* path, const std::string& line) {
    // O_APPEND makes each write land at the current end of the file; a missing file is created
    // with mode 0666 as filtered by the umask, and an open failure drops the record.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    // A short write advances `done` and the loop writes the rest; EINTR retries the same slice.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the record is lost; nothing to report
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

bool perf_metrics_switch_on() {
    auto v = env_unicode("KRV_PERF_METRICS");
    if (!v) return false;
    // Example: " Yes " trims to "Yes", lower-cases to "yes" and switches recording on; "2" or
    // "enabled" do not.
    std::string s(text::trim_unicode(*v));
    for (char& c : s) {
        // ASCII-only lower-casing; bytes of multibyte UTF-8 characters are left as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

void record_perf_event(std::string_view phase, std::string_view event, std::optional<std::int64_t> recording_index,
                       std::optional<std::string_view> trace_id, std::optional<std::chrono::nanoseconds> elapsed,
                       Details details) {
    if (!perf_metrics_switch_on()) return;
    auto path = env_unicode("KRV_PERF_EVENTS_PATH");
    if (!path) return;
    // Copied into an owned string so c_str() gives the NUL-terminated path that ::open needs.
    std::string path_z(*path);
    const std::uint64_t timestamp = unix_time_ns();
    std::string case_id(env_unicode("KRV_PERF_CASE_ID").value_or(""));

    Details record = Details::object();
    record["schema_version"] = 1;
    record["timestamp_unix_ns"] = timestamp;
    record["case_id"] = std::move(case_id);
    record["component"] = "daemon";
    record["phase"] = std::string(phase);
    record["event"] = std::string(event);
    record["details"] = std::move(details);
    if (recording_index) record["recording_index"] = *recording_index;
    if (trace_id) record["trace_id"] = std::string(*trace_id);
    // duration<double> counts seconds, so 1'500'000'000 ns becomes 1.5 and then 1500.0
    // milliseconds.
    if (elapsed) record["elapsed_ms"] = std::chrono::duration<double>(*elapsed).count() * 1000.0;

    std::string line;
    try {
        // Indent -1 gives compact output, keeping the record on one line; invalid UTF-8 in any
        // string is replaced, and any other exception drops the record.
        line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return;  // never fails
    }
    line.push_back('\n');

    // The lock covers only the file append, so concurrent callers build their records in parallel
    // and their lines are written whole, one after another.
    std::lock_guard lock(record_lock());
    append_line(path_z.c_str(), line);
}

}  // namespace vessard::perf_events
