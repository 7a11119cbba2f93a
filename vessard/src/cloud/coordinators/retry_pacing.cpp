/*
 * Keeps one pause per key. Each unsettled attempt raises the key's count and sets its end to the
 * caller's instant plus a delay that starts at the first delay and doubles up to the cap.
 * Settling, clearing and retaining drop entries, and every other member only reads. Every member
 * holds the one mutex, so several tasks can use one instance. record_retry_pause turns a returned
 * Pause into a retry_backoff performance event.
 */
#include "vessard/src/cloud/coordinators/retry_pacing.hpp"

#include "vessard/src/perf_events/perf_events.hpp"

#include <algorithm>

namespace vessard::cloud::coordinators {

using runtime::Clock;

RetryPacing::RetryPacing(RetryPacingSettings settings) : settings_(settings) {
    // A negative first delay becomes zero, and the cap is raised to at least the first delay; for
    // example, first 5 s with max 2 s yields a 5 s cap.
    settings_.first_delay = std::max(settings_.first_delay, std::chrono::nanoseconds::zero());
    settings_.max_delay = std::max(settings_.max_delay, settings_.first_delay);
}

// Attempt 1 (and 0) gives the first delay, and attempt n doubles it n−1 times; with the defaults
// this gives 5, 10, 20, 40, 80, 160, 320 and 640 s, and that last one is capped to 600 s.
Clock::duration RetryPacing::delay_for(std::uint32_t attempt) const {
    const auto cap = std::chrono::duration_cast<Clock::duration>(settings_.max_delay);
    auto delay = std::chrono::duration_cast<Clock::duration>(settings_.first_delay);
    // Doubling stops at the cap, long before it could overflow.
    for (std::uint32_t i = 1; i < attempt && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

RetryPacing::Pause RetryPacing::attempt_unsettled(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    // The count saturates at the largest uint32 value instead of wrapping back to zero.
    if (entry.attempts < UINT32_MAX) ++entry.attempts;
    const auto delay = delay_for(entry.attempts);
    // A repeat call replaces the end instead of adding to it, so the pause always runs from this
    // attempt's instant.
    entry.until = now + delay;
    return Pause{entry.attempts, delay};
}

void RetryPacing::settled(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
}

void RetryPacing::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

std::size_t RetryPacing::retain(const std::unordered_set<std::string>& live) {
    std::lock_guard lock(mu_);
    // The return value is the number of entries erased.
    return std::erase_if(entries_, [&](const auto& entry) { return !live.contains(entry.first); });
}

std::optional<Clock::time_point> RetryPacing::paused_until(const std::string& key, Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // A pause ending exactly at `now` is already over, so the key may be tried.
    if (it == entries_.end() || it->second.until <= now) return std::nullopt;
    return it->second.until;
}

std::vector<std::string> RetryPacing::paused(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) {
        if (entry.until > now) out.push_back(key);
    }
    return out;
}

std::uint32_t RetryPacing::attempts(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.attempts;
}

std::vector<std::string> RetryPacing::keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
}

bool RetryPacing::empty() const {
    std::lock_guard lock(mu_);
    return entries_.empty();
}

void record_retry_pause(std::string_view retry_domain, const RetryPacing::Pause& pause,
                        std::optional<std::int64_t> recording_index, std::optional<std::string_view> trace_id,
                        std::string_view cause_key, std::string_view cause) {
    // The delay is truncated to whole milliseconds before it becomes a double, so 1.9 ms reports
    // as 1.
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause.delay).count();
    perf_events::Details details;
    details["retry_domain"] = retry_domain;
    details["attempt"] = pause.attempt;
    details["backoff_ms"] = static_cast<double>(delay_ms);
    details[std::string(cause_key)] = cause;
    perf_events::record_perf_event(perf_events::phase::RETRY_BACKOFF, perf_events::event::SCHEDULED, recording_index,
                                   trace_id, std::nullopt, std::move(details));
}

}  // namespace vessard::cloud::coordinators
