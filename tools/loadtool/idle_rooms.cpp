#include "idle_rooms.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "flows.hpp"
#include "loadtool_common.hpp"

namespace quorvane::loadtool {

const char* const IDLE_ROOM_LIMITS =
    "--set max_rooms=1000000 --set room_idle_timeout=3600 --set room_max_age_hours=168";

namespace {

constexpr uint32_t FIRST_SOURCE = (127u << 24) | (128u << 16) | 1u;  // 127.128.0.1, clear of the hostile loads' networks
constexpr uint16_t SOURCE_PORT = 40000;
constexpr int WAIT_ROUNDS = 10;                  // status checks after a pass, 100 ms apart
constexpr int PASSES = 5;
constexpr uint32_t CHUNK = 512;                  // HostRooms sent before the server is asked to catch up
constexpr uint64_t CHUNK_WAIT_NS = 100000000;    // at most this long for it

// One IPv4/UDP datagram from `source` to `server` carrying `payload`.
std::vector<uint8_t> datagram(uint32_t source, const sockaddr_in& server, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet;
    raw_udp_datagram(packet, source, SOURCE_PORT, server, payload);
    return packet;
}

}  // namespace

bool host_idle_rooms(const sockaddr_in& server, uint32_t rooms, double rate, std::string& error) {
    if (rooms > MAX_IDLE_ROOMS) {
        error = "at most " + std::to_string(MAX_IDLE_ROOMS) + " idle rooms";
        return false;
    }
    const ServerCounters before = query_server_counters(server);
    if (!before.ok) {
        error = "no status report from the server";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        error = std::string("raw socket: ") + std::strerror(errno) + " (needs CAP_NET_RAW)";
        return false;
    }
    HostRoom host;
    host.game_version = 1;
    host.flags = RoomFlags::public_ | RoomFlags::open;
    host.max_players = 8;
    host.title = "idle room";
    host.map = "Canyon Crossing";

    // The server's receive queue holds only about a thousand small datagrams:
    // the rooms go in chunks, each sent once the server has counted the last.
    const uint64_t spacing_ns = rate > 0 ? static_cast<uint64_t>(1e9 / rate) : 0;
    uint64_t counted = 0;
    auto count_rooms = [&] {
        const ServerCounters now = query_server_counters(server);
        if (now.ok) counted = now.rooms - std::min(now.rooms, before.rooms);
        return now.ok;
    };
    for (int pass = 0; pass < PASSES && counted < rooms; ++pass) {
        for (uint32_t first = 0; first < rooms; first += CHUNK) {
            const uint32_t end = std::min(rooms, first + CHUNK);
            const uint64_t start = now_ns();
            for (uint32_t i = first; i < end; ++i) {
                host.session = i + 1;
                const std::vector<uint8_t> packet =
                    datagram(FIRST_SOURCE + i, server, encode_host_room(host));
                // A resend from the same endpoint and session is only an update of its room.
                if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                           sizeof server) < 0 &&
                    errno != ENOBUFS && errno != EAGAIN) {
                    error = std::string("raw send: ") + std::strerror(errno);
                    close(fd);
                    return false;
                }
                while (spacing_ns > 0 && now_ns() < start + spacing_ns * (i + 1 - first)) {
                }
            }
            // In the first pass the server should count every room sent so far.
            const uint64_t wait_until = now_ns() + CHUNK_WAIT_NS;
            while (count_rooms() && pass == 0 && counted < end && now_ns() < wait_until) {
            }
        }
        for (int round = 0; round < WAIT_ROUNDS && counted < rooms; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            count_rooms();
        }
        if (counted >= rooms) break;
        std::fprintf(stderr, "quorvane-load: pass %d: the server counts %llu of %u idle rooms\n", pass + 1,
                     static_cast<unsigned long long>(counted), rooms);
    }
    if (counted >= rooms) {
        close(fd);
        return true;
    }
    close(fd);
    error = "the server counts " + std::to_string(counted) + " of " + std::to_string(rooms) +
            " idle rooms; start it with " + IDLE_ROOM_LIMITS;
    return false;
}

}  // namespace quorvane::loadtool
