// The state carried across a restart: every field of every record survives
// encode, decode and restore; a damaged, unknown or inconsistent file is
// refused whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/state_capture.hpp"
#include "core/state_codec.hpp"
#include "protocol/codes.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

auto bucket_fields(const TokenBucket& b) { return std::tie(b.tokens, b.last_ms); }

auto member_fields(const Member& m) {
    return std::tuple_cat(std::tie(m.slot, m.endpoint, m.private_endpoints, m.session, m.last_seen_ms),
                          bucket_fields(m.relay_bytes_bucket), bucket_fields(m.relay_packets_bucket));
}

bool same_members(const std::vector<Member>& a, const std::vector<Member>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (member_fields(a[i]) != member_fields(b[i])) return false;
    }
    return true;
}

auto room_fields(const Room& r) {
    return std::tie(r.room_code, r.room_id, r.password_hash, r.created_ms, r.game_version, r.flags, r.mode,
                    r.player_count, r.max_players, r.next_slot, r.title, r.map, r.details, r.host_gone,
                    r.game_started, r.game_started_ms, r.player_houses, r.list_seq);
}

auto client_fields(const Client& c) {
    return std::tuple_cat(bucket_fields(c.control_bucket), bucket_fields(c.join_bucket),
                          std::tie(c.memberships, c.hosted_rooms, c.last_seen_ms));
}

auto counter_fields(const ServerCounters& c) {
    return std::tie(c.rooms_created, c.joins, c.refused_joins, c.rate_limited, c.relay_packets, c.relay_bytes,
                    c.relay_dropped);
}

// Field by field; the first difference, or empty.
std::string image_difference(const StateImage& a, const StateImage& b) {
    if (std::tie(a.saved_core_ms, a.saved_monotonic_ms, a.saved_wall_ms, a.boot_id) !=
        std::tie(b.saved_core_ms, b.saved_monotonic_ms, b.saved_wall_ms, b.boot_id)) {
        return "save clocks";
    }
    if (std::tie(a.has_first_seen, a.first_seen_ms, a.latest_ms, a.next_list_seq, a.generator_draws) !=
        std::tie(b.has_first_seen, b.first_seen_ms, b.latest_ms, b.next_list_seq, b.generator_draws)) {
        return "server clocks, list order or generator";
    }
    if (bucket_fields(a.relay_total_bucket) != bucket_fields(b.relay_total_bucket) ||
        bucket_fields(a.reply_bucket) != bucket_fields(b.reply_bucket)) {
        return "server-wide buckets";
    }
    if (counter_fields(a.counters) != counter_fields(b.counters)) return "counters";
    if (a.rooms.size() != b.rooms.size()) return "room count";
    for (size_t i = 0; i < a.rooms.size(); ++i) {
        if (room_fields(a.rooms[i]) != room_fields(b.rooms[i])) return "room " + a.rooms[i].room_code;
        if (!same_members(a.rooms[i].members, b.rooms[i].members)) return "members of " + a.rooms[i].room_code;
    }
    if (a.member_index.size() != b.member_index.size()) return "index size";
    for (size_t i = 0; i < a.member_index.size(); ++i) {
        const auto& [ka, ra] = a.member_index[i];
        const auto& [kb, rb] = b.member_index[i];
        if (ka != kb || ra.room_code != rb.room_code || ra.slot != rb.slot) return "index entry";
    }
    if (a.clients.size() != b.clients.size()) return "client count";
    for (size_t i = 0; i < a.clients.size(); ++i) {
        if (a.clients[i].first != b.clients[i].first || client_fields(a.clients[i].second) != client_fields(b.clients[i].second)) {
            return "client " + address_to_text(a.clients[i].first);
        }
    }
    return {};
}

// A server with one of everything: a lobby with a password and private
// endpoints, a running game whose host left, a private room with houses and
// details, buckets part spent by relaying, joining and listing, an idle client.
struct BusyServer : ServerFixture {
    Endpoint lobby_host = ep(10, 0, 0, 1, 1000), lobby_joiner = ep(10, 0, 0, 2, 2000);
    Endpoint game_host = ep(10, 0, 0, 4, 4000), game_a = ep(10, 0, 0, 5, 5000), game_b = ep(10, 0, 0, 5, 5001);
    Endpoint private_host = ep(10, 0, 0, 7, 7000), lister = ep(10, 0, 0, 9, 9000);
    std::string lobby, game, private_room;

    BusyServer() {
        settings.relay_total_kbps = 10;
        settings.max_rooms_per_ip = 5;
        make();
        HostRoom with_password = host_message(11, RoomFlags::public_ | RoomFlags::open | RoomFlags::has_password);
        with_password.password_hash = 0xC0FFEE;
        with_password.private_endpoints = {ep(192, 168, 1, 10, 1000), ep(172, 16, 0, 3, 1001)};
        lobby = host(lobby_host, with_password)->room_code;
        JoinRoom joining = join_message(12, lobby);
        joining.password_hash = 0xC0FFEE;
        joining.private_endpoints = {ep(192, 168, 1, 11, 2000)};
        advance(250);
        EXPECT_EQ(join(lobby_joiner, joining)->result, ReplyCode::ok);

        advance(500);
        HostRoom running = host_message(21);
        running.mode = 1;
        running.player_houses = {0, 2, 1};
        game = host(game_host, running)->room_code;
        EXPECT_EQ(join(game_a, join_message(22, game))->result, ReplyCode::ok);
        EXPECT_EQ(join(game_b, join_message(23, game))->result, ReplyCode::ok);
        running.flags = RoomFlags::public_;  // the game starts
        host(game_host, running);
        advance(1000);
        send(game_host, encode_leave_room(21));  // the game goes on without its host
        for (int i = 0; i < 7; ++i) send(game_a, encode_relay_send(22, 2, std::vector<uint8_t>(300, 1)));

        advance(2000);
        HostRoom hidden = host_message(31, RoomFlags::open);
        hidden.details = "no spectators";
        hidden.player_houses = {3};
        private_room = host(private_host, hidden)->room_code;
        for (int i = 0; i < 4; ++i) list(lister, 0);
        join(lister, join_message(91, "NOSUCH"));
        advance(1500);
        tick();
    }
};

TEST(StateRoundTrip, EveryFieldOfEveryRecordSurvivesSaveAndLoad) {
    BusyServer f;
    ASSERT_EQ(bookkeeping_fault(*f.server), "");
    StateImage saved = capture_state(*f.server);
    saved.saved_core_ms = f.now;
    saved.saved_monotonic_ms = 123456;
    saved.saved_wall_ms = 1767614400123;
    saved.boot_id = "3f1c-boot";

    // The states that matter are really there.
    ASSERT_EQ(saved.rooms.size(), 3u);
    const Room& game = *f.server->find_member(f.game_a).room;
    EXPECT_TRUE(game.host_gone);
    EXPECT_TRUE(game.game_started);
    EXPECT_EQ(f.server->find_member(f.lobby_host).room->password_hash, 0xC0FFEEu);
    EXPECT_LT(f.server->find_member(f.game_a).member->relay_packets_bucket.tokens, 240.0);  // 120 x 2 others
    EXPECT_GT(f.server->relay_total_bucket().tokens, 0.0);
    EXPECT_LT(f.server->clients().at(f.lister.address).control_bucket.tokens, 60.0);
    EXPECT_LT(f.server->clients().at(f.lister.address).join_bucket.tokens, 5.0);

    const std::vector<uint8_t> bytes = encode_state(saved);
    StateImage loaded;
    std::string error;
    ASSERT_TRUE(decode_state(bytes, loaded, error)) << error;
    EXPECT_EQ(image_difference(saved, loaded), "");

    Settings other = f.settings;
    Server restored(other, 7);
    restore_state(restored, std::move(loaded), f.now);
    EXPECT_EQ(bookkeeping_fault(restored), "");
    StateImage again = capture_state(restored);
    again.saved_core_ms = saved.saved_core_ms;
    again.saved_monotonic_ms = saved.saved_monotonic_ms;
    again.saved_wall_ms = saved.saved_wall_ms;
    again.boot_id = saved.boot_id;
    EXPECT_EQ(image_difference(saved, again), "");
    EXPECT_EQ(encode_state(again), bytes);
    EXPECT_EQ(restored.counters_snapshot(f.now).uptime_s, f.server->counters_snapshot(f.now).uptime_s);
}

TEST(StateRoundTrip, TheRestoredServerGoesOnAsTheOldOneWould) {
    BusyServer f;
    StateImage image = capture_state(*f.server);
    image.saved_core_ms = f.now;
    StateImage loaded;
    std::string error;
    ASSERT_TRUE(decode_state(encode_state(image), loaded, error)) << error;
    BusyServer twin;  // the same history: what the old process would have done next
    f.server = std::make_unique<Server>(f.settings, 42);  // a seeded generator replays its draws
    f.server->set_wall_clock([&f] { return f.wall; });
    restore_state(*f.server, std::move(loaded), f.now);

    // The relay of the hostless game works without a new join, its buckets as they were.
    for (ServerFixture* s : {static_cast<ServerFixture*>(&f), static_cast<ServerFixture*>(&twin)}) {
        s->advance(100);
        const auto out = s->send(f.game_b, encode_relay_send(23, 1, std::vector<uint8_t>{7}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].to, f.game_a);
    }
    // The lobby still wants its password, lists first, and the generator draws what it would have.
    EXPECT_EQ(f.join(ep(10, 0, 0, 8, 8000), join_message(81, f.lobby))->result, ReplyCode::wrong_password);
    EXPECT_EQ(f.list(f.lister, 0)->rooms.at(0).room_code, twin.list(twin.lister, 0)->rooms.at(0).room_code);
    const auto next = f.host(ep(10, 0, 0, 10, 1), host_message(101));
    const auto twin_next = twin.host(ep(10, 0, 0, 10, 1), host_message(101));
    ASSERT_TRUE(next && twin_next);
    EXPECT_EQ(next->room_code, twin_next->room_code);
    EXPECT_EQ(next->room_id, twin_next->room_id);
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

// Where the four record counts stand in a file of `image`.
size_t counts_offset(const StateImage& image) {
    return STATE_HEADER_SIZE + 8 + 8 + 8 + 1 + image.boot_id.size() + 1 + 8 + 8 + 16 + 16 + 7 * 8 + 8 + 8;
}

void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[at + static_cast<size_t>(i)]} << (8 * i);
    return v;
}

// The file at a stop is written from the server's own records, not from a
// copy of them: the bytes must be those of the copy, field for field.
TEST(StateFormat, TheServersOwnRecordsEncodeAsTheirCopyDoes) {
    BusyServer f;
    StateImage copy = capture_state(*f.server);
    StateImage head;
    const StateView view = view_state(*f.server, head);
    for (StateImage* s : {&copy, &head}) {
        s->saved_core_ms = f.now + 5;
        s->saved_monotonic_ms = 77;
        s->saved_wall_ms = 1767614400000;
        s->boot_id = "boot";
    }
    const StateBytes bytes = encode_state(view);
    EXPECT_EQ(bytes.joined(), encode_state(copy));
    EXPECT_EQ(view.members, 6u);  // the departed host's entry among them
}

TEST(StateFormat, TheChecksumIsTheStandardCrc32) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_of(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
    // Eight bytes at a time (and the rest one by one) agrees with the plain
    // byte-at-a-time CRC at every length.
    std::vector<uint8_t> input(40);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint32_t> table(256);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    for (size_t n = 0; n <= input.size(); ++n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) c = table[(c ^ input[i]) & 0xFF] ^ (c >> 8);
        EXPECT_EQ(crc32_of(std::span(input).first(n)), c ^ 0xFFFFFFFFu) << n;
    }
}

TEST(StateFormat, TwoChecksumsCombineIntoTheChecksumOfBothParts) {
    std::vector<uint8_t> input(3000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{1000}, size_t{2999}, size_t{3000}}) {
        const auto first = std::span(input).first(split);
        const auto second = std::span(input).subspan(split);
        EXPECT_EQ(crc32_combine(crc32_of(first), crc32_of(second), second.size()), crc32_of(input)) << split;
    }
}

// A state of host-only rooms, each on an address of its own: many records
// in a few lines. Listable ones are created in an order of their own, not
// the order of their codes.
StateImage many_rooms(uint32_t count, bool listable = false) {
    StateImage s;
    s.saved_core_ms = s.latest_ms = 5000;
    s.saved_wall_ms = 1767614400000;
    for (uint32_t i = 0; i < count; ++i) {
        Room room;
        for (uint32_t k = 0, v = i; k < ROOM_CODE_LENGTH; ++k, v /= uint32_t(ROOM_CODE_ALPHABET.size())) {
            room.room_code.insert(room.room_code.begin(), ROOM_CODE_ALPHABET[v % ROOM_CODE_ALPHABET.size()]);
        }
        room.room_id = i;
        room.created_ms = listable ? 1000 + (uint64_t{i} * 7919) % 3000 : 1000;  // ties too
        room.flags = listable ? RoomFlags::public_ | RoomFlags::open : 0;
        room.list_seq = i;
        room.title = "room " + std::to_string(i);
        Member host;
        host.endpoint = Endpoint{0x0B000000u + i, 5000};
        host.session = i + 1;
        host.last_seen_ms = 4000;
        room.members.push_back(host);
        s.member_index.emplace_back(endpoint_key(host.endpoint), MemberRef{room.room_code, 0});
        Client client;
        client.memberships = client.hosted_rooms = 1;
        client.last_seen_ms = 4000;
        s.clients.emplace_back(host.endpoint.address, client);
        s.rooms.push_back(std::move(room));
    }
    s.next_list_seq = count;
    return s;
}

// Large states are encoded in pieces, by several threads: the pieces join
// into one file whose checksum and records are those of the whole.
TEST(StateFormat, AStateEncodedInPiecesIsOneWholeFile) {
    const StateImage image = many_rooms(150000);  // about 20 MB: checked in pieces too
    std::vector<uint8_t> bytes = encode_state(image);
    StateImage loaded;
    std::string error;
    ASSERT_TRUE(decode_state(bytes, loaded, error)) << error;
    EXPECT_EQ(image_difference(image, loaded), "");
    for (const size_t at : {bytes.size() / 3, bytes.size() - 9}) {
        bytes[at] ^= 0x01;
        EXPECT_FALSE(decode_state(bytes, loaded, error));
        EXPECT_EQ(error, "checksum mismatch");
        bytes[at] ^= 0x01;
    }
    // Resealed damage inside a piece read on another thread: room 100000's
    // host-gone flag (after its title, an empty map and empty details), then
    // its member count (after the flags, the start time, no houses and its
    // list number).
    const std::string title = "room 100000";
    const auto found = std::search(bytes.begin(), bytes.end(), title.begin(), title.end());
    ASSERT_NE(found, bytes.end());
    const size_t host_gone = size_t(found - bytes.begin()) + title.size() + 2;
    for (const auto& [at, value] : {std::pair{host_gone, uint8_t{2}}, std::pair{host_gone + 19, uint8_t{2}}}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[at] = value;
        reseal_state(damaged);
        EXPECT_FALSE(decode_state(damaged, loaded, error)) << at;
        EXPECT_EQ(error, "a record runs past the end of the file");
    }
    // The client records, read in pieces beside the member index: a bucket
    // that is not a number in the last one refuses the file as in one pass.
    {
        std::vector<uint8_t> damaged = bytes;
        const size_t last_tokens = damaged.size() - STATE_TRAILER_SIZE - 52 + 4;
        const uint64_t nan = 0x7FF8000000000000ull;
        for (size_t i = 0; i < 8; ++i) damaged[last_tokens + i] = static_cast<uint8_t>(nan >> (8 * i));
        reseal_state(damaged);
        EXPECT_FALSE(decode_state(damaged, loaded, error));
        EXPECT_EQ(error, "a record runs past the end of the file");
    }
    EXPECT_EQ(crc32_of(std::span(bytes).first(bytes.size() - STATE_TRAILER_SIZE)),
              uint32_t(bytes[bytes.size() - 4]) | uint32_t(bytes[bytes.size() - 3]) << 8 |
                  uint32_t(bytes[bytes.size() - 2]) << 16 | uint32_t(bytes[bytes.size() - 1]) << 24);
}

// A large state is checked in pieces on several threads: of two rooms at
// fault in different pieces the first one is reported, and a fault in the
// last piece is found too.
TEST(StateDamage, TheFirstFaultOfALargeStateIsReported) {
    StateImage image = many_rooms(150000);
    std::string error;
    ASSERT_TRUE(check_state(image, error)) << error;
    image.rooms[140000].members[0].session = 0;
    EXPECT_FALSE(check_state(image, error));
    EXPECT_EQ(error, "room " + image.rooms[140000].room_code + ": member without session");
    image.rooms[40000].created_ms = image.saved_core_ms + 1;
    EXPECT_FALSE(check_state(image, error));
    EXPECT_EQ(error, "room " + image.rooms[40000].room_code + ": a time after the save");
}

// A large state's list index is built in pieces on several threads and
// joined, and the client records keep the counts they carry: every index
// and count agrees with a recount, and the list pages in its order.
TEST(StateRoundTrip, ALargeRestoredStateHasEveryIndexExact) {
    constexpr uint32_t ROOMS = 120000;
    StateImage image = many_rooms(ROOMS, true);
    Client idle;  // in no room: it belongs in the idle order
    idle.last_seen_ms = 3000;
    image.clients.emplace_back(0x0D000000u, idle);
    StateImage loaded;
    std::string error;
    ASSERT_TRUE(decode_state(encode_state(image), loaded, error)) << error;
    Settings settings;
    settings.max_rooms = ROOMS;
    Server server(settings, 1);
    restore_state(server, std::move(loaded), 5000);
    ASSERT_EQ(server.rooms().size(), ROOMS);
    EXPECT_EQ(bookkeeping_fault(server), "");
    const ListableIndex& list = server.rooms().listable();
    ASSERT_EQ(list.size(), ROOMS);
    // Newest first, ties by list number; the order statistics hold across the joined pieces.
    std::vector<std::pair<ListableKey, std::string>> expected;
    for (const Room& room : image.rooms) expected.emplace_back(ListableKey{room.created_ms, room.list_seq}, room.room_code);
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t at = 0; at < ROOMS; at += 997) {
        for (const bool skip_departing : {false, true}) {
            const auto entry = list.find_by_order(at, skip_departing);
            ASSERT_NE(entry, list.end());
            EXPECT_EQ(entry->first, expected[at].first) << at;
            EXPECT_EQ(entry->second.code, expected[at].second) << at;
        }
    }
    EXPECT_EQ(list.count(true), size_t{ROOMS});
    EXPECT_EQ(server.clients().idle_count(), 1u);
    EXPECT_TRUE(server.clients().in_idle_order(0x0D000000u, 3000));
    EXPECT_EQ(server.clients().at(0x0B000007u).hosted_rooms, 1);
}

TEST(StateDamage, EveryTruncationAndEveryFlippedByteIsRefused) {
    BusyServer f;
    StateImage image = capture_state(*f.server);
    image.saved_core_ms = f.now;
    const std::vector<uint8_t> bytes = encode_state(image);
    StateImage out;
    std::string error;
    ASSERT_TRUE(decode_state(bytes, out, error)) << error;
    for (size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(decode_state(std::span(bytes).first(length), out, error)) << "cut at " << length;
    }
    std::vector<uint8_t> extended = bytes;
    extended.push_back(0);
    EXPECT_FALSE(decode_state(extended, out, error));
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<uint8_t> flipped = bytes;
        flipped[at] ^= 0x10;
        EXPECT_FALSE(decode_state(flipped, out, error)) << "flipped byte " << at;
    }
}

// The first room with a joined member.
Room& lobby(StateImage& s) {
    return *std::find_if(s.rooms.begin(), s.rooms.end(), [](const Room& r) { return r.members.size() >= 2; });
}

struct DamageCase {
    const char* name;
    std::function<void(StateImage&)> edit_image;               // before encoding
    std::function<void(const StateImage&, std::vector<uint8_t>&)> edit_bytes;  // after; resealed
    const char* reason;
    StateLimits limits = {};  // what the server that reads it can hold
};

TEST(StateDamage, SealedButWrongOrInconsistentFilesAreRefusedWithTheirReason) {
    const DamageCase cases[] = {
        {"newer format", nullptr, [](const StateImage&, std::vector<uint8_t>& b) { put_u32(b, 8, 2); },
         "unknown format version 2"},
        {"not a state file", nullptr, [](const StateImage&, std::vector<uint8_t>& b) { b[0] = 'X'; },
         "not a state file"},
        {"member count disagrees", nullptr,
         [](const StateImage& s, std::vector<uint8_t>& b) {
             put_u32(b, counts_offset(s) + 4, get_u32(b, counts_offset(s) + 4) + 1);
         },
         "the rooms hold 6 members, the header says 7"},
        {"one room more than written", nullptr,
         [](const StateImage& s, std::vector<uint8_t>& b) { put_u32(b, counts_offset(s), 4); },
         "a record runs past the end of the file"},
        {"one client fewer than written", nullptr,
         [](const StateImage& s, std::vector<uint8_t>& b) {
             put_u32(b, counts_offset(s) + 12, get_u32(b, counts_offset(s) + 12) - 1);
         },
         "52 bytes after the last record"},
        {"index names a missing room", [](StateImage& s) { s.member_index[0].second.room_code = "ZZZZZZ"; }, nullptr,
         "the member index names a missing room"},
        {"index names a missing slot", [](StateImage& s) { s.member_index[0].second.slot = 9; }, nullptr,
         "the member index names a missing slot of room"},
        {"index misses a member", [](StateImage& s) { s.member_index.pop_back(); }, nullptr,
         "the member index holds 4 entries for 5 attached members"},
        {"index names the departed host",
         [](StateImage& s) {
             for (Room& r : s.rooms) {
                 if (!r.host_gone) continue;
                 s.member_index.emplace_back(endpoint_key(r.members[0].endpoint), MemberRef{r.room_code, 0});
                 s.member_index.erase(s.member_index.begin());
                 std::sort(s.member_index.begin(), s.member_index.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
             }
         },
         nullptr, "the member index names the departed host of room"},
        {"client counts differ", [](StateImage& s) { s.clients[0].second.memberships += 1; }, nullptr,
         "counts differ from the rooms"},
        {"a member's address has no client",
         [](StateImage& s) {
             std::erase_if(s.clients, [](const auto& c) { return c.second.memberships > 0; });
         },
         nullptr, "an address in the rooms without a client record"},
        {"a room code twice", [](StateImage& s) { s.rooms[1].room_code = s.rooms[0].room_code; }, nullptr,
         "room codes out of order"},
        {"a code outside the alphabet", [](StateImage& s) { s.rooms[0].room_code = "ABCDE1"; }, nullptr,
         "a room code that is not six letters of the alphabet"},
        {"host entry not first", [](StateImage& s) { std::swap(lobby(s).members[0], lobby(s).members[1]); }, nullptr,
         "no host entry"},
        {"a slot not yet given out", [](StateImage& s) { lobby(s).next_slot = 1; }, nullptr, "slots out of order"},
        {"a member without session", [](StateImage& s) { s.rooms[0].members[0].session = 0; }, nullptr,
         "member without session"},
        {"tokens not a number", [](StateImage& s) { s.relay_total_bucket.tokens = std::nan(""); }, nullptr,
         "a record runs past the end of the file"},
        {"saved before its latest time", [](StateImage& s) { s.saved_core_ms = s.latest_ms - 1; }, nullptr,
         "saved before its latest time"},
        // Stamps after the save: such a room or member would never expire.
        {"a member seen after the save", [](StateImage& s) { lobby(s).members[1].last_seen_ms = s.saved_core_ms + 1; },
         nullptr, "a member seen after the save"},
        {"a relay bucket refilled after the save",
         [](StateImage& s) { lobby(s).members[0].relay_packets_bucket.last_ms = s.saved_core_ms + 1; }, nullptr,
         "a member seen after the save"},
        {"a room created after the save", [](StateImage& s) { s.rooms[2].created_ms = s.saved_core_ms + 60000; },
         nullptr, "a time after the save"},
        {"a game started after the save",
         [](StateImage& s) {
             for (Room& r : s.rooms) {
                 if (r.game_started) r.game_started_ms = s.saved_core_ms + 1;
             }
         },
         nullptr, "a time after the save"},
        {"a client seen after the save", [](StateImage& s) { s.clients.back().second.last_seen_ms = s.saved_core_ms + 1; },
         nullptr, "seen after the save"},
        {"a client's bucket refilled after the save",
         [](StateImage& s) { s.clients.front().second.join_bucket.last_ms = s.saved_core_ms + 1; }, nullptr,
         "seen after the save"},
        {"the server's bucket refilled after the save",
         [](StateImage& s) { s.reply_bucket.last_ms = s.saved_core_ms + 1; }, nullptr,
         "a server-wide bucket refilled after the save"},
        // Save clocks no running server reaches: the next one's clock would wrap or stop.
        {"a core time near the top of its range", [](StateImage& s) { s.saved_core_ms = UINT64_MAX - 1000; }, nullptr,
         "a save clock beyond what a running server reaches"},
        {"a monotonic time near the top of its range", [](StateImage& s) { s.saved_monotonic_ms = UINT64_MAX / 2; },
         nullptr, "a save clock beyond what a running server reaches"},
        {"a save date before 1970", [](StateImage& s) { s.saved_wall_ms = INT64_MIN; }, nullptr,
         "a save date out of range"},
        // More than the reading server can hold, refused before any record is read.
        {"more rooms than max_rooms", nullptr, nullptr, "holds 3 rooms, more than the 2 this server can hold",
         StateLimits{2, 100, 100}},
        {"more members than its rooms can hold", nullptr, nullptr, "holds 6 members, more than the 5 this server can hold",
         StateLimits{3, 5, 100}},
        {"more clients than it can hold", nullptr, nullptr, "clients, more than the 3 this server can hold",
         StateLimits{3, 6, 3}},
    };
    BusyServer f;
    StateImage base = capture_state(*f.server);
    base.saved_core_ms = f.now;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        StateImage image = base;
        if (c.edit_image) c.edit_image(image);
        std::vector<uint8_t> bytes = encode_state(image);
        if (c.edit_bytes) {
            c.edit_bytes(image, bytes);
            reseal_state(bytes);
        }
        StateImage out;
        std::string error;
        EXPECT_FALSE(decode_state(bytes, out, error, c.limits));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace quorvane::testing
