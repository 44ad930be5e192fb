#pragma once
// A sequence kept in chunks of CHUNK elements that never move. Growing it
// allocates one more chunk and copies nothing, where a vector of a million
// records doubling its storage moves every one of them at once (30-40 ms of
// a million expiry log lines); and one chunk can be freed on its own.

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvane {

template <class T, size_t CHUNK>
class ChunkedVector {
public:
    static constexpr size_t chunk_size = CHUNK;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return chunks_[i / CHUNK][i % CHUNK]; }
    const T& operator[](size_t i) const { return chunks_[i / CHUNK][i % CHUNK]; }
    void push_back(T value) {
        if (size_ % CHUNK == 0) {
            chunks_.emplace_back();
            chunks_.back().reserve(CHUNK);
        }
        chunks_.back().push_back(std::move(value));
        ++size_;
    }

    size_t chunk_count() const { return chunks_.size(); }
    // Elements c * CHUNK onwards (CHUNK of them, fewer in the last chunk).
    std::vector<T>& chunk(size_t c) { return chunks_[c]; }
    // Frees the elements of chunk c; they must not be reached again, and
    // nothing may be added afterwards until clear().
    void release_chunk(size_t c) { std::vector<T>().swap(chunks_[c]); }
    void clear() {
        chunks_.clear();
        chunks_.shrink_to_fit();
        size_ = 0;
    }

private:
    std::vector<std::vector<T>> chunks_;
    size_t size_ = 0;
};

}  // namespace quorvane
