// The built binary with its metrics endpoint switched on.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "http_probe.hpp"
#include "io_threads_param.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

// Starts the server binary with metrics_listen set, sends it UDP datagrams as game clients would,
// and reads their effect back from /metrics over HTTP. The text is republished once a second, so a
// changed count is polled for, not read once. The parameterised tests end with SIGTERM and expect
// exit code 0. The last test occupies the metrics port first and expects start-up to fail.
class MetricsServeE2e : public IoThreadsE2e {};
QV_IO_THREADS_TABLE(MetricsServeE2e);

TEST_P(MetricsServeE2e, PublishedAtStartAndRefreshedEverySecond) {
    const uint16_t metrics_port = free_tcp_port();
    ASSERT_NE(metrics_port, 0);
    uint16_t port = 0;
    auto server = start_server({"--set", "metrics_listen=127.0.0.1:" + std::to_string(metrics_port)}, port);
    ASSERT_TRUE(server) << "server did not start";

    const auto first = wait_for_metrics(metrics_port);
    ASSERT_TRUE(first) << "no metrics published";
    // The newlines on both sides make this match a whole line: without the last one, a search for
    // "quorvane_rooms 1" would also accept 12.
    EXPECT_NE(first->body.find("\nquorvane_rooms 0\n"), std::string::npos) << first->body;
    EXPECT_NE(first->body.find("\nquorvane_receive_dropped_total 0\n"), std::string::npos) << first->body;

    UdpPeer host;
    HostRoom room;
    room.session = 5;
    room.flags = RoomFlags::public_ | RoomFlags::open;
    host.send(Endpoint{LOOPBACK, port}, encode_host_room(room));
    // The reply shows that the server has handled the request, so the polling below waits only for
    // the next publication.
    ASSERT_TRUE(host.receive_type(MessageType::RoomState));

    // Refreshed every second; a loaded machine may take a few (bounded at 10 s).
    std::string later;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && later.find("\nquorvane_rooms 1\n") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto reply = http_get(metrics_port, "/metrics", 2000);
        // A failed scrape leaves the text empty, which counts as not there yet and is tried again.
        later = reply ? reply->body : std::string();
    }
    EXPECT_NE(later.find("\nquorvane_rooms 1\n"), std::string::npos) << later;

    ASSERT_TRUE(server->send_signal(SIGTERM));
    EXPECT_EQ(server->wait_exit(5000), 0);
    EXPECT_NE(server->err().find("quorvane-server: stopping\n"), std::string::npos);
}

// With several I/O threads each thread's datagrams reach the one core, whose
// counts are what the scrape shows: every malformed datagram of every client
// socket (the kernel spreads them over the threads' sockets) is counted once.
TEST_P(MetricsServeE2e, MalformedDatagramsOfEveryThreadAreCountedOnceByType) {
    const uint16_t metrics_port = free_tcp_port();
    ASSERT_NE(metrics_port, 0);
    uint16_t port = 0;
    auto server = start_server({"--set", "metrics_listen=127.0.0.1:" + std::to_string(metrics_port)}, port);
    ASSERT_TRUE(server) << "server did not start";
    const Endpoint to{LOOPBACK, port};

    std::vector<uint8_t> leave = encode_leave_room(1);
    // resize() keeps the leading bytes as encoded, so the datagram can still be counted under its
    // own type although its length is wrong.
    leave.resize(13);
    std::vector<uint8_t> relay = encode_relay_send(1, 0, std::vector<uint8_t>{1, 2});
    relay.resize(14);
    std::vector<uint8_t> list = encode_list_rooms(0);
    list.resize(11);
    constexpr int PEERS = 12;  // 3 datagrams each: 36, within one address's control burst of 60
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(std::make_unique<UdpPeer>());
        ASSERT_TRUE(peers.back()->ok()) << peers.back()->error();
    }
    for (auto& p : peers) {
        p->send(to, leave);
        p->send(to, relay);
        p->send(to, list);
    }
    // A status answer to each peer after its three: each thread has handled what came before it.
    for (auto& p : peers) {
        p->send(to, encode_status_request());
        ASSERT_TRUE(p->receive_type(MessageType::StatusReply)) << "no status reply";
    }

    // One datagram of each broken type from each of the 12 peers gives 12. No host_room was sent,
    // so its line must stay at 0.
    const std::string want[] = {
        "\nquorvane_malformed_datagrams_total{type=\"leave_room\"} 12\n",
        "\nquorvane_malformed_datagrams_total{type=\"relay_send\"} 12\n",
        "\nquorvane_malformed_datagrams_total{type=\"list_rooms\"} 12\n",
        "\nquorvane_malformed_datagrams_total{type=\"host_room\"} 0\n",
    };
    const auto all_there = [&](const std::string& body) {
        for (const std::string& line : want) {
            if (body.find(line) == std::string::npos) return false;
        }
        return true;
    };
    std::string body;
    // The empty body fails the check, so at least one scrape is made. A count that went past 12
    // never matches either: the rounds run out and the check below fails.
    for (int i = 0; i < 40 && !all_there(body); ++i) {  // the text is published once a second
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto reply = http_get(metrics_port, "/metrics", 2000);
        body = reply ? reply->body : std::string();
    }
    EXPECT_TRUE(all_there(body)) << body;
    // 36 malformed datagrams and 12 status requests make 48, below the burst of 60 even if all of
    // them count towards it.
    EXPECT_NE(body.find("\nquorvane_rate_limited_total 0\n"), std::string::npos) << body;

    ASSERT_TRUE(server->send_signal(SIGTERM));
    EXPECT_EQ(server->wait_exit(5000), 0);
}

TEST(MetricsE2e, AnEndpointThatCannotListenEndsStartUp) {
    // Holds the port until the test ends, so the server cannot bind it.
    TcpListener taken;
    ASSERT_NE(taken.port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(taken.port);
    const RunResult r = run_server_binary(
        {"--port", std::to_string(free_udp_port()), "--set", "bind=127.0.0.1", "--set", "metrics_listen=" + listen});
    EXPECT_EQ(r.exit_code, 1);
    // rfind from position 0 tests for a prefix: the metrics error must be the first thing on
    // stderr.
    EXPECT_EQ(r.err.rfind("quorvane-server: metrics: cannot listen on " + listen, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("listening on UDP"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
