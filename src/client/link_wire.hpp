#pragma once
// The link's packet: what one peer datagram carries between two players once
// the peer layer below has checked where it came from. One header with the
// packet's number and the acknowledgements, then frames until the end.
//
// Packet (all integers little-endian):
//   flags u8            0x01: an ack block follows; other bits zero
//   number u32          low 32 bits of the sender's packet counter (starts at 1)
//   [largest u32        low 32 bits of the highest packet number received
//    ack_bits u32       bit i set: packet largest-1-i was received too
//    ack_delay_ms u16]  how long the largest waited here before this ack
//   frames...
// Frame:
//   head u8             bits 0-2 channel, bits 4-5 kind (0 unreliable,
//                       1 reliable, 2 sequenced), bit 6 fragment; 3 and 7 zero
//   seq u32             low 32 bits of the message's number within its channel
//   length u16          bytes of data in this frame
//   [total u32          fragment only: the whole message's size
//    index u16          which piece
//    piece_size u16]    the size of every piece but the last
//   data
// A fragment is reliable only; its pieces tile the message exactly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvane::client {

inline constexpr size_t LINK_HEADER_SIZE = 5;
inline constexpr size_t LINK_ACK_SIZE = 10;
inline constexpr size_t LINK_FRAME_SIZE = 7;
inline constexpr size_t LINK_FRAGMENT_EXTRA = 8;
inline constexpr uint32_t LINK_MAX_MESSAGE = 1u << 20;  // 1 MiB: the largest reliable message
inline constexpr size_t LINK_MIN_PIECE = 64;             // keeps a message to at most 16 384 pieces

enum class ChannelKind : uint8_t { unreliable = 0, reliable = 1, sequenced = 2 };

struct LinkAck {
    uint32_t largest = 0;
    uint32_t bits = 0;
    uint16_t delay_ms = 0;
};

struct LinkHeader {
    uint32_t number = 0;
    std::optional<LinkAck> ack;
};

struct LinkFrame {
    uint8_t channel = 0;
    ChannelKind kind = ChannelKind::unreliable;
    bool fragment = false;
    uint32_t seq = 0;
    uint32_t total = 0;       // fragment only
    uint16_t index = 0;       // fragment only
    uint16_t piece_size = 0;  // fragment only
    std::span<const uint8_t> data;

    size_t wire_size() const { return LINK_FRAME_SIZE + (fragment ? LINK_FRAGMENT_EXTRA : 0) + data.size(); }
};

// Reads one packet: the header, then frames one by one. Every check a frame
// needs is made here, so a frame that comes out is well formed on its own
// (its pieces inside the message, a known kind, a fragment only when reliable).
class LinkReader {
public:
    explicit LinkReader(std::span<const uint8_t> packet) : bytes_(packet) {}
    // False for a malformed header.
    bool header(LinkHeader& out);
    // The next frame; nullopt at the end, and also on a malformed frame
    // (then malformed() is true).
    std::optional<LinkFrame> next();
    bool malformed() const { return malformed_; }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool malformed_ = false;
};

// Checks a whole packet: its header and every frame. The link reads a packet
// only after this said yes, so that no half of a bad packet is ever used.
bool link_packet_valid(std::span<const uint8_t> packet);

// Writes into the caller's buffer; put() refuses what does not fit, so a
// packet never exceeds the space it was given.
class LinkWriter {
public:
    explicit LinkWriter(std::span<uint8_t> out) : out_(out) {}
    bool header(const LinkHeader& h);
    bool frame(const LinkFrame& f);
    size_t size() const { return pos_; }
    size_t room() const { return out_.size() - pos_; }

private:
    void put8(uint8_t v) { out_[pos_++] = v; }
    void put16(uint16_t v);
    void put32(uint32_t v);
    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

// The 64-bit value whose low 32 bits are `low` that lies nearest to
// `expected`: how packet and message numbers are read back. The link keeps
// every window far inside half the range.
uint64_t widen32(uint32_t low, uint64_t expected);

}  // namespace quorvane::client
