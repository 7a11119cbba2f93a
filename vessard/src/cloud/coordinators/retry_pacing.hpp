// The pause between two attempts at one piece of cloud work: a trace's
// upload, a trace's registration, a recording's progress report or expected
// trace count.
//
// An attempt that leaves its work for another one (a failed transfer or
// request, a deferral, a batch rolled back) pauses that key: the first pause
// is `first_delay`, each further attempt that ends the same way doubles it,
// up to `max_delay`; an attempt that settles the work (done, or failed for
// good) forgets the key, so its next attempt starts without a pause. Other
// keys are not held up. A key whose work has gone (its rows deleted, its
// recording cancelled) is dropped by `retain`, which each owner calls with
// the keys still waiting for it.
//
// The upload pacing is shared by the uploader, which starts no upload of a
// paused trace, and by registration's promotion, which leaves a paused
// `retrying` trace where it is until its pause is over. Every pacing lives
// in memory only: a restart starts every key afresh.
//
//   auto pacing = std::make_shared<RetryPacing>(RetryPacingSettings{});
//   spawn_registration_coordinator(..., pacing, ...);
//   spawn_uploader(..., pacing, ...);
#pragma once

#include "vessard/src/runtime/time.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vessard::cloud::coordinators {

struct RetryPacingSettings {
    std::chrono::nanoseconds first_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds max_delay = std::chrono::minutes(10);
};

// Safe for concurrent use; every instant is given by the caller.
class RetryPacing {
public:
    explicit RetryPacing(RetryPacingSettings settings = {});

    struct Pause {
        std::uint32_t attempt = 0;          // attempts in a row that left the work undone
        runtime::Clock::duration delay{};   // before the next one
    };
    // An attempt at `now` left the key's work for another one: pauses it.
    Pause attempt_unsettled(const std::string& key, runtime::Clock::time_point now);
    // An attempt settled the key's work: its next attempt is not paused.
    void settled(const std::string& key);
    // Forgets every key: the next attempt at anything starts afresh.
    void clear();
    // Forgets every key not in `live`; returns how many were forgotten.
    std::size_t retain(const std::unordered_set<std::string>& live);

    // When the key's pause ends; none when it may be tried at `now`.
    std::optional<runtime::Clock::time_point> paused_until(const std::string& key,
                                                           runtime::Clock::time_point now) const;
    // Every key paused at `now`.
    std::vector<std::string> paused(runtime::Clock::time_point now) const;
    // Unsettled attempts in a row of the key (0: none remembered).
    std::uint32_t attempts(const std::string& key) const;
    // Every key remembered, paused or not.
    std::vector<std::string> keys() const;
    bool empty() const;

    const RetryPacingSettings& settings() const { return settings_; }

private:
    struct Entry {
        std::uint32_t attempts = 0;
        runtime::Clock::time_point until{};
    };
    runtime::Clock::duration delay_for(std::uint32_t attempt) const;

    RetryPacingSettings settings_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

using SharedRetryPacing = std::shared_ptr<RetryPacing>;

// Records a pause as a scheduled retry: a "retry_backoff" performance event
// whose details are `retry_domain`, `attempt`, `backoff_ms` (whole
// milliseconds, as a number with a fraction) and then `cause_key` = `cause`
// (for instance "reason" = "batch_not_sent").
void record_retry_pause(std::string_view retry_domain, const RetryPacing::Pause& pause,
                        std::optional<std::int64_t> recording_index, std::optional<std::string_view> trace_id,
                        std::string_view cause_key, std::string_view cause);

}  // namespace vessard::cloud::coordinators
