// The lockstep comparison: the same game traffic over the library's link
// and over ENet's reliable channel, one process per player, on real sockets.
//
//   lockstep_bench --impl link|enet --me I --players ip:port,ip:port,...
//                  --start MONOTONIC_MS [--turns N] [--interval MS] [--size B]
//                  [--bulk BYTES] --out FILE
//       plays: every interval a turn of `size` bytes to every other player on
//       a reliable ordered channel; with --bulk, player 0 sends one message of
//       that size to player 1 instead and the others stay idle; with --flood N,
//       player 0 sends N turns to player 1 as fast as they are taken, for the
//       processor time per message. Writes what it
//       sent and received, with CLOCK_MONOTONIC times, to FILE.
//   lockstep_bench --impl client --server IP:PORT --room-file FILE ... [--beside BYTES]
//       the library's whole client (qvc_*) through a real server: player 0
//       hosts and writes the room's code to FILE, the others join with it;
//       each starts its turns once every other player is secure with a path
//       (logged as "P slot path"), and with --beside player 1 also sends one
//       message of that size on the bulk channel to player 0 while the turns go on.
//   lockstep_bench --summary FILE...
//       reads the players' files and prints one line of figures.
//
// ENet runs with its defaults, as a game would take it off the shelf. Only
// ENet's public API is used; nothing of it is copied.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/link.hpp"
#include "quorvane_client.h"

namespace {

// Whole milliseconds, rounded down: 12 s and 345999999 ns give 12345. The clock is the same for
// all processes of one machine, which is what lets them share one --start and lets the summary
// subtract a sender's time from a receiver's.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Processor time counts from the start on: the wait for it is no part of the game.
double g_cpu0 = -1;

// User plus system time of the whole process, so the kernel's work for the socket calls counts as
// well as the protocol's own.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The defaults make a game of 400 turns at 50 ms, which is 20 s of play. Zero in bulk, flood or
// beside turns that mode off. start is an absolute now_ms() time. The link and ENet runs also
// count their end from it, so a start too far in the past leaves them nothing to play.
struct Options {
    std::string impl = "link";
    int me = 0;
    std::vector<std::pair<std::string, uint16_t>> players;
    uint64_t start = 0;
    int turns = 400;
    int interval = 50;
    size_t size = 100;
    size_t bulk = 0;
    int flood = 0;
    std::string out;
    std::string server;     // client: the server's IP:PORT
    std::string room_file;  // client: where the host writes the room's code
    size_t beside = 0;      // client: a bulk message beside the turns, from player 1 to player 0
};

// A message names its sender and turn in its first five bytes.
std::vector<uint8_t> turn_message(int me, uint32_t turn, size_t size) {
    // A size below five is raised to five, as the header of sender and turn always has to fit.
    std::vector<uint8_t> m(std::max<size_t>(size, 5));
    // The filling depends on position and turn, modulo 256: byte 5 of turn 2 is 5 * 13 + 2 = 67.
    // The same arguments therefore give the same bytes again, and bulk_whole relies on that for
    // its comparison.
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + turn);
    m[0] = static_cast<uint8_t>(me);
    // The turn goes in the machine's own byte order and Log::recv copies it out the same way, so
    // both ends need the same byte order.
    std::memcpy(m.data() + 1, &turn, 4);
    return m;
}

// Writes the lines that summary() reads back, so the two formats have to change together. The file
// is opened and closed by main. The two counters go into the closing C line.
struct Log {
    std::FILE* f = nullptr;
    uint64_t sent = 0, received = 0;
    // Called once per turn, however many players the turn goes to; main multiplies the count by
    // the receivers afterwards.
    void send(uint32_t turn, uint64_t t) {
        std::fprintf(f, "S %u %llu\n", turn, static_cast<unsigned long long>(t));
        ++sent;
    }
    void recv(const uint8_t* m, size_t n, uint64_t t) {
        // Counted before the length check, so a message too short for the header still shows in
        // the total but leaves no R line.
        ++received;
        if (n < 5) return;
        uint32_t turn;
        std::memcpy(&turn, m + 1, 4);
        std::fprintf(f, "R %u %u %zu %llu\n", unsigned(m[0]), turn, n, static_cast<unsigned long long>(t));
    }
};

sockaddr_in address_of(const std::pair<std::string, uint16_t>& p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.second);
    inet_pton(AF_INET, p.first.c_str(), &a.sin_addr);
    return a;
}

// ---- the library's link ----

int run_link(const Options& o, Log& log) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in self = address_of(o.players[size_t(o.me)]);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        std::perror("lockstep_bench: bind");
        return 1;
    }
    // 4 MiB each way, so that a burst waits in the kernel while the loop is busy elsewhere. The
    // results are not checked because the system may grant less and the run still works.
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Indexed by player number. The own place stays null, which is why the loops over the links
    // test for it.
    std::vector<std::unique_ptr<quorvane::client::PeerLink>> links(o.players.size());
    std::map<uint64_t, size_t> by_address;
    for (size_t i = 0; i < o.players.size(); ++i) {
        if (int(i) == o.me) continue;
        links[i] = std::make_unique<quorvane::client::PeerLink>();
        const sockaddr_in a = address_of(o.players[i]);
        // Address and port stay in network byte order here and in the lookup after recvfrom.
        // Converting only one of the two places would make every datagram look like a stranger's.
        by_address[(uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port] = i;
    }
    const bool bulk = o.bulk > 0;
    // A game ends 4 s after its last interval, to give late turns time to arrive: 400 turns at 50
    // ms end 24 s after the start. Bulk and flood runs normally finish by their own conditions
    // below, and 60 s is only their upper bound.
    const uint64_t end = o.start + (bulk || o.flood ? 60000 : uint64_t(o.turns) * o.interval + 4000);
    uint64_t next_turn = o.start;
    uint32_t turn = 0;
    bool bulk_sent = false;
    uint64_t linger_until = 0;
    std::vector<uint8_t> buf(65536);
    while (true) {
        const uint64_t now = now_ms();
        if (now >= end) break;
        // The first pass at or after the start takes the baseline that main subtracts in the C
        // line.
        if (g_cpu0 < 0 && now >= o.start) g_cpu0 = cpu_seconds();
        if (bulk && o.me == 0 && !bulk_sent && now >= o.start) {
            links[1]->queue(1, turn_message(o.me, 0, o.bulk), now);
            log.send(0, now);
            bulk_sent = true;
        }
        if (o.flood && o.me == 0 && now >= o.start && int(turn) < o.flood) {
            // At most 100 turns per pass, so that packets go out and acknowledgements are read in
            // between. When the link takes no more, the break skips the increment, and the same
            // turn is offered again in the next pass.
            for (int k = 0; k < 100 && int(turn) < o.flood; ++k, ++turn) {
                if (links[1]->queue(1, turn_message(o.me, turn, o.size), now) != quorvane::client::LinkResult::ok) break;
                log.send(turn, now);
            }
        }
        if (!bulk && !o.flood && now >= next_turn && int(turn) < o.turns) {
            const auto m = turn_message(o.me, turn, o.size);
            // Each link gets its own copy of the turn, while the log gets a single S line for all
            // of them, with the time before the queueing.
            for (auto& l : links) {
                if (l) l->queue(1, m, now);
            }
            log.send(turn, now);
            ++turn;
            // Advanced from the schedule and not from now, so lateness does not add up: a turn due
            // at 1150 and sent at 1157 is still followed by one due at 1200. After a longer delay
            // the overdue turns go out one per pass.
            next_turn += uint64_t(o.interval);
        }
        uint64_t wake = now + 5;
        if (!bulk && int(turn) < o.turns) wake = std::min(wake, next_turn);
        for (size_t i = 0; i < links.size(); ++i) {
            if (!links[i]) continue;
            const sockaddr_in to = address_of(o.players[i]);
            // Sends whatever the link has ready until it returns 0, before the wait below, so that
            // a turn queued in this pass does not sit through the poll.
            for (size_t n; (n = links[i]->next_packet(now, buf)) > 0;) {
                sendto(fd, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            wake = std::min(wake, links[i]->next_wakeup(now));
        }
        pollfd p{fd, POLLIN, 0};
        // A deadline already reached must become 0: the unsigned difference would wrap, and a
        // negative timeout would make poll wait without end.
        poll(&p, 1, wake > now ? int(wake - now) : 0);
        // The cap of 256 datagrams returns control to the sending half even under steady traffic.
        // The socket itself is blocking, so MSG_DONTWAIT is what ends the loop when nothing is
        // left.
        for (int k = 0; k < 256; ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            auto it = by_address.find((uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port);
            if (it == by_address.end()) continue;
            const uint64_t t = now_ms();
            auto& l = *links[it->second];
            // One packet can release several messages, for instance turns held back behind a lost
            // one; they all get the arrival time of that packet. The list has to be cleared after
            // logging, or the next packet would log the same messages again.
            l.on_packet(std::span(buf.data(), size_t(n)), t);
            for (const auto& m : l.delivered) log.recv(m.data.data(), m.data.size(), t);
            l.delivered.clear();
        }
        if (bulk && o.me == 1 && log.received > 0) {
            // The receiver keeps running for 300 ms after the message has arrived. If it left at
            // once, its last acknowledgements might not get out and the sender would wait for its
            // queue to empty until the 60 s bound.
            if (!linger_until) linger_until = now + 300;
            if (now >= linger_until) break;
        }
        if (bulk && o.me == 0 && bulk_sent && links[1]->stats(now).bytes_queued == 0) break;
        // The receiver stays a moment for its last acknowledgements.
        if (o.flood && o.me == 1 && int(log.received) >= o.flood) {
            if (!linger_until) linger_until = now + 300;
            if (now >= linger_until) break;
        }
        if (o.flood && o.me == 0 && int(turn) >= o.flood && links[1]->stats(now).bytes_queued == 0) break;
        // Only players 0 and 1 take part in a flood; the others leave in their first pass.
        if (o.flood && o.me > 1) break;
    }
    close(fd);
    return 0;
}

// ---- the library's whole client, through the server ----

bool bulk_whole(const uint8_t* m, size_t n, size_t size) {
    // Rebuilds what player 1 sends beside the turns (sender 1, turn 0) and compares it byte for
    // byte. The length is tested first, which keeps memcmp within both buffers.
    const auto want = turn_message(1, 0, size);
    return n == size && std::memcmp(m, want.data(), n) == 0;
}

int run_client(const Options& o, Log& log) {
    qvc_config config;
    qvc_config_init(&config);
    if (qvc_resolve(o.server.c_str(), &config.server) != QVC_OK) {
        std::fprintf(stderr, "lockstep_bench: bad --server %s\n", o.server.c_str());
        return 2;
    }
    const sockaddr_in self = address_of(o.players[size_t(o.me)]);
    // The endpoint takes its address in host byte order, hence the ntohl; the port comes straight
    // from the options and was never swapped.
    const qvc_endpoint local{ntohl(self.sin_addr.s_addr), o.players[size_t(o.me)].second};
    qvc_socket* sock = qvc_socket_open_at(local.address, local.port);
    qvc_client* c = qvc_create(&config);
    if (!sock || !c) {
        std::perror("lockstep_bench: client");
        return 1;
    }
    qvc_set_private_endpoints(c, &local, 1);
    const size_t others = o.players.size() - 1;
    // Meeting: bounded; the game starts at --start or once every path is known.
    const uint64_t meet_limit = now_ms() + 30000;
    int rc = 0;
    if (o.me == 0) {
        qvc_room_settings room;
        qvc_room_settings_init(&room);
        room.max_players = uint8_t(o.players.size());
        room.title = "lockstep bench";
        rc = qvc_host(c, &room, now_ms());
    } else {
        std::string code;
        // Looks every 20 ms for the code the host writes. Anything but six characters is cleared
        // again, because after the loop an empty string is the sign that no code came in time.
        while (now_ms() < meet_limit) {
            std::ifstream in(o.room_file);
            if (in >> code && code.size() == 6) break;
            code.clear();
            usleep(20000);
        }
        rc = code.empty() ? QVC_ERR_NOTHING : qvc_join(c, code.c_str(), nullptr, now_ms());
    }
    if (rc != QVC_OK) {
        std::fprintf(stderr, "lockstep_bench: player %d: %s\n", o.me, qvc_error_text(rc));
        return 1;
    }
    std::map<uint8_t, int> path;   // slot -> qvc_path once known
    std::map<uint8_t, bool> secure;
    bool failed = false, bulk_sent = false, bulk_got = false;
    uint64_t bulk_sent_at = 0;
    std::vector<uint8_t> buf(quorvane::LINK_MAX_MESSAGE + 16);
    // One round of the client: socket traffic first, waiting at most `wait` ms, then all events,
    // then all messages this produced. Meeting, waiting for the start and playing all go through
    // it, so nothing is left unread in any phase.
    auto pump = [&](int wait) {
        qvc_socket_pump(sock, c, wait);
        qvc_event e;
        qvc_event_init(&e);
        while (qvc_next_event(c, &e) == QVC_OK) {
            switch (e.type) {
                case QVC_EVENT_HOSTED: {
                    // Written under another name and then renamed, so that a joining player finds
                    // either no file or the whole code. The temporary stream is closed at the end
                    // of its statement, before the rename.
                    const std::string tmp = o.room_file + ".new";
                    std::ofstream(tmp) << e.room_code << "\n";
                    std::rename(tmp.c_str(), o.room_file.c_str());
                    break;
                }
                case QVC_EVENT_PEER_SECURE: secure[e.slot] = true; break;
                case QVC_EVENT_PATH:
                    // The latest path replaces the earlier one, so a player whose path falls back
                    // to none no longer counts as reached in ready(). Each change is logged;
                    // summary() passes over these P lines.
                    path[e.slot] = e.path;
                    std::fprintf(log.f, "P %u %s %llu\n", e.slot,
                                 e.path == QVC_PATH_RELAY ? "relay" : e.path == QVC_PATH_DIRECT ? "direct" : "none",
                                 static_cast<unsigned long long>(now_ms()));
                    break;
                case QVC_EVENT_PLAYER_LEFT:
                    std::fprintf(log.f, "L %u %d\n", e.slot, e.reason);
                    break;
                case QVC_EVENT_REFUSED:
                case QVC_EVENT_NO_ANSWER:
                case QVC_EVENT_ROOM_GONE:
                    std::fprintf(stderr, "lockstep_bench: player %d: event %d (%s)\n", o.me, e.type,
                                 qvc_error_text(e.error));
                    // Ends the meeting or the game at the next loop test, and makes run_client
                    // return 1.
                    failed = true;
                    break;
                default: break;
            }
            qvc_event_init(&e);
        }
        qvc_message_info info;
        info.size = sizeof info;
        for (int r; (r = qvc_recv(c, &info, buf.data(), buf.size())) == QVC_OK;) {
            const uint64_t t = now_ms();
            // A bulk message carries the header of sender 1, turn 0, the same as that player's
            // first real turn. Logged as an R line it would count as a second arrival of that
            // turn, so it gets a BR line and stays out of log.received.
            if (info.channel == QVC_CHANNEL_BULK) {
                bulk_got = true;
                std::fprintf(log.f, "BR %zu %d %llu\n", info.message_size,
                             bulk_whole(buf.data(), info.message_size, o.beside) ? 1 : 0,
                             static_cast<unsigned long long>(t));
            } else {
                log.recv(buf.data(), info.message_size, t);
            }
        }
    };
    auto ready = [&] {
        size_t n = 0;
        // Both are needed, and their events may come in either order. A slot with a path but no
        // secure event yet is looked up as false.
        for (const auto& [slot, p] : path) n += p != QVC_PATH_NONE && secure[slot];
        return n >= others;
    };
    while (!failed && !ready() && now_ms() < meet_limit) pump(5);
    if (!ready()) {
        std::fprintf(stderr, "lockstep_bench: player %d: the others were not reached in time\n", o.me);
        qvc_destroy(c);
        qvc_socket_close(sock);
        return 1;
    }
    // If the meeting took longer than --start allowed, this process begins now instead, and its
    // turns and bounds count from that moment.
    const uint64_t start = std::max(o.start, now_ms());
    while (now_ms() < start) pump(int(std::min<uint64_t>(start - now_ms(), 5)));
    // Taken only here, so the cost of hosting, joining and reaching the others is not charged to
    // the game.
    g_cpu0 = cpu_seconds();
    const uint64_t turns_end = start + uint64_t(o.turns) * o.interval + 4000;
    const uint64_t limit = start + 180000;  // the transfer's own bound
    uint64_t next_turn = start;
    uint32_t turn = 0;
    uint64_t linger_until = 0;
    while (!failed) {
        const uint64_t now = now_ms();
        if (now >= limit) break;
        if (now >= next_turn && int(turn) < o.turns) {
            const auto m = turn_message(o.me, turn, o.size);
            // Slot 255 stands for all the other players: one call covers the whole turn, and the
            // summary expects an arrival at each of them.
            const int r = qvc_send(c, 255, QVC_CHANNEL_RELIABLE, m.data(), m.size(), now);
            // A refused turn is reported and still logged as sent, so the summary shows it as
            // missing instead of hiding it.
            if (r != QVC_OK) std::fprintf(stderr, "lockstep_bench: turn %u: %s\n", turn, qvc_error_text(r));
            log.send(turn, now);
            ++turn;
            next_turn += uint64_t(o.interval);
        }
        if (o.beside && o.me == 1 && !bulk_sent && now >= start) {
            const auto m = turn_message(1, 0, o.beside);
            const int r = qvc_send(c, 0, QVC_CHANNEL_BULK, m.data(), m.size(), now);
            if (r != QVC_OK) std::fprintf(stderr, "lockstep_bench: the bulk message: %s\n", qvc_error_text(r));
            // Set whatever qvc_send returned: the message is tried once, and its BS line makes the
            // summary demand an arrival.
            bulk_sent = true;
            bulk_sent_at = now;
            std::fprintf(log.f, "BS %llu\n", static_cast<unsigned long long>(now));
        }
        // Done: the turns and their tail, the transfer delivered (or, for its
        // sender, acknowledged), then a moment for the last acknowledgements.
        bool done = now >= turns_end;
        // Player 0 waits for the message to arrive, player 1 for its link to slot 0 to have
        // nothing queued. A slow transfer thus keeps both past the end of the turns, up to the
        // limit of 180 s.
        if (o.beside && o.me == 0) done = done && bulk_got;
        if (o.beside && o.me == 1) {
            qvc_link_stats ls;
            ls.size = sizeof ls;
            done = done && bulk_sent && qvc_link_stats_get(c, 0, &ls) == QVC_OK && ls.bytes_queued == 0;
        }
        // Set once and not taken back: after the 500 ms the loop ends even if new traffic has made
        // `done` false in between.
        if (done && !linger_until) linger_until = now + 500;
        if (linger_until && now >= linger_until) break;
        // Until the next turn or the client's own next deadline, at most 5 ms.
        uint64_t wake = std::min(qvc_poll(c, now), now + 5);
        if (int(turn) < o.turns) wake = std::min(wake, next_turn);
        const int wait = wake > now ? int(wake - now) : 0;
        pump(wait);
    }
    // Figures for a reader of the log, one T line per player met; summary() does not use them.
    // They have to be taken before qvc_destroy, while the client still exists.
    for (const auto& [slot, p] : path) {
        qvc_link_stats ls;
        ls.size = sizeof ls;
        if (qvc_link_stats_get(c, slot, &ls) != QVC_OK) continue;
        std::fprintf(log.f, "T %u path %d rtt_ms %u throttled %llu sent %llu received %llu\n", slot, ls.path, ls.rtt_ms,
                     static_cast<unsigned long long>(ls.throttled), static_cast<unsigned long long>(ls.datagrams_sent),
                     static_cast<unsigned long long>(ls.datagrams_received));
    }
    (void)bulk_sent_at;
    qvc_destroy(c);
    qvc_socket_close(sock);
    return failed ? 1 : 0;
}

// ---- ENet ----

int run_enet(const Options& o, Log& log) {
    if (enet_initialize() != 0) return 1;
    ENetAddress self{};
    enet_address_set_host_ip(&self, o.players[size_t(o.me)].first.c_str());
    self.port = o.players[size_t(o.me)].second;
    // Room for as many peers as there are players, two channels each, and zeros for no bandwidth
    // limit in either direction.
    ENetHost* host = enet_host_create(&self, o.players.size(), 2, 0, 0);
    if (!host) {
        std::fprintf(stderr, "lockstep_bench: enet_host_create failed\n");
        return 1;
    }
    std::vector<ENetPeer*> peers(o.players.size(), nullptr);
    // Each pair has one connection: the higher-numbered player calls.
    for (size_t i = 0; i < size_t(o.me); ++i) {
        ENetAddress a{};
        enet_address_set_host_ip(&a, o.players[i].first.c_str());
        a.port = o.players[i].second;
        peers[i] = enet_host_connect(host, &a, 2, uint32_t(o.me));
    }
    const bool bulk = o.bulk > 0;
    const size_t wanted = bulk ? (o.me <= 1 ? 1 : 0) : o.players.size() - 1;
    size_t connected = 0;
    const uint64_t end = o.start + (bulk || o.flood ? 60000 : uint64_t(o.turns) * o.interval + 4000);
    uint64_t next_turn = o.start;
    uint32_t turn = 0;
    bool bulk_sent = false;
    uint64_t flood_done = 0;
    // Finds the player by comparing the printed address with the text given in --players, so the
    // option has to spell addresses the way ENet prints them. An unknown peer gives the largest
    // size_t, which the caller's bounds check turns away.
    auto peer_index = [&](ENetPeer* p) {
        for (size_t i = 0; i < o.players.size(); ++i) {
            char ip[64];
            enet_address_get_host_ip(&p->address, ip, sizeof ip);
            if (o.players[i].first == ip && o.players[i].second == p->address.port) return i;
        }
        return size_t(-1);
    };
    while (true) {
        const uint64_t now = now_ms();
        if (now >= end) break;
        if (g_cpu0 < 0 && now >= o.start) g_cpu0 = cpu_seconds();
        if (bulk && o.me == 0 && !bulk_sent && now >= o.start && peers[1] && connected >= wanted) {
            const auto m = turn_message(o.me, 0, o.bulk);
            enet_peer_send(peers[1], 0, enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE));
            log.send(0, now);
            bulk_sent = true;
        }
        if (o.flood && o.me == 0 && now >= o.start && peers[1] && connected >= 1 && int(turn) < o.flood) {
            // The same limit of 100 turns per pass as in run_link, so that ENet is serviced
            // between the portions.
            for (int k = 0; k < 100 && int(turn) < o.flood; ++k, ++turn) {
                const auto m = turn_message(o.me, turn, o.size);
                enet_peer_send(peers[1], 0, enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE));
                log.send(turn, now);
            }
            // Non-zero once the last turn has been handed over; the end condition below looks at
            // ENet's queues only from then on.
            if (int(turn) >= o.flood) flood_done = now;
        }
        if (!bulk && !o.flood && now >= next_turn && int(turn) < o.turns) {
            const auto m = turn_message(o.me, turn, o.size);
            for (ENetPeer* p : peers) {
                if (p) enet_peer_send(p, 0, enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE));
            }
            log.send(turn, now);
            ++turn;
            next_turn += uint64_t(o.interval);
        }
        // enet_host_service may return an event that is already waiting before it sends anything;
        // the flush puts this pass's turns on the wire first.
        enet_host_flush(host);
        uint64_t wake = now + 5;
        if (!bulk && int(turn) < o.turns) wake = std::min(wake, next_turn);
        ENetEvent ev;
        int r = enet_host_service(host, &ev, wake > now ? uint32_t(wake - now) : 0);
        // Only the first call waits. The rest of the events are taken without waiting, until none
        // is left.
        while (r > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                const size_t i = peer_index(ev.peer);
                if (i < peers.size()) peers[i] = ev.peer;
                ++connected;
            } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                log.recv(ev.packet->data, ev.packet->dataLength, now_ms());
                // A received packet belongs to the caller, so it is destroyed once its contents
                // are logged.
                enet_packet_destroy(ev.packet);
            }
            r = enet_host_check_events(host, &ev);
        }
        if (bulk && o.me == 1 && log.received > 0) break;
        if (o.flood && o.me == 1 && int(log.received) >= o.flood) break;
        // The flood is over when nothing is in transit, nothing waits to be sent and nothing sent
        // is still unacknowledged.
        if (o.flood && o.me == 0 && flood_done && peers[1]->reliableDataInTransit == 0 &&
            enet_list_empty(&peers[1]->outgoingCommands) && enet_list_empty(&peers[1]->sentReliableCommands)) {
            break;
        }
        if (o.flood && o.me > 1) break;
    }
    // Let the last acknowledgements go.
    for (int i = 0; i < 20; ++i) {
        ENetEvent ev;
        if (enet_host_service(host, &ev, 5) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
    }
    enet_host_destroy(host);
    enet_deinitialize();
    return 0;
}

// ---- the summary ----

double percentile(std::vector<double> v, double p) {
    // Nearest rank on a private copy, so the caller's order stays as it was. For five values p =
    // 0.5 gives ceil(2.5) - 1 = 2, the third smallest, and p = 0.99 gives index 4, the largest. No
    // values give 0.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size())) - 1));
    return v[i];
}

// A file's position is taken as its player's number, so the files have to come in player order to
// match the sender named in the R lines. For a bulk or flood run only the files of players 0 and 1
// belong here, because a turn counts as complete when it has arrived once for every other file.
int summary(const std::vector<std::string>& files) {
    // sent[player][turn] = time; got[(player, turn)] = receivers and the latest time.
    std::map<int, std::map<uint32_t, uint64_t>> sent;
    std::map<std::pair<int, uint32_t>, std::pair<int, uint64_t>> got;
    double cpu = 0;
    uint64_t messages = 0;
    size_t bulk_size = 0;
    // Order: each receiver gets each sender's turns in the order sent.
    size_t out_of_order = 0;
    uint64_t beside_sent = 0, beside_got = 0;
    bool beside_whole = false;
    for (size_t p = 0; p < files.size(); ++p) {
        std::ifstream in(files[p]);
        std::string line;
        std::map<unsigned, uint32_t> next_from;  // sender -> the turn expected next
        while (std::getline(in, line)) {
            std::istringstream s(line);
            if (line.rfind("BS ", 0) == 0) {
                std::string k;
                s >> k >> beside_sent;
                continue;
            }
            if (line.rfind("BR ", 0) == 0) {
                std::string k;
                size_t n;
                int whole;
                s >> k >> n >> whole >> beside_got;
                beside_whole = whole == 1;
                continue;
            }
            char kind;
            s >> kind;
            if (kind == 'S') {
                uint32_t turn;
                unsigned long long t;
                s >> turn >> t;
                sent[int(p)][turn] = t;
            } else if (kind == 'R') {
                unsigned from;
                uint32_t turn;
                size_t n;
                unsigned long long t;
                s >> from >> turn >> n >> t;
                // A turn after a later one (or again); one that never comes is missing.
                if (turn < next_from[from]) ++out_of_order;
                next_from[from] = std::max(next_from[from], turn + 1);
                // Collects over all files how many arrivals a turn had and the time of the last
                // one, as a lockstep game can go on only when the slowest player has the turn.
                auto& g = got[{int(from), turn}];
                ++g.first;
                g.second = std::max<uint64_t>(g.second, t);
                bulk_size = std::max(bulk_size, n);
            } else if (kind == 'C') {
                double c;
                uint64_t m;
                s >> c >> m;
                cpu += c;
                messages += m;
            }
        }
    }
    const int others = int(files.size()) - 1;
    std::vector<double> latency;
    size_t missing = 0;
    std::map<uint32_t, double> worst_of_turn;
    for (const auto& [player, turns] : sent) {
        for (const auto& [turn, t] : turns) {
            auto it = got.find({player, turn});
            const bool bulk = sent.size() == 1 && files.size() == 2;
            const int need = bulk ? 1 : others;
            // Incomplete turns are left out of the latencies, so the percentiles have to be read
            // together with the missing count.
            if (it == got.end() || it->second.first < need) {
                ++missing;
                continue;
            }
            const double l = double(it->second.second - t);
            latency.push_back(l);
            // Across all senders of the same turn number, since the game needs everyone's input
            // for it.
            worst_of_turn[turn] = std::max(worst_of_turn[turn], l);
        }
    }
    // The stall a lockstep game sees when it runs two turns (100 ms) of input
    // delay: every turn whose last input came later than that holds the game up.
    double stall = 0;
    // Worst latencies of 80, 130 and 250 ms add 0, 30 and 150, a stall of 180 ms.
    for (const auto& [turn, l] : worst_of_turn) stall += std::max(0.0, l - 100.0);
    std::printf("messages=%zu missing=%zu p50_ms=%.0f p99_ms=%.0f worst_ms=%.0f stall_ms=%.0f cpu_us_per_message=%.2f "
                "out_of_order=%zu",
                latency.size(), missing, percentile(latency, 0.5), percentile(latency, 0.99),
                latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end()), stall,
                messages ? cpu * 1e6 / double(messages) : 0.0, out_of_order);
    bool beside_ok = true;
    // Only a run with a BS line gets these figures. A message sent but never received prints -1
    // and 0 and fails the run.
    if (beside_sent) {
        beside_ok = beside_got && beside_whole;
        std::printf(" beside_ms=%.0f beside_whole=%d", beside_got ? double(beside_got - beside_sent) : -1.0,
                    beside_ok ? 1 : 0);
    }
    std::printf("\n");
    (void)bulk_size;
    // 0 for a complete run in order, 3 for one that lost or reordered something, distinct from the
    // 1 and 2 used for runs that could not start or were called wrongly.
    return missing == 0 && out_of_order == 0 && beside_ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> summary_files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not take it for an option itself.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lockstep_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--impl") o.impl = value();
        else if (a == "--me") o.me = std::atoi(value().c_str());
        else if (a == "--start") o.start = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--turns") o.turns = std::atoi(value().c_str());
        else if (a == "--interval") o.interval = std::atoi(value().c_str());
        else if (a == "--size") o.size = size_t(std::atol(value().c_str()));
        else if (a == "--bulk") o.bulk = size_t(std::atol(value().c_str()));
        else if (a == "--flood") o.flood = std::atoi(value().c_str());
        else if (a == "--out") o.out = value();
        else if (a == "--server") o.server = value();
        else if (a == "--room-file") o.room_file = value();
        else if (a == "--beside") o.beside = size_t(std::atol(value().c_str()));
        else if (a == "--players") {
            std::stringstream s(value());
            std::string item;
            while (std::getline(s, item, ',')) {
                const auto colon = item.find(':');
                o.players.push_back({item.substr(0, colon), uint16_t(std::atoi(item.substr(colon + 1).c_str()))});
            }
        } else if (a == "--summary") {
            // Takes everything that follows as file names, so --summary has to be the last option.
            for (++i; i < argc; ++i) summary_files.push_back(argv[i]);
        } else if (a == "--now") {
            // Prints the clock that --start is measured on, so that a script can choose a common
            // start a little ahead for all players.
            std::printf("%llu\n", static_cast<unsigned long long>(now_ms()));
            return 0;
        } else {
            std::fprintf(stderr, "lockstep_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!summary_files.empty()) return summary(summary_files);
    // The runs index the players by `me`, and the bulk and flood modes use player 1, without
    // checking again; both rest on this test.
    if (o.players.size() < 2 || o.me < 0 || size_t(o.me) >= o.players.size() || o.out.empty()) {
        std::fprintf(stderr, "lockstep_bench: --me, --players and --out are needed\n");
        return 2;
    }
    Log log;
    log.f = std::fopen(o.out.c_str(), "w");
    if (!log.f) return 1;
    const int r = o.impl == "enet" ? run_enet(o, log) : o.impl == "client" ? run_client(o, log) : run_link(o, log);
    // Sends are counted per receiver: three players with 400 turns each give 400 * 2 sent plus 800
    // received, 1600 messages. Bulk and flood go to one player, hence the factor 1. A run that
    // ended before its start has no baseline and gets a processor time of about zero.
    std::fprintf(log.f, "C %.6f %llu\n", cpu_seconds() - (g_cpu0 < 0 ? cpu_seconds() : g_cpu0), static_cast<unsigned long long>(log.sent * (o.flood || o.bulk ? 1 : o.players.size() - 1) + log.received));
    std::fclose(log.f);
    return r;
}
