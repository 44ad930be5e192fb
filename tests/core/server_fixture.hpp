#pragma once
// Drives one Server with chosen times, a fixed seed and a fixed wall clock.
// Helpers used by only one test file belong in that file, not here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_codec.hpp"
#include "config/settings.hpp"
#include "core/server.hpp"
#include "net/endpoint.hpp"

namespace quorvane::testing {

inline Endpoint ep(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return Endpoint{(uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d, port};
}

// A HostRoom of game version 1 with the given session and flags (a public lobby by default).
inline HostRoom host_message(uint64_t session, uint8_t flags = RoomFlags::public_ | RoomFlags::open) {
    HostRoom m;
    m.session = session;
    m.game_version = 1;
    m.flags = flags;
    m.max_players = 8;
    m.title = "title";
    m.map = "map";
    return m;
}

// A JoinRoom of game version 1 for the typed code.
inline JoinRoom join_message(uint64_t session, std::string join_code) {
    JoinRoom m;
    m.session = session;
    m.game_version = 1;
    m.join_code = std::move(join_code);
    return m;
}

// Recounts the membership bookkeeping from the rooms: the member index, the
// per-address counts, the tallies and the listable index. Empty when all agree,
// else the first disagreement.
inline std::string bookkeeping_fault(const Server& s) {
    std::map<uint32_t, std::pair<int32_t, int32_t>> counts;  // address -> (memberships, hosted)
    size_t attached = 0;
    for (const auto& [code, room] : s.rooms) {
        if (room.room_code != code) return "room " + code + " under another key";
        if (room.members.empty()) return "room " + code + " without members";
        for (size_t i = 0; i < room.members.size(); ++i) {
            const Member& m = room.members[i];
            if (i == 0 && room.host_gone) continue;
            ++attached;
            auto it = s.member_index.find(endpoint_key(m.endpoint));
            if (it == s.member_index.end() || it->second.room_code != code || it->second.slot != m.slot) {
                return "room " + code + " slot " + std::to_string(m.slot) + " not indexed";
            }
            ++counts[m.endpoint.address].first;
            if (i == 0) ++counts[m.endpoint.address].second;
        }
    }
    if (attached != s.member_index.size()) return "member index holds stale entries";
    for (const auto& [address, client] : s.clients) {
        const auto c = counts[address];
        if (client.memberships != c.first || client.hosted_rooms != c.second) {
            return "client counts of " + address_to_text(address);
        }
    }
    for (const auto& [address, c] : counts) {
        if (!s.clients.contains(address)) return "no client for " + address_to_text(address);
    }
    if (!s.listable_consistent()) return "tallies or listable index";
    return {};
}

// 2026-01-05 12:00:00 UTC, a Monday.
inline constexpr int64_t FIXTURE_WALL_S = 1767614400;

struct ServerFixture {
    Settings settings;
    std::unique_ptr<Server> server;
    uint64_t now = 1000;  // monotonic milliseconds handed to the core
    int64_t wall = FIXTURE_WALL_S;
    std::vector<std::string> log;

    ServerFixture() { make(); }

    // (Re)creates the server from `settings` with seed 42.
    void make() {
        server = std::make_unique<Server>(settings, 42);
        server->wall_clock = [this] { return wall; };
        server->log_sink = [this](const std::string& line) { log.push_back(line); };
    }

    std::vector<OutgoingDatagram> send(const Endpoint& from, const std::vector<uint8_t>& bytes) {
        std::vector<OutgoingDatagram> out;
        server->handle_datagram(from, bytes, now, out);
        return out;
    }

    // Sends a HostRoom; the RoomState answered to `from`, if one was sent.
    std::optional<RoomState> host(const Endpoint& from, const HostRoom& m) {
        const auto bytes = first_to(send(from, client::encode_host_room(m)), from);
        if (!bytes) return std::nullopt;
        return client::decode_room_state(*bytes);
    }
    // Sends a JoinRoom; the JoinReply answered to `from`, if one was sent.
    std::optional<JoinReply> join(const Endpoint& from, const JoinRoom& m) {
        const auto bytes = first_to(send(from, client::encode_join_room(m)), from);
        if (!bytes) return std::nullopt;
        return client::decode_join_reply(*bytes);
    }
    // Sends a ListRooms; the RoomList answered to `from`, if one was sent.
    std::optional<RoomList> list(const Endpoint& from, uint16_t start) {
        const auto bytes = first_to(send(from, client::encode_list_rooms(start)), from);
        if (!bytes) return std::nullopt;
        return client::decode_room_list(*bytes);
    }
    // The bytes of the first datagram of `out` addressed to `to`.
    static std::optional<std::vector<uint8_t>> first_to(const std::vector<OutgoingDatagram>& out,
                                                        const Endpoint& to) {
        for (const OutgoingDatagram& d : out) {
            if (d.to == to) return d.bytes;
        }
        return std::nullopt;
    }

    void advance(uint64_t ms) { now += ms; }
    void tick() { server->tick(now); }
};

}  // namespace quorvane::testing
