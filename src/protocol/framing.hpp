#pragma once
// The datagram header, the primitive encodings and the bounds-tested reader
// and writer that every message codec uses. All integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/endpoint.hpp"

namespace quorvane {

enum class MessageType : uint8_t {
    HostRoom = 1,
    RoomState = 2,
    JoinRoom = 3,
    JoinReply = 4,
    LeaveRoom = 5,
    ListRooms = 6,
    RoomList = 7,
    RelaySend = 8,
    RelayDeliver = 9,
    // 10 is unassigned: it passes the header test and is ignored.
    StatusRequest = 11,
    StatusReply = 12,
};

inline constexpr uint8_t MESSAGE_MAGIC[4] = {0x51, 0x56, 0x4E, 0x52};  // "QVNR"
inline constexpr uint8_t PROTOCOL_VERSION = 1;
inline constexpr size_t HEADER_SIZE = 6;
inline constexpr size_t MAX_ENDPOINTS = 4;

// Thrown by every decoder on malformed input; the message starts with "rv: ".
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The header test: at least 6 bytes, the magic, version 1, type 1..12. Never throws.
std::optional<MessageType> peek_message_type(std::span<const uint8_t> bytes);

// Cursor over one received datagram; does not own the bytes.
class MessageReader {
public:
    MessageReader(const uint8_t* data, size_t size);
    explicit MessageReader(std::span<const uint8_t> bytes) : MessageReader(bytes.data(), bytes.size()) {}

    void expect_header(MessageType type);
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    uint64_t read_u64();
    // Reads a string; keeps at most `cap` bytes, control bytes become spaces.
    std::string read_string(size_t cap);
    // Reads an endpoint list of at most 4 entries.
    std::vector<Endpoint> read_endpoint_list();
    // Views the next `count` bytes without copying them.
    std::span<const uint8_t> read_view(size_t count);

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Builds one datagram; created with the header already written.
class MessageWriter {
public:
    explicit MessageWriter(MessageType type, size_t reserve = 64);

    void write_u8(uint8_t v);
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);
    void write_u64(uint64_t v);
    void write_string(std::string_view text);            // cut at 255 bytes
    void write_endpoint(const Endpoint& e);
    void write_endpoint_list(std::span<const Endpoint> list);  // at most 4 written
    void write_bytes(std::span<const uint8_t> bytes);

    std::vector<uint8_t> finish() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace quorvane
