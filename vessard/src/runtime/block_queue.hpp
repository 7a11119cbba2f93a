// BlockQueue: the first-in, first-out storage of the channels.
//
//   detail::BlockQueue<T> queue(/*keep_slots=*/256);
//   queue.push_back(std::move(v));
//   T first = queue.take_front();
//
// Items live in a chain of fixed-size blocks (about 16 KiB, fewer slots when
// `keep_slots` is smaller). A block that has been read out goes to a short
// list of spare blocks that the next blocks come from, so a steady flow
// allocates nothing and touches no fresh memory (on a virtual machine a page
// fault on fresh memory costs more than the item's whole trip). Growth never
// moves queued items. Spare blocks beyond `keep_slots` worth are freed, so a
// burst does not pin its peak for good. Not locked itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vessard::runtime::detail {

template <typename T>
class BlockQueue {
public:
    explicit BlockQueue(std::size_t keep_slots)
        : block_slots_(std::clamp<std::size_t>(keep_slots, 8, std::max<std::size_t>(8, kBlockBytes / sizeof(T)))),
          keep_spares_((keep_slots + block_slots_ - 1) / block_slots_) {}
    ~BlockQueue() {
        clear();
        free_chain(head_);
        free_chain(spare_);
    }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Slots in the blocks held now, spare ones included (for tests).
    std::size_t capacity() const {
        std::size_t blocks = spares_;
        for (Block* b = head_; b; b = b->next) ++blocks;
        return blocks * block_slots_;
    }

    T& front() { return *head_->slot(head_->begin); }

    void push_back(T&& v) {
        if (!tail_ || tail_->end == block_slots_) append_block();
        std::construct_at(tail_->slot(tail_->end), std::move(v));
        ++tail_->end;
        ++size_;
    }

    // Removes and returns the first item (the queue must not be empty).
    T take_front() {
        T* slot = head_->slot(head_->begin);
        T v = std::move(*slot);
        std::destroy_at(slot);
        ++head_->begin;
        --size_;
        if (head_->begin == head_->end) retire_head();
        return v;
    }

    void clear() {
        while (size_ != 0) (void)take_front();
    }

private:
    static constexpr std::size_t kBlockBytes = 16 * 1024;

    struct Block {
        Block* next = nullptr;
        std::size_t begin = 0;  // first queued slot
        std::size_t end = 0;    // first free slot
        T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(storage())) + i; }
        std::byte* storage() { return reinterpret_cast<std::byte*>(this) + kHeader; }
    };
    static constexpr std::size_t kHeader = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::align_val_t kAlign{std::max(alignof(Block), alignof(T))};

    std::size_t block_bytes() const { return kHeader + block_slots_ * sizeof(T); }

    void append_block() {
        Block* b = spare_;
        if (b) {
            spare_ = b->next;
            --spares_;
        } else {
            b = new (::operator new(block_bytes(), kAlign)) Block;
        }
        b->next = nullptr;
        b->begin = b->end = 0;
        if (tail_)
            tail_->next = b;
        else
            head_ = b;
        tail_ = b;
    }

    // The head block is read out: the last block is kept in place (the next
    // items start again at its beginning), any other goes to the spares.
    void retire_head() {
        Block* b = head_;
        if (b == tail_) {
            b->begin = b->end = 0;
            return;
        }
        head_ = b->next;
        if (spares_ < keep_spares_) {
            b->next = spare_;
            spare_ = b;
            ++spares_;
        } else {
            destroy_block(b);
        }
    }

    void destroy_block(Block* b) {
        b->~Block();
        ::operator delete(static_cast<void*>(b), kAlign);
    }
    void free_chain(Block* b) {
        while (b) {
            Block* next = b->next;
            destroy_block(b);
            b = next;
        }
    }

    const std::size_t block_slots_;
    const std::size_t keep_spares_;
    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    std::size_t size_ = 0;
    Block* spare_ = nullptr;
    std::size_t spares_ = 0;
};

}  // namespace vessard::runtime::detail
