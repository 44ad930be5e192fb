#include "hostile.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "server_status.hpp"

namespace quorvane::loadtool {
namespace {

constexpr uint32_t HOSTILE_GAME_VERSION = 0x484F5354;  // "HOST"
constexpr double WIRE_OVERHEAD = 28;                   // IP and UDP headers per datagram
constexpr uint32_t PLAYER_NET = 0x7F0A0000;            // 127.10.0.0: player n at 127.10.n.1
constexpr uint32_t LISTED_HOST_NET = 0x7F140000;       // 127.20.0.0: hosts of the listed rooms
constexpr uint32_t PRIVATE_HOST_NET = 0x7F150000;      // 127.21.0.0: hosts of the rooms forged members join
constexpr uint32_t JOINER_NET = 0x7F160000;            // 127.22.0.0: members of the victims' rooms
constexpr size_t MEMBERS_PER_ROOM = 7;                 // with the host, the default max_room_size of 8

struct Socket {
    int fd = -1;
    uint64_t session = 0;
    std::vector<uint8_t> request;  // what this socket repeats during the flood
    std::string room_code;
};

// Sends `request` and waits for a datagram of type `expected`, three tries of 300 ms.
bool exchange(int fd, const std::vector<uint8_t>& request, MessageType expected, std::vector<uint8_t>& reply) {
    std::vector<uint8_t> buf(65536);
    for (int attempt = 0; attempt < 3; ++attempt) {
        send(fd, request.data(), request.size(), 0);
        pollfd p{fd, POLLIN, 0};
        const uint64_t end = now_ns() + 300000000ull;
        while (now_ns() < end && poll(&p, 1, 50) >= 0) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            if (peek_message_type({buf.data(), static_cast<size_t>(n)}) == expected) {
                reply.assign(buf.begin(), buf.begin() + n);
                return true;
            }
        }
    }
    return false;
}

std::string text_of(char c) { return std::string(ROOM_TEXT_CAP, c); }

std::vector<Endpoint> four_private_endpoints(uint32_t seed) {
    std::vector<Endpoint> v;
    for (uint32_t k = 0; k < 4; ++k) v.push_back(Endpoint{0xC0A80000u + ((seed * 4 + k) & 0xFFFF), 50000});
    return v;
}

HostRoom room_announcement(uint64_t session, bool listed, bool full_texts, bool private_endpoints = false) {
    HostRoom m;
    m.session = session;
    m.game_version = HOSTILE_GAME_VERSION;
    m.flags = listed ? (RoomFlags::public_ | RoomFlags::open) : RoomFlags::open;
    m.player_count = 1;
    m.max_players = 8;
    if (private_endpoints) m.private_endpoints = four_private_endpoints(static_cast<uint32_t>(session));
    if (full_texts) {
        m.title = text_of('t');
        m.map = text_of('m');
        m.details = text_of('d');
    }
    return m;
}

struct Setup {
    std::vector<Socket> keep;     // sockets that must stay open (hosts, members)
    std::vector<Socket> forged;   // the victim network's sockets, which send the flood
    std::string error;
};

// Opens `count` sockets on fresh addresses from `net` (n -> net + (n / 250) << 8 + n % 250 + 1).
bool open_many(uint32_t net, size_t count, const sockaddr_in& server, std::mt19937_64& rng, std::vector<Socket>& out,
               std::string& error) {
    for (size_t n = 0; n < count; ++n) {
        Socket s;
        s.fd = open_bound(net + (static_cast<uint32_t>(n / 250) << 8) + static_cast<uint32_t>(n % 250) + 1, server, error);
        if (s.fd < 0) return false;
        s.session = rng() | 1;
        out.push_back(std::move(s));
    }
    return true;
}

bool host_rooms(std::vector<Socket>& hosts, bool listed, bool full_texts, bool private_endpoints, std::string& error) {
    for (Socket& h : hosts) {
        std::vector<uint8_t> reply;
        if (!exchange(h.fd, encode_host_room(room_announcement(h.session, listed, full_texts, private_endpoints)),
                      MessageType::RoomState, reply)) {
            error = "a HostRoom got no answer";
            return false;
        }
        const auto state = decode_room_state(reply);
        if (!state) {
            error = "a malformed RoomState (" + std::string(decode_failure_text(state.failure())) + ")";
            return false;
        }
        if (state->status != ReplyCode::ok) {
            error = "hosting refused (reply code " + std::to_string(static_cast<int>(state->status)) + ")";
            return false;
        }
        h.room_code = state->room_code;
    }
    return true;
}

// Joins `j` to the room `code`; its request is kept for the flood's repeats.
bool join_room(Socket& j, const std::string& code, std::vector<Endpoint> private_endpoints, std::string& error) {
    JoinRoom m;
    m.session = j.session;
    m.game_version = HOSTILE_GAME_VERSION;
    m.join_code = code;
    m.private_endpoints = std::move(private_endpoints);
    j.request = encode_join_room(m);
    std::vector<uint8_t> reply;
    if (!exchange(j.fd, j.request, MessageType::JoinReply, reply)) {
        error = "a JoinRoom got no answer";
        return false;
    }
    const auto r = decode_join_reply(reply);
    if (!r) {
        error = "a malformed JoinReply (" + std::string(decode_failure_text(r.failure())) + ")";
        return false;
    }
    if (r->result != ReplyCode::ok) {
        error = "join refused (reply code " + std::to_string(static_cast<int>(r->result)) + ")";
        return false;
    }
    return true;
}

Setup set_up(const HostileOptions& o, std::mt19937_64& rng) {
    Setup s;
    std::vector<Socket> listed, hosts, members;
    // Whatever happens, every socket opened stays with the set-up, so that the
    // run leaves its rooms and closes them.
    auto finish = [&] {
        for (auto* group : {&listed, &hosts, &members}) {
            for (Socket& k : *group) s.keep.push_back(std::move(k));
        }
        return std::move(s);
    };
    // The public rooms of the list, three per address (the default max_rooms_per_ip).
    for (uint32_t n = 0; n < o.rooms; ++n) {
        Socket h;
        h.fd = open_bound(LISTED_HOST_NET + ((n / 3) << 8) + 1, o.address, s.error);
        if (h.fd < 0) return finish();
        h.session = rng() | 1;
        listed.push_back(std::move(h));
    }
    if (!host_rooms(listed, true, true, false, s.error)) return finish();

    // The forged sources: `sources` addresses spread over the victim prefixes.
    for (uint32_t n = 0; n < o.sources; ++n) {
        const uint32_t prefix = o.victim_net + ((n % o.victim_prefixes) << 8);
        Socket v;
        v.fd = open_bound(prefix + (n / o.victim_prefixes) % 250 + 1, o.address, s.error);
        if (v.fd < 0) return finish();
        v.session = rng() | 1;
        s.forged.push_back(std::move(v));
    }

    if (o.kind == HostileKind::list) {
        const auto request = encode_list_rooms(0);
        for (Socket& v : s.forged) v.request = request;
        return finish();
    }
    // One private room per forged source, each filled to the default room size
    // by members with four private endpoints each, so that every reply lists
    // as much as a room can hold.
    std::vector<Socket>& room_hosts = o.kind == HostileKind::join ? hosts : s.forged;
    if (o.kind == HostileKind::join) {
        for (size_t n = 0; n < s.forged.size(); ++n) {  // hosted elsewhere, three to an address
            Socket h;
            h.fd = open_bound(PRIVATE_HOST_NET + (static_cast<uint32_t>(n / 3 / 250) << 8) +
                                  static_cast<uint32_t>(n / 3 % 250) + 1,
                              o.address, s.error);
            if (h.fd < 0) return finish();
            h.session = rng() | 1;
            hosts.push_back(std::move(h));
        }
    }
    if (!host_rooms(room_hosts, false, false, o.kind == HostileKind::join, s.error)) return finish();
    // Join mode: six filler members and the victim's endpoint; host mode: seven fillers.
    const size_t fillers = o.kind == HostileKind::join ? MEMBERS_PER_ROOM - 1 : MEMBERS_PER_ROOM;
    if (!open_many(JOINER_NET, room_hosts.size() * fillers, o.address, rng, members, s.error)) return finish();
    for (size_t n = 0; n < members.size(); ++n) {
        if (!join_room(members[n], room_hosts[n / fillers].room_code, four_private_endpoints(static_cast<uint32_t>(n)),
                       s.error)) {
            return finish();
        }
    }
    if (o.kind == HostileKind::join) {
        // The victim's repeat carries no private endpoints: the smallest request
        // that draws the whole member list.
        for (size_t n = 0; n < s.forged.size(); ++n) {
            if (!join_room(s.forged[n], hosts[n].room_code, {}, s.error)) return finish();
        }
    } else {
        for (Socket& v : s.forged) v.request = encode_host_room(room_announcement(v.session, false, false));
    }
    return finish();
}

struct Tally {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;  // UDP payload
    double wire() const { return static_cast<double>(bytes) + WIRE_OVERHEAD * static_cast<double>(datagrams); }
};

// Drains every socket of `fds` without blocking; what arrived.
Tally drain(const std::vector<int>& fds, std::vector<uint8_t>& buf) {
    Tally t;
    for (int fd : fds) {
        ssize_t n;
        while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) {
            ++t.datagrams;
            t.bytes += static_cast<uint64_t>(n);
        }
    }
    return t;
}

void sleep_us(long us) {
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

const char* kind_name(HostileKind k) {
    switch (k) {
        case HostileKind::list: return "list";
        case HostileKind::join: return "join";
        case HostileKind::host: return "host";
    }
    return "?";
}

}  // namespace

int run_hostile(const HostileOptions& o) {
    std::mt19937_64 rng(std::random_device{}() ^ now_ns());
    Setup s = set_up(o, rng);
    std::vector<Socket> players;
    if (s.error.empty()) {
        for (uint32_t n = 0; n < o.players && s.error.empty(); ++n) {
            Socket p;
            p.fd = open_bound(PLAYER_NET + ((n + 1) << 8) + 1, o.address, s.error);
            if (p.fd >= 0) players.push_back(std::move(p));
        }
    }
    // Leaves every room the run made (members first), then closes every socket.
    auto close_all = [&] {
        for (auto* group : {&s.forged, &s.keep, &players}) {
            for (Socket& k : *group) {
                if (k.fd < 0) continue;
                const auto leave = encode_leave_room(k.session);
                send(k.fd, leave.data(), leave.size(), MSG_DONTWAIT);
            }
        }
        for (auto* group : {&s.keep, &s.forged, &players}) {
            for (Socket& k : *group) {
                if (k.fd >= 0) close(k.fd);
            }
        }
    };
    std::printf("hostile %s load on %s: %.0f forged datagrams/s from %zu sources in %u /24 from %s, %.1f s; "
                "%u players listing %.1f times/s each\n",
                kind_name(o.kind), sockaddr_text(o.address).c_str(), o.rate, s.forged.size(), o.victim_prefixes,
                [&] {
                    in_addr a{htonl(o.victim_net)};
                    return std::string(inet_ntoa(a));
                }().c_str(),
                o.seconds, o.players, o.player_rate);
    if (!s.error.empty()) {
        std::printf("  FAILED: set-up: %s\n", s.error.c_str());
        close_all();
        return 1;
    }

    const auto before = query_status(o.address);
    std::vector<uint8_t> buf(65536);
    std::vector<int> victim_fds;
    for (const Socket& v : s.forged) victim_fds.push_back(v.fd);
    drain(victim_fds, buf);  // what the set-up drew is not part of the flood

    const uint64_t start = now_ns();
    const uint64_t end = start + static_cast<uint64_t>(o.seconds * 1e9);
    std::atomic<bool> stop{false};

    // The forger: paced sends round the forged sockets.
    Tally forged;
    std::thread forger([&] {
        size_t next = 0;
        while (true) {
            const uint64_t now = now_ns();
            if (now >= end) break;
            const double due = o.rate * static_cast<double>(now - start) / 1e9;
            if (static_cast<double>(forged.datagrams) + 1 > due) {
                sleep_us(100);
                continue;
            }
            const Socket& v = s.forged[next];
            next = (next + 1) % s.forged.size();
            if (send(v.fd, v.request.data(), v.request.size(), MSG_DONTWAIT) >= 0) {
                ++forged.datagrams;
                forged.bytes += v.request.size();
            }
        }
    });
    // The victim network: counts what reaches it.
    Tally victim;
    std::thread victim_reader([&] {
        std::vector<uint8_t> rbuf(65536);
        while (!stop.load()) {
            const Tally t = drain(victim_fds, rbuf);
            victim.datagrams += t.datagrams;
            victim.bytes += t.bytes;
            if (t.datagrams == 0) sleep_us(200);
        }
    });

    // The players, in this thread: one request outstanding each, lost when its
    // answer is later than the timeout.
    const auto list_request = encode_list_rooms(0);
    const uint64_t interval = static_cast<uint64_t>(1e9 / o.player_rate);
    const uint64_t timeout = static_cast<uint64_t>(o.player_timeout_ms) * 1000000ull;
    std::vector<uint64_t> next_send(players.size()), asked_at(players.size(), 0);
    for (size_t n = 0; n < players.size(); ++n) next_send[n] = start + interval * n / std::max<size_t>(players.size(), 1);
    uint64_t asked = 0, answered = 0;
    std::vector<pollfd> fds;
    for (const Socket& p : players) fds.push_back({p.fd, POLLIN, 0});
    while (now_ns() < end) {
        const uint64_t now = now_ns();
        for (size_t n = 0; n < players.size(); ++n) {
            if (now >= next_send[n]) {
                send(players[n].fd, list_request.data(), list_request.size(), MSG_DONTWAIT);
                asked_at[n] = now;
                ++asked;
                next_send[n] += interval;
            }
        }
        if (poll(fds.data(), fds.size(), 1) <= 0) continue;
        for (size_t n = 0; n < players.size(); ++n) {
            ssize_t got;
            while ((got = recv(players[n].fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) {
                const bool list = peek_message_type({buf.data(), static_cast<size_t>(got)}) == MessageType::RoomList;
                if (list && asked_at[n] != 0 && now_ns() - asked_at[n] <= timeout) {
                    ++answered;
                    asked_at[n] = 0;
                }
            }
        }
    }
    forger.join();
    sleep_us(300000);  // replies still on their way
    stop.store(true);
    victim_reader.join();
    const auto after = query_status(o.address);
    close_all();

    const double secs = o.seconds;
    const double amplification = forged.wire() > 0 ? victim.wire() / forged.wire() : 0.0;
    const double success = asked > 0 ? static_cast<double>(answered) / static_cast<double>(asked) : 0.0;
    const auto delta = [&](const char* key) -> long long {
        const auto a = after.find(key);
        const auto b = before.find(key);
        if (a == after.end() || b == before.end()) return -1;
        return static_cast<long long>(a->second) - static_cast<long long>(b->second);
    };
    std::printf("  forged     %llu datagrams, %.0f KB/s on the wire (%.0f/s)\n",
                static_cast<unsigned long long>(forged.datagrams), forged.wire() / 1024 / secs,
                static_cast<double>(forged.datagrams) / secs);
    std::printf("  victim     %llu datagrams, %.0f KB/s on the wire to the victim network, amplification %.2f\n",
                static_cast<unsigned long long>(victim.datagrams), victim.wire() / 1024 / secs, amplification);
    std::printf("  players    %llu of %llu room lists answered (%.1f%%)\n", static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(asked), 100 * success);
    std::printf("  server     rate_limited +%lld (status report)\n", delta("rate_limited"));
    std::printf("  result kind=%s rate=%.0f prefixes=%u sources=%zu forged_kbps=%.0f victim_kbps=%.0f amplification=%.2f "
                "players_answered=%.4f\n",
                kind_name(o.kind), o.rate, o.victim_prefixes, s.forged.size(), forged.wire() / 1024 / secs,
                victim.wire() / 1024 / secs, amplification, success);
    return 0;
}

}  // namespace quorvane::loadtool
