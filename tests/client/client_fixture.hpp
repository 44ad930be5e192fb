#pragma once
// Drives one GameClient with chosen times and hand-made server replies.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/messages.hpp"
#include "client/game_client.hpp"
#include "protocol/peer_wire.hpp"

namespace quorvane::testing {

inline constexpr Endpoint SERVER{0x0A000001, 47200};        // 10.0.0.1:47200
inline constexpr Endpoint HOST_PUBLIC{0xCB007106, 40000};   // 203.0.113.6:40000
inline constexpr Endpoint HOST_PRIVATE{0xC0A8010A, 40000};  // 192.168.1.10:40000
inline constexpr Endpoint ME_PUBLIC{0xCB00710A, 40000};     // 203.0.113.10:40000
inline constexpr Endpoint STRANGER{0xCB007163, 40000};      // 203.0.113.99:40000
inline constexpr uint64_t ROOM_ID = 0x1234567890ABCDEFull;

struct ClientFixture {
    client::ClientConfig config = [] {
        client::ClientConfig c;
        c.server = SERVER;
        c.game_version = 7;
        return c;
    }();
    std::optional<client::GameClient> c;
    uint64_t now = 1000;

    ClientFixture() { c.emplace(config); }
    void reset() { c.emplace(config); }

    std::vector<client::Outgoing> sent() {
        std::vector<client::Outgoing> out(c->outgoing.begin(), c->outgoing.end());
        c->outgoing.clear();
        return out;
    }
    std::vector<client::Event> events() {
        std::vector<client::Event> out(c->events.begin(), c->events.end());
        c->events.clear();
        return out;
    }
    static bool has(const std::vector<client::Event>& events, client::EventType type) {
        return std::any_of(events.begin(), events.end(), [&](const client::Event& e) { return e.type == type; });
    }
    void at(uint64_t t) {
        now = t;
        c->poll(now);
    }
    void from_server(const std::vector<uint8_t>& bytes) { c->receive(SERVER, bytes, now); }

    static JoinReply accepted(uint8_t slot = 1) {
        JoinReply r;
        r.room_code = "ABCDEF";
        r.slot = slot;
        r.room_id = ROOM_ID;
        r.your_endpoint = ME_PUBLIC;
        r.host_endpoint = HOST_PUBLIC;
        r.host_private_endpoints = {HOST_PRIVATE};
        return r;
    }
    // Joins room ABCDEF as slot 1 with the host at HOST_PUBLIC / HOST_PRIVATE.
    void join_room() {
        c->join("abc-def", 0, now);
        sent();
        from_server(encode_join_reply(accepted()));
    }
    std::vector<uint8_t> peer(PeerKind kind, uint8_t from, uint8_t to, uint32_t token,
                              uint64_t room_id = ROOM_ID) {
        return encode_peer_probe(kind, from, to, peer_nonce(room_id, from, to), token);
    }
    // The token of the last probe sent to `to`.
    static std::optional<uint32_t> probe_token(const std::vector<client::Outgoing>& out, const Endpoint& to) {
        std::optional<uint32_t> token;
        for (const auto& d : out) {
            const auto m = decode_peer(d.bytes);
            if (d.to == to && m && m->kind == PeerKind::Probe) token = m->token;
        }
        return token;
    }
};

}  // namespace quorvane::testing
