/*
 * Implements the shared-memory ring. A producer reserves and commits records at head, while a
 * consumer takes them by advancing read and marks the oldest record it still holds with hold; the
 * producer reuses only space before the older of the two. Each reservation must be committed or
 * abandoned before the next. Taken records may be released in any order but are freed in taking
 * order. In overflow mode the producer may drop the oldest unread record by CAS on read, and the
 * consumer claims by CAS too, retrying when it loses.
 */
#include "messaging/src/ring.hpp"

#include <bit>
#include <cstring>
#include <new>

namespace tidepool::detail {

// Twice the record size, at least minimum, rounded up to a power of two. A pad is only added when
// shorter than the record, so an empty ring always fits one record. Example: max_len 3000 gives
// record_size 3040, need 6080, capacity 8192.
uint64_t ring_capacity_for(uint64_t max_len, uint64_t minimum) {
    uint64_t need = 2 * record_size(max_len);
    return std::bit_ceil(need < minimum ? minimum : need);
}

void init_ring(RingCtl* ctl, uint64_t capacity, uint64_t data_offset, uint64_t max_samples, bool overflow) {
    // Placement new starts the control block's lifetime inside the segment and zeroes its reserved
    // fields.
    auto* c = new (ctl) RingCtl{};
    c->capacity = capacity;
    c->data_offset = data_offset;
    c->max_samples = max_samples;
    c->overflow = overflow ? 1 : 0;
    c->head.store(0, std::memory_order_relaxed);
    c->read.store(0, std::memory_order_relaxed);
    c->hold.store(kNone, std::memory_order_relaxed);
}

bool ring_sane(const RingCtl* ctl, size_t segment_size) {
    // data_offset <= segment_size is tested first, so segment_size - data_offset cannot wrap.
    return ctl->capacity >= 4096 && std::has_single_bit(ctl->capacity) && ctl->max_samples >= 1 &&
           ctl->data_offset % 64 == 0 && ctl->data_offset <= segment_size &&
           ctl->capacity <= segment_size - ctl->data_offset;
}

RingWriter::RingWriter(RingCtl* ctl, std::byte* base)
    : ctl_(ctl), data_(base + ctl->data_offset), cap_(ctl->capacity) {
    // Only the producer writes head, so a relaxed load suffices.
    head_ = ctl->head.load(std::memory_order_relaxed);
}

std::optional<RingWriter::Reservation> RingWriter::try_reserve(uint64_t len) {
    uint64_t need = record_size(len);
    uint64_t off = head_ & (cap_ - 1);
    // Example: capacity 4096, offset 4000 and need 160 leave 96 bytes to the end, so pad 96 and
    // total 256 place the record at offset 0.
    uint64_t pad = (cap_ - off < need) ? cap_ - off : 0;
    uint64_t total = pad + need;

    // Order matters: read before hold (see the consumer's take).
    uint64_t r = ctl_->read.load(std::memory_order_acquire);
    uint64_t h = ctl_->hold.load(std::memory_order_acquire);
    uint64_t free_from = h == kNone ? r : h;
    if (free_from > head_ || head_ - free_from > cap_) return std::nullopt;  // consumer state not sane: treat as full
    if (head_ - free_from + total > cap_) return std::nullopt;
    if (free_from != head_) {
        // Pads carry the next index, so this counts unreleased records correctly even when
        // free_from is a pad; reaching max_samples counts as full.
        uint64_t oldest = at(free_from)->index;
        if (next_index_ - oldest >= ctl_->max_samples) return std::nullopt;
    }
    Reservation res;
    res.pad = pad;
    res.total = total;
    res.len = len;
    res.payload = data_ + ((head_ + pad) & (cap_ - 1)) + sizeof(RecordHeader);
    return res;
}

void RingWriter::commit(const Reservation& r, uint32_t kind, uint64_t tag) {
    // The pad header marks the skipped tail so the reader jumps to the wrap point.
    if (r.pad != 0) {
        auto* p = at(head_);
        p->len = 0;
        p->kind = kRecordPad;
        p->index = next_index_;
        p->tag = 0;
    }
    auto* hdr = at(head_ + r.pad);
    hdr->len = static_cast<uint32_t>(r.len);
    hdr->kind = kind;
    hdr->index = next_index_++;
    hdr->tag = tag;
    hdr->reserved = 0;
    head_ += r.total;
    // The release store publishes header and payload to the consumer's acquire load of head.
    ctl_->head.store(head_, std::memory_order_release);
}

bool RingWriter::drop_oldest_unread() {
    uint64_t r = ctl_->read.load(std::memory_order_acquire);
    if (r >= head_) return false;
    const auto* hdr = at(r);
    uint64_t next = hdr->kind == kRecordPad ? r + (cap_ - (r & (cap_ - 1))) : r + record_size(hdr->len);
    // Returns true even when the CAS fails because the consumer advanced read first.
    ctl_->read.compare_exchange_strong(r, next, std::memory_order_acq_rel);
    return true;
}

bool RingWriter::drained() const { return ctl_->read.load(std::memory_order_acquire) >= head_; }

RingReader::RingReader(RingCtl* ctl, std::byte* base)
    : ctl_(ctl), data_(base + ctl->data_offset), cap_(ctl->capacity), overflow_(ctl->overflow != 0) {}

bool RingReader::empty() const {
    return ctl_->read.load(std::memory_order_relaxed) == ctl_->head.load(std::memory_order_acquire);
}

std::expected<std::optional<RingReader::Record>, Error> RingReader::try_take() {
    for (;;) {
        // Acquire in overflow mode because the producer may also move read.
        uint64_t r = ctl_->read.load(overflow_ ? std::memory_order_acquire : std::memory_order_relaxed);
        uint64_t h = ctl_->head.load(std::memory_order_acquire);
        if (r == h) return std::optional<Record>{};
        if (r > h || h - r > cap_)
            return std::unexpected(Error(ErrorKind::CorruptConnection, "ring positions out of order"));
        uint64_t off = r & (cap_ - 1);
        if (cap_ - off < sizeof(RecordHeader))
            return std::unexpected(Error(ErrorKind::CorruptConnection, "ring record header crosses the end"));
        RecordHeader hdr;
        // Copies the header so later checks use one snapshot even if an overflowing producer
        // reuses the space.
        std::memcpy(&hdr, at(r), sizeof hdr);
        uint64_t next;
        if (hdr.kind == kRecordPad) {
            next = r + (cap_ - off);
        } else {
            if ((hdr.kind != kRecordSample && hdr.kind != kRecordNoResponse) || record_size(hdr.len) > cap_ - off) {
                // In overflow mode a changed read means the record was dropped and may be
                // overwritten; retry from the new read.
                if (overflow_ && ctl_->read.load(std::memory_order_acquire) != r) continue;  // dropped under us
                return std::unexpected(Error(ErrorKind::CorruptConnection, "ring record header is damaged"));
            }
            next = r + record_size(hdr.len);
        }
        if (next > h) {
            if (overflow_ && ctl_->read.load(std::memory_order_acquire) != r) continue;
            return std::unexpected(Error(ErrorKind::CorruptConnection, "ring record reaches past the head"));
        }
        bool taking = hdr.kind != kRecordPad;
        // Protect the record before claiming it: the producer reads `read`
        // first and `hold` second, so it can never see the claim without the hold.
        if (taking && held_.empty()) ctl_->hold.store(r, std::memory_order_release);
        if (overflow_) {
            uint64_t expected = r;
            if (!ctl_->read.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) {
                if (taking && held_.empty()) ctl_->hold.store(kNone, std::memory_order_release);
                continue;  // the producer dropped it; try the next one
            }
        } else {
            ctl_->read.store(next, std::memory_order_release);
        }
        if (!taking) continue;
        // The record stays in place; held_ keeps it from reuse until release.
        held_.push_back(Held{r, next, false});
        return std::optional<Record>(Record{reinterpret_cast<const std::byte*>(at(r)) + sizeof(RecordHeader), hdr.len,
                                            hdr.kind, hdr.tag, r});
    }
}

// Example: take A then B; releasing B pops nothing and hold stays at A; releasing A pops both and
// sets hold to kNone. An unknown start marks nothing.
void RingReader::release(uint64_t start) {
    for (auto& h : held_) {
        if (h.start == start) {
            h.released = true;
            break;
        }
    }
    bool moved = false;
    while (!held_.empty() && held_.front().released) {
        held_.pop_front();
        moved = true;
    }
    if (moved) ctl_->hold.store(held_.empty() ? kNone : held_.front().start, std::memory_order_release);
}

}  // namespace tidepool::detail
