#pragma once
// Drives one GameClient with chosen times and hand-made server replies.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/game_client.hpp"
#include "client/peer_session.hpp"
#include "client/random.hpp"
#include "protocol/peer_wire.hpp"
#include "protocol/messages.hpp"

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
    // Room ABCDEF as the server lists it: the host at HOST_PUBLIC and `members`.
    static RoomState listed(std::vector<MemberEntry> members = {}) {
        RoomState state;
        state.room_code = "ABCDEF";
        state.room_id = ROOM_ID;
        state.host_endpoint = HOST_PUBLIC;
        state.members = std::move(members);
        return state;
    }
    // What went to the server other than relayed traffic: the requests.
    static std::vector<client::Outgoing> requests(const std::vector<client::Outgoing>& out) {
        std::vector<client::Outgoing> r;
        for (const auto& d : out) {
            if (d.to == SERVER && peek_message_type(d.bytes) != MessageType::RelaySend) r.push_back(d);
        }
        return r;
    }
    // Something (a primer or a probe) went straight to `to`: it is being punched.
    static bool sent_to(const std::vector<client::Outgoing>& out, const Endpoint& to) {
        return std::any_of(out.begin(), out.end(), [&](const client::Outgoing& d) { return d.to == to; });
    }
    // Joins room ABCDEF as slot 1 with the host at HOST_PUBLIC / HOST_PRIVATE.
    void join_room() {
        c->join("abc-def", 0, now);
        sent();
        from_server(encode_join_reply(accepted()));
    }
};

// Plays another player of the room with real keys: it reads the client's
// hello from what the client sent, and seals and opens as that player would.
struct PeerDouble {
    uint8_t slot;
    uint8_t client_slot;
    uint64_t room_id;
    client::RoomKeys keys;
    client::PeerSession session;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);

    static std::array<uint8_t, client::KEY_SEED_SIZE> seed_of(uint8_t v) {
        std::array<uint8_t, client::KEY_SEED_SIZE> s{};
        s.fill(v);
        return s;
    }
    PeerDouble(uint8_t slot_, uint8_t client_slot_, std::string_view password = "", uint64_t room = ROOM_ID,
               uint8_t seed = 9)
        : slot(slot_), client_slot(client_slot_), room_id(room), keys(seed_of(seed)),
          session(room, slot_, client_slot_, password) {}

    // The client's hello to us, through the relay, in what it sent.
    static std::optional<PeerHello> hello_in(const std::vector<client::Outgoing>& out, uint8_t to_slot) {
        for (const auto& d : out) {
            if (peek_message_type(d.bytes) != MessageType::RelaySend) continue;
            const RelaySend r = *decode_relay_send(d.bytes);
            const auto h = decode_hello(r.payload);
            if (r.to_slot == to_slot && h) return h;
        }
        return std::nullopt;
    }
    bool take_key(const std::vector<client::Outgoing>& out) {
        const auto h = hello_in(out, slot);
        return h && session.set_peer_key(keys, h->public_key);
    }
    // Our hello as the server delivers it.
    std::vector<uint8_t> hello() const {
        PeerHello h;
        h.from_slot = slot;
        h.to_slot = client_slot;
        h.room_id = room_id;
        h.public_key = keys.public_key();
        const auto b = encode_hello(h);
        return encode_relay_deliver(slot, std::vector<uint8_t>(b.begin(), b.end()));
    }
    std::vector<uint8_t> sealed(SealedKind kind, std::span<const uint8_t> body = {}) {
        return session.seal(kind, body);
    }
    std::vector<uint8_t> relayed(SealedKind kind, std::span<const uint8_t> body = {}) {
        return encode_relay_deliver(slot, session.seal(kind, body));
    }
    std::vector<uint8_t> probe(uint32_t token, const Endpoint& to) {
        return sealed(SealedKind::probe, encode_probe_body({token, to}));
    }
    std::vector<uint8_t> answer(uint32_t token, const Endpoint& to) {
        return sealed(SealedKind::answer, encode_probe_body({token, to}));
    }
    struct Seen {
        SealedKind kind;
        std::vector<uint8_t> body;
    };
    // A sealed datagram of the client to us (direct, or the payload of its RelaySend).
    std::optional<Seen> open(const client::Outgoing& d) {
        std::span<const uint8_t> bytes = d.bytes;
        RelaySend r;
        if (peek_message_type(d.bytes) == MessageType::RelaySend) {
            r = *decode_relay_send(d.bytes);
            if (r.to_slot != slot) return std::nullopt;
            bytes = r.payload;
        }
        const auto h = decode_sealed_header(bytes);
        if (!h || h->from_slot != client_slot || h->to_slot != slot) return std::nullopt;
        const auto m = session.open(bytes, buffer);
        if (!m) return std::nullopt;
        return Seen{m->kind, std::vector<uint8_t>(m->body.begin(), m->body.end())};
    }
    // Everything of the client's to us in `out` that opens, with its destination.
    std::vector<std::pair<client::Outgoing, Seen>> open_all(const std::vector<client::Outgoing>& out) {
        std::vector<std::pair<client::Outgoing, Seen>> seen;
        for (const auto& d : out) {
            if (auto m = open(d)) seen.emplace_back(d, std::move(*m));
        }
        return seen;
    }
};

// Keys agreed between the fixture's client and `peer`, as over a lossless
// relay: the client's hello taken, ours delivered, its confirmation opened,
// and a sealed keep-alive delivered so that the client is confirmed too.
// What the client sent meanwhile is returned.
inline std::vector<client::Outgoing> agree_keys(ClientFixture& f, PeerDouble& peer,
                                                std::vector<client::Outgoing> already = {}) {
    std::vector<client::Outgoing> out = std::move(already);
    for (auto& d : f.sent()) out.push_back(std::move(d));
    if (!peer.session.has_keys()) {
        EXPECT_TRUE(peer.take_key(out));
    }
    f.from_server(peer.hello());
    for (auto& d : f.sent()) out.push_back(std::move(d));
    f.from_server(peer.relayed(SealedKind::keepalive));
    for (auto& d : f.sent()) out.push_back(std::move(d));
    return out;
}

}  // namespace quorvane::testing
