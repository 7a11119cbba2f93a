// The announcement map: which recording each producer source has announced.
//
// Written by the dispatcher task, read concurrently by the IPC listener to
// answer recording-state queries. A cheap-to-copy shared handle over a fixed
// number of shards, each a hash map under its own reader-writer lock. Every
// operation copies what it needs and releases the lock before it returns, so
// no lock is ever held across an await.
#pragma once

#include "vessard/src/pipeline/dispatcher/model.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vessard::pipeline::dispatcher {

struct RecordingAnnouncement {
    // Absent while the announcement is pending (no recordings row yet).
    std::optional<std::int64_t> recording_index;
    // The cloud recording id, for a start the backend reported.
    std::optional<std::string> recording_id;
    std::optional<std::string> dataset_id;
    std::int64_t publish_timestamp_ns = 0;
    std::int64_t start_timestamp_ns = 0;

    bool is_pending() const { return !recording_index.has_value(); }
    bool operator==(const RecordingAnnouncement&) const = default;
};

class AnnouncementMap {
public:
    static constexpr std::size_t kShardCount = 16;

    // A new, empty map.
    AnnouncementMap();

    // A copy of the source's announcement.
    std::optional<RecordingAnnouncement> get(const SourceKey& key) const;
    // Inserts or replaces the source's announcement; returns the replaced one.
    std::optional<RecordingAnnouncement> insert(SourceKey key, RecordingAnnouncement announcement);
    // Removes the source's announcement; returns it.
    std::optional<RecordingAnnouncement> remove(const SourceKey& key);
    // Removes the source's announcement when `pred` holds for it (decided
    // under the shard's write lock); returns what was removed.
    std::optional<RecordingAnnouncement> remove_if(const SourceKey& key,
                                                   const std::function<bool(const RecordingAnnouncement&)>& pred);
    // Sets the recording index of the source's announcement if it is still
    // there; false when it is not.
    bool set_recording_index(const SourceKey& key, std::int64_t recording_index);
    // The first source (shard by shard) whose announcement carries this cloud
    // recording id.
    std::optional<SourceKey> find_by_recording_id(std::string_view recording_id) const;
    // The number of announcements (kept as a count beside the shards).
    std::size_t len() const;
    bool is_empty() const { return len() == 0; }

private:
    struct Shards;
    std::shared_ptr<Shards> shards_;
};

// Inserts the announcement under the write lock of the key's shard,
// replacing any announcement of the same key; returns the replaced one.
std::optional<RecordingAnnouncement> insert_announcement(AnnouncementMap& map, SourceKey key,
                                                         RecordingAnnouncement announcement);

}  // namespace vessard::pipeline::dispatcher
