// SIGHUP to the built binary while the relay carries traffic: the settings
// file is read again, live keys change at once, nothing relayed is lost,
// and a file with an error changes nothing.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

std::string query_status(uint16_t port) {
    return run_server_binary({"--query", "127.0.0.1:" + std::to_string(port)}).out;
}

// A host and a joiner in one room of the server at `server`.
struct Pair {
    UdpPeer host, joiner;
    Endpoint server;
    uint64_t host_session = 0x1111, joiner_session = 0x2222;
};

bool set_up_pair(Pair& p) {
    HostRoom room;
    room.session = p.host_session;
    room.game_version = 7;
    room.flags = 0x05;  // public, open
    room.max_players = 4;
    p.host.send(p.server, encode_host_room(room));
    auto state = p.host.receive_type(MessageType::RoomState);
    if (!state) return false;
    JoinRoom join;
    join.session = p.joiner_session;
    join.game_version = 7;
    join.join_code = decode_room_state(state->bytes)->room_code;
    p.joiner.send(p.server, encode_join_room(join));
    auto reply = p.joiner.receive_type(MessageType::JoinReply);
    return reply && decode_join_reply(reply->bytes)->result == ReplyCode::ok;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Waits until the server has logged `count` reload lines: signals sent closer
// together than the server handles them would count as one.
bool wait_for_reloads(ServerProcess& server, size_t count) {
    for (int i = 0; i < 300; ++i) {
        if (count_of(server.err(), "settings reloaded: ") >= count) return true;
        server.wait_for_err("\n\n", 10);  // reads what the server wrote meanwhile
    }
    return false;
}

// Reads every RelayDeliver that arrives within `timeout_ms` of the last one.
size_t drain(UdpPeer& peer, int timeout_ms) {
    size_t count = 0;
    while (peer.receive_type(MessageType::RelayDeliver, timeout_ms)) ++count;
    return count;
}

TEST(ReloadE2e, SighupAppliesLiveKeysDuringRelayLoadWithoutLosingADatagram) {
    TempDir dir;
    const std::string limits = "relay_packets_per_s = 100000\nrelay_kbps = 100000\nrelay_burst_kb = 100000\n";
    const std::string conf = dir.file("q.conf", "region = eu\n" + limits);
    uint16_t port = 0;
    auto server = start_server({"--config", conf}, port);
    ASSERT_TRUE(server);
    Pair p;
    p.server = Endpoint{LOOPBACK, port};
    ASSERT_TRUE(set_up_pair(p));

    const std::vector<uint8_t> payload(100, 0x5A);
    size_t sent = 0, to_joiner = 0, to_host = 0, reloads = 0;
    const char* regions[] = {"us", "eu"};
    for (int step = 0; step < 200; ++step) {
        for (int i = 0; i < 10; ++i) {
            p.host.send(p.server, encode_relay_send(p.host_session, 1, payload));
            p.joiner.send(p.server, encode_relay_send(p.joiner_session, 0, payload));
            ++sent;
        }
        if (step % 40 == 20) {
            dir.file("q.conf", std::string("region = ") + regions[(step / 40) % 2] +
                                   "\n" + limits + "simulate_latency_ms = 5\n");
            ASSERT_TRUE(server->send_signal(SIGHUP));
            ASSERT_TRUE(wait_for_reloads(*server, ++reloads));
        }
        to_joiner += drain(p.joiner, 0);
        to_host += drain(p.host, 0);
    }
    to_joiner += drain(p.joiner, 300);
    to_host += drain(p.host, 300);
    EXPECT_EQ(to_joiner, sent);
    EXPECT_EQ(to_host, sent);

    // Five reloads, the region going EU -> US -> EU -> US -> EU -> US.
    EXPECT_EQ(count_of(server->err(), "settings reloaded: region EU -> US\n"), 3u);
    EXPECT_EQ(count_of(server->err(), "settings reloaded: region US -> EU\n"), 2u);
    EXPECT_NE(server->err().find("settings that need a restart, kept as running: simulate_latency_ms 0 (new 5)\n"),
              std::string::npos);
    EXPECT_NE(query_status(port).find("\nregion=US\n"), std::string::npos);

    // A file with an error: logged with its path and line, nothing changes.
    dir.file("q.conf", "region = de\n" + limits + "relay_packets_per_s = 0\n");
    ASSERT_TRUE(server->send_signal(SIGHUP));
    EXPECT_TRUE(server->wait_for_err("quorvane-server: settings not reloaded, nothing changed: " + conf +
                                     ":5: relay_packets_per_s: expected a number 1..100000\n"));
    EXPECT_NE(query_status(port).find("\nregion=US\n"), std::string::npos);
    p.host.send(p.server, encode_relay_send(p.host_session, 1, payload));
    EXPECT_TRUE(p.joiner.receive_type(MessageType::RelayDeliver));

    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
}

}  // namespace
}  // namespace quorvane::testing
