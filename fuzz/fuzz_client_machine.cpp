// Drives the client's state machine with an arbitrary sequence of events: the
// input is read as records (kind, time step, length, bytes) that become a
// host, join, leave, re-announce, list or send call, a datagram from the server or
// from one of a few endpoints, a poll, or a move of the other players, which
// the harness plays with keys of their own: it reads the client's hellos,
// says its own, seals keep-alives, data and goodbyes, and answers the
// client's probes, through the relay or straight from any endpoint. So the
// fuzzer reaches past the seal: the key exchange, the switch to a direct
// path, direct data, keep-alives, the loss of a path, departures and a room
// the server forgot. The server's answers may report a new public endpoint
// for the client, which makes it punch again; the game's sends may be large
// enough for pieces and full queues, and the library's own bad network may be
// switched on and off. Beyond not crashing: nothing the client sends goes to
// address 0 or port 0, the queues keep their bounds, and the game receives
// only messages the players sealed (a frame of a link packet they sealed, or
// a message of their pieces), each at most once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "client/game_client.hpp"
#include "protocol/link_wire.hpp"
#include "client/peer_session.hpp"
#include "client/random.hpp"
#include "fuzz_check.hpp"
#include "protocol/messages.hpp"

namespace {

using namespace quorvane;
using quorvane::fuzzing::check;

constexpr Endpoint SERVER{0x0A000001, 47200};
constexpr Endpoint ENDPOINTS[] = {{0xCB007106, 40000}, {0xCB007107, 40000}, {0xC0A8010B, 40000}, {0xCB007163, 1}};
constexpr Endpoint MOVED{0xCB007163, 2};  // the client's public endpoint after its NAT moved it
constexpr uint64_t ROOM = 77;

// One other player of the room, with keys of its own.
struct Player {
    uint8_t slot;
    uint8_t client_slot;
    uint64_t room_id;
    client::RoomKeys keys;
    client::PeerSession session;
    std::optional<ProbeBody> last_probe;
    Endpoint probe_to;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(70000);
    static std::array<uint8_t, client::KEY_SEED_SIZE> seed(uint8_t v) {
        std::array<uint8_t, client::KEY_SEED_SIZE> s{};
        s.fill(v);
        return s;
    }
    Player(uint8_t s, uint8_t me, uint64_t room)
        : slot(s), client_slot(me), room_id(room), keys(seed(static_cast<uint8_t>(40 + s))), session(room, s, me, "") {}
    std::vector<uint8_t> hello() const {
        PeerHello h;
        h.from_slot = slot;
        h.to_slot = client_slot;
        h.room_id = room_id;
        h.public_key = keys.public_key();
        const auto b = encode_hello(h);
        return encode_relay_deliver(slot, std::vector<uint8_t>(b.begin(), b.end()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same input must take the same course.
    client::testing::set_deterministic_random(5);
    client::ClientConfig config;
    config.server = SERVER;
    config.event_queue = 16;
    client::GameClient c(config);
    c.set_private_endpoints({Endpoint{0xC0A8010A, 40000}});
    std::map<uint8_t, std::unique_ptr<Player>> players;
    std::multimap<uint8_t, std::vector<uint8_t>> sealed_data;  // what each player sealed as data, not yet received
    std::set<uint8_t> pieces_from;  // players that sealed pieces of large messages
    uint64_t now = 1000;

    // The players of the client's current room: two others, with the client's slot.
    auto cast = [&] {
        if (!c.in_room()) {
            players.clear();
            return;
        }
        const uint8_t me = c.my_slot();
        for (uint8_t s : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
            if (s == me) {
                players.erase(s);
                continue;
            }
            auto& p = players[s];
            if (!p || p->client_slot != me) p = std::make_unique<Player>(s, me, ROOM);
        }
    };
    // What the client sent: the players read their hellos and their probes.
    auto look = [&] {
        for (const auto& d : c.outgoing) {
            check(d.to.address != 0 && d.to.port != 0);
            std::span<const uint8_t> bytes = d.bytes;
            uint8_t to_slot = 255;
            std::vector<uint8_t> payload;
            if (d.to == SERVER) {
                if (peek_message_type(d.bytes) != MessageType::RelaySend) continue;
                const auto r = decode_relay_send(d.bytes);
                check(r.ok());
                to_slot = r->to_slot;
                payload.assign(r->payload.begin(), r->payload.end());
                bytes = payload;
            } else if (bytes.size() >= 7) {
                to_slot = bytes[6];
            }
            auto it = players.find(to_slot);
            if (it == players.end()) continue;
            Player& p = *it->second;
            if (const auto h = decode_hello(bytes)) {
                if (!p.session.has_keys()) p.session.set_peer_key(p.keys, h->public_key);
                continue;
            }
            if (const auto m = p.session.open(bytes, p.scratch)) {
                if (m->kind == SealedKind::probe) {
                    p.last_probe = decode_probe_body(m->body);
                    p.probe_to = d.to;
                }
            }
        }
    };

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t kind = data[pos];
        now += data[pos + 1] * 10u;
        const size_t length = std::min<size_t>(data[pos + 2], size - pos - 3);
        const std::span<const uint8_t> bytes(data + pos + 3, length);
        pos += 3 + length;
        const uint8_t arg = kind >> 4;
        const Endpoint from = ENDPOINTS[arg % 4];
        Player* player = nullptr;
        if (!players.empty()) {
            auto it = players.begin();
            std::advance(it, arg % players.size());
            player = it->second.get();
        }
        switch (kind % 16) {
            case 0: c.receive(SERVER, bytes, now); break;
            case 1: c.receive(from, bytes, now); break;
            case 2: c.join("ABCDEF", 0, now); break;
            case 3: c.host(client::RoomSettings{}, now); break;
            case 4: {  // the game sends; with bit 7 of the second byte, a message of 2 KB per byte (pieces, full queues)
                const uint8_t to = static_cast<uint8_t>(arg == 15 ? 255 : arg % 4);
                const uint8_t channel = static_cast<uint8_t>(bytes.empty() ? 0 : bytes[0] % 8);
                if (bytes.size() > 1 && (bytes[1] & 0x80)) {
                    c.send(to, channel, std::vector<uint8_t>(bytes.size() * 2048, bytes[1]), now);
                } else {
                    c.send(to, channel, bytes, now);
                }
                break;
            }
            case 5: c.leave(now); break;
            case 6: {  // the server lets the client in, with the other players at the first endpoints
                JoinReply r;
                r.room_code = "ABCDEF";
                r.slot = 1;
                r.room_id = ROOM;
                r.your_endpoint = (arg & 4) ? MOVED : ENDPOINTS[3];
                r.host_endpoint = ENDPOINTS[0];
                r.host_private_endpoints = {ENDPOINTS[2]};
                if (arg & 1) r.members = {MemberEntry{2, ENDPOINTS[1], {}}};
                c.receive(SERVER, encode_join_reply(r), now);
                break;
            }
            case 7: {  // the server's RoomState for a host
                RoomState r;
                r.room_code = (arg & 2) ? "GHJKLM" : "ABCDEF";
                r.room_id = (arg & 2) ? ROOM + 1 : ROOM;
                r.host_endpoint = (arg & 4) ? MOVED : ENDPOINTS[3];
                if (arg & 1) r.members = {MemberEntry{1, ENDPOINTS[0], {}}, MemberEntry{2, ENDPOINTS[1], {ENDPOINTS[2]}}};
                c.receive(SERVER, encode_room_state(r), now);
                break;
            }
            case 8: {  // the server refuses the pending request: it forgot the room
                JoinReply r;
                r.result = ReplyCode::room_not_found;
                c.receive(SERVER, encode_join_reply(r), now);
                break;
            }
            case 9: c.reannounce(now); break;
            case 10:
                if (player) c.receive(SERVER, player->hello(), now);
                break;
            case 11:
            case 12: {  // a player seals something: through the relay or straight from an endpoint
                if (!player || !player->session.has_keys() || bytes.empty()) break;
                const auto inner = static_cast<SealedKind>(1 + bytes[0] % 5);
                std::vector<uint8_t> body(bytes.begin() + 1, bytes.end());
                if (inner == SealedKind::probe || inner == SealedKind::answer) body.resize(PROBE_BODY_SIZE);
                if (inner == SealedKind::keepalive || inner == SealedKind::goodbye) body.clear();
                const auto sealed = player->session.seal(inner, body);
                if (inner == SealedKind::data && link_packet_valid(body)) {
                    LinkReader r(body);
                    r.header();
                    while (auto f = r.next()) {
                        if (f->fragment) pieces_from.insert(player->slot);
                        else sealed_data.emplace(player->slot, std::vector<uint8_t>(f->data.begin(), f->data.end()));
                    }
                }
                if (kind % 16 == 11) c.receive(SERVER, encode_relay_deliver(player->slot, sealed), now);
                else c.receive(from, sealed, now);
                break;
            }
            case 13:  // a player answers the client's last probe from where it went (or elsewhere)
                if (player && player->last_probe && player->session.has_keys()) {
                    const auto answer = player->session.seal(SealedKind::answer, encode_probe_body(*player->last_probe));
                    c.receive((arg & 8) ? from : player->probe_to, answer, now);
                }
                break;
            case 14: {  // a list request, and (odd arg) the server's page of rooms
                c.list_rooms(arg, now);
                if (arg & 1) {
                    RoomList list;
                    list.region = "EU";
                    list.total_rooms = 1;
                    list.start = arg;
                    list.rooms.push_back(RoomListEntry{"ABCDEF", std::string(bytes.begin(), bytes.end()), "map", "", 0, 1, 3, 0, 1});
                    c.receive(SERVER, encode_room_list(list), now);
                }
                break;
            }
            default:
                // "S" and six bytes: the library's own bad network (loss, latency,
                // jitter, repeats, reordering, bandwidth) from here on; "S" and 0xFF: off.
                if (length >= 2 && bytes[0] == 'S') {
                    if (bytes[1] == 0xFF) {
                        c.set_simulator(nullptr);
                    } else if (length >= 7) {
                        client::SimulatorSettings sim;
                        sim.loss_permille = bytes[1] * 4u;
                        sim.latency_ms = bytes[2];
                        sim.jitter_ms = bytes[3] % 64;
                        sim.duplicate_permille = bytes[4] * 4u;
                        sim.reorder_permille = bytes[5] * 4u;
                        sim.bandwidth_kbps = bytes[6];
                        sim.seed = 7;
                        c.set_simulator(&sim);
                    }
                }
                check(c.poll(now) >= now);
                break;
        }
        cast();
        look();
        if (!c.in_room()) check(c.peer_slots().empty());
        check(c.events.size() <= config.event_queue);
        check(c.game_data.bytes() <= config.receive_queue_bytes);
        // Only what a player sealed reaches the game, each message once.
        for (const auto& m : c.game_data) {
            auto range = sealed_data.equal_range(m.from_slot);
            auto it = range.first;
            while (it != range.second && it->second != m.payload) ++it;
            if (it == range.second) {
                check(pieces_from.contains(m.from_slot));  // a message reassembled from its pieces
                continue;
            }
            sealed_data.erase(it);
        }
        c.outgoing.clear();
        c.events.clear();
        c.game_data.clear();
    }
    client::testing::set_deterministic_random(0);
    return 0;
}
