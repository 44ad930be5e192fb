#pragma once
// The checked byte primitives under every codec of the system: the server's
// messages and the peers' own messages alike. Integers are little-endian.
//
// ByteReader: a cursor over bytes it does not own. A read that needs more
// bytes than remain fails: it returns zero (or an empty view), records why,
// and leaves nothing to read, so every later read fails too and a decoder
// may read all its fields first and test once at the end. The first failure
// is the one kept.
//
// ByteWriter: appends to a vector the caller owns; writing never fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/decoded.hpp"

namespace quorvane {

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t read_u8() {
        if (!need(1)) return 0;
        return data_[pos_++];
    }
    uint16_t read_u16() {
        if (!need(2)) return 0;
        const auto v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    // Two uint16 reads, low half first (as the wire defines it).
    uint32_t read_u32() {
        const uint32_t low = read_u16();
        const uint32_t high = read_u16();
        return ok() ? low | (high << 16) : 0;
    }
    uint64_t read_u64() {
        if (!need(8)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return v;
    }
    // The next `count` bytes, not copied (empty on failure).
    std::span<const uint8_t> read_view(size_t count) {
        if (!need(count)) return {};
        const std::span<const uint8_t> view(data_ + pos_, count);
        pos_ += count;
        return view;
    }
    // Every byte left (possibly none); never fails on its own.
    std::span<const uint8_t> read_rest() { return read_view(remaining()); }

    // Records `why` unless a failure is already recorded, and ends the reading.
    void fail(DecodeFailure why) {
        if (failure_ == DecodeFailure::none) failure_ = why;
        pos_ = size_;
    }

    bool ok() const { return failure_ == DecodeFailure::none; }
    DecodeFailure failure() const { return failure_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

protected:
    bool need(size_t count) {
        if (remaining() >= count && ok()) return true;
        fail(DecodeFailure::truncated);
        return false;
    }
    const uint8_t* data_at_position() const { return data_ + pos_; }
    void skip(size_t count) { pos_ += count; }  // only after need(count)

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    DecodeFailure failure_ = DecodeFailure::none;
};

class ByteWriter {
public:
    // `out` must outlive the writer; bytes are appended to what it holds.
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out) {}
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    void write_u8(uint8_t v) { out_->push_back(v); }
    void write_u16(uint16_t v) { write_le(v, 2); }
    void write_u32(uint32_t v) { write_le(v, 4); }
    void write_u64(uint64_t v) { write_le(v, 8); }
    void write_bytes(std::span<const uint8_t> bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }

protected:
    std::vector<uint8_t>& out() { return *out_; }

private:
    void write_le(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>* out_;
};

}  // namespace quorvane
