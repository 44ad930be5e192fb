/*
 * Pins down the byte layout of the protocol messages and the way their decoders fail. Golden
 * tables pair a record with its exact bytes, and check_both_ways runs each row through the encoder
 * and the decoder, so a change on either side breaks a row. Later tests cut valid datagrams at
 * each length, hand decoders the wrong message type, and probe the limits where one side shortens
 * or refuses input. FULL_HOST_ROOM, HOST_FIXED, PAYLOAD and the endpoint constants are shared, and
 * several tests use offsets that follow from their sizes.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "byte_text.hpp"

namespace quorvane {

// Field-wise equality for the records that carry a view, so that the golden
// tables can compare them whole.
bool operator==(const RelaySend& a, const RelaySend& b) {
    // The four-iterator std::equal also compares lengths, so a payload that is merely the
    // beginning of the other one is unequal. Bytes are compared rather than span addresses, since
    // a decoded payload points into the datagram and the record's points at PAYLOAD.
    return a.session == b.session && a.to_slot == b.to_slot &&
           std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
}
bool operator==(const RelayDeliver& a, const RelayDeliver& b) {
    // Two empty payloads are equal even when their data pointers differ, which the rows without a
    // payload need.
    return a.from_slot == b.from_slot &&
           std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
}

namespace {

using test::ascii;
using test::Bytes;
using test::cat;
using test::header;
using test::hex;
using test::repeat;

// One golden vector: encoding `record` gives `bytes`, and decoding `bytes`
// gives `decoded` (the record itself unless the encoder cuts something).
template <class R>
struct Golden {
    const char* name;
    R record;
    Bytes bytes;
    // Left empty when decoding restores the record exactly. Rows with over-long input set it to
    // the shortened record, whichever side does the cutting.
    std::optional<R> decoded = std::nullopt;
};

// Encodes each record and compares it with the row's bytes, then decodes the row's bytes rather
// than the encoder's output, so a mistake made alike in both directions still shows.
template <class R, class Enc, class Dec>
void check_both_ways(const std::vector<Golden<R>>& table, Enc encode, Dec decode) {
    for (const Golden<R>& g : table) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(encode(g.record), g.bytes);
        // Decode from an exact-size copy so that a read past the end shows under ASan.
        const Bytes exact = g.bytes;
        // The result may hold a view into `exact`, as RelaySend does, so `exact` has to stay alive
        // until the comparison is done.
        const auto decoded = decode(exact);
        // A failed ASSERT returns from this helper only: the remaining rows of this table are
        // skipped while the calling test goes on. It also guards the dereference that follows.
        ASSERT_TRUE(decoded) << decode_failure_text(decoded.failure());
        EXPECT_TRUE(*decoded == g.decoded.value_or(g.record));
    }
}

// An endpoint takes six bytes on the wire: the 32-bit address low byte first, then the 16-bit port
// low byte first. For LAN, port 47200 is 0xB860 and so appears as 60 B8.
const Endpoint TEN_0_0_1{0x0A000001, 1};         // 01 00 00 0A 01 00
const Endpoint TEN_0_0_2{0x0A000002, 2};         // 02 00 00 0A 02 00
const Endpoint LAN{0xC0A80102, 47200};           // 02 01 A8 C0 60 B8
const Endpoint PRIVATE{0xAC100005, 5000};        // 05 00 10 AC 88 13

// Namespace scope keeps these bytes alive for the whole run, which the relay records need because
// their payload is a view of them.
const Bytes PAYLOAD = hex("DE AD BE EF");

// ---- client to server: encoded by clients, decoded by the server ----

HostRoom full_host_room() {
    // Returned by value, so each test can alter its own copy. The multi-byte numbers differ in
    // every byte, which makes a swapped byte order or a shifted field visible.
    HostRoom m;
    m.session = 0x0102030405060708;
    m.game_version = 0x00010203;
    m.flags = 0x07;
    m.password_hash = 0x1122334455667788;
    m.mode = 2;
    m.player_count = 3;
    m.max_players = 8;
    m.title = "Ab";
    m.map = "M";
    m.details = "";
    m.private_endpoints = {TEN_0_0_1, LAN};
    m.player_houses = {0, 1, 2};
    return m;
}

// 53 bytes: 6 of header, 24 of fixed fields, 6 for three length-prefixed texts, 13 for the
// endpoint list and 4 for the houses. The ten-house row and the truncation test both cut off that
// tail with a literal 4, so the number of houses here cannot change alone.
const Bytes FULL_HOST_ROOM = cat({header(1),
                                  hex("08 07 06 05 04 03 02 01"),  // session
                                  hex("03 02 01 00"),              // game_version
                                  hex("07"),                       // flags
                                  hex("88 77 66 55 44 33 22 11"),  // password_hash
                                  hex("02 03 08"),                 // mode, player_count, max_players
                                  hex("02 41 62 01 4D 00"),        // title, map, details
                                  hex("02 01 00 00 0A 01 00 02 01 A8 C0 60 B8"),
                                  hex("03 00 01 02")});            // player_houses

TEST(Golden, HostRoom) {
    HostRoom bare;
    bare.session = 1;
    HostRoom many_houses = full_host_room();
    // The encoder stops at eight houses and writes 08 as the count to match, so the last two do
    // not reach the wire.
    many_houses.player_houses = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    HostRoom first_eight = many_houses;
    first_eight.player_houses.resize(8);
    HostRoom long_title = bare;
    // The encoder writes all 50 title bytes, with length 0x32, and the decoder keeps the first 40.
    // It must still step over the other ten, or the map's length would be read from the middle of
    // the title.
    long_title.title = std::string(50, 'T');
    HostRoom title_cut = long_title;
    title_cut.title.resize(40);

    // After the header come 13 bytes for session, version and flags, then 11 for the password
    // hash, mode, player_count and max_players. What a row appends begins at the title's length
    // byte.
    const Bytes bare_prefix = cat({header(1), hex("01 00 00 00 00 00 00 00 00 00 00 00 00"),
                                   hex("00 00 00 00 00 00 00 00 00 00 00")});
    const std::vector<Golden<HostRoom>> table = {
        {"every field", full_host_room(), FULL_HOST_ROOM},
        {"no houses: the message ends after the endpoint list", bare, cat({bare_prefix, hex("00 00 00 00")})},
        {"ten houses are written as eight", many_houses,
         cat({Bytes(FULL_HOST_ROOM.begin(), FULL_HOST_ROOM.end() - 4), hex("08 00 01 02 03 04 05 06 07")}),
         first_eight},
        {"a 50-byte title decodes to 40", long_title,
         cat({bare_prefix, hex("32"), repeat('T', 50), hex("00 00 00")}), title_cut},
    };
    check_both_ways(table, encode_host_room, decode_host_room);
}

TEST(Golden, JoinRoom) {
    JoinRoom m;
    m.session = 1;
    m.game_version = 0xDEADBEEF;
    m.join_code = "EU-ABCDEF";
    m.password_hash = 0;
    m.private_endpoints = {LAN};
    JoinRoom six = m;
    six.join_code = "";
    // The encoder keeps the first four endpoints in order and sets the count to 04. Count and
    // entries must be cut together, or the decoder would look for 36 bytes where 24 were written.
    six.private_endpoints = {TEN_0_0_1, TEN_0_0_2, LAN, PRIVATE, LAN, LAN};
    JoinRoom four = six;
    four.private_endpoints.resize(4);
    JoinRoom long_code = m;
    // Two limits apply in turn. A one-byte length holds at most 255, so the encoder writes FF and
    // 255 letters; the bare low byte of 300 would be 44 and misplace what follows. The decoder
    // then keeps 16 letters but steps over all 255 to reach the password hash.
    long_code.join_code = std::string(300, 'a');
    JoinRoom code_cut = long_code;
    code_cut.join_code.resize(16);

    const std::vector<Golden<JoinRoom>> table = {
        {"region and code", m,
         cat({header(3), hex("01 00 00 00 00 00 00 00 EF BE AD DE"), hex("09"), ascii("EU-ABCDEF"),
              hex("00 00 00 00 00 00 00 00 01 02 01 A8 C0 60 B8")})},
        {"six endpoints are written as four", six,
         cat({header(3), hex("01 00 00 00 00 00 00 00 EF BE AD DE 00 00 00 00 00 00 00 00 00"),
              hex("04 01 00 00 0A 01 00 02 00 00 0A 02 00 02 01 A8 C0 60 B8 05 00 10 AC 88 13")}),
         four},
        {"a 300-byte code is written as 255 and decoded as 16", long_code,
         cat({header(3), hex("01 00 00 00 00 00 00 00 EF BE AD DE FF"), repeat('a', 255),
              hex("00 00 00 00 00 00 00 00 01 02 01 A8 C0 60 B8")}),
         code_cut},
    };
    check_both_ways(table, encode_join_room, decode_join_room);
}

TEST(Golden, LeaveListAndRelay) {
    const std::vector<Golden<LeaveRoom>> leave = {
        {"session", LeaveRoom{0xFFFFFFFFFFFFFFFF}, cat({header(5), repeat(0xFF, 8)})},
    };
    // This encoder takes the field instead of the record, so a lambda adapts it to the form the
    // table check calls.
    check_both_ways(leave, [](const LeaveRoom& m) { return encode_leave_room(m.session); },
                    decode_leave_room);

    // The record and the wire both put the four-byte reserved value first and the two-byte start
    // after it, while encode_list_rooms takes start first. Here 0x01020304 is written as 04 03 02
    // 01 and start 0x0102 as 02 01.
    const std::vector<Golden<ListRooms>> list = {
        {"start and reserved", ListRooms{0x01020304, 0x0102}, cat({header(6), hex("04 03 02 01 02 01")})},
        {"first page", ListRooms{0, 0}, cat({header(6), hex("00 00 00 00 00 00")})},
    };
    check_both_ways(list, [](const ListRooms& m) { return encode_list_rooms(m.start, m.reserved); },
                    decode_list_rooms);

    // A relay payload has no length of its own: it runs from byte 15 to the end of the datagram.
    // With an empty payload the message is just those 15 bytes, and still valid.
    const std::vector<Golden<RelaySend>> relay = {
        {"payload", RelaySend{2, 3, PAYLOAD}, cat({header(8), hex("02 00 00 00 00 00 00 00 03"), PAYLOAD})},
        {"empty payload", RelaySend{2, 3, {}}, cat({header(8), hex("02 00 00 00 00 00 00 00 03")})},
    };
    check_both_ways(relay,
                    [](const RelaySend& m) { return encode_relay_send(m.session, m.to_slot, m.payload); },
                    decode_relay_send);
}

// ---- server to client: encoded by the server, decoded by clients ----

TEST(Golden, RoomState) {
    RoomState ok;
    ok.region = "EU";
    ok.room_code = "ABCDEF";
    ok.room_id = 0x0000000100000002;
    ok.host_endpoint = LAN;
    // A member entry is a slot byte, an endpoint and its own counted list of private endpoints,
    // here 1 + 6 + 1 + 6 = 14 bytes.
    ok.members = {MemberEntry{1, TEN_0_0_1, {PRIVATE}}};
    RoomState refused;
    // A refusal keeps the full layout, with empty texts, a zero room id and endpoint and no
    // members, so it takes 6 + 3 + 14 + 1 = 24 bytes.
    refused.status = ReplyCode::server_full;
    RoomState long_region;
    long_region.status = ReplyCode::address_limit;
    long_region.region = std::string(300, 'R');
    RoomState region_cut = long_region;
    // All 255 region bytes come back from the decoder, unlike a room title or join code, which it
    // cuts further.
    region_cut.region.resize(255);

    const std::vector<Golden<RoomState>> table = {
        {"a room with one member besides the host", ok,
         cat({header(2), hex("00 02 45 55 06"), ascii("ABCDEF"), hex("02 00 00 00 01 00 00 00"),
              hex("02 01 A8 C0 60 B8 01 01 01 00 00 0A 01 00 01 05 00 10 AC 88 13")})},
        {"refusal", refused, cat({header(2), hex("07 00 00"), repeat(0, 8 + 6), hex("00")})},
        {"a 300-byte string is written as 255 bytes", long_region,
         cat({header(2), hex("08 FF"), repeat('R', 255), hex("00"), repeat(0, 8 + 6), hex("00")}), region_cut},
    };
    check_both_ways(table, encode_room_state, decode_room_state);
}

TEST(Golden, JoinReply) {
    JoinReply ok;
    ok.room_code = "ABCDEF";
    ok.slot = 2;
    ok.room_id = 5;
    ok.your_endpoint = TEN_0_0_1;
    ok.host_endpoint = LAN;
    ok.host_private_endpoints = {PRIVATE};
    ok.members = {MemberEntry{1, TEN_0_0_2, {}}};
    JoinReply refused;
    refused.result = ReplyCode::room_full;
    refused.region = "EU";
    JoinReply six = ok;
    // Without members the message ends in a zero member count right behind the four endpoints.
    six.members.clear();
    six.host_private_endpoints = {TEN_0_0_1, TEN_0_0_2, LAN, PRIVATE, TEN_0_0_1, TEN_0_0_2};
    JoinReply four = six;
    four.host_private_endpoints.resize(4);

    // One more byte, zero in these rows, lies between your_endpoint and host_endpoint, so the
    // host's address starts seven bytes after the client's and not six.
    const Bytes ok_prefix = cat({header(4), hex("00 00 06"), ascii("ABCDEF"), hex("02 05 00 00 00 00 00 00 00"),
                                 hex("01 00 00 0A 01 00 00 02 01 A8 C0 60 B8")});
    const Bytes refused_bytes = cat({header(4), hex("03 02 45 55 00 00"), repeat(0, 8 + 6 + 1 + 6), hex("00 00")});
    // Checks the hand-written row before the encoder is compared with it: 6 of header, 6 for
    // result, region, code length and slot, 21 zero bytes of fixed fields and 2 empty counts.
    ASSERT_EQ(refused_bytes.size(), 35u);
    const std::vector<Golden<JoinReply>> table = {
        {"accepted, one other member", ok,
         cat({ok_prefix, hex("01 05 00 10 AC 88 13"), hex("01 01 02 00 00 0A 02 00 00")})},
        {"refused with a two-letter region", refused, refused_bytes},
        {"six endpoints are written as four", six,
         cat({ok_prefix, hex("04 01 00 00 0A 01 00 02 00 00 0A 02 00 02 01 A8 C0 60 B8 05 00 10 AC 88 13 00")}),
         four},
    };
    check_both_ways(table, encode_join_reply, decode_join_reply);
}

TEST(Golden, RoomList) {
    RoomListEntry entry;
    entry.room_code = "ABCDEF";
    entry.title = "T";
    entry.map = "Map";
    entry.details = "";
    entry.mode = 1;
    entry.player_count = 2;
    entry.max_players = 4;
    entry.flags = 0x05;
    entry.game_version = 0x01020304;
    RoomList page;
    page.region = "EU";
    page.total_rooms = 300;
    page.start = 16;
    page.rooms = {entry};
    RoomList long_texts = page;
    // For these texts the encoder does the cutting, so each length on the wire is 0x28, which is
    // 40. Texts of 50 and 41 bytes are cut and one of exactly 40 passes whole, so texts_cut leaves
    // the details alone.
    long_texts.rooms[0].title = std::string(50, 't');
    long_texts.rooms[0].map = std::string(41, 'm');
    long_texts.rooms[0].details = std::string(40, 'd');
    RoomList texts_cut = long_texts;
    texts_cut.rooms[0].title.resize(40);
    texts_cut.rooms[0].map.resize(40);

    // The total of 300 is 0x012C and goes out as 2C 01, followed by start 16 as 10 00 and a
    // one-byte entry count.
    const Bytes page_prefix = cat({header(7), hex("02 45 55 2C 01 10 00 01 06"), ascii("ABCDEF")});
    const Bytes entry_tail = hex("01 02 04 05 04 03 02 01");
    const std::vector<Golden<RoomList>> table = {
        {"one room", page, cat({page_prefix, hex("01 54 03 4D 61 70 00"), entry_tail})},
        {"empty page", RoomList{}, cat({header(7), hex("00 00 00 00 00 00")})},
        {"room texts are cut to 40 bytes", long_texts,
         cat({page_prefix, hex("28"), repeat('t', 40), hex("28"), repeat('m', 40), hex("28"), repeat('d', 40),
              entry_tail}),
         texts_cut},
    };
    check_both_ways(table, encode_room_list, decode_room_list);
}

TEST(Golden, RelayDeliverAndStatus) {
    // The sender's slot is the single byte after the header, so the payload begins at byte 7 and,
    // as in RelaySend, ends with the datagram.
    const std::vector<Golden<RelayDeliver>> relay = {
        {"payload", {4, PAYLOAD}, cat({header(9), hex("04"), PAYLOAD})},
        {"empty payload", {4, {}}, cat({header(9), hex("04")})},
    };
    check_both_ways(relay, [](const RelayDeliver& m) { return encode_relay_deliver(m.from_slot, m.payload); },
                    decode_relay_deliver);

    // The text has a two-byte length, low byte first, and is not cleaned: zero and tab bytes come
    // back as sent. That row gives std::string the length 4, since the zero byte would otherwise
    // end the literal.
    const std::vector<Golden<StatusReply>> status = {
        {"one line", {"a=1\n"}, cat({header(12), hex("04 00 61 3D 31 0A")})},
        {"empty", {""}, cat({header(12), hex("00 00")})},
        {"control bytes are kept", {std::string("x\0\ty", 4)}, cat({header(12), hex("04 00 78 00 09 79")})},
    };
    check_both_ways(status, [](const StatusReply& m) { return encode_status_reply(m.text); }, decode_status_reply);

    const std::vector<Golden<StatusRequest>> request = {
        {"the header alone", {}, header(11)},
    };
    check_both_ways(request, [](const StatusRequest&) { return encode_status_request(); }, decode_status_request);
    // The type can be read from the header alone, without any body behind it.
    EXPECT_EQ(peek_message_type(encode_status_request()), MessageType::StatusRequest);
}

// ---- every truncated prefix ----

struct PrefixCase {
    const char* name;
    Bytes bytes;
    // Reduced to the failure value, so that decoders with different result types fit in one table.
    std::function<DecodeFailure(std::span<const uint8_t>)> decode;
    // SIZE_MAX means that no proper prefix decodes.
    size_t complete_from;  // prefixes at least this long decode (optional or open-ended tails)
    // Called with the prefix length, and only for lengths below complete_from.
    std::function<DecodeFailure(size_t)> error = [](size_t) { return DecodeFailure::truncated; };
};

// The failure of decoding `bytes` with `decode`, as a function of the bytes.
template <class Decode>
std::function<DecodeFailure(std::span<const uint8_t>)> failure_of(Decode decode) {
    return [decode](std::span<const uint8_t> b) { return decode(b).failure(); };
}

TEST(Truncation, EveryPrefixFailsWithTheExactText) {
    const Bytes status = encode_status_reply("key=value\n");
    RoomState state;
    state.region = "EU";
    state.room_code = "ABCDEF";
    state.host_endpoint = LAN;
    // Two members, the first with two private endpoints, let cuts fall inside a nested list and
    // between entries as well as inside plain fields.
    state.members = {MemberEntry{1, TEN_0_0_1, {PRIVATE, LAN}}, MemberEntry{2, TEN_0_0_2, {}}};
    JoinReply reply;
    reply.room_code = "ABCDEF";
    reply.host_private_endpoints = {PRIVATE};
    reply.members = {MemberEntry{1, TEN_0_0_2, {LAN}}};
    RoomList list;
    list.region = "EU";
    list.rooms = {RoomListEntry{"ABCDEF", "title", "map", "details", 1, 2, 3, 4, 5},
                  RoomListEntry{"GHJKLM", "", "", "", 0, 0, 0, 0, 0}};

    // HostRoom is complete from byte 49, after its endpoint list; a cut among the houses decodes
    // too, with fewer of them. The relay messages are complete once their fixed parts of 15 and 7
    // bytes are there, as a shorter payload is still a payload. StatusReply reports plain
    // truncation until its length field is whole at 8 bytes, and truncated_status from then on.
    const std::vector<PrefixCase> cases = {
        {"HostRoom", FULL_HOST_ROOM, failure_of(decode_host_room), FULL_HOST_ROOM.size() - 4},
        {"JoinRoom", encode_join_room(JoinRoom{1, 2, "EU-ABCDEF", 3, {LAN, PRIVATE}}),
         failure_of(decode_join_room), SIZE_MAX},
        {"LeaveRoom", encode_leave_room(9), failure_of(decode_leave_room), SIZE_MAX},
        {"ListRooms", encode_list_rooms(16, 7), failure_of(decode_list_rooms), SIZE_MAX},
        {"RelaySend", encode_relay_send(1, 2, PAYLOAD), failure_of(decode_relay_send), 15},
        {"RoomState", encode_room_state(state), failure_of(decode_room_state), SIZE_MAX},
        {"JoinReply", encode_join_reply(reply), failure_of(decode_join_reply), SIZE_MAX},
        {"RoomList", encode_room_list(list), failure_of(decode_room_list), SIZE_MAX},
        {"RelayDeliver", encode_relay_deliver(1, PAYLOAD), failure_of(decode_relay_deliver), 7},
        {"StatusReply", status, failure_of(decode_status_reply), SIZE_MAX,
         [](size_t n) { return n < 8 ? DecodeFailure::truncated : DecodeFailure::truncated_status; }},
        {"StatusRequest", encode_status_request(), failure_of(decode_status_request), SIZE_MAX},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message has to decode first; otherwise a decoder that called everything
        // truncated would pass most of the cases below.
        ASSERT_EQ(c.decode(c.bytes), DecodeFailure::none);
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            SCOPED_TRACE(n);
            // An exact-size copy, so that a read past the end shows under ASan.
            const Bytes prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            const DecodeFailure expected = n >= c.complete_from ? DecodeFailure::none : c.error(n);
            EXPECT_EQ(decode_failure_text(c.decode(prefix)), decode_failure_text(expected));
        }
    }
}

TEST(Decoders, RejectAnotherMessagesHeader) {
    // A LeaveRoom has 14 bytes, fewer than the 30 fixed bytes of a HostRoom, yet the expected
    // answer is the type error. Decoders must therefore test the type before the body length, or
    // the mismatch would be reported as truncation.
    const Bytes leave = encode_leave_room(1);
    // With no body at all, a decoder that first looked for the two length bytes of a StatusReply
    // would report truncation instead of the type.
    const Bytes hdr_only = header(11);
    auto error_of = [](auto decode, const Bytes& b) { return std::string(decode_failure_text(decode(b).failure())); };
    EXPECT_EQ(error_of(decode_host_room, leave), "rv: type");
    EXPECT_EQ(error_of(decode_join_room, leave), "rv: type");
    EXPECT_EQ(error_of(decode_list_rooms, leave), "rv: type");
    EXPECT_EQ(error_of(decode_relay_send, leave), "rv: type");
    EXPECT_EQ(error_of(decode_status_reply, hdr_only), "rv: type");
    EXPECT_EQ(error_of(decode_status_request, leave), "rv: type");
    EXPECT_EQ(error_of(decode_room_state, leave), "rv: type");
    EXPECT_EQ(error_of(decode_join_reply, leave), "rv: type");
    EXPECT_EQ(error_of(decode_room_list, leave), "rv: type");
    EXPECT_EQ(error_of(decode_relay_deliver, leave), "rv: type");
    EXPECT_EQ(error_of(decode_leave_room, cat({header(5), repeat(0, 7)})), "rv: truncated");  // 13 bytes
}

// ---- decoder edge cases ----

// The fixed fields of a HostRoom up to and including max_players (30 bytes).
const Bytes HOST_FIXED = cat({header(1), repeat(0x01, 8), repeat(0x02, 4), hex("00"), repeat(0x03, 8),
                              hex("00 02 04")});

TEST(HostRoomDecoding, OptionalHouses) {
    // Three empty texts and an empty endpoint list take four zero bytes, so each tail begins
    // exactly where the houses count belongs.
    const Bytes to_endpoints = cat({HOST_FIXED, hex("00 00 00 00")});
    struct Case {
        const char* name;
        Bytes tail;
        std::vector<uint8_t> houses;
    } cases[] = {
        {"no tail", {}, {}},
        {"count alone", hex("03"), {}},
        {"count 0", hex("00 05"), {}},
        {"count larger than the bytes present", hex("03 01 02"), {1, 2}},
        {"count 12 with 12 bytes keeps 8", cat({hex("0C"), hex("00 01 02 03 04 05 06 07 08 09 0A 0B")}),
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"bytes after the houses are ignored", hex("01 02 FF FF"), {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A wrong count does not make decoding fail. The houses kept are limited by the count, by
        // the bytes present and by eight: count 3 with two bytes gives two houses.
        EXPECT_EQ(decode_host_room(cat({to_endpoints, c.tail}))->player_houses, c.houses);
    }
}

TEST(HostRoomDecoding, LongAndDirtyTextsKeepLaterFieldsInPlace) {
    const Bytes bytes = cat({HOST_FIXED, hex("3C"), repeat('a', 60), hex("03 4D 0A 4D"), hex("02 00 7F"),
                             hex("01 01 00 00 0A 01 00")});
    const HostRoom m = *decode_host_room(bytes);
    EXPECT_EQ(m.title, std::string(40, 'a'));
    // The bytes 0A and 00 become spaces while 7F stays, and nothing is trimmed, so the details
    // keep their leading space.
    EXPECT_EQ(m.map, "M M");
    EXPECT_EQ(m.details, " \x7F");
    EXPECT_EQ(m.private_endpoints, (std::vector<Endpoint>{TEN_0_0_1}));
    EXPECT_EQ(m.max_players, 4);  // the decoder leaves adjustments to the hosting handler
    EXPECT_EQ(m.password_hash, 0x0303030303030303u);  // kept even without has_password
}

TEST(HostRoomDecoding, TooManyEndpoints) {
    // All five endpoints are present, 5 * 6 = 30 bytes, so it is the count that is refused and not
    // a lack of bytes.
    EXPECT_EQ(decode_host_room(cat({HOST_FIXED, hex("00 00 00 05"), repeat(0, 30)})).failure(),
              DecodeFailure::too_many_endpoints);
    EXPECT_EQ(decode_host_room(Bytes(HOST_FIXED.begin(), HOST_FIXED.end() - 1)).failure(),  // 29 bytes
              DecodeFailure::truncated);
}

TEST(OtherDecoding, ExtraBytesAreIgnored) {
    EXPECT_EQ(decode_leave_room(cat({header(5), hex("07 00 00 00 00 00 00 00"), repeat(0xEE, 6)}))->session, 7u);
    // The 9 lies in the four reserved bytes; start is read from the two bytes after them, which
    // hold 3.
    EXPECT_EQ(decode_list_rooms(cat({header(6), hex("09 00 00 00 03 00 EE")}))->start, 3);
    // The length 0x14 announces 20 bytes. The first 16 are kept, the tab among them becomes a
    // space and the letters stay in lower case, while the hash is read from behind all 20.
    const JoinRoom j = *decode_join_room(cat({header(3), repeat(0, 12), hex("14"), ascii("eu abc-def\t012345678"),
                                             repeat(0x01, 8), hex("00 EE EE")}));
    EXPECT_EQ(j.join_code, "eu abc-def 01234");  // cut to 16 and cleaned
    EXPECT_EQ(j.password_hash, 0x0101010101010101u);
    EXPECT_TRUE(j.private_endpoints.empty());
}

TEST(RelayDecoding, PayloadIsAViewOfTheDatagram) {
    const Bytes bytes = encode_relay_send(5, 1, PAYLOAD);
    const RelaySend m = *decode_relay_send(bytes);
    // The fixed part is 6 + 8 + 1 = 15 bytes. Since nothing is copied, the payload is valid only
    // as long as `bytes` is, and code that keeps it longer needs its own copy.
    EXPECT_EQ(m.payload.data(), bytes.data() + 15);
    EXPECT_EQ(m.payload.size(), PAYLOAD.size());
    const Bytes empty = cat({header(8), repeat(0, 9)});
    EXPECT_TRUE(decode_relay_send(empty)->payload.empty());
    const Bytes delivered = encode_relay_deliver(2, PAYLOAD);
    EXPECT_EQ(decode_relay_deliver(delivered)->payload.data(), delivered.data() + 7);
}

TEST(RelayEncoding, HeadersWrittenByPartsMatchTheWholeMessages) {
    // A sender that writes the payload after the RelaySend header itself.
    Bytes sent = {0xEE};  // what the vector held before is kept
    write_relay_send_header(sent, 0x0102030405060708, 3);
    sent.insert(sent.end(), PAYLOAD.begin(), PAYLOAD.end());
    EXPECT_EQ(sent, cat({hex("EE"), encode_relay_send(0x0102030405060708, 3, PAYLOAD)}));

    // A relay that turns the RelaySend into a RelayDeliver in place: the
    // header lands just before the payload, which does not move.
    Bytes buffer = encode_relay_send(9, 1, PAYLOAD);
    // 15 - 7 = 8, so the new header fills bytes 8 to 14 and overwrites most of the session and the
    // target slot. A relay has to read both before this write.
    const size_t shift = RELAY_SEND_HEADER_SIZE - RELAY_DELIVER_HEADER_SIZE;
    // A span of fixed extent must be given exactly that many elements, so the literal 7 has to
    // agree with RELAY_DELIVER_HEADER_SIZE.
    write_relay_deliver_header(std::span<uint8_t, RELAY_DELIVER_HEADER_SIZE>(buffer.data() + shift, 7), 2);
    EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(shift), buffer.end()), encode_relay_deliver(2, PAYLOAD));
}

// ---- encoder limits ----

TEST(Encoders, EntryCountsStopAt255) {
    RoomState state;
    // The low byte of 300 is 44, so the count has to be clamped and not just narrowed. Each entry
    // here takes 8 bytes: slot, endpoint and a zero count of private endpoints.
    state.members.assign(300, MemberEntry{1, TEN_0_0_1, {}});
    const Bytes bytes = encode_room_state(state);
    EXPECT_EQ(bytes.size(), 6u + 1 + 1 + 1 + 8 + 6 + 1 + 255 * 8);
    EXPECT_EQ(decode_room_state(bytes)->members.size(), 255u);

    RoomList list;
    // 256 is the first size whose low byte is 0; written unclamped, it would make the list look
    // empty.
    list.rooms.assign(256, RoomListEntry{});
    EXPECT_EQ(decode_room_list(encode_room_list(list))->rooms.size(), 255u);
}

// ---- status reply ----

TEST(StatusReply, ShortTextGoesWhole) {
    // A text of exactly the cap is not cut, although it contains no line end.
    const std::string text(STATUS_TEXT_CAP, 'x');
    EXPECT_EQ(decode_status_reply(encode_status_reply(text))->text, text);
}

TEST(StatusReply, LongTextIsCutAfterItsLastWholeLine) {
    // Lines are added until the size passes the cap, so the last one cannot fit whole and has to
    // be dropped.
    std::string lines;
    while (lines.size() <= STATUS_TEXT_CAP) lines += "key_" + std::to_string(lines.size()) + "=12345\n";
    // The cut falls after the last line end within the cap, or at the cap itself when there is
    // none. In the 59001 row the second line end is byte 60001, so that row holds only while the
    // cap is at least 59001 and below 60001.
    struct Case {
        const char* name;
        std::string text;
        size_t length;
    } cases[] = {
        {"many lines", lines, lines.substr(0, STATUS_TEXT_CAP).rfind('\n') + 1},
        {"a line ends at the cap", std::string(STATUS_TEXT_CAP - 1, 'a') + "\nb", STATUS_TEXT_CAP},
        {"a line ends just past the cap", std::string(59000, 'a') + "\n" + std::string(999, 'b') + "\nc", 59001},
        {"no line end within the cap", std::string(STATUS_TEXT_CAP + 1, 'z'), STATUS_TEXT_CAP},
        {"only line end past the cap", std::string(STATUS_TEXT_CAP, 'z') + "\n", STATUS_TEXT_CAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = encode_status_reply(c.text);
        // Being an ASSERT, this stops the test before bytes 6 and 7 are read from a datagram that
        // could be too short.
        ASSERT_EQ(bytes.size(), 8 + c.length);
        EXPECT_EQ(bytes[6] | (bytes[7] << 8), static_cast<int>(c.length));
        EXPECT_EQ(decode_status_reply(bytes)->text, c.text.substr(0, c.length));
    }
    const std::string sent = decode_status_reply(encode_status_reply(lines))->text;
    EXPECT_EQ(sent.back(), '\n');
    EXPECT_EQ(lines.compare(0, sent.size(), sent), 0);
}

TEST(StatusReply, ShortDatagramsFail) {
    // 100 bytes are announced and 99 are present. In the opposite case the announced length wins:
    // 2 with seven bytes present gives "ok" and the rest is ignored.
    const Bytes hundred_announced = cat({header(12), hex("64 00"), repeat('a', 99)});
    EXPECT_EQ(decode_status_reply(hundred_announced).failure(), DecodeFailure::truncated_status);
    EXPECT_EQ(decode_status_reply(cat({header(12), hex("02 00"), ascii("okEXTRA")}))->text, "ok");
}

}  // namespace
}  // namespace quorvane
