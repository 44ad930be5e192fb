// The built binary's metrics endpoint against hostile HTTP clients: what each
// may cost the process (memory read from /proc), that real scrapes still get
// through, and that a stop is not held up by them.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/metrics.hpp"
#include "protocol/messages.hpp"
#include "http_probe.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

constexpr uint32_t ADDRESS_A = 0x7F000001;  // 127.0.0.1, the scraper's address unless said otherwise
constexpr uint32_t ADDRESS_B = 0x7F000002;
constexpr uint32_t FLOOD_NETWORK = 0x7F000100;  // 127.0.1.x, many clients at once
constexpr size_t FLOOD_BYTES = 64u << 20;       // what each hostile client tries to send

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when not found.
uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// Sends `chunk` again and again until `total` bytes went out or the server stops taking them.
void send_repeatedly(TcpClient& client, const std::string& chunk, size_t total) {
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!client.send_text(chunk)) return;
    }
}

class HostileHttpClients : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            metrics_port = free_tcp_port();
            server = start_server({"--set", "metrics_listen=127.0.0.1:" + std::to_string(metrics_port), "--set",
                                   "stats_file=" + dir.path + "/stats.json"},
                                  udp_port);
        }
        ASSERT_TRUE(server) << "server did not start";
        ASSERT_TRUE(wait_for_metrics(metrics_port)) << "no metrics published";
    }

    // A real scrape from `source`: 200 and the exposition.
    void expect_scrape_works(uint32_t source = ADDRESS_A) {
        const auto reply = http_get(metrics_port, "/metrics", 3000, source);
        ASSERT_TRUE(reply) << "no answer to a scrape";
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->body.find("\nquorvane_rooms "), std::string::npos) << reply->body;
    }

    TempDir dir;
    uint16_t udp_port = 0;
    uint16_t metrics_port = 0;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(HostileHttpClients, EachIsAnsweredOrCutWithBoundedMemory) {
    struct Case {
        const char* name;
        std::function<void(TcpClient&)> send;
        int status;  // the answer expected before the server closes; 0: none
    };
    const std::string filler = std::string(4096, 'y');
    const std::vector<Case> cases = {
        {"endless header lines",
         [](TcpClient& c) {
             c.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
             send_repeatedly(c, "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", FLOOD_BYTES);
         },
         431},
        {"one endless header line",
         [&](TcpClient& c) {
             c.send_text("GET /metrics HTTP/1.1\r\nX-Long: ");
             send_repeatedly(c, filler, FLOOD_BYTES);
         },
         431},
        {"endless request line",
         [&](TcpClient& c) {
             c.send_text("GET /");
             send_repeatedly(c, filler, FLOOD_BYTES);
         },
         414},
        {"POST without Content-Length",
         [&](TcpClient& c) {
             c.send_text("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             send_repeatedly(c, filler, FLOOD_BYTES);
         },
         405},
        {"chunked POST",
         [&](TcpClient& c) {
             c.send_text("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
             send_repeatedly(c, "1000\r\n" + filler + "\r\n", FLOOD_BYTES);
         },
         405},
        {"PUT with a large Content-Length",
         [&](TcpClient& c) {
             c.send_text("PUT /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
             send_repeatedly(c, filler, FLOOD_BYTES);
         },
         405},
        {"GET with a body",
         [&](TcpClient& c) {
             c.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
             send_repeatedly(c, filler, FLOOD_BYTES);
         },
         400},
        {"chunked GET",
         [&](TcpClient& c) {
             c.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
             send_repeatedly(c, "1000\r\n" + filler + "\r\n", FLOOD_BYTES);
         },
         400},
        {"an unknown method", [](TcpClient& c) { c.send_text("BREW /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); },
         405},
        {"not HTTP", [](TcpClient& c) { c.send_text(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", 13)); },
         0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const uint64_t peak_before = status_kib(server->pid(), "VmHWM");
        TcpClient client(metrics_port);
        ASSERT_TRUE(client.connected());
        test.send(client);
        const std::vector<HttpReply> replies = client.receive_replies(1, 3000);
        client.receive_until_closed(3000);
        EXPECT_TRUE(client.closed_by_peer());
        // Far less than the flood: a connection's memory is a few KiB.
        const uint64_t peak_after = status_kib(server->pid(), "VmHWM");
        EXPECT_LT(peak_after - peak_before, 4096u) << "peak RSS grew from " << peak_before << " to " << peak_after
                                                   << " KiB";
        if (test.status == 0) {
            EXPECT_TRUE(replies.empty());
        } else {
            EXPECT_EQ(replies.size(), 1u);
            if (!replies.empty()) {
                EXPECT_EQ(replies[0].status, test.status);
            }
        }
        expect_scrape_works();
    }
    EXPECT_TRUE(server->running());
}

TEST_F(HostileHttpClients, HeadAndPipelinedRequestsAreAnsweredInOrder) {
    TcpClient client(metrics_port);
    ASSERT_TRUE(client.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::vector<HttpReply> replies = client.receive_replies(3, 3000);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(replies[0].body.find("\nquorvane_rooms 0\n"), std::string::npos) << replies[0].body;
    EXPECT_EQ(replies[1].status, 404);
    EXPECT_EQ(replies[2].status, 200);
    EXPECT_NE(replies[2].body.find("\nquorvane_rooms 0\n"), std::string::npos) << replies[2].body;
    client.receive_until_closed(3000);
    EXPECT_TRUE(client.closed_by_peer());  // as the last request asked

    TcpClient head(metrics_port);
    ASSERT_TRUE(head.send_text("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::vector<HttpReply> heads = head.receive_replies(2, 3000, true);
    ASSERT_EQ(heads.size(), 2u);
    for (const HttpReply& reply : heads) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(replies[0].body.size()));
    }
}

TEST_F(HostileHttpClients, SlowHeaderClientsHoldUpNeitherScrapesNorTheStop) {
    // A game started, so that the stop has statistics to save.
    UdpPeer host;
    HostRoom room;
    room.session = 5;
    room.flags = RoomFlags::public_;
    room.map = "Dunes";
    host.send(Endpoint{LOOPBACK, udp_port}, encode_host_room(room));
    ASSERT_TRUE(host.receive_type(MessageType::RoomState));

    // More slow clients than the old endpoint had workers, from the scraper's own address.
    std::vector<std::unique_ptr<TcpClient>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<TcpClient>(metrics_port, ADDRESS_A));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send_text("GET /metrics HTTP/1.1\r\n"));
    }
    for (int round = 0; round < 4; ++round) {
        for (auto& client : slow) EXPECT_TRUE(client->send_text("X-Slow: 1\r\n"));
        expect_scrape_works();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    // Still hanging on (their deadline has not come), and the server stops at once all the same.
    ASSERT_TRUE(server->send_signal(SIGTERM));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(server->wait_exit(2000), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_NE(server->err().find("quorvane-server: stopping\n"), std::string::npos) << server->err();
    const std::string saved = read_file(dir.path + "/stats.json");
    EXPECT_NE(saved.find("\"total\": 1"), std::string::npos) << saved;
    for (auto& client : slow) {
        client->receive_until_closed(1000);
        EXPECT_TRUE(client->closed_by_peer());
    }
    RecordProperty("stop_ms", static_cast<int>(took.count()));
}

TEST_F(HostileHttpClients, AClientThatTricklesIsCutAtItsDeadline) {
    TcpClient trickle(metrics_port);
    ASSERT_TRUE(trickle.send_text("GET /metrics HTTP/1.1\r\n"));
    // One byte every 200 ms resets any inactivity timeout; only the deadline ends it.
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(METRICS_CONNECTION_DEADLINE_MS + 3000);
    while (std::chrono::steady_clock::now() < limit && trickle.send_text("X")) {
        trickle.receive(200, [](const std::string& r) { return !r.empty(); });
        if (trickle.closed_by_peer()) break;
    }
    trickle.receive_until_closed(1000);
    EXPECT_TRUE(trickle.closed_by_peer());
    expect_scrape_works();
}

TEST_F(HostileHttpClients, ConnectionsPastTheCapsWaitOrAreRefused) {
    // Up to the cap of one address: served. One more: closed without an answer.
    std::vector<std::unique_ptr<TcpClient>> held;
    for (unsigned i = 0; i < METRICS_MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        held.push_back(std::make_unique<TcpClient>(metrics_port, ADDRESS_B));
        ASSERT_TRUE(held.back()->connected());
    }
    TcpClient one_too_many(metrics_port, ADDRESS_B);
    ASSERT_TRUE(one_too_many.connected());  // the kernel accepts; the endpoint then closes it
    one_too_many.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(one_too_many.receive_until_closed(2000), "");
    EXPECT_TRUE(one_too_many.closed_by_peer());
    expect_scrape_works(ADDRESS_A);  // another address is not affected

    // Up to the total cap from many addresses: a scrape past it waits until a connection ends.
    for (unsigned i = METRICS_MAX_CONNECTIONS_PER_ADDRESS; i < METRICS_MAX_CONNECTIONS; ++i) {
        const uint32_t source = FLOOD_NETWORK + 1 + i / METRICS_MAX_CONNECTIONS_PER_ADDRESS;
        held.push_back(std::make_unique<TcpClient>(metrics_port, source));
        ASSERT_TRUE(held.back()->connected());
    }
    TcpClient waiting(metrics_port, ADDRESS_A);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(waiting.receive_replies(1, 1000).empty());
    EXPECT_FALSE(waiting.closed_by_peer());
    held.pop_back();
    const std::vector<HttpReply> replies = waiting.receive_replies(1, 3000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
}

}  // namespace
}  // namespace quorvane::testing
