/*
 * Keeps each trace's retry backoff in a mutex-guarded map. Each unsettled attempt increments the
 * trace's counter and pauses it for first_delay, doubled once for every attempt after the first
 * and capped at max_delay. A settled trace drops its entry, and the queries report which traces
 * are still paused at a given instant.
 */
#include "vessard/src/cloud/coordinators/upload_pacing.hpp"

#include <algorithm>

namespace vessard::cloud::coordinators {

using runtime::Clock;

UploadRetryPacing::UploadRetryPacing(UploadRetrySettings settings) : settings_(settings) {
    // A negative first delay becomes zero, and a max below the first delay is raised to it, so the
    // cap is never smaller than the starting delay.
    settings_.first_delay = std::max(settings_.first_delay, std::chrono::nanoseconds::zero());
    settings_.max_delay = std::max(settings_.max_delay, settings_.first_delay);
}

Clock::duration UploadRetryPacing::delay_for(std::uint32_t attempt) const {
    const auto cap = std::chrono::duration_cast<Clock::duration>(settings_.max_delay);
    auto delay = std::chrono::duration_cast<Clock::duration>(settings_.first_delay);
    // Doubling stops at the cap, long before it could overflow.
    for (std::uint32_t i = 1; i < attempt && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

UploadRetryPacing::Pause UploadRetryPacing::attempt_unsettled(const std::string& trace_id, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[trace_id];
    // The counter saturates at UINT32_MAX instead of wrapping back to zero.
    if (entry.attempts < UINT32_MAX) ++entry.attempts;
    const auto delay = delay_for(entry.attempts);
    // Each unsettled attempt replaces the previous pause end instead of extending it.
    entry.until = now + delay;
    return Pause{entry.attempts, delay};
}

void UploadRetryPacing::settled(const std::string& trace_id) {
    std::lock_guard lock(mu_);
    entries_.erase(trace_id);
}

std::optional<Clock::time_point> UploadRetryPacing::paused_until(const std::string& trace_id,
                                                                 Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(trace_id);
    // A pause that ends exactly at now counts as over.
    if (it == entries_.end() || it->second.until <= now) return std::nullopt;
    return it->second.until;
}

std::vector<std::string> UploadRetryPacing::paused(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [trace_id, entry] : entries_) {
        if (entry.until > now) out.push_back(trace_id);
    }
    return out;
}

}  // namespace vessard::cloud::coordinators
