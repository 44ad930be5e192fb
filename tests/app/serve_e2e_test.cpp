// The built binary serving real clients on 127.0.0.1: rooms, joining,
// relay, statistics across a restart, simulated latency and --query.

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "io_threads_param.hpp"
#include "udp_peer.hpp"
#include "version.hpp"

namespace quorvane::testing {
namespace {

const std::string PREFIX = "quorvane-server: ";

// The tests name no thread count themselves: start_server puts the value of
// io_threads_under_test() in front of their arguments.
class ServeE2e : public IoThreadsE2e {};
QV_IO_THREADS_TABLE(ServeE2e);

// One running server and its loopback endpoint; stopped with SIGTERM at the end.
struct RunningServer {
    uint16_t port = 0;
    // Null when the server did not start, so each test asserts it before use. When a failed
    // assertion leaves a test before stop(), the destructor of ServerProcess kills the child with
    // SIGKILL.
    std::unique_ptr<ServerProcess> process;

    explicit RunningServer(const std::vector<std::string>& extra_args) {
        // Returns once the server has logged that it is listening, so a client may send at once.
        // The port is chosen there and written through the reference.
        process = start_server(extra_args, port);
    }
    Endpoint endpoint() const { return Endpoint{LOOPBACK, port}; }
    // Stops the server and returns its exit code.
    int stop() {
        process->send_signal(SIGTERM);
        // Reads both pipes to their end before reaping, so err() also holds the last lines logged.
        // A child ended by the signal itself would give 128 + 15 = 143, and one still running
        // after 3 seconds -1; expecting 0 therefore checks for an orderly exit.
        return process->wait_exit(3000);
    }
};

// The session and game version must match what the tests send later: 0x1111 is used again for the
// host's relay packets, and 77 in the join. The private endpoint is plain data to be passed on; no
// socket is bound to it.
HostRoom room_announcement(uint8_t flags) {
    HostRoom m;
    m.session = 0x1111;
    m.game_version = 77;
    m.flags = flags;
    m.mode = 0;
    m.player_count = 1;
    m.max_players = 4;
    m.title = "evening match";
    m.map = "Dunes";
    m.private_endpoints = {Endpoint{0x0A000005, 5000}};
    m.player_houses = {0, 1};
    return m;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Runs the binary a second time as a client of the server on that port. Standard error is not
// returned, so callers print the report when a check fails.
std::string query(uint16_t port, int* exit_code) {
    const RunResult r = run_server_binary({"--query", "127.0.0.1:" + std::to_string(port)});
    *exit_code = r.exit_code;
    return r.out;
}

TEST_P(ServeE2e, QueryPrintsTheStatusReport) {
    RunningServer server({"--set", "region=eu"});
    ASSERT_TRUE(server.process);
    const RunResult r = run_server_binary({"--query", "127.0.0.1:" + std::to_string(server.port)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // report, including the order of its lines. The region was set as "eu" and is printed as "EU".
    EXPECT_EQ(r.out.rfind("quorvane-server " + std::string(PROGRAM_VERSION) + "\nstatus=ok\nregion=EU\nfull=0\nprotocol=1\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nrooms=0\n"), std::string::npos);
    // "timed_games=0" and its line end are 14 characters, so this checks that the report ends with
    // that line.
    EXPECT_EQ(r.out.substr(r.out.size() - 14), "timed_games=0\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST_P(ServeE2e, HostListJoinByTypedCodeAndRelayBothWays) {
    RunningServer server({"--set", "region=EU"});
    ASSERT_TRUE(server.process);
    UdpPeer host;
    UdpPeer joiner;
    ASSERT_TRUE(host.ok() && joiner.ok());

    host.send(server.endpoint(), encode_host_room(room_announcement(RoomFlags::public_ | RoomFlags::open)));
    auto hosted = host.receive_type(MessageType::RoomState);
    ASSERT_TRUE(hosted);
    const RoomState state = *decode_room_state(hosted->bytes);
    ASSERT_EQ(state.status, ReplyCode::ok);
    EXPECT_EQ(state.region, "EU");
    // The endpoint the server reports for the host must be the host socket's own, since nothing on
    // loopback translates addresses.
    EXPECT_EQ(state.host_endpoint, host.endpoint());
    const std::string code = state.room_code;
    ASSERT_EQ(code.size(), 6u);

    joiner.send(server.endpoint(), encode_list_rooms(0));
    auto listed = joiner.receive_type(MessageType::RoomList);
    ASSERT_TRUE(listed);
    const RoomList list = *decode_room_list(listed->bytes);
    EXPECT_EQ(list.total_rooms, 1);
    ASSERT_EQ(list.rooms.size(), 1u);
    EXPECT_EQ(list.rooms[0].room_code, code);
    EXPECT_EQ(list.rooms[0].title, "evening match");

    JoinRoom join;
    join.session = 0x2222;
    join.game_version = 77;
    // A player may type the region prefix and small letters: the 6-character code is sent as 9
    // characters, and the reply below must give it back as the server first issued it.
    join.join_code = "eu-" + lower(code);
    join.private_endpoints = {Endpoint{0x0A000006, 6000}};
    joiner.send(server.endpoint(), encode_join_room(join));

    auto joined = joiner.receive_type(MessageType::JoinReply);
    ASSERT_TRUE(joined);
    const JoinReply reply = *decode_join_reply(joined->bytes);
    ASSERT_EQ(reply.result, ReplyCode::ok);
    EXPECT_EQ(reply.room_code, code);
    EXPECT_EQ(reply.region, "EU");
    // The host has slot 0 and the first joiner slot 1. The relay packets below use these numbers
    // to name the receiver, and from_slot to name the sender.
    EXPECT_EQ(reply.slot, 1);
    EXPECT_EQ(reply.your_endpoint, joiner.endpoint());
    EXPECT_EQ(reply.host_endpoint, host.endpoint());
    EXPECT_EQ(reply.host_private_endpoints, (std::vector<Endpoint>{Endpoint{0x0A000005, 5000}}));

    // The answer to the announcement was already taken above, so this is a further RoomState,
    // which tells the host about the new member and where to reach it.
    auto told = host.receive_type(MessageType::RoomState);
    ASSERT_TRUE(told);
    const RoomState host_view = *decode_room_state(told->bytes);
    ASSERT_EQ(host_view.members.size(), 1u);
    EXPECT_EQ(host_view.members[0].slot, 1);
    EXPECT_EQ(host_view.members[0].endpoint, joiner.endpoint());
    EXPECT_EQ(host_view.members[0].private_endpoints, (std::vector<Endpoint>{Endpoint{0x0A000006, 6000}}));

    // The zero byte and 255 would show a payload cut off like a C string or altered on the way.
    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g', 0, 255};
    host.send(server.endpoint(), encode_relay_send(0x1111, 1, ping));
    auto to_joiner = joiner.receive_type(MessageType::RelayDeliver);
    ASSERT_TRUE(to_joiner);
    // The sender must be the server's endpoint: the packet came through the relay and not straight
    // from the host.
    EXPECT_EQ(to_joiner->from, server.endpoint());
    const RelayDeliver first = *decode_relay_deliver(to_joiner->bytes);
    EXPECT_EQ(first.from_slot, 0);
    EXPECT_EQ(std::vector<uint8_t>(first.payload.begin(), first.payload.end()), ping);

    const std::vector<uint8_t> pong = {'p', 'o', 'n', 'g'};
    joiner.send(server.endpoint(), encode_relay_send(0x2222, 0, pong));
    auto to_host = host.receive_type(MessageType::RelayDeliver);
    ASSERT_TRUE(to_host);
    const RelayDeliver second = *decode_relay_deliver(to_host->bytes);
    EXPECT_EQ(second.from_slot, 1);
    EXPECT_EQ(std::vector<uint8_t>(second.payload.begin(), second.payload.end()), pong);

    int rc = -1;
    const std::string report = query(server.port, &rc);
    EXPECT_EQ(rc, 0);
    // The line ends on both sides make the match cover a whole line, so joins=10 or a longer key
    // ending in "joins" would not pass. The two relayed packets are the ping and the pong.
    EXPECT_NE(report.find("\njoins=1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nrelay_packets=2\n"), std::string::npos) << report;
    EXPECT_EQ(server.stop(), 0);
}

TEST_P(ServeE2e, StatisticsSurviveARestart) {
    TempDir dir;
    // Only the path is built here; dir.file() would create the file, and the first start has to
    // find none.
    const std::string path = dir.path + "/stats.json";
    {
        RunningServer server({"--set", "stats_file=" + path});
        ASSERT_TRUE(server.process);
        EXPECT_EQ(server.process->err().find("statistics"), std::string::npos);  // no file yet: nothing said
        UdpPeer host;
        // Announced without the open flag: the game counts as started at once.
        host.send(server.endpoint(), encode_host_room(room_announcement(RoomFlags::public_)));
        // Waiting for the answer proves that the server has handled the announcement. Without it,
        // SIGTERM could arrive while the datagram is still unread, and no game would be counted.
        ASSERT_TRUE(host.receive_type(MessageType::RoomState));
        // The server must have ended before the file is read below and before the second one
        // starts on the same path.
        EXPECT_EQ(server.stop(), 0);
        EXPECT_NE(server.process->err().find(PREFIX + "stopping\n"), std::string::npos);
    }
    const std::string saved = read_file(path);
    EXPECT_NE(saved.find("\"total\": 1"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"Dunes\": 1"), std::string::npos) << saved;

    RunningServer again({"--set", "stats_file=" + path});
    ASSERT_TRUE(again.process);
    // One search string spans two log lines, so the load message must come directly before the
    // version line.
    EXPECT_NE(again.process->err().find(PREFIX + "statistics loaded from " + path + "\n" + PREFIX + "version " + std::string(PROGRAM_VERSION)),
              std::string::npos)
        << again.process->err();
    int rc = -1;
    const std::string report = query(again.port, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(report.find("\ngames_total=1\n"), std::string::npos) << report;
    // The value is the number of games, then the map's name, both carried over from the first run.
    EXPECT_NE(report.find("\ntop_map_1=1:Dunes\n"), std::string::npos) << report;
    EXPECT_EQ(again.stop(), 0);
}

TEST_P(ServeE2e, SimulatedLatencyDelaysEveryAnswer) {
    RunningServer server({"--set", "simulate_latency_ms=100"});
    ASSERT_TRUE(server.process);
    EXPECT_NE(server.process->err().find(", SIMULATED LATENCY 100 ms)"), std::string::npos);
    UdpPeer client;
    for (int i = 0; i < 3; ++i) {
        // Taken before the send, so the measured time covers the whole hold; a steady clock is not
        // moved by changes to the system time.
        const auto sent = std::chrono::steady_clock::now();
        client.send(server.endpoint(), encode_status_request());
        auto reply = client.receive_type(MessageType::StatusReply, 3000);
        ASSERT_TRUE(reply);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        // The server's millisecond clock is truncated, so the hold can look 1 ms short.
        EXPECT_GE(waited.count(), 99);
        // The receive above allows 3000 ms, so an answer after 2500 ms would still arrive but fail
        // here.
        EXPECT_LT(waited.count(), 2000);
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST_P(ServeE2e, StopWhileAnswersAreHeldBack) {
    // The hold must outlast the whole test: 300 ms of waiting, up to 3000 ms for the exit and 200
    // ms at the end make 3500 ms, below 5000. No answer can fall due in that time.
    RunningServer server({"--set", "simulate_latency_ms=5000"});
    ASSERT_TRUE(server.process);
    UdpPeer client;
    client.send(server.endpoint(), encode_status_request());
    // Give the server a moment to take the request into its queue.
    EXPECT_FALSE(client.receive(300));
    // About 4700 ms of the hold are left here, but stop() waits only 3000 ms, so a server that
    // first let its queue run out would give -1.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.process->err().find(PREFIX + "stopping\n"), std::string::npos);
    EXPECT_FALSE(client.receive(200));  // dropped unsent
}

}  // namespace
}  // namespace quorvane::testing
