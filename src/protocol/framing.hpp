#pragma once
// The datagram header and the encodings every message of the server protocol
// shares (strings, endpoints, endpoint lists), on the checked byte primitives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.hpp"
#include "protocol/bytes.hpp"
#include "protocol/decoded.hpp"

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
inline constexpr size_t ENDPOINT_SIZE = 6;
inline constexpr size_t MAX_ENDPOINTS = 4;
inline constexpr size_t MAX_STRING = 255;

// The header test: at least 6 bytes, the magic, version 1, type 1..12.
std::optional<MessageType> peek_message_type(std::span<const uint8_t> bytes);

// The reader of one received datagram of the server protocol.
class MessageReader : public ByteReader {
public:
    using ByteReader::ByteReader;

    // Reads the header; each part is tested as soon as its bytes are present,
    // so a short datagram of another protocol reports the first thing wrong:
    // truncated before the magic, then magic, type, version. False on failure.
    bool expect_header(MessageType type);
    // Reads a string and consumes all of it; keeps at most `cap` bytes, and
    // bytes below 0x20 become spaces.
    std::string read_string(size_t cap);
    Endpoint read_endpoint();
    // At most 4 entries; a larger count fails before any entry is read.
    std::vector<Endpoint> read_endpoint_list();

    // The record when every read succeeded, else the first failure.
    template <class T>
    Decoded<T> result(T record) const {
        if (!ok()) return failure();
        return record;
    }
};

// Writes one message of the server protocol, its header first.
class MessageWriter : public ByteWriter {
public:
    // Appends the message to `out`.
    MessageWriter(std::vector<uint8_t>& out, MessageType type);
    // Builds the message in a vector of its own, handed over by finish().
    explicit MessageWriter(MessageType type, size_t reserve = 64);

    void write_string(std::string_view text);                  // cut at 255 bytes
    void write_endpoint(const Endpoint& e);
    void write_endpoint_list(std::span<const Endpoint> list);  // at most 4 written

    // The finished datagram of the second form.
    std::vector<uint8_t> finish() { return std::move(owned_); }

private:
    void write_header(MessageType type);
    std::vector<uint8_t> owned_;  // only the address is taken before it is built
};

}  // namespace quorvane
