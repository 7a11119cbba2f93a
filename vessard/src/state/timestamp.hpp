// Timestamps as the store writes them: UTC date-time without zone, text form
// "%F %T%.f" ("2025-01-02 03:04:05", "...05.123", "...05.123456",
// "...05.123456789"). Fixed-width fields make text order equal time order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::state {

// A UTC date-time with nanosecond precision (no zone attached).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time of the system clock.
Timestamp utc_now();

// "%F %T%.f": no fraction at 0 ns, else 3, 6 or 9 digits.
std::string format_timestamp(Timestamp t);

// Accepts the written form, also with 'T' for the blank, any fraction of 1 to
// 9 digits and a trailing 'Z'; nullopt for anything else.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// now minus whole seconds.
Timestamp cutoff_from_seconds(Timestamp now, std::int64_t seconds);
// now minus a settle age in fractional seconds: truncated to whole
// milliseconds toward zero (NaN gives 0, out-of-range values saturate).
Timestamp cutoff_from_settle_age(Timestamp now, double settle_age_secs);

// Nanoseconds since the Unix epoch of the current wall-clock time, or 0 when
// that does not fit a signed 64-bit integer.
std::int64_t unix_now_ns();

}  // namespace vessard::state
