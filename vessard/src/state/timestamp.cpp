/*
 * Converts between Timestamp values and the store's fixed-width UTC text, and derives cutoff times
 * for age checks. format_timestamp splits a time into a calendar day and a time of day, and writes
 * the shortest fraction of 3, 6 or 9 digits that loses nothing. parse_timestamp reads that text
 * field by field and checks value ranges only at the end. The cutoff helpers subtract an age from
 * a caller-supplied now and clamp the amount so the subtraction stays representable.
 */
#include "vessard/src/state/timestamp.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vessard::state {

namespace chr = std::chrono;

Timestamp utc_now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string format_timestamp(Timestamp t) {
    // floor rounds toward earlier days, so times before the epoch still get a non-negative time of
    // day: one nanosecond before 1970 gives 1969-12-31 and 23:59:59.999999999.
    auto day = chr::floor<chr::days>(t);
    chr::year_month_day ymd(day);
    auto tod = t - day;
    auto h = chr::duration_cast<chr::hours>(tod);
    auto m = chr::duration_cast<chr::minutes>(tod - h);
    auto s = chr::duration_cast<chr::seconds>(tod - h - m);
    auto ns = (tod - h - m - s).count();
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                  m.count(), s.count());
    if (ns == 0) return out;
    // Example: 123000000 ns is a whole number of milliseconds and prints as ".123"; 123456000 ns
    // prints as ".123456".
    if (ns % 1'000'000 == 0) return out + fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return out + fmt::format(".{:06}", ns / 1'000);
    return out + fmt::format(".{:09}", ns);
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // The bounds check comes first so no index past the end is read; only ASCII digits pass, so
    // signs and blanks fail.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view s) {
    // YYYY-MM-DD HH:MM:SS[.fffffffff][Z]
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // A tenth fraction digit fails the parse instead of being rounded.
            if (n == 9) return std::nullopt;
            frac = frac * 10 + (s[pos] - '0');
            ++pos;
            ++n;
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads as 5 and is multiplied eight times to
        // 500000000.
        for (std::size_t i = n; i < 9; ++i) frac *= 10;
    }
    if (pos < s.size() && s[pos] == 'Z') ++pos;
    if (pos != s.size()) return std::nullopt;
    // Ranges are checked after construction: month 13 or February 30 fails ymd.ok(), and second 60
    // is rejected.
    chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return Timestamp(chr::sys_days(ymd)) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) +
           chr::nanoseconds(frac);
}

Timestamp cutoff_from_seconds(Timestamp now, std::int64_t seconds) { return now - chr::seconds(seconds); }

Timestamp cutoff_from_settle_age(Timestamp now, double settle_age_secs) {
    // Example: 1.5 s becomes 1500 ms, 0.0019 s truncates to 1 ms, and a negative age puts the
    // cutoff after now.
    double ms = settle_age_secs * 1000.0;
    std::int64_t m;
    if (std::isnan(ms)) {
        m = 0;
    } else if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        m = std::numeric_limits<std::int64_t>::max();
    } else if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        m = std::numeric_limits<std::int64_t>::min();
    } else {
        m = static_cast<std::int64_t>(ms);  // truncation toward zero
    }
    // Keep the subtraction inside the representable range of nanoseconds.
    constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2;
    if (m > kMaxMs) m = kMaxMs;
    if (m < -kMaxMs) m = -kMaxMs;
    return now - chr::milliseconds(m);
}

std::int64_t unix_now_ns() {
    auto d = chr::system_clock::now().time_since_epoch();
    auto ns = chr::duration_cast<chr::nanoseconds>(d).count();
    return ns < 0 ? 0 : ns;
}

}  // namespace vessard::state
