// The client-to-client messages: exact forms, and the strict decoder.
#include <gtest/gtest.h>

#include "protocol/peer_wire.hpp"
#include "protocol/framing.hpp"

namespace quorvane::client {
namespace {

TEST(PeerWire, AProbeHasItsExactBytes) {
    const auto bytes = encode_peer_probe(PeerKind::Probe, 1, 0, 0x0807060504030201ull, 0xAABBCCDD);
    // Magic, kind, the two slots, then nonce and token, both low byte first: 4 + 1 + 2 + 8 + 4 =
    // 19 bytes.
    const std::vector<uint8_t> expected = {0x71, 0x76, 0x70, 0x68, 1, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                           0xDD, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(bytes, expected);
    const auto m = decode_peer(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->token, 0xAABBCCDDu);
    EXPECT_EQ(m->nonce, 0x0807060504030201ull);
    // The server's header test never takes one for its own.
    EXPECT_FALSE(peek_message_type(bytes));
}

TEST(PeerWire, TheDecoderRefusesEverythingButTheExactForms) {
    const auto probe = encode_peer_probe(PeerKind::Probe, 1, 0, 9, 9);
    std::vector<uint8_t> hello;
    // Built from the header alone, without the token a probe has, so a single byte more must
    // already be refused.
    encode_peer_header(hello, PeerKind::Hello, 1, 0, 9);
    struct Case { const char* name; std::vector<uint8_t> bytes; };
    // Apart from the empty row, each case breaks one rule in an encoded message, so a row that
    // decodes points to the check that is gone.
    std::vector<Case> cases = {
        {"empty", {}},
        {"probe without its last byte", {probe.begin(), probe.end() - 1}},
        {"probe with a byte more", [&] { auto b = probe; b.push_back(0); return b; }()},
        {"hello with a byte more", [&] { auto b = hello; b.push_back(0); return b; }()},
        {"the server's magic", [&] { auto b = probe; b[0] = 0x51; b[1] = 0x56; b[2] = 0x4E; b[3] = 0x52; return b; }()},
        {"kind 0", [&] { auto b = probe; b[4] = 0; return b; }()},
        {"kind 5", [&] { auto b = hello; b[4] = 5; return b; }()},
        {"to itself", [&] { auto b = probe; b[6] = b[5]; return b; }()},
    };
    for (const Case& k : cases) EXPECT_FALSE(decode_peer(k.bytes)) << k.name;
    // Every prefix of a valid probe is refused.
    for (size_t n = 0; n < probe.size(); ++n) EXPECT_FALSE(decode_peer(std::span(probe.data(), n))) << n;
    // Data may carry any payload, also none.
    std::vector<uint8_t> data;
    // Data has no fixed length behind the header, so the bare header is a whole message with an
    // empty payload.
    encode_peer_header(data, PeerKind::Data, 0, 1, 3);
    ASSERT_TRUE(decode_peer(data));
    EXPECT_TRUE(decode_peer(data)->payload.empty());
}

TEST(PeerWire, NoncesDifferByRoomAndDirection) {
    // Swapping the slots, changing the room or changing one slot must each give another nonce.
    // Equal arguments must repeat it, so nothing random may enter the calculation.
    EXPECT_NE(peer_nonce(1, 0, 1), peer_nonce(1, 1, 0));
    EXPECT_NE(peer_nonce(1, 0, 1), peer_nonce(2, 0, 1));
    EXPECT_NE(peer_nonce(1, 0, 1), peer_nonce(1, 0, 2));
    EXPECT_EQ(peer_nonce(77, 3, 4), peer_nonce(77, 3, 4));
}

}  // namespace
}  // namespace quorvane::client
