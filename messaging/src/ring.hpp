// Single-producer single-consumer byte ring in shared memory.
//
// Records are contiguous: a 32-byte header followed by the payload, padded to
// 32 bytes (so a header always fits before the end); a record that would cross the end is preceded by a pad record.
// Positions are byte counts that only grow; position % capacity is the offset.
//
// Control words (all lock-free atomics, no lock a dead process could hold):
//   head  written by the producer: end of the committed records;
//   read  written by the consumer: start of the first record not yet taken
//         (in overflow mode the producer may also advance it by CAS to drop the
//         oldest unread record);
//   hold  written by the consumer: start of the oldest record it still holds
//         (taken but not released), or kNone.
// The producer may reuse everything before (hold == kNone ? read : hold) and
// keeps at most max_samples records unreleased.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "messaging/src/error.hpp"

namespace tidepool::detail {

inline constexpr uint64_t kNone = ~0ull;
inline constexpr uint32_t kRecordSample = 1;
inline constexpr uint32_t kRecordPad = 2;
inline constexpr uint32_t kRecordNoResponse = 3;  // a request released without an answer

struct RecordHeader {
    uint32_t len;
    uint32_t kind;
    uint64_t index;  // ring sequence number of the record (pads carry the next one)
    uint64_t tag;    // free for the user (request id)
    uint64_t reserved;
};
static_assert(sizeof(RecordHeader) == 32);

struct RingCtl {
    uint64_t capacity;     // power of two
    uint64_t data_offset;  // from the start of the segment
    uint64_t max_samples;
    uint32_t overflow;     // 1: a full ring drops its oldest unread record
    uint32_t reserved0;
    alignas(64) std::atomic<uint64_t> head;
    alignas(64) std::atomic<uint64_t> read;
    std::atomic<uint64_t> hold;
    char tail_pad[48];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(RingCtl) == 192);

inline constexpr uint64_t align32(uint64_t n) { return (n + 31) & ~uint64_t{31}; }
inline constexpr uint64_t record_size(uint64_t len) { return align32(sizeof(RecordHeader) + len); }
// Ring bytes that always fit one record of `max_len` payload bytes twice.
uint64_t ring_capacity_for(uint64_t max_len, uint64_t minimum = 4096);
// The largest payload a ring of this capacity always accepts.
inline constexpr uint64_t max_payload_for(uint64_t capacity) { return capacity / 2 - sizeof(RecordHeader); }

void init_ring(RingCtl* ctl, uint64_t capacity, uint64_t data_offset, uint64_t max_samples, bool overflow);
// Checks a peer-initialised ring against the segment size.
bool ring_sane(const RingCtl* ctl, size_t segment_size);

class RingWriter {
public:
    RingWriter() = default;
    RingWriter(RingCtl* ctl, std::byte* base);

    struct Reservation {
        uint64_t pad = 0;
        uint64_t total = 0;
        std::byte* payload = nullptr;
        uint64_t len = 0;
    };
    // Room for `len` bytes now, or nothing (full). Only one reservation at a time.
    std::optional<Reservation> try_reserve(uint64_t len);
    void commit(const Reservation& r, uint32_t kind, uint64_t tag);
    // Overflow mode: drops the oldest unread record; false when there is none.
    bool drop_oldest_unread();
    bool fits(uint64_t len) const { return len <= max_payload_for(cap_); }
    // Everything written has been taken by the consumer.
    bool drained() const;
    bool overflow() const { return ctl_->overflow != 0; }
    uint64_t capacity() const { return cap_; }

private:
    RecordHeader* at(uint64_t pos) const { return reinterpret_cast<RecordHeader*>(data_ + (pos & (cap_ - 1))); }

    RingCtl* ctl_ = nullptr;
    std::byte* data_ = nullptr;
    uint64_t cap_ = 0;
    uint64_t head_ = 0;
    uint64_t next_index_ = 0;
};

class RingReader {
public:
    RingReader() = default;
    RingReader(RingCtl* ctl, std::byte* base);

    struct Record {
        const std::byte* payload;
        uint32_t len;
        uint32_t kind;
        uint64_t tag;
        uint64_t start;  // handle for release()
    };
    // The next record, nothing, or CorruptConnection when the producer wrote garbage.
    std::expected<std::optional<Record>, Error> try_take();
    void release(uint64_t start);
    bool empty() const;

private:
    struct Held {
        uint64_t start;
        uint64_t end;
        bool released;
    };
    const RecordHeader* at(uint64_t pos) const {
        return reinterpret_cast<const RecordHeader*>(data_ + (pos & (cap_ - 1)));
    }

    RingCtl* ctl_ = nullptr;
    const std::byte* data_ = nullptr;
    uint64_t cap_ = 0;
    bool overflow_ = false;
    std::deque<Held> held_;
};

}  // namespace tidepool::detail
