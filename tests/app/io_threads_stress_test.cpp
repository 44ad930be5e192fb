// The core shared by four I/O threads under load: many endpoints host, join,
// relay, leave and fall silent at once, spread by the kernel over four
// sockets on one port, while status and list requests come in beside them and
// the main loop's thread runs the housekeeping on a clock twenty times faster
// than real time, so that the silent ones expire during the run. Afterwards
// the room indexes agree with a recount and the counters add up to what the
// clients saw. Built into a test program of its own so that CI also runs it
// under ThreadSanitizer.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/main_loop.hpp"
#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "core/server_fixture.hpp"
#include "net/port_sockets.hpp"
#include "server_process.hpp"
#include "captured_log.hpp"

namespace quorvane::testing {
namespace {

constexpr size_t IO_THREADS = 4;
constexpr int CLIENT_THREADS = 6;
constexpr int PAIRS_PER_THREAD = 8;
#ifdef __SANITIZE_THREAD__
// Several times slower under ThreadSanitizer: fewer rounds, and a clock slow
// enough that no host falls silent for longer than its timeout by accident.
constexpr int ROUNDS = 3;
constexpr uint64_t SPEED_UP = 5;
#else
constexpr int ROUNDS = 5;
constexpr uint64_t SPEED_UP = 20;
#endif
constexpr int RELAYED_EACH_WAY = 40;
constexpr int32_t TIMEOUT_S = 30;  // member_timeout and room_idle_timeout: 1.5 s of real time (6 s under TSan)
constexpr int WAIT_MS = 5000;

// A client socket on 127.0.0.1, lighter than UdpPeer (whose batch buffers
// are 4 MiB): a few hundred of them are open at once.
class Peer {
public:
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(LOOPBACK);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return ok_; }
    void send(const Endpoint& to, const std::vector<uint8_t>& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port);
        a.sin_addr.s_addr = htonl(to.address);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // The next datagram of `type` within `timeout_ms`; others are skipped.
    std::optional<std::vector<uint8_t>> receive_type(MessageType type, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n < 0) continue;
            const std::span<const uint8_t> bytes(buffer_, static_cast<size_t>(n));
            if (peek_message_type(bytes) == type) return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint8_t buffer_[2048];  // larger than anything the stress sends or receives
};

// What the clients of one thread saw.
struct Tally {
    uint64_t hosted = 0;
    uint64_t joined = 0;
    uint64_t delivered = 0;
    uint64_t delivered_bytes = 0;
    std::string failure;
    // Every socket the thread opened. They stay open until every thread has
    // finished and the last silent pairs have expired: a socket closed earlier
    // frees its port for another thread's new socket, which the server would
    // take for the member still there and ignore (its session differs).
    std::vector<std::unique_ptr<Peer>> sockets;
};

// Plays ROUNDS rounds of PAIRS_PER_THREAD rooms, each with fresh sockets: host,
// join, relay both ways, then half the pairs leave and half fall silent.
void play(const Endpoint& server, int thread_index, Tally& tally) {
    const uint64_t session_base = (uint64_t(thread_index) + 1) << 32;
    std::vector<std::unique_ptr<Peer>>& retired = tally.sockets;
    for (int round = 0; round < ROUNDS && tally.failure.empty(); ++round) {
        std::vector<std::unique_ptr<Peer>> hosts;
        std::vector<std::unique_ptr<Peer>> joiners;
        std::vector<uint8_t> joiner_slots;
        const auto session = [&](int pair, int side) { return session_base + uint64_t(round) * 1000 + pair * 2 + side + 1; };
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            hosts.push_back(std::make_unique<Peer>());
            joiners.push_back(std::make_unique<Peer>());
            hosts.back()->send(server, encode_host_room(host_message(session(i, 0))));
        }
        std::vector<std::string> codes;
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            const auto reply = hosts[i]->receive_type(MessageType::RoomState, WAIT_MS);
            if (!reply) return void(tally.failure = "no RoomState for a host");
            const RoomState state = *decode_room_state(*reply);
            if (state.status != ReplyCode::ok) {
                return void(tally.failure = "hosting refused with code " + std::to_string(int(state.status)));
            }
            codes.push_back(state.room_code);
            ++tally.hosted;
        }
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            joiners[i]->send(server, encode_join_room(join_message(session(i, 1), codes[i])));
        }
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            const auto reply = joiners[i]->receive_type(MessageType::JoinReply, WAIT_MS);
            if (!reply) return void(tally.failure = "no JoinReply");
            const JoinReply joined = *decode_join_reply(*reply);
            if (joined.result != ReplyCode::ok) {
                return void(tally.failure = "join refused with code " + std::to_string(int(joined.result)));
            }
            joiner_slots.push_back(joined.slot);
            ++tally.joined;
        }
        for (int k = 0; k < RELAYED_EACH_WAY; ++k) {
            const std::vector<uint8_t> payload(size_t(10 + k), uint8_t(k));
            for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
                joiners[i]->send(server, encode_relay_send(session(i, 1), 0, payload));
                hosts[i]->send(server, encode_relay_send(session(i, 0), joiner_slots[i], payload));
            }
        }
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            for (Peer* peer : {hosts[i].get(), joiners[i].get()}) {
                const uint8_t expected_from = peer == hosts[i].get() ? joiner_slots[i] : 0;
                for (int k = 0; k < RELAYED_EACH_WAY; ++k) {
                    const auto deliver = peer->receive_type(MessageType::RelayDeliver, WAIT_MS);
                    if (!deliver) return void(tally.failure = "a relayed datagram did not arrive");
                    const RelayDeliver d = *decode_relay_deliver(*deliver);
                    if (d.from_slot != expected_from) return void(tally.failure = "relayed from the wrong slot");
                    ++tally.delivered;
                    tally.delivered_bytes += d.payload.size();
                }
            }
        }
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
            if (i % 2 == 0) {
                joiners[i]->send(server, encode_leave_room(session(i, 1)));
                hosts[i]->send(server, encode_leave_room(session(i, 0)));
            }
            retired.push_back(std::move(joiners[i]));
            retired.push_back(std::move(hosts[i]));
        }
    }
}

TEST(IoThreadsStress, TheSharedCoreStaysOneConsistentStateMachine) {
    Settings settings;
    settings.io_threads = static_cast<int32_t>(IO_THREADS);
    settings.max_rooms_per_ip = 1000;
    settings.max_clients_per_ip = 10000;
    settings.control_per_s = 100000;
    settings.control_burst = 100000;
    settings.join_attempts_per_min = 100000;
    settings.relay_packets_per_s = 100000;
    settings.relay_kbps = 100000;
    settings.relay_burst_kb = 100000;
    settings.reply_total_kbps = 0;  // the status and list requests beside the game must not
    settings.reply_prefix_kbps = 0; // use up the budget that the room states and join replies need
    settings.member_timeout = TIMEOUT_S;
    settings.room_idle_timeout = TIMEOUT_S;

    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::string error;
    ASSERT_TRUE(open_port_sockets(0, LOOPBACK, IO_THREADS, sockets, error)) << error;
    std::vector<UdpSocket*> loop_sockets;
    for (const auto& socket : sockets) loop_sockets.push_back(socket.get());
    const Endpoint server_endpoint{LOOPBACK, sockets.front()->local_port()};

    MainLoop loop(settings, loop_sockets, std::make_unique<Server>(settings, 42), nullptr);
    const auto real_start = std::chrono::steady_clock::now();
    constexpr uint64_t T0 = 1'000'000;
    loop.set_clock([real_start] {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - real_start);
        return T0 + static_cast<uint64_t>(us.count()) * SPEED_UP / 1000;
    });
    loop.start(T0);
    std::atomic<bool> stop{false};
    std::thread runner([&] { loop.run(stop); });

    // Status and list requests beside the game traffic: both read every room.
    std::atomic<bool> clients_done{false};
    std::atomic<uint64_t> reports{0};
    std::thread watcher([&] {
        Peer peer;
        while (!clients_done.load()) {
            peer.send(server_endpoint, encode_status_request());
            peer.send(server_endpoint, encode_list_rooms(0));
            if (peer.receive_type(MessageType::StatusReply, 200)) ++reports;
        }
    });

    std::vector<Tally> tallies(CLIENT_THREADS);
    std::vector<std::thread> clients;
    for (int t = 0; t < CLIENT_THREADS; ++t) clients.emplace_back(play, server_endpoint, t, std::ref(tallies[t]));
    for (std::thread& c : clients) c.join();
    clients_done = true;
    watcher.join();
    // Long enough on the fast clock for the last silent pairs to expire.
    std::this_thread::sleep_for(std::chrono::milliseconds(TIMEOUT_S * 1000 / SPEED_UP + 600));
    stop = true;
    runner.join();
    capture_log();
    loop.finish();
    captured_log();
    for (Tally& t : tallies) t.sockets.clear();

    Tally sum;
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.failure, "");
        sum.hosted += t.hosted;
        sum.joined += t.joined;
        sum.delivered += t.delivered;
        sum.delivered_bytes += t.delivered_bytes;
    }
    EXPECT_GT(reports.load(), 0u);
    EXPECT_EQ(sum.hosted, uint64_t(CLIENT_THREADS) * ROUNDS * PAIRS_PER_THREAD);
    loop.with_core(0, [&](Server& server, uint64_t) {
        EXPECT_EQ(bookkeeping_fault(server), "");
        const CounterSnapshot left = server.counters_snapshot(server.latest_ms());
        EXPECT_EQ(left.rooms, 0u) << "some rooms did not expire";
        EXPECT_EQ(left.players, 0u);
        EXPECT_EQ(server.counters().rooms_created, sum.hosted);
        EXPECT_EQ(server.counters().joins, sum.joined);
        EXPECT_EQ(server.counters().refused_joins, 0u);
        EXPECT_EQ(server.counters().relay_packets, sum.delivered);
        EXPECT_EQ(server.counters().relay_bytes, sum.delivered_bytes);
        EXPECT_EQ(server.counters().relay_dropped, 0u);
        EXPECT_EQ(server.counters().rate_limited, 0u);
    });
    EXPECT_EQ(loop.receive_dropped(), 0u);
}

}  // namespace
}  // namespace quorvane::testing
