// Ring: the first-in, first-out storage of the channels.
//
//   detail::Ring<T> ring(/*keep_slots=*/256);
//   ring.push_back(std::move(v));
//   T first = ring.take_front();
//
// One contiguous block of slots used in a circle. It doubles when full and
// keeps its block while it empties and fills again, so a steady flow through
// it allocates nothing. Once empty, a block larger than `keep_slots` is given
// back, so that a burst does not pin its peak for good. Not locked itself.
#pragma once

#include <bit>
#include <cstddef>
#include <memory>
#include <utility>

namespace vessard::runtime::detail {

template <typename T>
class Ring {
public:
    explicit Ring(std::size_t keep_slots) : keep_(std::bit_ceil(keep_slots < kFirst ? kFirst : keep_slots)) {}
    ~Ring() {
        clear();
        release();
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Slots allocated now (for tests and diagnostics).
    std::size_t capacity() const { return cap_; }

    T& front() { return slots_[head_]; }

    void push_back(T&& v) {
        if (size_ == cap_) grow();
        std::construct_at(slots_ + ((head_ + size_) & (cap_ - 1)), std::move(v));
        ++size_;
    }

    // Removes and returns the first item (the ring must not be empty).
    T take_front() {
        T& slot = slots_[head_];
        T v = std::move(slot);
        std::destroy_at(&slot);
        head_ = (head_ + 1) & (cap_ - 1);
        if (--size_ == 0) settle();
        return v;
    }

    void clear() {
        while (size_ != 0) {
            std::destroy_at(slots_ + head_);
            head_ = (head_ + 1) & (cap_ - 1);
            --size_;
        }
        head_ = 0;
    }

private:
    static constexpr std::size_t kFirst = 8;

    void grow() {
        const std::size_t cap = cap_ == 0 ? kFirst : cap_ * 2;
        T* fresh = std::allocator<T>().allocate(cap);
        for (std::size_t i = 0; i < size_; ++i) {
            T& old = slots_[(head_ + i) & (cap_ - 1)];
            std::construct_at(fresh + i, std::move(old));
            std::destroy_at(&old);
        }
        release();
        slots_ = fresh;
        cap_ = cap;
        head_ = 0;
    }

    // Empty now: start at the block's beginning; give a burst's block back.
    void settle() {
        head_ = 0;
        if (cap_ > keep_) release();
    }

    void release() {
        if (slots_) std::allocator<T>().deallocate(slots_, cap_);
        slots_ = nullptr;
        cap_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t cap_ = 0;  // 0 or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t keep_;
};

}  // namespace vessard::runtime::detail
