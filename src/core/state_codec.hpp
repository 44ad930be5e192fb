#pragma once
// The state file's bytes (format version 1, docs/state-file.md): encoding a
// StateImage, decoding one back with every bound checked, and the checks
// that its parts agree with each other. A file is taken whole or not at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/state_image.hpp"

namespace quorvane {

inline constexpr char STATE_MAGIC[8] = {'Q', 'V', 'N', 'R', 'S', 'T', 'A', 'T'};
inline constexpr size_t STATE_HEADER_SIZE = 20;  // magic, version, file length
inline constexpr size_t STATE_TRAILER_SIZE = 4;  // CRC-32 of everything before it

// The largest core or monotonic clock reading a state may carry: a hundred
// years of milliseconds, beyond any boot and far enough below 2^64 that the
// time passed until the next start can never make the clock wrap or stop.
inline constexpr uint64_t STATE_MAX_CLOCK_MS = uint64_t{100} * 366 * 24 * 3600 * 1000;
// The latest wall-clock time of a save, Unix milliseconds (the year 2200).
inline constexpr int64_t STATE_MAX_WALL_MS = int64_t{7258118400} * 1000;

// What a server can hold, from its settings: a file that holds more is
// refused whole before any of it is read into memory.
struct StateLimits {
    uint64_t rooms = UINT32_MAX;
    uint64_t members = UINT32_MAX;  // of all rooms together
    uint64_t clients = UINT32_MAX;

    // The largest file that holds no more than these.
    uint64_t max_file_bytes() const;
};

// The whole encoding in the parts it was made in (the header, the pieces
// of the records, the trailer), in buffers that were never zero-filled:
// written one after another they are the file, so that a large state is
// never copied into one buffer of its size.
class StateBytes {
public:
    size_t size() const { return size_; }
    const std::vector<std::span<const uint8_t>>& parts() const { return parts_; }
    // The file in one buffer.
    std::vector<uint8_t> joined() const;

private:
    friend class StateWriter;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<std::span<const uint8_t>> parts_;
    size_t size_ = 0;
};

// What the file is written from, without copying the records: `head` gives
// the save clocks and the server-wide fields (its own lists are not read);
// the rooms in ascending code, the member index in ascending key, the
// clients in ascending address.
struct StateView {
    struct IndexEntry {
        uint64_t key;
        const std::string* room_code;
        uint8_t slot;
    };
    const StateImage* head = nullptr;
    std::vector<const Room*> rooms;
    size_t members = 0;  // of all rooms together, departed hosts included
    std::vector<IndexEntry> member_index;
    std::vector<std::pair<uint32_t, const Client*>> clients;
};

StateBytes encode_state(const StateView& view);
// The view of an image's own lists.
StateView view_of(const StateImage& image);
std::vector<uint8_t> encode_state(const StateImage& image);

// True with `image` filled when `bytes` is a whole, undamaged version-1 file
// whose parts agree and whose counts are within `limits`; false with the
// reason in `error` otherwise (`image` is then unspecified and must not be used).
bool decode_state(std::span<const uint8_t> bytes, StateImage& image, std::string& error,
                  const StateLimits& limits = {});

// The consistency checks decode_state applies after reading: room codes
// unique and valid, members and slots in order, the member index naming
// exactly the attached members, client counts equal to what the rooms hold,
// no time stamp later than the save, save clocks within their ranges.
bool check_state(const StateImage& image, std::string& error);

// CRC-32 (IEEE 802.3, the one of zlib and PNG).
uint32_t crc32_of(std::span<const uint8_t> bytes);
// The CRC-32 of two byte strings one after the other, from their CRC-32s and
// the second one's length.
uint32_t crc32_combine(uint32_t first, uint32_t second, size_t second_length);

// Rewrites the trailing CRC-32 after `bytes` were changed on purpose (tests).
void reseal_state(std::vector<uint8_t>& bytes);

}  // namespace quorvane
