// Crafted state files that pass the seal: a valid file of a small busy
// server is changed by the input, its length field and CRC-32 are made right
// again, and the result is decoded as a start-up would. What the checks
// behind the seal accept must restore into a server whose tables agree, that
// serves and expires as usual and that saves a file the checks accept again.
//
// Input: records of [op][offset high][offset low][value]; offsets count from
// the end of the header, modulo the body's length.
//   op % 4 == 0: set the byte to value
//   op % 4 == 1: add value to the little-endian u32 there (counts, lengths)
//   op % 4 == 2: insert the byte value there
//   op % 4 == 3: erase the byte there

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "core/state_capture.hpp"
#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "protocol/messages.hpp"

using namespace quorvane;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "state file invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr uint64_t T0 = 100000;

Settings small_settings() {
    Settings s;
    s.max_rooms = 4;
    s.max_room_size = 3;
    s.max_rooms_per_ip = 2;
    s.room_idle_timeout = 5;
    s.member_timeout = 5;
    s.room_max_age_hours = 1;
    s.relay_total_kbps = 2;
    return s;
}

const Endpoint HOST_A{0x0A000001, 1000}, JOINER_A{0x0A000002, 2000}, HOST_B{0x0A000003, 3000},
    JOINER_B{0x0A000004, 4000}, JOINER_B2{0x0A000004, 4001}, LISTER{0x0A000005, 5000};

// `seed` 0 takes the system's randomness, as a running server does: a seeded
// generator (the tests') would draw again as many values as the file says.
std::unique_ptr<Server> new_server(uint64_t seed) {
    auto server = std::make_unique<Server>(small_settings(), seed);
    server->set_wall_clock([] { return int64_t(1767614400); });
    server->set_log_sink([](const std::string& line) { require(!line.empty(), "empty log line"); });
    return server;
}

// A lobby with a password and private endpoints, a running game whose host
// left, buckets part spent, an idle client: the file every input starts from.
const std::vector<uint8_t>& base_file() {
    static const std::vector<uint8_t> bytes = [] {
        auto server = new_server(7);
        std::vector<OutgoingDatagram> out;
        uint64_t now = T0;
        const auto send = [&](const Endpoint& from, const std::vector<uint8_t>& datagram) {
            out.clear();
            server->handle_datagram(from, datagram, now, out);
        };
        const auto code_of = [&]() { return decode_room_state(out.at(0).bytes)->room_code; };
        HostRoom lobby;
        lobby.session = 11;
        lobby.game_version = 1;
        lobby.flags = RoomFlags::public_ | RoomFlags::open | RoomFlags::has_password;
        lobby.password_hash = 0xC0FFEE;
        lobby.max_players = 3;
        lobby.title = "lobby";
        lobby.private_endpoints = {Endpoint{0xC0A80001, 1000}};
        send(HOST_A, encode_host_room(lobby));
        JoinRoom join;
        join.session = 12;
        join.game_version = 1;
        join.password_hash = 0xC0FFEE;
        join.join_code = code_of();
        now += 300;
        send(JOINER_A, encode_join_room(join));
        HostRoom game;
        game.session = 21;
        game.game_version = 1;
        game.flags = RoomFlags::public_ | RoomFlags::open;
        game.max_players = 3;
        game.player_houses = {0, 2};
        send(HOST_B, encode_host_room(game));
        join.session = 22;
        join.password_hash = 0;
        join.join_code = code_of();
        send(JOINER_B, encode_join_room(join));
        join.session = 23;
        send(JOINER_B2, encode_join_room(join));
        game.flags = RoomFlags::public_;
        now += 700;
        send(HOST_B, encode_host_room(game));
        send(HOST_B, encode_leave_room(21));
        send(JOINER_B, encode_relay_send(22, 2, std::vector<uint8_t>(200, 1)));
        send(LISTER, encode_list_rooms(0));
        now += 1000;
        server->tick(now);
        StateImage image = capture_state(*server);
        image.saved_core_ms = now;
        image.saved_monotonic_ms = now;
        image.saved_wall_ms = int64_t(1767614400) * 1000;
        image.boot_id = "fuzz";
        return encode_state(image);
    }();
    return bytes;
}

// Puts the file's own length into its header and seals it again.
void reseal(std::vector<uint8_t>& bytes) {
    const uint64_t length = bytes.size();
    for (int i = 0; i < 8; ++i) bytes[12 + size_t(i)] = uint8_t(length >> (8 * i));
    reseal_state(bytes);
}

void apply(std::vector<uint8_t>& bytes, const uint8_t* edit) {
    const size_t body = bytes.size() - STATE_HEADER_SIZE - STATE_TRAILER_SIZE;
    if (body == 0) return;
    const size_t at = STATE_HEADER_SIZE + ((size_t(edit[1]) << 8) | edit[2]) % body;
    const uint8_t value = edit[3];
    switch (edit[0] % 4) {
        case 0:
            bytes[at] = value;
            break;
        case 1: {
            if (at + 4 > bytes.size() - STATE_TRAILER_SIZE) break;
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v |= uint32_t(bytes[at + size_t(i)]) << (8 * i);
            v += value;
            for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
            break;
        }
        case 2:
            bytes.insert(bytes.begin() + std::ptrdiff_t(at), value);
            break;
        case 3:
            bytes.erase(bytes.begin() + std::ptrdiff_t(at));
            break;
    }
}

void require_consistent(const Server& server) {
    require(server.rooms().fault().empty(), "the room table's indexes disagree");
    require(server.clients().fault().empty(), "the client table's idle order disagrees");
    require(server.rooms().size() <= size_t(server.settings().max_rooms), "more rooms than max_rooms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes = base_file();
    for (size_t pos = 0; pos + 4 <= size && pos < 64 * 4; pos += 4) apply(bytes, data + pos);
    reseal(bytes);

    const StateLimits limits = state_limits(small_settings());
    StateImage image;
    std::string error;
    if (!decode_state(bytes, image, error, limits)) {
        require(!error.empty(), "a refusal without a reason");
        return 0;
    }
    const uint64_t saved_ms = image.saved_core_ms;
    auto server = new_server(0);
    const uint64_t now = saved_ms + 500;
    restore_state(*server, std::move(image), now);
    require_consistent(*server);

    // What was accepted saves a file that is accepted again, the same.
    StateImage again = capture_state(*server);
    again.saved_core_ms = now;
    const std::vector<uint8_t> resaved = encode_state(again);
    StateImage reloaded;
    require(decode_state(resaved, reloaded, error, limits), "a restored state saves a file it refuses");

    // It serves and expires like any other state.
    std::vector<OutgoingDatagram> out;
    for (const Endpoint& from : {HOST_A, JOINER_A, JOINER_B, LISTER}) {
        out.clear();
        server->handle_datagram(from, encode_relay_send(12, 0, std::vector<uint8_t>(40, 2)), now, out);
        out.clear();
        server->handle_datagram(from, encode_list_rooms(0), now, out);
    }
    require_consistent(*server);
    server->tick(now + 1000);
    require_consistent(*server);
    server->tick(now + 3600 * 1000 * 2);
    require_consistent(*server);
    require(server->rooms().size() == 0, "a room outlived every limit");
    return 0;
}
