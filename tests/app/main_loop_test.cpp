// The main loop's passes driven with chosen clock readings over real loopback
// sockets, the latency queue and the summary line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "app/delay_queue.hpp"
#include "app/log.hpp"
#include "app/main_loop.hpp"
#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"
#include "captured_log.hpp"
#include "version.hpp"

namespace quorvane {
namespace {

using testing::LOOPBACK;
using testing::UdpPeer;

OutgoingDatagram datagram(uint16_t port, std::vector<uint8_t> bytes) {
    return OutgoingDatagram{Endpoint{LOOPBACK, port}, std::move(bytes)};
}

TEST(DelayQueue, ReleasesInOrderOnlyWhatIsDueAndKeepsTheBytes) {
    UdpSocket socket;
    std::string error;
    ASSERT_TRUE(socket.open_socket(0, error, LOOPBACK)) << error;
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());

    DelayQueue queue;
    OutgoingDatagram first = datagram(peer.port(), {1, 1, 1});
    const uint8_t* first_data = first.bytes.data();
    queue.push(100, std::move(first));
    queue.push(100, datagram(peer.port(), {2}));
    queue.push(200, datagram(peer.port(), {3}));
    // The held datagram owns the answer's buffer: no copy was made.
    EXPECT_EQ(queue.front().bytes.data(), first_data);

    EXPECT_EQ(queue.release_due(99, socket), 0u);
    EXPECT_EQ(queue.release_due(100, socket), 2u);
    EXPECT_EQ(queue.size(), 1u);
    socket.flush();
    auto a = peer.receive();
    auto b = peer.receive();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(b->bytes, (std::vector<uint8_t>{2}));

    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.release_due(1000, socket), 0u);
}

TEST(SummaryLine, FormatsRatesAndCountsSinceTheLastLine) {
    CounterSnapshot snap;
    snap.rooms = 12;
    snap.public_rooms = 5;
    snap.players = 30;
    snap.relay_bytes = 1000 + 600ull * 3 * 1024;  // 3 KB/s over 600 s above the baseline
    snap.relay_dropped = (1ull << 40) + 7;       // beyond 32 bits
    snap.rate_limited = 9;
    CounterSnapshot base;
    base.relay_bytes = 1000;
    base.relay_dropped = 7;
    base.rate_limited = 4;
    base.rooms = 99;  // what the summary shows of them is the latest
    base.players = 99;
    EXPECT_EQ(summary_line(snap, 600000, base),
              "rooms 12 (public 5), players 30, relay 3.0 KB/s, dropped 1099511627776, rate-limited 5");

    CounterSnapshot zero;
    EXPECT_EQ(summary_line(zero, 600000, CounterSnapshot{}),
              "rooms 0 (public 0), players 0, relay 0.0 KB/s, dropped 0, rate-limited 0");

    CounterSnapshot huge;
    huge.rate_limited = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(summary_line(huge, 600000, CounterSnapshot{}),
              "rooms 0 (public 0), players 0, relay 0.0 KB/s, dropped 0, rate-limited 18446744073709551615");
}

TEST(LogLine, PrefixesAndEndsEveryLine) {
    capture_log();
    log_line("hello there");
    process_log_sink()("from the core");
    EXPECT_EQ(captured_log(),
              "quorvane-server: hello there\nquorvane-server: from the core\n");
}

// A pipe whose reader has stalled: its buffer is full, so the writer thread
// waits; lines queue to the bound, the rest are dropped and counted, a flush
// gives up at its bound, and once the reader reads again it finds every
// queued line in order and then the count of the lost ones.
TEST(LogLine, AStalledReaderCostsDroppedLinesThatAreCountedOnceWritingResumes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string filler(4096, 'x');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {  // the last bytes of room: a write of up to 4096 takes all or nothing
    }
    std::string out;
    constexpr int LINES = 200;
    uint64_t dropped = 0;
    {
        LogWriter writer(fds[1], 1000);  // room for about 20 lines of 48 bytes
        for (int i = 0; i < LINES; ++i) writer.push("line " + std::to_string(1000 + i) + std::string(38, '.'));
        EXPECT_FALSE(writer.flush(std::chrono::milliseconds(50)));
        // Told how long a stall may last, a flush gives up once the
        // descriptor has taken nothing for that long, long before its bound.
        const auto flush_start = std::chrono::steady_clock::now();
        EXPECT_FALSE(writer.flush(std::chrono::seconds(60), std::chrono::milliseconds(100)));
        EXPECT_LT(std::chrono::steady_clock::now() - flush_start, std::chrono::seconds(30));
        dropped = writer.dropped();
        EXPECT_GE(dropped, uint64_t{LINES - 22});
        EXPECT_LT(dropped, uint64_t{LINES});
        // The reader comes back.
        const std::string tail = dropped_lines_text(dropped) + "\n";
        char chunk[65536];
        for (int spins = 0; spins < 2000 && !out.ends_with(tail); ++spins) {
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0) {
                out.append(chunk, static_cast<size_t>(n));
            } else {
                ::usleep(1000);
            }
        }
        EXPECT_TRUE(writer.flush(std::chrono::milliseconds(1000)));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    out.erase(0, out.find_first_not_of('x'));
    std::string expected;
    for (uint64_t i = 0; i < LINES - dropped; ++i) {
        expected += "quorvane-server: line " + std::to_string(1000 + i) + std::string(38, '.') + "\n";
    }
    expected += "quorvane-server: " + dropped_lines_text(dropped) + "\n";
    EXPECT_EQ(out, expected);
}

// Every write() of a LogWriter arrives as one record of a SOCK_SEQPACKET
// pair, so the records show how the lines were batched.
struct LogRecords : ::testing::Test {
    int fds[2] = {-1, -1};
    std::string expected;  // every line pushed, as written
    int pushed = 0;

    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
    void TearDown() override {
        for (int fd : fds) ::close(fd);
    }
    void push(LogWriter& writer, int lines) {
        for (int i = 0; i < lines; ++i) {
            const std::string line = "room event " + std::to_string(++pushed) + std::string(30, '.');
            writer.push(line);
            expected += "quorvane-server: " + line + "\n";
        }
    }
    // The next record, waiting up to `wait_ms` for it; empty when none came.
    std::string next(int wait_ms) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return {};
        std::string record(1 << 16, '\0');
        const ssize_t n = ::recv(fds[0], record.data(), record.size(), MSG_DONTWAIT);
        record.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return record;
    }
};

// Lines that follow each other are one batch: the writer, woken by the
// first, lets the others gather and writes them all at once, not a wake-up
// and a write per line.
TEST_F(LogRecords, LinesThatFollowEachOtherGoOutInOneWrite) {
    LogWriter writer(fds[1], 1 << 20, std::chrono::hours(1));
    push(writer, 1);
    EXPECT_EQ(next(200), "") << "the first line was written alone";
    push(writer, 49);
    ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
    EXPECT_EQ(next(1000), expected);
    EXPECT_EQ(next(0), "");
}

// A queue past a quarter of its bound is written without waiting for the
// gathering to end (nor for a flush), so that a fast reader loses nothing.
TEST_F(LogRecords, AQueueFillingUpIsWrittenBeforeTheGatheringEnds) {
    std::string out;
    {
        LogWriter writer(fds[1], 4000, std::chrono::hours(1));
        push(writer, 30);  // about 1 300 bytes of text: the quarter is passed at the 23rd
        out = next(10000);
        ASSERT_FALSE(out.empty()) << "nothing written before the end of the gathering";
        EXPECT_TRUE(expected.starts_with(out));
    }  // the end writes the rest
    for (std::string record = next(0); !record.empty(); record = next(0)) out += record;
    EXPECT_EQ(out, expected);
}

// A server socket on 127.0.0.1, a Server with a fixed seed and a loop whose
// passes are given clock readings by the test.
struct LoopFixture : ::testing::Test {
    static constexpr uint64_t T0 = 10'000'000;
    Settings settings;
    UdpSocket socket;
    std::unique_ptr<MainLoop> loop;
    UdpPeer client;

    void start() {
        std::string error;
        ASSERT_TRUE(socket.open_socket(0, error, LOOPBACK)) << error;
        loop = std::make_unique<MainLoop>(settings, socket, std::make_unique<Server>(settings, 42), nullptr);
        loop->start(T0);
        ASSERT_TRUE(client.ok());
    }

    Endpoint server_endpoint() const { return Endpoint{LOOPBACK, socket.local_port()}; }

    // `look(server)` under the core's lock, the only way to the loop's Server.
    template <class Look>
    auto on_core(Look look) {
        return loop->with_core(0, [&](Server& server, uint64_t) { return look(server); });
    }
    size_t rooms() {
        return on_core([](Server& server) { return server.rooms().size(); });
    }
    bool stats_dirty() {
        return on_core([](Server& server) { return server.stats_dirty(); });
    }

    // Sends from the client and waits until the server socket can read it.
    void send(const std::vector<uint8_t>& bytes) {
        client.send(server_endpoint(), bytes);
        ASSERT_TRUE(socket.wait_readable(2000));
    }

    void host_room(uint8_t flags) {
        HostRoom m;
        m.session = 7;
        m.flags = flags;
        m.max_players = 4;
        m.map = "Dunes";
        send(encode_host_room(m));
    }
};

TEST_F(LoopFixture, WithoutLatencyAnswersLeaveInTheSamePass) {
    start();
    EXPECT_EQ(loop->wait_ms(), WAIT_IDLE_MS);
    send(encode_status_request());
    loop->pass(T0 + 1);
    EXPECT_TRUE(loop->held().empty());
    auto reply = client.receive_type(MessageType::StatusReply, 1000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, server_endpoint());
    EXPECT_EQ(decode_status_reply(reply->bytes)->text.rfind("quorvane-server " + std::string(PROGRAM_VERSION) + "\n", 0), 0u);
}

TEST_F(LoopFixture, SimulatedLatencyHoldsAnswersUntilTheyAreDue) {
    settings.simulate_latency_ms = 100;
    start();
    send(encode_status_request());
    loop->pass(T0);
    EXPECT_EQ(loop->held().size(), 1u);
    EXPECT_EQ(loop->wait_ms(), WAIT_HELD_MS);
    EXPECT_FALSE(client.receive(50));

    loop->pass(T0 + 99);
    EXPECT_EQ(loop->held().size(), 1u);
    EXPECT_FALSE(client.receive(50));

    loop->pass(T0 + 100);
    EXPECT_TRUE(loop->held().empty());
    EXPECT_EQ(loop->wait_ms(), WAIT_IDLE_MS);
    EXPECT_TRUE(client.receive_type(MessageType::StatusReply, 1000));
}

TEST_F(LoopFixture, StopDropsHeldDatagramsAndSaysStopping) {
    settings.simulate_latency_ms = 100;
    start();
    send(encode_status_request());
    loop->pass(T0);
    ASSERT_EQ(loop->held().size(), 1u);

    capture_log();
    loop->finish();
    EXPECT_EQ(captured_log(), "quorvane-server: stopping\n");
    EXPECT_TRUE(loop->held().empty());
    EXPECT_FALSE(client.receive(200));
}

TEST_F(LoopFixture, HousekeepingRunsOnlyAfterAFullSecond) {
    settings.room_idle_timeout = 5;
    start();
    host_room(RoomFlags::public_ | RoomFlags::open);
    loop->pass(T0);
    ASSERT_EQ(rooms(), 1u);

    loop->pass(T0 + 4900);  // tick: the host has been silent 4.9 s, within the limit
    EXPECT_EQ(rooms(), 1u);
    loop->pass(T0 + 5800);  // 900 ms after the last tick: no tick, the room stays
    EXPECT_EQ(rooms(), 1u);
    loop->pass(T0 + 5900);  // a full second later: tick, the silent host's room goes
    EXPECT_EQ(rooms(), 0u);
}

TEST_F(LoopFixture, StatisticsAreSavedEveryMinuteAndAtStop) {
    const testing::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    settings.stats_file = dir.path + "/stats.json";
    start();
    host_room(RoomFlags::public_);  // announced without "open": a started game
    loop->pass(T0);
    ASSERT_TRUE(stats_dirty());

    struct stat st {};
    loop->pass(T0 + 59999);
    EXPECT_NE(::stat(settings.stats_file.c_str(), &st), 0);
    loop->pass(T0 + 60000);
    loop->settle_save();  // written on a thread of its own
    EXPECT_EQ(::stat(settings.stats_file.c_str(), &st), 0);
    EXPECT_FALSE(stats_dirty());

    // A change after the last save is written by the stop sequence.
    std::remove(settings.stats_file.c_str());
    on_core([](Server& server) { server.mark_stats_changed(); });
    capture_log();
    loop->finish();
    captured_log();
    EXPECT_EQ(::stat(settings.stats_file.c_str(), &st), 0);
}

TEST_F(LoopFixture, SummaryLineEveryTenMinutes) {
    start();
    capture_log();
    loop->pass(T0 + 599999);
    EXPECT_EQ(captured_log(), "");

    host_room(RoomFlags::public_ | RoomFlags::open);
    capture_log();
    loop->pass(T0 + 600000);
    EXPECT_EQ(captured_log(),
              "quorvane-server: rooms 1 (public 1), players 1, relay 0.0 KB/s, dropped 0, rate-limited 0\n");
}

}  // namespace
}  // namespace quorvane
