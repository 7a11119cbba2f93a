// The pause between two upload attempts of one trace.
//
// An attempt that leaves its trace for another one (a failed transfer, a
// deferral, session URIs that cannot be used) pauses that trace: the first
// pause is `first_delay`, each further attempt that ends the same way doubles
// it, up to `max_delay`; an attempt that settles the trace (uploaded, or
// failed for good) forgets it, so its next upload starts without a pause.
// Other traces are not held up.
//
// One pacing is shared by the uploader, which starts no upload of a paused
// trace, and by registration's promotion, which leaves a paused `retrying`
// trace where it is until its pause is over. It lives in memory only: a
// restart starts every trace afresh.
//
//   auto pacing = std::make_shared<UploadRetryPacing>(UploadRetrySettings{});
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
#include <unordered_map>
#include <vector>

namespace vessard::cloud::coordinators {

struct UploadRetrySettings {
    std::chrono::nanoseconds first_delay = std::chrono::seconds(5);
    std::chrono::nanoseconds max_delay = std::chrono::minutes(10);
};

// Safe for concurrent use; every instant is given by the caller.
class UploadRetryPacing {
public:
    explicit UploadRetryPacing(UploadRetrySettings settings = {});

    struct Pause {
        std::uint32_t attempt = 0;          // attempts in a row that left the trace unsettled
        runtime::Clock::duration delay{};   // before the next one
    };
    // An attempt at `now` left the trace for another one: pauses it.
    Pause attempt_unsettled(const std::string& trace_id, runtime::Clock::time_point now);
    // An attempt settled the trace: its next upload is not paused.
    void settled(const std::string& trace_id);

    // When the trace's pause ends; none when it may be tried at `now`.
    std::optional<runtime::Clock::time_point> paused_until(const std::string& trace_id,
                                                           runtime::Clock::time_point now) const;
    // Every trace paused at `now`.
    std::vector<std::string> paused(runtime::Clock::time_point now) const;

    const UploadRetrySettings& settings() const { return settings_; }

private:
    struct Entry {
        std::uint32_t attempts = 0;
        runtime::Clock::time_point until{};
    };
    runtime::Clock::duration delay_for(std::uint32_t attempt) const;

    UploadRetrySettings settings_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

using SharedUploadPacing = std::shared_ptr<UploadRetryPacing>;

}  // namespace vessard::cloud::coordinators
