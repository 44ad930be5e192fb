// The C API's own promises: every function checks its arguments, the sized
// structs, versions, the password as text, and randomness of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/peer_session.hpp"
#include "protocol/peer_wire.hpp"
#include "link_fixture.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

// Addresses are plain numbers with the first octet in the top byte, the same form that the resolve
// test at the end checks.
constexpr qvc_endpoint SERVER{0x0A000001, 47200};
constexpr qvc_endpoint HOST{0xCB007106, 40000};
constexpr uint64_t ROOM_ID = 0x1234567890ABCDEFull;

// The common starting point: a test changes one field of it, so a refusal can be put down to that
// field. qvc_config_init has to run first, because it fills in size and the defaults and the
// fields set here must come after it.
qvc_config valid_config() {
    qvc_config c;
    qvc_config_init(&c);
    c.server = SERVER;
    c.game_version = 7;
    return c;
}

// A fixed seed, so the host's keys start from the same input on every run.
std::array<uint8_t, client::KEY_SEED_SIZE> host_seed() {
    std::array<uint8_t, client::KEY_SEED_SIZE> s{};
    s.fill(7);
    return s;
}

// Holds one client and also plays the server and the host it talks to. No socket is involved: what
// the client wants to send is fetched with qvc_next_datagram, what it should hear is handed to
// qvc_receive, and the time is just a number passed to each call. Nothing happens between calls,
// so the tests do not depend on real time.
struct Client {
    qvc_client* c = nullptr;
    // The host's side of the pair, with real keys.
    client::RoomKeys host_keys{host_seed()};
    // The room and the slots 0 and 1 must match those that join_room puts into the join reply and
    // the host's hello.
    client::PeerSession host{ROOM_ID, 0, 1, ""};
    explicit Client(const qvc_config& config = valid_config()) : c(qvc_create(&config)) {}
    // A copy would hold the same handle, and both destructors would destroy it.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { qvc_destroy(c); }
    // Takes out every queued datagram in order; the null last argument means the TTL is not
    // wanted. The loop ends on any result but QVC_OK, so a datagram of more than 2048 bytes would
    // end it early and stay queued.
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buffer[2048];
        qvc_endpoint to{};
        size_t size = 0;
        while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, nullptr) == QVC_OK) {
            out.emplace_back(buffer, buffer + size);
        }
        return out;
    }
    // Into room ABCDEF as slot 1, with the host at HOST.
    void join_room() {
        // An ASSERT in a helper returns from the helper only. A failure here marks the test as
        // failed, but the calling test still runs on.
        ASSERT_EQ(qvc_join(c, "ABCDEF", nullptr, 1000), QVC_OK);
        JoinReply r;
        r.room_code = "ABCDEF";
        r.slot = 1;
        r.room_id = ROOM_ID;
        r.your_endpoint = Endpoint{0xCB00710A, 40000};
        r.host_endpoint = Endpoint{HOST.address, HOST.port};
        const auto bytes = encode_join_reply(r);
        // Handed in as coming from SERVER, the address in the client's config, at the same time
        // 1000 as the join.
        ASSERT_EQ(qvc_receive(c, SERVER, bytes.data(), bytes.size(), 1000), QVC_OK);
        // The keys: the client's hello to the host, the host's hello and a
        // sealed keep-alive back through the relay.
        for (const auto& d : drain()) {
            // The client may have queued other datagrams besides the hello. Only relay sends carry
            // a payload to look into, and decode_hello gives nothing for a payload that is no
            // hello.
            if (peek_message_type(d) != MessageType::RelaySend) continue;
            if (const auto h = decode_hello(decode_relay_send(d)->payload)) host.set_peer_key(host_keys, h->public_key);
        }
        // Sealing the keep-alive below needs the keys, so the client's hello must have been found
        // by now.
        ASSERT_TRUE(host.has_keys());
        PeerHello h;
        h.from_slot = 0;
        h.to_slot = 1;
        h.room_id = ROOM_ID;
        h.public_key = host_keys.public_key();
        const auto hello = encode_hello(h);
        // The order matters: the hello brings the public key that the client needs before it can
        // open anything the host has sealed.
        for (const auto& delivery : {encode_relay_deliver(0, std::vector<uint8_t>(hello.begin(), hello.end())),
                                     encode_relay_deliver(0, host.seal(SealedKind::keepalive, {}))}) {
            ASSERT_EQ(qvc_receive(c, SERVER, delivery.data(), delivery.size(), 1000), QVC_OK);
        }
        // Throws away what the handshake queued, datagrams here and events below, so that a test
        // starts with both queues empty.
        drain();
        qvc_event e;
        qvc_event_init(&e);
        while (qvc_next_event(c, &e) == QVC_OK) {
        }
    }
    // Game data from the host, straight from its endpoint.
    void data_from_host(size_t size, uint8_t fill) {
        // Raising the counter first numbers the packets 1, 2, 3 and so on, so no two calls on one
        // client send the same number.
        const auto d = host.seal(SealedKind::data, link_packet(++packets, std::vector<uint8_t>(size, fill)));
        // The source is HOST rather than SERVER, which is why a message sent this way is reported
        // with QVC_PATH_DIRECT.
        ASSERT_EQ(qvc_receive(c, HOST, d.data(), d.size(), 1000), QVC_OK);
    }
    uint32_t packets = 0;
};

// Runs a table of calls on one client, most with a single argument or value wrong. The rows share
// that client and depend on each other: the "in no room" rows need every host and join row to have
// been refused, and the "nothing" rows need the earlier calls to have queued no datagram, event or
// message.
TEST(ClientCApi, EveryFunctionRefusesNullHandlesBuffersAndValuesOutOfRange) {
    Client k;
    ASSERT_NE(k.c, nullptr);
    qvc_client* c = k.c;
    uint8_t buffer[64] = {};
    qvc_endpoint ep{};
    size_t size = 0;
    qvc_event event;
    qvc_event_init(&event);
    qvc_event small_event = event;
    // One byte short is the closest size that must still be refused.
    small_event.size = sizeof(qvc_event) - 1;
    qvc_room_settings settings;
    qvc_room_settings_init(&settings);
    // For these structs the size is set by hand. It must be right here, or a row that tests some
    // other argument would be refused for the size instead.
    qvc_room_entry entry{};
    entry.size = sizeof entry;
    qvc_message_info info{};
    info.size = sizeof info;
    qvc_link_stats link{};
    link.size = sizeof link;
    qvc_client_stats stats{};
    stats.size = sizeof stats;
    qvc_simulator sim{};
    sim.size = sizeof sim;
    // Works on a copy, so a change made for one row cannot leak into the next. It returns the
    // result of qvc_host, which becomes the result of the row.
    const auto with = [&](auto change) {
        qvc_room_settings s = settings;
        change(s);
        return qvc_host(c, &s, 0);
    };
    // Lives outside the table because the rows refer to it and read its characters only when they
    // run.
    const std::string long_password(257, 'p');

    // The std::function puts the call off until the loop below, where a failure can be reported
    // with the row's name.
    struct Row {
        const char* call;
        std::function<int()> run;
        int expected;
    };
    // The lambdas capture by reference and see the live variables. A row that needs a wrong size
    // therefore changes a copy, such as the link stats with size 8, and the rows after it still
    // find the right size.
    const Row rows[] = {
        {"set_private_endpoints(NULL)", [&] { return qvc_set_private_endpoints(nullptr, &ep, 1); }, QVC_ERR_BAD_ARGUMENT},
        {"set_private_endpoints(list NULL)", [&] { return qvc_set_private_endpoints(c, nullptr, 1); }, QVC_ERR_BAD_ARGUMENT},
        {"set_private_endpoints(none)", [&] { return qvc_set_private_endpoints(c, nullptr, 0); }, QVC_OK},
        {"host(NULL)", [&] { return qvc_host(nullptr, &settings, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"host(settings NULL)", [&] { return qvc_host(c, nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"host(size small)", [&] { return with([](auto& s) { s.size -= 1; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(size 0)", [&] { return with([](auto& s) { s.size = 0; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(1 player)", [&] { return with([](auto& s) { s.max_players = 1; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(17 players)", [&] { return with([](auto& s) { s.max_players = 17; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(count over max)", [&] { return with([](auto& s) { s.player_count = 9; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(mode 3)", [&] { return with([](auto& s) { s.mode = 3; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(unknown flag)", [&] { return with([](auto& s) { s.flags = 0x08; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(9 houses)", [&] { return with([&](auto& s) { s.houses = buffer; s.house_count = 9; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(houses NULL)", [&] { return with([](auto& s) { s.house_count = 1; }); }, QVC_ERR_BAD_ARGUMENT},
        {"host(password too long)", [&] { return with([&](auto& s) { s.password = long_password.c_str(); }); },
         QVC_ERR_BAD_ARGUMENT},
        {"join(NULL)", [&] { return qvc_join(nullptr, "ABCDEF", nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"join(code NULL)", [&] { return qvc_join(c, nullptr, nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"join(code empty)", [&] { return qvc_join(c, "", nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"join(code too long)", [&] { return qvc_join(c, "EU-ABCDEF-GHJKLMN", nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"join(password too long)", [&] { return qvc_join(c, "ABCDEF", long_password.c_str(), 0); }, QVC_ERR_BAD_ARGUMENT},
        {"leave(NULL)", [&] { return qvc_leave(nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"leave(in no room)", [&] { return qvc_leave(c, 0); }, QVC_ERR_NOT_IN_ROOM},
        {"reannounce(NULL)", [&] { return qvc_reannounce(nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"list_rooms(NULL)", [&] { return qvc_list_rooms(nullptr, 0, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"room_list_entry(NULL)", [&] { return qvc_room_list_entry(nullptr, 0, &entry); }, QVC_ERR_BAD_ARGUMENT},
        {"room_list_entry(entry NULL)", [&] { return qvc_room_list_entry(c, 0, nullptr); }, QVC_ERR_BAD_ARGUMENT},
        {"room_list_entry(past the end)", [&] { return qvc_room_list_entry(c, 0, &entry); }, QVC_ERR_BAD_ARGUMENT},
        {"room_list_entry(size small)",
         [&] { qvc_room_entry e = entry; e.size = 4; return qvc_room_list_entry(c, 0, &e); }, QVC_ERR_BAD_ARGUMENT},
        {"receive(NULL)", [&] { return qvc_receive(nullptr, SERVER, buffer, 1, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"receive(data NULL)", [&] { return qvc_receive(c, SERVER, nullptr, 5, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"receive(empty)", [&] { return qvc_receive(c, SERVER, nullptr, 0, 0); }, QVC_OK},
        {"next_datagram(NULL)", [&] { return qvc_next_datagram(nullptr, &ep, buffer, 64, &size, nullptr); },
         QVC_ERR_BAD_ARGUMENT},
        {"next_datagram(to NULL)", [&] { return qvc_next_datagram(c, nullptr, buffer, 64, &size, nullptr); },
         QVC_ERR_BAD_ARGUMENT},
        {"next_datagram(size NULL)", [&] { return qvc_next_datagram(c, &ep, buffer, 64, nullptr, nullptr); },
         QVC_ERR_BAD_ARGUMENT},
        {"next_datagram(buffer NULL)", [&] { return qvc_next_datagram(c, &ep, nullptr, 64, &size, nullptr); },
         QVC_ERR_BAD_ARGUMENT},
        {"next_datagram(nothing)", [&] { return qvc_next_datagram(c, &ep, buffer, 64, &size, nullptr); },
         QVC_ERR_NOTHING},
        {"next_event(NULL)", [&] { return qvc_next_event(nullptr, &event); }, QVC_ERR_BAD_ARGUMENT},
        {"next_event(event NULL)", [&] { return qvc_next_event(c, nullptr); }, QVC_ERR_BAD_ARGUMENT},
        {"next_event(size small)", [&] { return qvc_next_event(c, &small_event); }, QVC_ERR_BAD_ARGUMENT},
        {"next_event(nothing)", [&] { return qvc_next_event(c, &event); }, QVC_ERR_NOTHING},
        {"send(NULL)", [&] { return qvc_send(nullptr, 0, 0, buffer, 1, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"send(data NULL)", [&] { return qvc_send(c, 0, 0, nullptr, 1, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"send(channel 8)", [&] { return qvc_send(c, 0, QVC_MAX_CHANNELS, buffer, 1, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"send(in no room)", [&] { return qvc_send(c, 0, 0, buffer, 1, 0); }, QVC_ERR_NOT_IN_ROOM},
        {"recv(NULL)", [&] { return qvc_recv(nullptr, &info, buffer, 64); }, QVC_ERR_BAD_ARGUMENT},
        {"recv(info NULL)", [&] { return qvc_recv(c, nullptr, buffer, 64); }, QVC_ERR_BAD_ARGUMENT},
        {"recv(info small)", [&] { qvc_message_info i = info; i.size = 1; return qvc_recv(c, &i, buffer, 64); },
         QVC_ERR_BAD_ARGUMENT},
        {"recv(buffer NULL)", [&] { return qvc_recv(c, &info, nullptr, 64); }, QVC_ERR_BAD_ARGUMENT},
        {"recv(nothing)", [&] { return qvc_recv(c, &info, buffer, 64); }, QVC_ERR_NOTHING},
        {"path_to(NULL)", [&] { return qvc_path_to(nullptr, 0, &ep); }, QVC_ERR_BAD_ARGUMENT},
        {"path_to(in no room)", [&] { return qvc_path_to(c, 0, &ep); }, QVC_ERR_NOT_IN_ROOM},
        {"my_slot(NULL)", [&] { return qvc_my_slot(nullptr); }, QVC_ERR_BAD_ARGUMENT},
        {"my_slot(in no room)", [&] { return qvc_my_slot(c); }, QVC_ERR_NOT_IN_ROOM},
        {"link_stats_get(NULL)", [&] { return qvc_link_stats_get(nullptr, 0, &link); }, QVC_ERR_BAD_ARGUMENT},
        {"link_stats_get(stats NULL)", [&] { return qvc_link_stats_get(c, 0, nullptr); }, QVC_ERR_BAD_ARGUMENT},
        {"link_stats_get(size small)",
         [&] { qvc_link_stats l = link; l.size = 8; return qvc_link_stats_get(c, 0, &l); }, QVC_ERR_BAD_ARGUMENT},
        {"link_stats_get(in no room)", [&] { return qvc_link_stats_get(c, 0, &link); }, QVC_ERR_NOT_IN_ROOM},
        {"client_stats_get(NULL)", [&] { return qvc_client_stats_get(nullptr, &stats); }, QVC_ERR_BAD_ARGUMENT},
        {"client_stats_get(stats NULL)", [&] { return qvc_client_stats_get(c, nullptr); }, QVC_ERR_BAD_ARGUMENT},
        {"client_stats_get(size small)",
         [&] { qvc_client_stats s = stats; s.size = 8; return qvc_client_stats_get(c, &s); }, QVC_ERR_BAD_ARGUMENT},
        {"set_simulator(NULL)", [&] { return qvc_set_simulator(nullptr, &sim); }, QVC_ERR_BAD_ARGUMENT},
        {"set_simulator(size small)", [&] { qvc_simulator s = sim; s.size = 4; return qvc_set_simulator(c, &s); },
         QVC_ERR_BAD_ARGUMENT},
        {"set_simulator(off)", [&] { return qvc_set_simulator(c, nullptr); }, QVC_OK},
        {"socket_pump(NULL, NULL)", [&] { return qvc_socket_pump(nullptr, nullptr, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"socket_pump(socket NULL)", [&] { return qvc_socket_pump(nullptr, c, 0); }, QVC_ERR_BAD_ARGUMENT},
        {"resolve(NULL)", [&] { return qvc_resolve(nullptr, &ep); }, QVC_ERR_BAD_ARGUMENT},
        {"resolve(endpoint NULL)", [&] { return qvc_resolve("127.0.0.1", nullptr); }, QVC_ERR_BAD_ARGUMENT},
    };
    // EXPECT lets the loop go on, so one wrong row does not hide the others.
    for (const Row& row : rows) EXPECT_EQ(row.run(), row.expected) << row.call;

    // The functions that return a value rather than an error give their neutral one.
    EXPECT_EQ(qvc_poll(nullptr, 1234), 1234u);
    // Starts at 77 so that the 0 checked below can only have been written by the call.
    uint16_t total = 77;
    EXPECT_EQ(qvc_room_list_size(nullptr, &total), 0u);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(qvc_room_list_size(c, nullptr), 0u);
    EXPECT_EQ(qvc_peek_message_size(nullptr), 0u);
    EXPECT_EQ(qvc_socket_port(nullptr), 0);
    EXPECT_EQ(qvc_socket_local_endpoints(nullptr, &ep, 1), 0u);
    EXPECT_EQ(qvc_password_hash(nullptr), 0u);
    EXPECT_EQ(qvc_password_hash(""), 0u);
    // These calls return nothing to compare. The test is that each one takes a null and comes
    // back.
    qvc_destroy(nullptr);
    qvc_socket_close(nullptr);
    qvc_config_init(nullptr);
    qvc_room_settings_init(nullptr);
    qvc_event_init(nullptr);
    // A real socket, so that the null client or the null list is the only thing wrong in the two
    // calls that follow.
    qvc_socket* s = qvc_socket_open_at(0x7F000001, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qvc_socket_pump(s, nullptr, 0), QVC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(qvc_socket_local_endpoints(s, nullptr, 4), 0u);
    qvc_socket_close(s);
    // After all that the client still works.
    EXPECT_EQ(qvc_join(c, "ABCDEF", nullptr, 0), QVC_OK);
    // A null buffer is fine when its capacity is 0, as this only asks for the size. The table's
    // row with a null buffer and a capacity of 64 expects a bad argument instead.
    EXPECT_EQ(qvc_next_datagram(c, &ep, nullptr, 0, &size, nullptr), QVC_ERR_BUFFER_TOO_SMALL) << "asks the size";
    EXPECT_GT(size, 0u);
    EXPECT_EQ(qvc_list_rooms(c, 0, 0), QVC_OK);
    // No reply to the first request has been handed in, so it is still open when the second one is
    // made.
    EXPECT_EQ(qvc_list_rooms(c, 0, 0), QVC_ERR_BUSY) << "one list request at a time";
}

TEST(ClientCApi, ASocketBoundToOneAddressReportsThatAddressAlone) {
    // Bound to loopback, the socket is reachable there and nowhere else: the
    // machine's other addresses would send the players' probes astray.
    qvc_socket* s = qvc_socket_open_at(0x7F000001, 0);
    ASSERT_NE(s, nullptr);
    qvc_endpoint mine[4] = {};
    // There is room for four endpoints, so a count of 1 shows that the others were left out and
    // not cut off by the array.
    ASSERT_EQ(qvc_socket_local_endpoints(s, mine, 4), 1u);
    EXPECT_EQ(mine[0].address, 0x7F000001u);
    // The socket was opened on port 0, which lets the system choose, so the port must be asked for
    // and cannot be written down here.
    EXPECT_EQ(mine[0].port, qvc_socket_port(s));
    qvc_socket_close(s);
    qvc_socket* any = qvc_socket_open(0);
    ASSERT_NE(any, nullptr);
    const size_t n = qvc_socket_local_endpoints(any, mine, 4);
    // The count may be 0 on a machine with only a loopback address; the loop then checks nothing
    // and the test still passes.
    for (size_t i = 0; i < n; ++i) {
        // The top byte is the first octet: 0x7F000001 >> 24 is 127.
        EXPECT_NE(mine[i].address >> 24, 127u) << "loopback is left out of an unbound socket's";
        EXPECT_EQ(mine[i].port, qvc_socket_port(any));
    }
    qvc_socket_close(any);
}

TEST(ClientCApi, CreationRefusesConfigurationsThatCannotWork) {
    EXPECT_EQ(qvc_create(nullptr), nullptr);
    struct Row {
        const char* what;
        // Applied to a fresh valid config for each row, so the changes never add up.
        std::function<void(qvc_config&)> change;
    };
    const Row rows[] = {
        {"no size", [](qvc_config& c) { c.size = 0; }},
        {"size of an older struct", [](qvc_config& c) { c.size = sizeof(qvc_config) - 1; }},
        {"no server address", [](qvc_config& c) { c.server.address = 0; }},
        {"no server port", [](qvc_config& c) { c.server.port = 0; }},
        {"keep-alive past the server's limit", [](qvc_config& c) { c.server_keepalive_ms = 60000; }},
        {"keep-alive 0", [](qvc_config& c) { c.server_keepalive_ms = 0; }},
        {"no relay rate", [](qvc_config& c) { c.relay_kbps = 0; }},
        {"relay datagram over UDP's", [](qvc_config& c) { c.relay_max_packet = 65508; }},
        {"event queue of 1", [](qvc_config& c) { c.event_queue = 1; }},
        {"tiny receive queue", [](qvc_config& c) { c.receive_queue_bytes = 100; }},
        {"tiny send queue", [](qvc_config& c) { c.send_queue_bytes = 100; }},
        {"unknown channel kind", [](qvc_config& c) { c.channel_kind[5] = 3; }},
        {"peer keep-alive as long as the peer timeout", [](qvc_config& c) { c.peer_keepalive_ms = c.peer_timeout_ms; }},
        {"peer timeout below two keep-alives", [](qvc_config& c) {
             // Two keep-alives take 20000 ms, so 19999 is one millisecond too short. The config
             // named shortest below sits exactly on the limit, with 2000 ms for two keep-alives of
             // 1000 ms.
             c.peer_keepalive_ms = 10000;
             c.peer_timeout_ms = 19999;
         }},
    };
    for (const Row& row : rows) {
        qvc_config c = valid_config();
        row.change(c);
        qvc_client* client = qvc_create(&c);
        EXPECT_EQ(client, nullptr) << row.what;
        // Does nothing for the expected null, but frees the client if one was created after all.
        qvc_destroy(client);
    }
    // The defaults are the documented ones, and a struct from a newer header (larger) is taken.
    qvc_config c = valid_config();
    EXPECT_EQ(c.size, sizeof(qvc_config));
    EXPECT_EQ(c.server_keepalive_ms, 15000u);
    EXPECT_EQ(c.event_queue, 1024u);
    // 4u << 20 is 4194304 bytes, and the send queue's 2u << 20 is half of that, 2097152.
    EXPECT_EQ(c.receive_queue_bytes, 4u << 20);
    EXPECT_EQ(c.send_queue_bytes, 2u << 20);
    EXPECT_EQ(c.channel_kind[QVC_CHANNEL_SEQUENCED], QVC_KIND_SEQUENCED);
    EXPECT_EQ(c.channel_kind[QVC_CHANNEL_BULK], QVC_KIND_RELIABLE);
    qvc_config shortest = c;  // two keep-alives to a timeout is enough
    shortest.peer_keepalive_ms = 1000;
    shortest.peer_timeout_ms = 2000;
    qvc_client* fits = qvc_create(&shortest);
    EXPECT_NE(fits, nullptr);
    qvc_destroy(fits);
    // Only the number grows; no 16 extra bytes lie behind the struct. qvc_create must accept the
    // larger size without reading beyond the fields it knows.
    c.size += 16;
    qvc_client* client = qvc_create(&c);
    EXPECT_NE(client, nullptr);
    qvc_destroy(client);
}

TEST(ClientCApi, InARoomSlotsAndChannelsAreChecked) {
    Client k;
    k.join_room();
    EXPECT_EQ(qvc_my_slot(k.c), 1);
    // Preset to 1 so that the address 0 checked below shows that the call cleared it.
    qvc_endpoint ep{1, 1};
    EXPECT_EQ(qvc_path_to(k.c, 0, &ep), QVC_PATH_NONE);
    EXPECT_EQ(ep.address, 0u) << "no endpoint while punching";
    EXPECT_EQ(qvc_path_to(k.c, 5, &ep), QVC_ERR_NO_SUCH_PLAYER);
    EXPECT_EQ(qvc_path_to(k.c, 1, &ep), QVC_ERR_NO_SUCH_PLAYER) << "ourselves";
    qvc_link_stats link{};
    link.size = sizeof link;
    EXPECT_EQ(qvc_link_stats_get(k.c, 5, &link), QVC_ERR_NO_SUCH_PLAYER);
    // An ASSERT, because the checks below read fields that mean something only if the call
    // succeeded.
    ASSERT_EQ(qvc_link_stats_get(k.c, 0, &link), QVC_OK);
    EXPECT_EQ(link.path, QVC_PATH_NONE);
    EXPECT_GT(link.datagrams_sent, 0u) << "the probes";
    const std::vector<uint8_t> small(10, 1);
    // 16384 - 15 + 1 is 16370 bytes. The rows below expect this size to be refused on the
    // unreliable channel but taken on the bulk one.
    const std::vector<uint8_t> big(16384 - 15 + 1, 1);
    struct Row { uint8_t slot, channel; const std::vector<uint8_t>* data; int expected; };
    // Each refusal has a neighbour that is accepted: slot 5 is refused while 0 and 255 are taken,
    // and channel 8 is refused while 7, the highest valid one, is taken.
    const Row rows[] = {
        {0, QVC_CHANNEL_UNRELIABLE, &small, QVC_OK},
        {255, QVC_CHANNEL_UNRELIABLE, &small, QVC_OK},
        {5, QVC_CHANNEL_UNRELIABLE, &small, QVC_ERR_NO_SUCH_PLAYER},
        {0, QVC_CHANNEL_UNRELIABLE, &big, QVC_ERR_TOO_LARGE},
        {0, QVC_CHANNEL_RELIABLE, &small, QVC_OK},
        {0, QVC_CHANNEL_BULK, &big, QVC_OK},
        {0, 7, &small, QVC_OK},
        {0, 8, &small, QVC_ERR_BAD_ARGUMENT},
        {0, 255, &small, QVC_ERR_BAD_ARGUMENT},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qvc_send(k.c, r.slot, r.channel, r.data->data(), r.data->size(), 1000), r.expected)
            << int(r.slot) << " " << int(r.channel) << " " << r.data->size();
    }
    // Texts exist for every number, known or not.
    for (int v = -100; v <= 300; ++v) {
        // An ASSERT stops at the first null; an EXPECT could repeat the same failure for each of
        // the 401 values.
        ASSERT_NE(qvc_error_text(v), nullptr);
        ASSERT_NE(qvc_refusal_text(v), nullptr);
    }
}

TEST(ClientCApi, VersionsAgreeWithTheHeader) {
    // The function answers for the library that was linked and the macro for the header this test
    // was compiled with, so a mismatched pair shows up here.
    EXPECT_EQ(qvc_version(), static_cast<uint32_t>(QVC_VERSION));
    // The major version sits in the bits from 16 up, so shifting the rest away must leave it
    // alone.
    EXPECT_EQ(qvc_version() >> 16, static_cast<uint32_t>(QVC_VERSION_MAJOR));
    const std::string header_text = std::to_string(QVC_VERSION_MAJOR) + "." + std::to_string(QVC_VERSION_MINOR) +
                                    "." + std::to_string(QVC_VERSION_PATCH);
    // Made a std::string so that the characters are compared and not two pointers.
    EXPECT_EQ(std::string(qvc_version_text()), header_text);
}

TEST(ClientCApi, ATooSmallBufferLeavesTheDatagramQueued) {
    Client k;
    uint8_t buffer[64];
    qvc_endpoint to{};
    size_t size = 0;
    // Preset to -1 so that the 0 checked below must have been written by the call.
    int ttl = -1;
    ASSERT_EQ(qvc_join(k.c, "ABCDEF", nullptr, 0), QVC_OK);
    // The buffer has 64 bytes but the call is told 10, which forces the refusal without a second
    // buffer.
    EXPECT_EQ(qvc_next_datagram(k.c, &to, buffer, 10, &size, &ttl), QVC_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(size, 10u) << "the size needed is reported";
    // Kept aside because the next call writes size again.
    const size_t needed = size;
    ASSERT_EQ(qvc_next_datagram(k.c, &to, buffer, sizeof buffer, &size, &ttl), QVC_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(to.port, 47200);
    EXPECT_EQ(ttl, 0);
    // Only the first six bytes are compared; the rest of the datagram is left open.
    EXPECT_EQ(std::memcmp(buffer, "QVNR\x03\x01", 6), 0);
    // Once handed over in full the datagram is gone, so the same buffer now finds nothing.
    EXPECT_EQ(qvc_next_datagram(k.c, &to, buffer, sizeof buffer, &size, &ttl), QVC_ERR_NOTHING);
}

// Messages follow a different rule from datagrams: a datagram that does not fit stays queued,
// while a message that does not fit is cut and removed. Otherwise a game with a fixed buffer would
// meet the same large message on every call and never get past it.
TEST(ClientCApi, ReceivingNeverWedgesOnASmallBuffer) {
    Client k;
    k.join_room();
    k.data_from_host(1100, 0xAA);
    k.data_from_host(3, 0xBB);
    ASSERT_EQ(qvc_peek_message_size(k.c), 1100u);
    // The calls are told of 16 bytes at first; the four behind them are a guard. All are filled
    // with 0x11, which differs from the 0xAA of the message, so a write past index 15 would show
    // at index 16.
    uint8_t buffer[16 + 4];
    std::memset(buffer, 0x11, sizeof buffer);
    qvc_message_info info{};
    info.size = sizeof info;
    // Taken all the same, cut to the buffer: the next message comes next.
    EXPECT_EQ(qvc_recv(k.c, &info, buffer, 16), QVC_ERR_TRUNCATED);
    // The full size is reported even though only 16 bytes were copied, so the caller can tell how
    // much was lost.
    EXPECT_EQ(info.message_size, 1100u);
    EXPECT_EQ(info.from_slot, 0);
    EXPECT_EQ(info.path, QVC_PATH_DIRECT);
    EXPECT_EQ(buffer[15], 0xAA);
    EXPECT_EQ(buffer[16], 0x11) << "nothing written past capacity";
    // The size of the second message shows that the cut one has left the queue.
    EXPECT_EQ(qvc_peek_message_size(k.c), 3u);
    EXPECT_EQ(qvc_recv(k.c, &info, buffer, sizeof buffer), QVC_OK);
    EXPECT_EQ(info.message_size, 3u);
    EXPECT_EQ(buffer[0], 0xBB);
    EXPECT_EQ(qvc_recv(k.c, &info, buffer, sizeof buffer), QVC_ERR_NOTHING);
    EXPECT_EQ(qvc_peek_message_size(k.c), 0u);
}

TEST(ClientCApi, SizedStructsAreWrittenNoFurtherThanTheirSize) {
    Client k;
    ASSERT_EQ(qvc_join(k.c, "ABCDEF", nullptr, 0), QVC_OK);
    // The times are 100000, 110000, 120000 and 130000. Four polls ten seconds apart, with no reply
    // handed in, are enough for the client to give up on the join.
    for (int i = 0; i < 4; ++i) qvc_poll(k.c, 100000 + i * 10000);  // unanswered: NO_ANSWER
    // A game built against this header passes its size; whatever lies after is the game's.
    struct {
        qvc_event event;
        uint8_t after[32];
    } space;
    // The fill must come before size is set, or it would overwrite it. A byte after the event that
    // is no longer 0x5A then shows a write beyond the stated size.
    std::memset(&space, 0x5A, sizeof space);
    space.event.size = sizeof(qvc_event);
    ASSERT_EQ(qvc_next_event(k.c, &space.event), QVC_OK);
    EXPECT_EQ(space.event.type, QVC_EVENT_NO_ANSWER);
    EXPECT_EQ(space.event.error, QVC_ERR_NO_ANSWER);
    EXPECT_EQ(space.event.request, QVC_REQUEST_JOIN);
    EXPECT_EQ(space.event.size, sizeof(qvc_event));
    for (uint8_t b : space.after) ASSERT_EQ(b, 0x5A);
}

TEST(ClientCApi, RoomPasswordsAreTextHashedTheSameWayInEveryGame) {
    // Fixed for good: a game built on any version must compute these.
    EXPECT_EQ(qvc_password_hash("secret"), qvc_password_hash("secret"));
    EXPECT_NE(qvc_password_hash("secret"), qvc_password_hash("Secret"));
    EXPECT_NE(qvc_password_hash("secret"), 0u);
    // The comparisons above would still hold if the hash were changed as a whole. Only fixed
    // values like this one notice that two builds no longer agree.
    EXPECT_EQ(qvc_password_hash("secret"), 0x77BA474D67495D55ull);
    // Covers bytes above 0x7F, which a signed char turns negative; the hash must not depend on how
    // a compiler treats char.
    EXPECT_EQ(qvc_password_hash("m\xC3\xB6we"), 0x4237826E5B270FF8ull);

    Client host, guest;
    qvc_room_settings s;
    qvc_room_settings_init(&s);
    s.password = "m\xC3\xB6we";
    s.flags = 0x05;  // the library sets the password flag itself
    ASSERT_EQ(qvc_host(host.c, &s, 0), QVC_OK);
    const HostRoom hosted = *decode_host_room(host.drain().at(0));
    // The game set 0x05 and the password adds the bit 0x02, which gives 0x07.
    EXPECT_EQ(hosted.flags, 0x07);
    EXPECT_EQ(hosted.password_hash, qvc_password_hash("m\xC3\xB6we"));
    ASSERT_EQ(qvc_join(guest.c, "ABCDEF", "m\xC3\xB6we", 0), QVC_OK);
    // Host and guest each hash the text on their own, and the two values on the wire must be equal
    // for the password to match.
    EXPECT_EQ(decode_join_room(guest.drain().at(0))->password_hash, hosted.password_hash);

    // No password: no flag, hash 0, whatever the game put in flags.
    s.password = "";
    s.flags = 0x07;
    // A fresh client, because the first one already has its own hosting under way.
    Client open;
    ASSERT_EQ(qvc_host(open.c, &s, 0), QVC_OK);
    const HostRoom plain = *decode_host_room(open.drain().at(0));
    // Here the game sets 0x07 itself and the bit 0x02 is taken out again, leaving 0x05.
    EXPECT_EQ(plain.flags, 0x05);
    EXPECT_EQ(plain.password_hash, 0u);
}

TEST(ClientCApi, TwoClientsInOneProcessNeverShareSessions) {
    std::set<uint64_t> sessions;
    // Builds the eight clients in place, which works although Client cannot be copied. All of them
    // are alive together with the same config and join at the same time 0, so none of these can be
    // what tells their sessions apart.
    std::vector<Client> clients(8);
    for (auto& k : clients) {
        ASSERT_EQ(qvc_join(k.c, "ABCDEF", nullptr, 0), QVC_OK);
        sessions.insert(decode_join_room(k.drain().at(0))->session);
    }
    // A set drops duplicates, so a single shared session would make it smaller than the eight
    // clients.
    EXPECT_EQ(sessions.size(), clients.size());
    EXPECT_FALSE(sessions.contains(0));
}

TEST(ClientCApi, ResolvesServerTextsAndTellsMalformedFromUnknown) {
    qvc_endpoint e{};
    ASSERT_EQ(qvc_resolve("127.0.0.1", &e), QVC_OK);
    EXPECT_EQ(e.address, 0x7F000001u);
    // The text names no port, so 47200 has to be filled in by the call.
    EXPECT_EQ(e.port, 47200);
    ASSERT_EQ(qvc_resolve("10.1.2.3:5000", &e), QVC_OK);
    // Each octet takes one byte, the first on top: 10, 1, 2 and 3 give 0x0A010203.
    EXPECT_EQ(e.address, 0x0A010203u);
    EXPECT_EQ(e.port, 5000);
    // All of these fail on their form: an empty text, a missing host or port, port 0, a port above
    // 65535, and a letter after the digits.
    for (const char* bad : {"", ":5000", "10.1.2.3:", "10.1.2.3:0", "10.1.2.3:70000", "10.1.2.3:50x"}) {
        EXPECT_EQ(qvc_resolve(bad, &e), QVC_ERR_BAD_ARGUMENT) << bad;
    }
    // .invalid never resolves (RFC 6761).
    EXPECT_EQ(qvc_resolve("no-such-host.invalid:47200", &e), QVC_ERR_RESOLVE);
}

}  // namespace
}  // namespace quorvane::testing
