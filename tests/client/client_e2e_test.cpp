// The library through its C API and its socket layer against the real server
// binary on 127.0.0.1: host, list, join, game data both ways, refusals, leave.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/server_process.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

// One player as a game would run it: a socket, a client, and a record of all that came in. Network
// traffic moves when pump is called, so a player that is not pumped stands still, and some tests
// rely on that.
struct Player {
    qvc_socket* socket = nullptr;
    qvc_client* client = nullptr;
    std::vector<qvc_event> events;
    std::vector<std::pair<uint8_t, std::string>> data;
    std::vector<int> paths;

    explicit Player(uint16_t server_port) {
        // The socket comes first because port 0 lets the system choose, and the chosen port is
        // needed for the private endpoint below.
        socket = qvc_socket_open_at(LOOPBACK, 0);
        qvc_config config;
        qvc_config_init(&config);
        config.server = qvc_endpoint{LOOPBACK, server_port};
        config.game_version = 3;
        client = qvc_create(&config);
        // On the loopback the one private endpoint is the loopback one.
        const qvc_endpoint mine{LOOPBACK, qvc_socket_port(socket)};
        qvc_set_private_endpoints(client, &mine, 1);
    }
    ~Player() {
        // The client goes before its socket, as its goodbye still has to be sent through it.
        qvc_destroy(client);
        qvc_socket_close(socket);
    }
    // Moves datagrams between socket and client first, then empties the event and message queues
    // into the vectors. Nothing is ever removed from these, so a test can look for something that
    // arrived many rounds earlier.
    void pump() {
        qvc_socket_pump(socket, client, 5);
        qvc_event e;
        qvc_event_init(&e);
        while (qvc_next_event(client, &e) == QVC_OK) events.push_back(e);
        uint8_t buffer[512];
        qvc_message_info info{};
        info.size = sizeof info;
        // Stops at any result but QVC_OK. A message of more than 512 bytes would come back as
        // truncated and not be recorded, so the tests must keep theirs shorter.
        while (qvc_recv(client, &info, buffer, sizeof buffer) == QVC_OK) {
            data.emplace_back(info.from_slot, std::string(reinterpret_cast<char*>(buffer), info.message_size));
            // Grows in step with data: paths[i] tells how data[i] arrived.
            paths.push_back(info.path);
        }
    }
    // Returns the first event of the type, or null. The pointer leads into the events vector,
    // which may move when it grows, so it must not be used after another pump.
    const qvc_event* find(int type) const {
        for (const auto& e : events) {
            if (e.type == type) return &e;
        }
        return nullptr;
    }
};

// Pumps every player until `done` holds or 3 s pass.
template <typename F>
bool run_until(std::vector<Player*> players, F done) {
    // The limit counts rounds and not time: 600 rounds of 5 ms come to 3 s for one player.
    for (int i = 0; i < 600; ++i) {
        // Pumping comes before the check, so done always sees what this round brought in.
        for (Player* p : players) p->pump();
        if (done()) return true;
    }
    return false;
}

TEST(ClientEndToEnd, HostListJoinAndExchangeGameDataWithTheRealServer) {
    uint16_t port = 0;
    auto server = start_server({"--set", "region=EU"}, port);
    ASSERT_TRUE(server);
    Player host(port), guest(port);
    ASSERT_TRUE(host.socket && host.client && guest.socket && guest.client);

    qvc_room_settings s;
    qvc_room_settings_init(&s);
    s.max_players = 4;
    s.title = "evening match";
    s.map = "Dunes";
    ASSERT_EQ(qvc_host(host.client, &s, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host}, [&] { return host.find(QVC_EVENT_HOSTED) != nullptr; }));
    // Copied into a string because the event it comes from may move when later pumps add more.
    const std::string code = host.find(QVC_EVENT_HOSTED)->room_code;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_STREQ(host.find(QVC_EVENT_HOSTED)->region, "EU");

    ASSERT_EQ(qvc_list_rooms(guest.client, 0, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&guest}, [&] { return guest.find(QVC_EVENT_ROOM_LIST) != nullptr; }));
    uint16_t total = 0;
    ASSERT_EQ(qvc_room_list_size(guest.client, &total), 1u);
    EXPECT_EQ(total, 1);
    qvc_room_entry entry{};
    entry.size = sizeof entry;
    ASSERT_EQ(qvc_room_list_entry(guest.client, 0, &entry), QVC_OK);
    EXPECT_EQ(std::string(entry.room_code), code);
    EXPECT_STREQ(entry.title, "evening match");

    // The code typed with the region prefix, in lower case.
    Player stranger(port);
    ASSERT_EQ(qvc_join(guest.client, ("eu-" + code).c_str(), nullptr, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host, &guest}, [&] {
        // Both directions are checked, since each side finds its own path and one may be ready
        // before the other. The null endpoint means that only the kind of path is asked for.
        return qvc_path_to(guest.client, 0, nullptr) == QVC_PATH_DIRECT &&
               qvc_path_to(host.client, 1, nullptr) == QVC_PATH_DIRECT;
    }));
    EXPECT_EQ(qvc_my_slot(guest.client), 1);
    ASSERT_NE(host.find(QVC_EVENT_PLAYER_JOINED), nullptr);

    const char hello[] = "hello host";
    const char reply[] = "hello guest";
    // strlen leaves out the closing NUL, so the received bytes equal the text when they are
    // compared below.
    ASSERT_EQ(qvc_send(guest.client, 0, QVC_CHANNEL_UNRELIABLE, reinterpret_cast<const uint8_t*>(hello), strlen(hello), qvc_now_ms()), QVC_OK);
    // Sent to slot 255 and not to slot 1, and the guest is still expected to receive it.
    ASSERT_EQ(qvc_send(host.client, 255, QVC_CHANNEL_UNRELIABLE, reinterpret_cast<const uint8_t*>(reply), strlen(reply), qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host, &guest}, [&] { return !host.data.empty() && !guest.data.empty(); }));
    EXPECT_EQ(host.data[0], (std::pair<uint8_t, std::string>{1, hello}));
    EXPECT_EQ(guest.data[0], (std::pair<uint8_t, std::string>{0, reply}));

    // The host leaves its lobby: the room is gone and a new join finds nothing.
    ASSERT_EQ(qvc_leave(host.client, qvc_now_ms()), QVC_OK);
    // Gets the leave out to the server before the stranger asks. Without this pump it would still
    // wait in the client, and the room could still be found.
    host.pump();
    ASSERT_EQ(qvc_join(stranger.client, code.c_str(), nullptr, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&stranger}, [&] { return stranger.find(QVC_EVENT_REFUSED) != nullptr; }));
    EXPECT_EQ(stranger.find(QVC_EVENT_REFUSED)->error, QVC_ERR_REFUSED);
    EXPECT_EQ(stranger.find(QVC_EVENT_REFUSED)->refusal, QVC_REFUSAL_ROOM_NOT_FOUND);
}

// A game that frees its client in a room without leaving first: the goodbye
// still goes, through the socket that pumped it, and the host reports the
// player left well before it could have timed out.
TEST(ClientEndToEnd, AClientDestroyedInARoomIsSeenLeftNotTimedOut) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    Player host(port);
    // Held by pointer so that the guest can be destroyed in the middle of the test.
    auto guest = std::make_unique<Player>(port);
    qvc_room_settings s;
    qvc_room_settings_init(&s);
    s.max_players = 4;
    ASSERT_EQ(qvc_host(host.client, &s, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host}, [&] { return host.find(QVC_EVENT_HOSTED) != nullptr; }));
    ASSERT_EQ(qvc_join(guest->client, host.find(QVC_EVENT_HOSTED)->room_code, nullptr, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host, guest.get()}, [&] {
        return qvc_path_to(host.client, 1, nullptr) == QVC_PATH_DIRECT &&
               qvc_path_to(guest->client, 0, nullptr) == QVC_PATH_DIRECT;
    }));
    // Read before the guest is destroyed, so the time that takes counts as well.
    const uint64_t gone_at = qvc_now_ms();
    guest.reset();  // qvc_destroy, then qvc_socket_close
    const qvc_event* left = nullptr;
    // The assignment inside the condition keeps the event for the checks below; host is not pumped
    // again, so the pointer stays good.
    ASSERT_TRUE(run_until({&host}, [&] { return (left = host.find(QVC_EVENT_PLAYER_LEFT)) != nullptr; }));
    EXPECT_EQ(left->slot, 1);
    EXPECT_EQ(left->reason, QVC_LEFT_LEFT);
    EXPECT_LT(qvc_now_ms() - gone_at, 2500u) << "seen at once, not after the timeout";

    // A socket closed before its client: the client is freed without it.
    Player late(port);
    // Lets the client use the socket once before it is closed underneath it.
    late.pump();
    qvc_socket_close(late.socket);
    // Cleared so that the destructor does not close the same socket a second time.
    late.socket = nullptr;
}

TEST(ClientEndToEnd, UntilAPathIsPunchedGameDataGoesThroughTheRealRelay) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    Player host(port), guest(port);
    qvc_room_settings s;
    qvc_room_settings_init(&s);
    s.max_players = 2;
    ASSERT_EQ(qvc_host(host.client, &s, qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host}, [&] { return host.find(QVC_EVENT_HOSTED) != nullptr; }));
    ASSERT_EQ(qvc_join(guest.client, host.find(QVC_EVENT_HOSTED)->room_code, nullptr, qvc_now_ms()), QVC_OK);
    // Only the guest is pumped here. The host stands still and cannot answer the guest's probes,
    // so no direct path can form before the check on the next line.
    ASSERT_TRUE(run_until({&guest}, [&] { return guest.find(QVC_EVENT_JOINED) != nullptr; }));
    ASSERT_EQ(qvc_path_to(guest.client, 0, nullptr), QVC_PATH_NONE);
    const char text[] = "via relay";
    ASSERT_EQ(qvc_send(guest.client, 0, QVC_CHANNEL_UNRELIABLE, reinterpret_cast<const uint8_t*>(text), strlen(text), qvc_now_ms()), QVC_OK);
    ASSERT_TRUE(run_until({&host, &guest}, [&] { return !host.data.empty(); }));
    EXPECT_EQ(host.data[0], (std::pair<uint8_t, std::string>{1, text}));
    // The message was sent while there was no path, so it must have come by relay even if a direct
    // path opens while both players are pumped.
    EXPECT_EQ(host.paths[0], QVC_PATH_RELAY);
}

}  // namespace
}  // namespace quorvane::testing
