#pragma once
// Drives one Server with chosen times, a fixed seed and a fixed wall clock.
// Helpers used by only one test file belong in that file, not here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client_codec.hpp"
#include "config/settings.hpp"
#include "core/server.hpp"
#include "net/endpoint.hpp"

namespace quorvane::testing {

inline Endpoint ep(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return Endpoint{(uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d, port};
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

    void advance(uint64_t ms) { now += ms; }
    void tick() { server->tick(now); }
};

}  // namespace quorvane::testing
