/*
 * Implements the sharded announcement map. Each key hashes to one of kShardCount shards. Reads
 * take that shard's shared lock and return copies, while insert, remove, remove_if and
 * set_recording_index take its exclusive lock. An atomic count beside the shards is adjusted
 * inside the same exclusive section as the entry change, so len() answers without touching any
 * lock. Copies of the map share one Shards object through the shared_ptr.
 */
#include "vessard/src/pipeline/dispatcher/announcements.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vessard::pipeline::dispatcher {

struct AnnouncementMap::Shards {
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<SourceKey, RecordingAnnouncement, SourceKeyHash> entries;
    };
    std::array<Shard, kShardCount> shards;
    // Entries over all shards, changed under the shard's write lock together
    // with the entry: every held item's release asks for it, and 16 lock
    // round trips per item were a measurable share of the dispatcher's time.
    std::atomic<std::size_t> count{0};

    // The same hash picks the shard for every operation on a key, so a key lives in exactly one
    // shard; a hash of 37, for example, selects shard 37 % 16 = 5.
    Shard& shard_of(const SourceKey& key) { return shards[SourceKeyHash{}(key) % kShardCount]; }
    const Shard& shard_of(const SourceKey& key) const { return shards[SourceKeyHash{}(key) % kShardCount]; }
};

AnnouncementMap::AnnouncementMap() : shards_(std::make_shared<Shards>()) {}

std::optional<RecordingAnnouncement> AnnouncementMap::get(const SourceKey& key) const {
    const auto& shard = shards_->shard_of(key);
    std::shared_lock guard(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    // A copy is returned, so the caller keeps its value after the shared lock is released.
    return it->second;
}

std::optional<RecordingAnnouncement> AnnouncementMap::insert(SourceKey key, RecordingAnnouncement announcement) {
    auto& shard = shards_->shard_of(key);
    std::unique_lock guard(shard.lock);
    // `announcement` is passed as an lvalue: on a new key it is copied in, and on an existing key
    // it is left intact for the move below.
    auto [it, inserted] = shard.entries.try_emplace(std::move(key), announcement);
    if (inserted) {
        // Counted only for a new key; a replacement leaves the count unchanged.
        shards_->count.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    std::optional<RecordingAnnouncement> replaced(std::move(it->second));
    it->second = std::move(announcement);
    return replaced;
}

std::optional<RecordingAnnouncement> AnnouncementMap::remove(const SourceKey& key) {
    // An always-true predicate, so remove shares remove_if's locking and count bookkeeping.
    return remove_if(key, [](const RecordingAnnouncement&) { return true; });
}

std::optional<RecordingAnnouncement> AnnouncementMap::remove_if(
    const SourceKey& key, const std::function<bool(const RecordingAnnouncement&)>& pred) {
    auto& shard = shards_->shard_of(key);
    std::unique_lock guard(shard.lock);
    auto it = shard.entries.find(key);
    // The predicate runs under the exclusive lock, so no other writer can change the entry between
    // the test and the erase; a missing key or a false predicate changes nothing.
    if (it == shard.entries.end() || !pred(it->second)) return std::nullopt;
    std::optional<RecordingAnnouncement> removed(std::move(it->second));
    shard.entries.erase(it);
    shards_->count.fetch_sub(1, std::memory_order_relaxed);
    return removed;
}

bool AnnouncementMap::set_recording_index(const SourceKey& key, std::int64_t recording_index) {
    auto& shard = shards_->shard_of(key);
    std::unique_lock guard(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    // Only the index changes, turning a pending announcement non-pending in place; the other
    // fields and the count stay as they were.
    it->second.recording_index = recording_index;
    return true;
}

std::optional<SourceKey> AnnouncementMap::find_by_recording_id(std::string_view recording_id) const {
    // Locks one shard at a time, so the scan is not a snapshot: shards already passed may change
    // before it returns, and its cost grows with the number of entries.
    for (const auto& shard : shards_->shards) {
        std::shared_lock guard(shard.lock);
        for (const auto& [key, announcement] : shard.entries) {
            // Announcements without a cloud recording id never match.
            if (announcement.recording_id && *announcement.recording_id == recording_id) return key;
        }
    }
    return std::nullopt;
}

std::size_t AnnouncementMap::len() const { return shards_->count.load(std::memory_order_relaxed); }

std::optional<RecordingAnnouncement> insert_announcement(AnnouncementMap& map, SourceKey key,
                                                         RecordingAnnouncement announcement) {
    return map.insert(std::move(key), std::move(announcement));
}

}  // namespace vessard::pipeline::dispatcher
