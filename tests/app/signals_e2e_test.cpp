// The built binary with standard error on a pipe whose reader has gone: log
// lines are lost, nothing else.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "http_probe.hpp"
#include "one_game.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

TEST(SignalsE2e, ALogLineToAClosedPipeIsLostAndTheServerGoesOn) {
    // With verbose the first lost line is the room event, before the answer to
    // that datagram; without, it is "stopping", after the last save.
    for (const std::string verbose : {"yes", "no"}) {
        SCOPED_TRACE("verbose " + verbose);
        TempDir dir;
        const std::string path = dir.path + "/stats.json";
        uint16_t port = 0;
        auto server = start_server({"--set", "verbose=" + verbose, "--set", "stats_file=" + path}, port);
        ASSERT_TRUE(server);
        server->close_err();

        ASSERT_TRUE(count_one_game(port));
        UdpPeer client;  // still serving after the lost line
        client.send(Endpoint{LOOPBACK, port}, encode_status_request());
        EXPECT_TRUE(client.receive_type(MessageType::StatusReply, 3000));

        ASSERT_TRUE(server->send_signal(SIGTERM));
        EXPECT_EQ(server->wait_exit(3000), 0);
        EXPECT_NE(read_file(path).find("\"total\": 1"), std::string::npos);
    }
}

// Room events from many sources while nobody reads standard error: the log
// lines queue and then drop, and the game port goes on answering. The reader
// that comes back reads how many lines were lost, and a stop while it has
// stalled again still saves everything and ends at once.
TEST(SignalsE2e, AStandardErrorNobodyReadsHoldsUpNeitherAnswersNorTheStop) {
    TempDir dir;
    const std::string stats = dir.path + "/stats.json";
    const std::string state = dir.path + "/state.bin";
    const uint16_t metrics_port = free_tcp_port();
    uint16_t port = 0;
    auto server = start_server({"--set", "verbose=yes", "--set", "stats_file=" + stats, "--set", "state_file=" + state,
                                "--set", "metrics_listen=127.0.0.1:" + std::to_string(metrics_port), "--set",
                                "max_rooms_per_ip=1000", "--set", "max_clients_per_ip=10000", "--set",
                                "control_per_s=100000", "--set", "control_burst=100000"},
                               port);
    ASSERT_TRUE(server);
    const Endpoint at{LOOPBACK, port};
    ASSERT_TRUE(count_one_game(port));  // the statistics to save at the stop

    // Each round hosts and closes a room from each of 40 sources: two room
    // event lines apiece, far more in all than the pipe and the queue hold.
    std::vector<std::unique_ptr<UdpPeer>> hosts;
    for (int i = 0; i < 40; ++i) hosts.push_back(std::make_unique<UdpPeer>());
    uint64_t session = 1000;
    const auto churn = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (auto& host : hosts) {
                HostRoom room;
                room.session = ++session;
                room.game_version = 1;
                room.flags = RoomFlags::public_ | RoomFlags::open;
                room.max_players = 4;
                room.player_count = 1;
                room.title = "churn";
                room.map = "Dunes";
                host->send(at, encode_host_room(room));
                host->send(at, encode_leave_room(session));
            }
        }
    };
    // A status request sent again after a second's silence, as clients do: a
    // burst may overflow the socket's receive queue, which is not the log's doing.
    UdpPeer prober;
    const auto answered = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            prober.send(at, encode_status_request());
            if (prober.receive_type(MessageType::StatusReply, 1000)) return true;
        }
        return false;
    };
    for (int burst = 0; burst < 20; ++burst) {
        churn(25);
        ASSERT_TRUE(answered()) << "no answer after burst " << burst;
    }
    // The count reaches the metrics with their next refresh, once a second.
    std::string dropped_line;
    for (int attempt = 0; attempt < 30 && (dropped_line.empty() || dropped_line.ends_with(" 0")); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto metrics = http_get(metrics_port);
        ASSERT_TRUE(metrics);
        const size_t from = metrics->body.find("\nquorvane_log_lines_dropped_total ");
        ASSERT_NE(from, std::string::npos) << metrics->body;
        dropped_line = metrics->body.substr(from + 1, metrics->body.find('\n', from + 1) - from - 1);
    }
    EXPECT_FALSE(dropped_line.ends_with(" 0")) << dropped_line << ": the test did not fill the queue";

    // The reader comes back: what is queued arrives, then the count of what was lost.
    ASSERT_TRUE(server->wait_for_err(" log lines dropped: standard error was not being read\n", 10000));
    const std::string& err = server->err();
    const size_t line = err.rfind('\n', err.find(" log lines dropped: "));
    EXPECT_GT(std::stoull(err.substr(line + 1 + std::string("quorvane-server: ").size())), 0u);

    // Stalled again, then stopped: the stop waits for the reader a second at most.
    for (int burst = 0; burst < 10; ++burst) {
        churn(50);
        ASSERT_TRUE(answered()) << "no answer after burst " << burst << " of the second stall";
    }
    ASSERT_TRUE(server->send_signal(SIGTERM));
    EXPECT_EQ(server->wait_exit_unread(3000), 0);
    EXPECT_NE(read_file(stats).find("\"total\": 1"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace quorvane::testing
