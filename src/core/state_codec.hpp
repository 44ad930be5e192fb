#pragma once
// The state file's bytes (format version 1, docs/state-file.md): encoding a
// StateImage, decoding one back with every bound checked, and the checks
// that its parts agree with each other. A file is taken whole or not at all.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/state_image.hpp"

namespace quorvane {

inline constexpr char STATE_MAGIC[8] = {'Q', 'V', 'N', 'R', 'S', 'T', 'A', 'T'};
inline constexpr size_t STATE_HEADER_SIZE = 20;  // magic, version, file length
inline constexpr size_t STATE_TRAILER_SIZE = 4;  // CRC-32 of everything before it

std::vector<uint8_t> encode_state(const StateImage& image);

// True with `image` filled when `bytes` is a whole, undamaged version-1 file
// whose parts agree; false with the reason in `error` otherwise (`image` is
// then unspecified and must not be used).
bool decode_state(std::span<const uint8_t> bytes, StateImage& image, std::string& error);

// The consistency checks decode_state applies after reading: room codes
// unique and valid, members and slots in order, the member index naming
// exactly the attached members, client counts equal to what the rooms hold.
bool check_state(const StateImage& image, std::string& error);

// CRC-32 (IEEE 802.3, the one of zlib and PNG).
uint32_t crc32_of(std::span<const uint8_t> bytes);

// Rewrites the trailing CRC-32 after `bytes` were changed on purpose (tests).
void reseal_state(std::vector<uint8_t>& bytes);

}  // namespace quorvane
