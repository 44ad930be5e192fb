#pragma once
// The link's packet: what one peer datagram carries between two players once
// the peer layer below has checked where it came from (the client library's;
// the server never sees one in clear). One header with the packet's number
// and the acknowledgements, then frames until the end.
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
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/decoded.hpp"

namespace quorvane {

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
// (its pieces inside the message, a known kind, a fragment only when
// reliable). The first fault ends the reading: nothing after it is read.
class LinkReader {
public:
    explicit LinkReader(std::span<const uint8_t> packet) : r_(packet) {}
    // The header; read it first.
    Decoded<LinkHeader> header();
    // The next frame; nullopt at the end, and also on a malformed frame
    // (then malformed() is true).
    std::optional<LinkFrame> next();
    bool malformed() const { return !r_.ok(); }
    DecodeFailure failure() const { return r_.failure(); }

private:
    ByteReader r_;
};

// Checks a whole packet: its header and every frame. The link reads a packet
// only after this said yes, so that no half of a bad packet is ever used.
bool link_packet_valid(std::span<const uint8_t> packet);

// Writes a packet into `out` (emptied first), never past `limit` bytes:
// header() and frame() refuse what does not fit and leave the packet as it was.
class LinkWriter {
public:
    LinkWriter(std::vector<uint8_t>& out, size_t limit) : out_(out), w_(out), limit_(limit) { out.clear(); }
    bool header(const LinkHeader& h);
    bool frame(const LinkFrame& f);
    size_t size() const { return out_.size(); }
    size_t room() const { return limit_ > out_.size() ? limit_ - out_.size() : 0; }

private:
    std::vector<uint8_t>& out_;
    ByteWriter w_;
    size_t limit_;
};

// The 64-bit value whose low 32 bits are `low` that lies nearest to
// `expected`: how packet and message numbers are read back. The link keeps
// every window far inside half the range.
uint64_t widen32(uint32_t low, uint64_t expected);

}  // namespace quorvane
