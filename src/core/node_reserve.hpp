#pragma once
// Node memory taken ahead for a container that is about to receive many
// elements at once (a restore's rooms): the blocks are allocated, and the
// pages under them touched, in pieces on several threads, so that the inserts
// that follow only fill and link them. Each block is an ordinary allocation of
// the node's size, freed one by one as any other: what a later removal frees
// goes back to the allocator as before.

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"

namespace quorvane {

class NodeReserve {
public:
    NodeReserve() = default;
    NodeReserve(const NodeReserve&) = delete;
    NodeReserve& operator=(const NodeReserve&) = delete;
    ~NodeReserve() { release(); }

    // Up to `count` of the next allocations of one size come from the
    // reserve; the first of them allocates it (the node's size is known
    // only then).
    void expect(size_t count) {
        release();
        expected_ = count;
    }
    // A block of `bytes` from the reserve, in the order they were allocated;
    // null when it has none of that size.
    void* take(size_t bytes) {
        if (expected_ != 0) fill(bytes);
        if (next_ == blocks_.size() || bytes != size_) return nullptr;
        return blocks_[next_++];
    }
    // Frees the blocks not taken.
    void release() noexcept {
        for (size_t i = next_; i < blocks_.size(); ++i) ::operator delete(blocks_[i], size_);
        blocks_.clear();
        blocks_.shrink_to_fit();
        next_ = 0;
        expected_ = 0;
    }
    size_t left() const { return blocks_.size() - next_; }

private:
    static constexpr size_t PIECE = 16384;  // blocks per piece of the fill

    void fill(size_t bytes) {
        const size_t count = expected_;
        release();
        size_ = bytes;
        blocks_.resize(count);
        in_parallel((count + PIECE - 1) / PIECE, [&](size_t piece) {
            const size_t end = std::min(count, (piece + 1) * PIECE);
            for (size_t i = piece * PIECE; i < end; ++i) {
                // One write per block faults its pages in here rather than at the insert.
                void* block = ::operator new(bytes);
                static_cast<volatile unsigned char*>(block)[0] = 0;
                static_cast<volatile unsigned char*>(block)[bytes - 1] = 0;
                blocks_[i] = block;
            }
        });
    }

    std::vector<void*> blocks_;
    size_t next_ = 0;
    size_t size_ = 0;
    size_t expected_ = 0;
};

// A node container's allocator that takes single nodes from a NodeReserve
// while it has them. Every block is freed by the global delete, so any two of
// these allocators can free each other's memory.
template <class T>
class ReservingAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;

    ReservingAllocator() noexcept = default;
    explicit ReservingAllocator(NodeReserve* reserve) noexcept : reserve_(reserve) {}
    template <class U>
    ReservingAllocator(const ReservingAllocator<U>& other) noexcept : reserve_(other.reserve()) {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n == 1 && reserve_ != nullptr) {
            if (void* block = reserve_->take(sizeof(T))) return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }

    NodeReserve* reserve() const noexcept { return reserve_; }
    template <class U>
    friend bool operator==(const ReservingAllocator&, const ReservingAllocator<U>&) noexcept {
        return true;
    }

private:
    NodeReserve* reserve_ = nullptr;
};

}  // namespace quorvane
