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

#include "protocol/messages.hpp"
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

// Recounts every index of the room and client tables from the rooms (member
// index, per-address counts, tallies, list index, expiry schedule, idle order).
// Empty when all agree, else the first disagreement.
inline std::string bookkeeping_fault(const Server& s) { return s.rooms().fault(); }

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
        server->set_wall_clock([this] { return wall; });
        server->set_log_sink([this](const std::string& line) { log.push_back(line); });
    }

    std::vector<OutgoingDatagram> send(const Endpoint& from, const std::vector<uint8_t>& bytes) {
        std::vector<OutgoingDatagram> out;
        server->handle_datagram(from, bytes, now, out);
        return out;
    }

    // Sends a HostRoom; the RoomState answered to `from`, if one was sent.
    std::optional<RoomState> host(const Endpoint& from, const HostRoom& m) {
        const auto bytes = first_to(send(from, encode_host_room(m)), from);
        if (!bytes) return std::nullopt;
        return as_optional(decode_room_state(*bytes));
    }
    // Sends a JoinRoom; the JoinReply answered to `from`, if one was sent.
    std::optional<JoinReply> join(const Endpoint& from, const JoinRoom& m) {
        const auto bytes = first_to(send(from, encode_join_room(m)), from);
        if (!bytes) return std::nullopt;
        return as_optional(decode_join_reply(*bytes));
    }
    // Sends a ListRooms; the RoomList answered to `from`, if one was sent.
    std::optional<RoomList> list(const Endpoint& from, uint16_t start) {
        const auto bytes = first_to(send(from, encode_list_rooms(start)), from);
        if (!bytes) return std::nullopt;
        return as_optional(decode_room_list(*bytes));
    }
    // The record of a well-formed reply; a malformed one counts as none.
    template <class T>
    static std::optional<T> as_optional(Decoded<T> d) {
        if (!d) return std::nullopt;
        return std::move(*d);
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
